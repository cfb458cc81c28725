// send_notification and the invite reminder on a ManualClock: replies, when the invite
// notification and `show-invite-reminder` come, what happens to the settings keys, and the
// libnotify service without a session bus.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge.hpp"
#include "foundation/support.hpp"
#include "script/desktop_notification.hpp"
#include "timer/recording_notifier.hpp"
#include "timer/support.hpp"

namespace tarnwell_test {
namespace {

namespace dn = tarnwell_lib::script::desktop_notification;

constexpr long long kHour = 3600LL * 1000;
constexpr long long kDay = 24 * kHour;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// One app with the real notification bodies on a recording notifier and an in-memory store.json.
// Everything the reminder tasks do lands in one journal with its time.
struct ReminderRig {
  ReminderRig() {
    store = std::make_shared<MemoryStore>([this](std::string what) { note(std::move(what)); });
    notifier->on_show([this] { note("notify"); });
    t.app.events->listen(dn::kShowInviteReminderEvent, [this](const std::string&, const Json& payload) {
      note(payload.is_null() ? "event" : "event with " + payload.dump());
    });
    t.app.caps.notifications = dn::make_notifications(notifier, [this]() -> Result<std::shared_ptr<store::Store>> {
      if (store_fails) return err("Permission denied (os error 13)");
      return std::shared_ptr<store::Store>(store);
    });
  }

  // The invite dialog stores its choice (without journaling it) before it calls the command.
  void dialog_stores(const Json& type, const Json& days) {
    store->set(dn::kInviteReminderTypeKey, type);
    if (!days.is_null()) store->set(dn::kInviteReminderDaysKey, days);
    journal.clear();
  }

  Result<Json> call(const std::string& name, Json args) {
    std::optional<Result<Json>> answer;
    Call c;
    c.name = name;
    c.args = std::move(args);
    c.window = "main";
    c.answer = [&answer](Result<Json> r) { answer = std::move(r); };
    EXPECT_TRUE(dispatch_command(t.app, std::move(c)));
    EXPECT_TRUE(answer.has_value()) << name << " was not answered";
    return answer ? *answer : Result<Json>(err("no answer"));
  }

  void note(std::string what) {
    std::lock_guard lock(mu);
    journal.push_back(std::to_string(t.ms()) + " " + what);
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mu);
    return journal;
  }
  // Times (ms) at which the invite notification was shown.
  std::vector<long long> notified_at() {
    std::vector<long long> out;
    for (const auto& e : entries()) {
      if (e.ends_with(" notify")) out.push_back(std::stoll(e));
    }
    return out;
  }

  TestApp t;
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::shared_ptr<MemoryStore> store;
  bool store_fails = false;
  std::mutex mu;
  std::vector<std::string> journal;
};

std::string text_of(const Result<Json>& r) {
  if (!r) return "error: " + r.error();
  return r->is_string() ? r->get<std::string>() : r->dump();
}

// ---- send_notification ----

TEST(SendNotification, ShowsTitleAndBodyAndAnswersNull) {
  LogRecorder logs;
  ReminderRig rig;
  EXPECT_EQ(text_of(rig.call("send_notification", {{"title", "Session over"}, {"body", "Well done!"}})), "null");
  ASSERT_EQ(rig.notifier->shown().size(), 1u);
  EXPECT_EQ(rig.notifier->shown()[0].title, "Session over");
  EXPECT_EQ(rig.notifier->shown()[0].body, "Well done!");
  EXPECT_TRUE(logs.has("INFO tarnwell_lib::script::desktop_notification Sending notification: Session over - Well done!"));
}

TEST(SendNotification, AServiceErrorIsAnsweredWithItsText) {
  ReminderRig rig;
  rig.notifier->fail_with("Cannot autolaunch D-Bus without X11 $DISPLAY");
  EXPECT_EQ(text_of(rig.call("send_notification", {{"title", "t"}, {"body", "b"}})),
            "error: Failed to show notification: Cannot autolaunch D-Bus without X11 $DISPLAY");
}

// ---- schedule_invite_reminder: the kinds ----

struct KindCase {
  std::string name;
  Json args;
  std::string reply;                   // the answer, or "error: ..."
  std::vector<long long> notified_at;  // within the first 20 days
  bool keys_removed;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class InviteReminderKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(InviteReminderKinds, ReplyNotificationsAndKeys) {
  const auto& c = GetParam();
  ReminderRig rig;
  const Json days = c.args.contains("days") ? c.args["days"] : Json(nullptr);
  rig.dialog_stores(c.args.value("reminderType", ""), days);
  EXPECT_EQ(text_of(rig.call("schedule_invite_reminder", c.args)), c.reply);
  rig.t.advance(std::chrono::milliseconds(20 * kDay));

  EXPECT_EQ(rig.notified_at(), c.notified_at);
  for (const auto& shown : rig.notifier->shown()) {
    EXPECT_EQ(shown.title, "Invite Your Friends 👋");
    EXPECT_EQ(shown.body, "Share TarnwellApp with your colleagues and focus together!");
  }
  // Each notification is followed by the event to every window.
  EXPECT_EQ(rig.t.windows->received("main", "show-invite-reminder"),
            std::vector<Json>(c.notified_at.size(), Json(nullptr)));
  EXPECT_EQ(rig.t.windows->received("mini", "show-invite-reminder").size(), c.notified_at.size());
  EXPECT_EQ(rig.store->has("invite_reminder_type"), !c.keys_removed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InviteReminderKinds,
    ::testing::Values(
        KindCase{"remind_days_absent_waits_3_days", {{"reminderType", "remind"}},
                 "Invite reminder scheduled in 3 day(s)", {3 * kDay}, true},
        KindCase{"remind_days_null_waits_3_days", {{"reminderType", "remind"}, {"days", nullptr}},
                 "Invite reminder scheduled in 3 day(s)", {3 * kDay}, true},
        KindCase{"remind_1_day", {{"reminderType", "remind"}, {"days", 1}}, "Invite reminder scheduled in 1 day(s)",
                 {kDay}, true},
        KindCase{"remind_14_days", {{"reminderType", "remind"}, {"days", 14}},
                 "Invite reminder scheduled in 14 day(s)", {14 * kDay}, true},
        KindCase{"remind_0_days_fires_at_once", {{"reminderType", "remind"}, {"days", 0}},
                 "Invite reminder scheduled in 0 day(s)", {0}, true},
        KindCase{"no_remind_schedules_nothing", {{"reminderType", "no-remind"}, {"days", 30}},
                 "No reminder scheduled", {}, false},
        KindCase{"no_action_with_a_stored_kind_nudges_once", {{"reminderType", "no-action"}, {"days", 6}},
                 "Invite nudge scheduled every 4 hours", {4 * kHour}, false},
        KindCase{"capitalised_kind_is_unknown", {{"reminderType", "Remind"}, {"days", 3}},
                 "error: Unknown reminder type: Remind", {}, false},
        KindCase{"other_kind_is_unknown", {{"reminderType", "later"}}, "error: Unknown reminder type: later", {},
                 false},
        KindCase{"empty_kind_is_unknown", {{"reminderType", ""}}, "error: Unknown reminder type: ", {}, false}),
    [](const auto& info) { return info.param.name; });

TEST(InviteReminder, SchedulingIsLoggedWithTheDaysAsGiven) {
  LogRecorder logs;
  ReminderRig rig;
  (void)rig.call("schedule_invite_reminder", {{"reminderType", "no-remind"}, {"days", 30}});
  (void)rig.call("schedule_invite_reminder", {{"reminderType", "no-remind"}});
  const std::string t = "INFO tarnwell_lib::script::desktop_notification ";
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{t + "Scheduling invite reminder: type=no-remind, days=Some(30)",
                                                    t + "User opted out of invite reminders",
                                                    t + "Scheduling invite reminder: type=no-remind, days=None",
                                                    t + "User opted out of invite reminders"}));
  EXPECT_TRUE(rig.entries().empty()) << "no-remind leaves the store alone";
}

TEST(InviteReminder, ArgumentsTheBridgeRefusesScheduleNothing) {
  ReminderRig rig;
  const Json refused[] = {Json{{"reminderType", "remind"}, {"days", -1}},
                          Json{{"reminderType", "remind"}, {"days", 1.5}},
                          Json{{"reminderType", "remind"}, {"days", "3"}}, Json{{"days", 3}}};
  for (const auto& args : refused) EXPECT_FALSE(rig.call("schedule_invite_reminder", args).ok()) << args.dump();
  EXPECT_EQ(rig.t.clock->pending(), 0u);
}

// ---- the tasks ----

TEST(InviteReminder, TwoRemindersEachNotifyThenEmitThenClearTheKeys) {
  LogRecorder logs;
  ReminderRig rig;
  rig.dialog_stores("remind", 1);
  ASSERT_TRUE(rig.call("schedule_invite_reminder", {{"reminderType", "remind"}, {"days", 1}}).ok());
  ASSERT_TRUE(rig.call("schedule_invite_reminder", {{"reminderType", "remind"}, {"days", 2}}).ok());
  rig.t.advance(std::chrono::milliseconds(5 * kDay));

  const auto one = std::to_string(kDay) + " ";
  const auto two = std::to_string(2 * kDay) + " ";
  EXPECT_EQ(rig.entries(),
            (std::vector<std::string>{one + "notify", one + "event", one + "remove invite_reminder_type",
                                      one + "remove invite_reminder_days", one + "save", two + "notify", two + "event",
                                      two + "remove invite_reminder_type", two + "remove invite_reminder_days",
                                      two + "save"}));
  EXPECT_TRUE(logs.has("INFO tarnwell_lib::script::desktop_notification Invite reminder triggered (remind after 1 days)"));
  EXPECT_TRUE(logs.has("INFO tarnwell_lib::script::desktop_notification Invite reminder triggered (remind after 2 days)"));
}

TEST(InviteReminder, NudgesEveryFourHoursUntilAKindIsStored) {
  LogRecorder logs;
  ReminderRig rig;
  ASSERT_EQ(text_of(rig.call("schedule_invite_reminder", {{"reminderType", "no-action"}})),
            "Invite nudge scheduled every 4 hours");
  rig.t.advance(std::chrono::milliseconds(13 * kHour));
  rig.store->set("invite_reminder_type", nullptr);  // any value counts, null included
  rig.t.advance(std::chrono::milliseconds(40 * kHour));

  // The nudge at the end of the wait in which the kind was stored is still shown.
  EXPECT_EQ(rig.notified_at(), (std::vector<long long>{4 * kHour, 8 * kHour, 12 * kHour, 16 * kHour}));
  EXPECT_EQ(rig.t.clock->pending(), 0u);
  const std::string t = "INFO tarnwell_lib::script::desktop_notification ";
  int nudges = 0, stops = 0;
  for (const auto& l : logs.lines()) {
    nudges += l == t + "Invite nudge triggered (no-action, every 4 hours)";
    stops += l == t + "User has set a reminder type, stopping no-action nudges";
  }
  EXPECT_EQ(nudges, 4);
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(rig.store->has("invite_reminder_days")) << "a nudge never writes the store";
}

TEST(InviteReminder, ServiceAndWindowFailuresAreLoggedAndTheTaskGoesOn) {
  LogRecorder logs;
  ReminderRig rig;
  rig.notifier->fail_with("no daemon");
  rig.t.windows->refuse("mini");
  rig.store->fail_saves("disk full");
  rig.dialog_stores("remind", 0);
  ASSERT_TRUE(rig.call("schedule_invite_reminder", {{"reminderType", "remind"}, {"days", 0}}).ok());
  ASSERT_TRUE(rig.call("schedule_invite_reminder", {{"reminderType", "no-action"}}).ok());
  rig.t.advance(std::chrono::milliseconds(4 * kHour));

  const std::string e = "ERROR tarnwell_lib::script::desktop_notification ";
  EXPECT_TRUE(logs.has(e + "Failed to send invite reminder notification: no daemon"));
  EXPECT_TRUE(logs.has(e + "Failed to send invite nudge notification: no daemon"));
  EXPECT_TRUE(logs.has(e + "Failed to emit show-invite-reminder event: window `mini` is gone"));
  EXPECT_EQ(rig.t.windows->received("main", "show-invite-reminder").size(), 2u);
  EXPECT_EQ(rig.entries(), (std::vector<std::string>{"0 notify", "0 event", "0 remove invite_reminder_type",
                                                     "0 remove invite_reminder_days", "0 save failed",
                                                     std::to_string(4 * kHour) + " notify",
                                                     std::to_string(4 * kHour) + " event"}));
}

TEST(InviteReminder, WithoutAStoreTheReminderSkipsTheKeysAndNudgesGoOn) {
  ReminderRig rig;
  rig.dialog_stores("remind", 1);
  rig.store_fails = true;
  ASSERT_TRUE(rig.call("schedule_invite_reminder", {{"reminderType", "remind"}, {"days", 1}}).ok());
  ASSERT_TRUE(rig.call("schedule_invite_reminder", {{"reminderType", "no-action"}}).ok());
  rig.t.advance(std::chrono::milliseconds(kDay));
  EXPECT_EQ(rig.notified_at().size(), 7u);  // six nudges and the reminder
  EXPECT_TRUE(rig.store->has("invite_reminder_type"));
  EXPECT_EQ(rig.t.clock->pending(), 1u) << "the nudge loop keeps going";
}

// ---- long waits ----

TEST(InviteReminder, DelayInSecondsSaturatesInsteadOfWrapping) {
  EXPECT_EQ(dn::reminder_delay_seconds(0), 0u);
  EXPECT_EQ(dn::reminder_delay_seconds(3), 259200u);
  EXPECT_EQ(dn::reminder_delay_seconds(213503982334601ULL), 18446744073709526400ULL);
  EXPECT_EQ(dn::reminder_delay_seconds(213503982334602ULL), kMax);
  EXPECT_EQ(dn::reminder_delay_seconds(kMax), kMax);
}

// Days whose delay overflows 64-bit milliseconds or seconds must wait (practically forever),
// never wrap round to a short or negative wait that fires at once.
class InviteReminderLongWait : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(InviteReminderLongWait, NeverFiresEarly) {
  ReminderRig rig;
  const auto days = GetParam();
  EXPECT_EQ(text_of(rig.call("schedule_invite_reminder", {{"reminderType", "remind"}, {"days", days}})),
            "Invite reminder scheduled in " + std::to_string(days) + " day(s)");
  rig.t.advance(std::chrono::milliseconds(1000 * kDay));
  EXPECT_TRUE(rig.notified_at().empty());
  EXPECT_EQ(rig.t.clock->pending(), 1u) << "still waiting";
}

INSTANTIATE_TEST_SUITE_P(Table, InviteReminderLongWait,
                         ::testing::Values(106751991167301ULL,   // days × 86,400,000 ms passes INT64_MAX
                                           213503982334601ULL,   // the largest whose seconds fit
                                           213503982334602ULL,   // seconds overflow
                                           kMax));

// ---- libnotify ----

// No session bus and no display: the service's own error text, answered, never a crash; and again
// on the next call.
TEST(LibnotifyNotifier, WithoutASessionBusAnswersTheServiceError) {
  TempDir runtime_dir;
  ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  env.set("DISPLAY", std::nullopt);
  env.set("WAYLAND_DISPLAY", std::nullopt);
  env.set("XDG_RUNTIME_DIR", runtime_dir.path().string());
  auto notifications = dn::make_notifications(dn::make_libnotify_notifier("Tarnwell tests"),
                                              []() -> Result<std::shared_ptr<store::Store>> { return err("unused"); });
  TestApp t;
  for (int i = 0; i < 2; ++i) {
    auto r = notifications->send_notification(t.app, "Session over", "Well done!");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("Failed to show notification: ")) << r.error();
    EXPECT_GT(r.error().size(), std::string("Failed to show notification: ").size()) << r.error();
  }
}

}  // namespace
}  // namespace tarnwell_test
