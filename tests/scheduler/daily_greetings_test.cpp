// The daily reminders and the start greeting: texts by local hour in different zones, the UTC
// times seen from a zone eight hours ahead, the `daily_reminder_enabled` and `user` checks, and
// what a failing store or notification service leaves in the log.
#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "scheduler/support.hpp"
#include "script/scheduler/jobs/daily_greetings.hpp"
#include "script/scheduler/scheduler.hpp"

namespace tarnwell_test {
namespace {

namespace sch = tarnwell_lib::script::scheduler;
namespace dg = tarnwell_lib::script::scheduler::jobs::daily_greetings;

constexpr const char* kMorningBody = "Ready to start your deep work sessions? Let's make today productive!";
constexpr const char* kAfternoonBody = "How's your progress today? Time for another focused session!";
constexpr const char* kEveningBody = "Time to finish strong! Complete your remaining sessions for the day.";

int local_hour_of(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return tm.tm_hour;
}

// Only the daily family, on a private slot.
Result<void> init_daily(JobsRig& rig, sch::SchedulerSlot& slot) {
  return sch::init(rig.handle(), slot, {std::make_shared<dg::DailyGreetingJob>()});
}

TEST(StartGreeting, ChosenByTheLocalHour) {
  struct Case {
    int hh, mm;
    const char* title;
    const char* body;
  };
  const Case cases[] = {
      {5, 0, "Good Morning! 🌅", kMorningBody},      {11, 59, "Good Morning! 🌅", kMorningBody},
      {12, 0, "Good Afternoon! 🎯", kAfternoonBody}, {16, 59, "Good Afternoon! 🎯", kAfternoonBody},
      {17, 0, "Good Evening! 🌆", kEveningBody},     {20, 59, "Good Evening! 🌆", kEveningBody},
      {21, 0, "Hello! 🌙", "Welcome back! Ready for some focused work?"},
      {4, 59, "Hello! 🌙", "Welcome back! Ready for some focused work?"},
  };
  struct Zone {
    const char* tz;
    std::chrono::minutes ahead_of_utc;
  };
  for (const Zone zone : {Zone{"ABC-8", 8h}, Zone{"XYZ+5:30", -330min}, Zone{"UTC0", 0min}}) {
    ScopedTimeZone tz(zone.tz);
    for (const auto& c : cases) {
      const auto greeted_at = utc(c.hh, c.mm) - zone.ahead_of_utc;
      LogRecorder logs;
      JobsRig rig(greeted_at - sch::kInitialGreetingDelay);
      rig.store->set("user", Json::object());
      sch::send_initial_greeting(rig.handle());
      rig.advance(sch::kInitialGreetingDelay - 1ms);
      EXPECT_TRUE(rig.shown().empty());
      rig.advance(1ms);
      ASSERT_EQ(rig.shown().size(), 1u) << zone.tz << " " << c.hh << ":" << c.mm;
      EXPECT_EQ(rig.shown()[0].title, c.title) << zone.tz << " " << c.hh << ":" << c.mm;
      EXPECT_EQ(rig.shown()[0].body, c.body);
      EXPECT_EQ(lines_of(logs, dg::kTarget),
                (std::vector<std::string>{"INFO Sending daily reminder: " + std::string(c.title) + " - " + c.body,
                                          "INFO Daily reminder notification sent successfully"}));
      EXPECT_EQ(lines_of(logs, sch::kSchedulerTarget), (std::vector<std::string>{"INFO Initial greeting sent successfully"}));
    }
  }
}

TEST(DailyReminders, FireAtUtcTimesWhateverTheZone) {
  ScopedTimeZone tz("ABC-8");
  JobsRig rig(utc(0));
  rig.store->set("user", Json{{"name", "Ada"}});
  sch::SchedulerSlot slot;
  ASSERT_TRUE(init_daily(rig, slot).ok());
  rig.advance(42h);

  const auto shown = rig.shown();
  const auto times = rig.shown_times();
  ASSERT_EQ(shown.size(), 7u);
  // The start greeting at local 08:00:02, then each reminder at its UTC time on both days.
  EXPECT_EQ(shown[0].title, "Good Morning! 🌅");
  const struct {
    const char* title;
    const char* body;
    std::chrono::system_clock::time_point at;
    int local_hour;
  } expected[] = {
      {"Good Morning! 🌅", kMorningBody, utc(9), 17},
      {"Afternoon Check-in 🎯", kAfternoonBody, utc(14), 22},
      {"Evening Wrap-up 🌆", kEveningBody, utc(17), 1},
      {"Good Morning! 🌅", kMorningBody, utc(9, 0, 0, 1), 17},
      {"Afternoon Check-in 🎯", kAfternoonBody, utc(14, 0, 0, 1), 22},
      {"Evening Wrap-up 🌆", kEveningBody, utc(17, 0, 0, 1), 1},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(shown[i + 1].title, expected[i].title);
    EXPECT_EQ(shown[i + 1].body, expected[i].body);
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(times[i + 1]), expected[i].at);
    EXPECT_EQ(local_hour_of(times[i + 1]), expected[i].local_hour);
  }
}

TEST(DailyReminders, EnabledUnlessTheSettingIsTheBooleanFalse) {
  struct Case {
    const char* what;
    std::optional<Json> value;
    bool shown;
  };
  const Case cases[] = {
      {"false", Json(false), false}, {"true", Json(true), true},       {"the text \"false\"", Json("false"), true},
      {"the number 0", Json(0), true}, {"null", Json(nullptr), true}, {"missing", std::nullopt, true},
  };
  for (const auto& c : cases) {
    LogRecorder logs;
    JobsRig rig(utc(8, 59, 57));
    rig.store->set("user", Json::object());
    if (c.value) rig.store->set(dg::kDailyReminderEnabledKey, *c.value);
    sch::SchedulerSlot slot;
    ASSERT_TRUE(init_daily(rig, slot).ok());
    rig.advance(5s);  // the start greeting at 08:59:59, the morning reminder at 09:00:00

    EXPECT_EQ(rig.shown().size(), c.shown ? 2u : 0u) << c.what;
    const auto daily = lines_of(logs, dg::kTarget);
    const auto skips = std::count(daily.begin(), daily.end(), "INFO Daily reminders are disabled, skipping notification");
    EXPECT_EQ(skips, c.shown ? 0 : 2) << c.what;
    // A skipped greeting still counts as sent.
    EXPECT_TRUE(logs.has(std::string("INFO ") + sch::kSchedulerTarget + " Initial greeting sent successfully")) << c.what;
    EXPECT_EQ(dg::is_daily_reminder_enabled(rig.handle()), c.shown) << c.what;
  }
}

TEST(DailyReminders, AnyUserValueCountsAsSignedIn) {
  struct Case {
    const char* what;
    std::optional<Json> user;
    bool shown;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"an empty object", Json::object(), true},
      {"null", Json(nullptr), true},
      {"a record", Json{{"id", 7}}, true},
  };
  for (const auto& c : cases) {
    LogRecorder logs;
    JobsRig rig(utc(8, 59, 57));
    if (c.user) rig.store->set("user", *c.user);
    sch::SchedulerSlot slot;
    ASSERT_TRUE(init_daily(rig, slot).ok());
    rig.advance(5s);
    EXPECT_EQ(rig.shown().size(), c.shown ? 2u : 0u) << c.what;
    const auto daily = lines_of(logs, dg::kTarget);
    EXPECT_EQ(std::count(daily.begin(), daily.end(), "INFO User not logged in, skipping daily reminder notification"),
              c.shown ? 0 : 2)
        << c.what;
  }
}

TEST(DailyReminders, SignInTakesEffectAtTheNextFiring) {
  JobsRig rig(utc(8));
  sch::SchedulerSlot slot;
  ASSERT_TRUE(init_daily(rig, slot).ok());
  rig.advance(2h);  // greeting and morning: nobody signed in
  EXPECT_TRUE(rig.shown().empty());
  rig.store->set("user", Json::object());
  rig.advance(5h);  // afternoon
  ASSERT_EQ(rig.shown().size(), 1u);
  EXPECT_EQ(rig.shown()[0].title, "Afternoon Check-in 🎯");
  rig.store->set(dg::kDailyReminderEnabledKey, false);
  rig.advance(4h);  // evening
  EXPECT_EQ(rig.shown().size(), 1u);
}

TEST(DailyReminders, FailuresAreLoggedAndLaterFiringsGoOn) {
  {
    LogRecorder logs;
    JobsRig rig(utc(8, 59, 57));
    rig.store_failure = "Permission denied (os error 13)";
    sch::SchedulerSlot slot;
    ASSERT_TRUE(init_daily(rig, slot).ok());
    rig.advance(5s);
    EXPECT_TRUE(rig.shown().empty());
    EXPECT_TRUE(logs.has(std::string("ERROR ") + sch::kSchedulerTarget +
                         " Failed to send initial greeting: Failed to access store: Permission denied (os error 13)"));
    EXPECT_TRUE(logs.has(std::string("ERROR ") + dg::kTarget +
                         " Failed to send daily reminder: Failed to access store: Permission denied (os error 13)"));
    EXPECT_TRUE(dg::is_daily_reminder_enabled(rig.handle()));
  }
  {
    LogRecorder logs;
    JobsRig rig(utc(8, 59, 57));
    rig.store->set("user", Json::object());
    rig.notifier->fail_with("no notification service on the bus");
    sch::SchedulerSlot slot;
    ASSERT_TRUE(init_daily(rig, slot).ok());
    rig.advance(24h);
    EXPECT_EQ(rig.shown().size(), 4u);  // the greeting and three reminders were all tried
    EXPECT_TRUE(logs.has(std::string("ERROR ") + sch::kSchedulerTarget +
                         " Failed to send initial greeting: Failed to send daily reminder notification: no notification "
                         "service on the bus"));
    const auto daily = lines_of(logs, dg::kTarget);
    EXPECT_EQ(std::count(daily.begin(), daily.end(),
                         "ERROR Failed to send daily reminder: Failed to send daily reminder notification: no "
                         "notification service on the bus"),
              3);
  }
}

TEST(DailyReminders, BadExpressionIsRefused) {
  JobsRig rig;
  auto job = dg::create_reminder_job(rig.handle(), "0 0 9 * *", "t", "b");
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error(),
            "Failed to create daily reminder job: expected 6 fields (second minute hour day-of-month month "
            "day-of-week), found 5");
}

}  // namespace
}  // namespace tarnwell_test
