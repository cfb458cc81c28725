// The encouragement task on a ManualClock: the four start nudges and the next-day nudge with their
// timing and logs, stopping when the coach is switched off, nudges that fail (missing goal, the
// current-user client, the coach, the notification service), and reading the user record.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "scheduler/support.hpp"
#include "script/scheduler/jobs/encourage_common.hpp"
#include "script/scheduler/jobs/encourage_next_day.hpp"
#include "script/scheduler/jobs/encourage_start.hpp"

namespace tarnwell_test {
namespace {

namespace sch = tarnwell_lib::script::scheduler;
namespace es = tarnwell_lib::script::scheduler::jobs::encourage_start;
namespace en = tarnwell_lib::script::scheduler::jobs::encourage_next_day;
namespace ec = tarnwell_lib::script::scheduler::jobs::encourage;

Json record(Json goal, Json name = "Ada") {
  return {{"data", {{"name", std::move(name)}}}, {"meta", {{"stats", {{"goal", std::move(goal)}}}}}};
}

struct EncourageRig : JobsRig {
  EncourageRig() : JobsRig(utc(10)) {
    store->set("user", Json::object());
    store->set("ai_enabled", true);
    accounts->answer(record({{"today_completed", 3}}));
  }
  // Registers the family as start-up does, with the given interval.
  void register_family(std::uint64_t minutes) {
    interval.set(minutes);
    auto scheduler = sch::make_job_scheduler(runtime);
    ASSERT_TRUE(es::EncourageStartJob(interval).register_on(*scheduler, handle()).ok());
  }
  es::IntervalMinutes interval;
};

TEST(Encourage, FourStartNudgesThenTheNextDayNudge) {
  LogRecorder logs;
  EncourageRig rig;
  rig.register_family(120);
  rig.advance(3min + 4 * 120min + 1min);

  const auto shown = rig.shown();
  const auto times = rig.shown_times();
  ASSERT_EQ(shown.size(), 5u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(shown[i].title, "Time to Focus 🎯");
    EXPECT_EQ(shown[i].body, "start text " + std::to_string(i + 1) + " for Ada");
    EXPECT_EQ(times[i], utc(10, 3) + i * 120min);
  }
  EXPECT_EQ(shown[4].title, "Tomorrow is a Fresh Start 🌅");
  EXPECT_EQ(shown[4].body, "next_day text 5 for Ada");
  EXPECT_EQ(times[4], utc(10, 3) + 4 * 120min);
  for (const auto& asked : rig.coach->asked()) {
    EXPECT_EQ(asked.name, "Ada");
    EXPECT_EQ(asked.count, std::optional<std::uint32_t>(3));
  }
  EXPECT_EQ(rig.accounts->calls(), 5);  // nothing is cached between nudges

  auto nudge = [](int n) {
    return std::vector<std::string>{
        "INFO Sending encourage start notification to Ada (sessions completed today: Some(3))",
        "INFO AI generated message: start text " + std::to_string(n) + " for Ada",
        "INFO Encourage start notification sent successfully to Ada"};
  };
  std::vector<std::string> start = {
      "INFO Encourage start notification job registered (interval: 120 minutes)",
      "INFO Encourage start job scheduled to run in 3 minutes",
      "INFO Encourage start job triggered (3 minutes after app start)"};
  for (int n = 1; n <= 4; ++n) {
    if (n > 1) {
      start.push_back("INFO Encourage start job scheduled to run again in 120 minutes");
      start.push_back("INFO Encourage start job triggered (attempt " + std::to_string(n) + ")");
    }
    for (auto& l : nudge(n)) start.push_back(l);
  }
  start.push_back("INFO Encourage start notification job completed (all 4 notifications sent)");
  // The registration line is written once the task has been started (inline here), so it
  // comes after the task's first line.
  std::swap(start[0], start[1]);
  EXPECT_EQ(lines_of(logs, es::kTarget), start);
  EXPECT_EQ(lines_of(logs, en::kTarget),
            (std::vector<std::string>{
                "INFO Scheduling encourage next day notification to run in 120 minutes",
                "INFO Encourage next day job triggered (after encourage_start interval)",
                "INFO Sending encourage next day notification to Ada (sessions completed today: Some(3))",
                "INFO AI generated message: next_day text 5 for Ada",
                "INFO Encourage next day notification sent successfully to Ada"}));

  rig.advance(48h);  // it never repeats within a run
  EXPECT_EQ(rig.shown().size(), 5u);
  EXPECT_EQ(rig.timers->pending(), 0u);
}

TEST(Encourage, AiMissingAtStartSkipsTheFirstNudgeAndStops) {
  LogRecorder logs;
  EncourageRig rig;
  rig.store->remove("ai_enabled");
  rig.register_family(120);
  rig.advance(24h);
  EXPECT_TRUE(rig.shown().empty());
  EXPECT_EQ(rig.accounts->calls(), 0);
  EXPECT_EQ(lines_of(logs, es::kTarget),
            (std::vector<std::string>{"INFO Encourage start job scheduled to run in 3 minutes",
                                      "INFO Encourage start notification job registered (interval: 120 minutes)",
                                      "INFO Encourage start job triggered (3 minutes after app start)",
                                      "INFO AI feature is disabled, skipping encourage start notification",
                                      "INFO AI feature disabled, stopping encourage start notifications",
                                      "INFO Encourage start notification job stopped early due to AI being disabled"}));
  EXPECT_TRUE(lines_of(logs, en::kTarget).empty());
}

TEST(Encourage, AiSwitchedOffDuringAWaitStopsBeforeTheNextNudge) {
  // ai_enabled values that count as off, set during the wait before attempt 3
  for (const Json& off : {Json(false), Json("true"), Json(1)}) {
    LogRecorder logs;
    EncourageRig rig;
    rig.register_family(120);
    rig.advance(3min + 120min + 60min);
    ASSERT_EQ(rig.shown().size(), 2u);
    rig.store->set("ai_enabled", off);
    rig.advance(24h);
    EXPECT_EQ(rig.shown().size(), 2u) << off.dump();
    const auto lines = lines_of(logs, es::kTarget);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{
                  "INFO AI feature disabled during sleep, stopping encourage start notifications",
                  "INFO Encourage start notification job stopped early due to AI being disabled"}))
        << off.dump();
    EXPECT_TRUE(lines_of(logs, en::kTarget).empty());  // no next-day nudge
  }
}

TEST(Encourage, MissingGoalFailsEveryNudgeButTheAttemptsStillCount) {
  LogRecorder logs;
  EncourageRig rig;
  rig.accounts->answer(Json{{"data", {{"name", "Ada"}}}, {"meta", {{"stats", {{"streak", 2}}}}}});
  rig.register_family(120);
  rig.advance(3min + 4 * 120min);

  EXPECT_TRUE(rig.shown().empty());
  EXPECT_TRUE(rig.coach->asked().empty());  // failed before the coach was asked
  const auto start = lines_of(logs, es::kTarget);
  const std::string no_goal = "Failed to extract goal stats from API response";
  EXPECT_NE(std::find(start.begin(), start.end(), "ERROR Failed to send encourage start notification: " + no_goal), start.end());
  for (int n = 2; n <= 4; ++n) {
    EXPECT_NE(std::find(start.begin(), start.end(),
                        "ERROR Failed to send encourage start notification (attempt " + std::to_string(n) + "): " + no_goal),
              start.end());
  }
  EXPECT_EQ(start.back(), "INFO Encourage start notification job completed (all 4 notifications sent)");
  const auto next = lines_of(logs, en::kTarget);
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.back(), "ERROR Failed to send encourage next day notification: " + no_goal);
}

TEST(Encourage, OneNudgeAndItsFailures) {
  struct Case {
    const char* what;
    std::function<void(EncourageRig&)> arrange;
    std::optional<std::string> error;  // empty: success
    std::size_t shown;
    int who_am_i_calls;
  };
  const std::vector<Case> cases = {
      {"all well", [](EncourageRig&) {}, std::nullopt, 1, 1},
      {"user absent", [](EncourageRig& r) { r.store->remove("user"); }, std::nullopt, 0, 0},
      {"user null", [](EncourageRig& r) { r.store->set("user", nullptr); }, std::nullopt, 1, 1},
      {"ai off", [](EncourageRig& r) { r.store->set("ai_enabled", false); }, std::nullopt, 0, 0},
      {"store unreadable", [](EncourageRig& r) { r.store_failure = "Is a directory (os error 21)"; }, std::nullopt, 0, 0},
      {"current user fails", [](EncourageRig& r) { r.accounts->answer(err("No access token found")); },
       "No access token found", 0, 1},
      {"no account services", [](EncourageRig& r) { r.app.caps.accounts.reset(); },
       "account services is not available in this build", 0, 0},
      {"coach fails", [](EncourageRig& r) { r.coach->fail_with("No active model configured in store.json"); },
       "No active model configured in store.json", 0, 1},
      {"no coach", [](EncourageRig& r) { r.app.caps.coach.reset(); }, "AI coach is not available in this build", 0, 1},
      {"notification fails", [](EncourageRig& r) { r.notifier->fail_with("no service"); },
       "Failed to send encourage start notification: no service", 1, 1},
  };
  for (const auto& c : cases) {
    EncourageRig rig;
    c.arrange(rig);
    auto sent = es::send_encourage_start(rig.handle());
    if (c.error) {
      ASSERT_FALSE(sent.ok()) << c.what;
      EXPECT_EQ(sent.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(sent.ok()) << c.what << ": " << sent.error();
    }
    EXPECT_EQ(rig.shown().size(), c.shown) << c.what;
    EXPECT_EQ(rig.accounts->calls(), c.who_am_i_calls) << c.what;
  }

  // The next-day twin has its own texts.
  EncourageRig rig;
  rig.notifier->fail_with("no service");
  auto sent = en::send_encourage_next_day(rig.handle());
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "Failed to send encourage next day notification: no service");
  ASSERT_EQ(rig.shown().size(), 1u);
  EXPECT_EQ(rig.shown()[0].title, "Tomorrow is a Fresh Start 🌅");
}

TEST(Encourage, AThrowingCoachEndsOnlyThatNudge) {
  LogRecorder logs;
  EncourageRig rig;
  rig.coach->throw_with("the generation ran out of memory");
  rig.register_family(120);
  rig.advance(3min + 4 * 120min);
  EXPECT_EQ(rig.coach->asked().size(), 5u);  // four start nudges and the next-day one were all tried
  EXPECT_TRUE(logs.has(std::string("ERROR ") + es::kTarget +
                       " Failed to send encourage start notification (attempt 4): the generation ran out of memory"));
  EXPECT_TRUE(logs.has(std::string("ERROR ") + en::kTarget +
                       " Failed to send encourage next day notification: the generation ran out of memory"));
}

TEST(Encourage, FailedNotificationIsLoggedBehindBothPrefixes) {
  LogRecorder logs;
  EncourageRig rig;
  rig.notifier->fail_with("no service");
  rig.register_family(120);
  rig.advance(3min);
  EXPECT_TRUE(logs.has(std::string("ERROR ") + es::kTarget +
                       " Failed to send encourage start notification: Failed to send encourage start notification: no "
                       "service"));
}

TEST(Encourage, ReadingTheUserRecord) {
  struct Case {
    const char* what;
    Json record;
    std::optional<std::string> name;  // empty: fails with the goal error
    std::optional<std::uint32_t> count;
  };
  const std::uint64_t too_big = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
  const Case cases[] = {
      {"name and count", record({{"today_completed", 3}}), "Ada", 3},
      {"count 0", record({{"today_completed", 0}}), "Ada", 0},
      {"count -0", Json::parse(R"({"data":{"name":"Ada"},"meta":{"stats":{"goal":{"today_completed":-0}}}})"), "Ada", 0},
      {"count missing", record(Json::object()), "Ada", std::nullopt},
      {"count negative", record({{"today_completed", -1}}), "Ada", std::nullopt},
      {"count fractional", record({{"today_completed", 2.5}}), "Ada", std::nullopt},
      {"count 3.0", record({{"today_completed", 3.0}}), "Ada", std::nullopt},
      {"count a text", record({{"today_completed", "3"}}), "Ada", std::nullopt},
      {"count beyond 32 bits", record({{"today_completed", too_big}}), "Ada", std::nullopt},
      {"goal null", record(nullptr), "Ada", std::nullopt},
      {"goal a number", record(4), "Ada", std::nullopt},
      {"name a number", record({{"today_completed", 1}}, 42), "there", 1},
      {"name missing", Json{{"data", Json::object()}, {"meta", {{"stats", {{"goal", Json::object()}}}}}}, "there",
       std::nullopt},
      {"data missing", Json{{"meta", {{"stats", {{"goal", Json::object()}}}}}}, "there", std::nullopt},
      {"goal missing", Json{{"meta", {{"stats", Json::object()}}}}, std::nullopt, std::nullopt},
      {"stats not an object", Json{{"meta", {{"stats", Json::array()}}}}, std::nullopt, std::nullopt},
      {"meta missing", Json{{"data", {{"name", "Ada"}}}}, std::nullopt, std::nullopt},
      {"record not an object", Json::array(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = ec::read_user_progress(c.record);
    if (!c.name) {
      ASSERT_FALSE(read.ok()) << c.what;
      EXPECT_EQ(read.error(), "Failed to extract goal stats from API response") << c.what;
      continue;
    }
    ASSERT_TRUE(read.ok()) << c.what;
    EXPECT_EQ(read->name, *c.name) << c.what;
    EXPECT_EQ(read->today_completed, c.count) << c.what;
  }
  EXPECT_EQ(ec::count_text(3), "Some(3)");
  EXPECT_EQ(ec::count_text(std::nullopt), "None");
}

TEST(Encourage, NamelessUserIsCalledThere) {
  LogRecorder logs;
  EncourageRig rig;
  rig.accounts->answer(record({{"today_completed", "3"}}, 7));
  ASSERT_TRUE(es::send_encourage_start(rig.handle()).ok());
  ASSERT_EQ(rig.coach->asked().size(), 1u);
  EXPECT_EQ(rig.coach->asked()[0].name, "there");
  EXPECT_EQ(rig.coach->asked()[0].count, std::nullopt);
  EXPECT_TRUE(logs.has(std::string("INFO ") + es::kTarget +
                       " Sending encourage start notification to there (sessions completed today: None)"));
  EXPECT_TRUE(logs.has(std::string("INFO ") + es::kTarget + " Encourage start notification sent successfully to there"));
}

TEST(Encourage, IntervalIsSetOnceAndShapesTheWaits) {
  es::IntervalMinutes unset;
  EXPECT_EQ(unset.get(), 120u);  // a read before any set fixes the default
  EXPECT_FALSE(unset.set(5));
  EXPECT_EQ(unset.get(), 120u);

  es::IntervalMinutes interval;
  LogRecorder logs;
  es::set_interval_minutes(interval, 1);
  es::set_interval_minutes(interval, 30);
  EXPECT_EQ(interval.get(), 1u);
  EXPECT_TRUE(logs.has(std::string("INFO ") + es::kTarget + " Encourage start interval set to 1 minutes"));

  EncourageRig rig;
  rig.register_family(1);
  rig.advance(10min);
  const auto times = rig.shown_times();
  ASSERT_EQ(times.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(times[i], utc(10, 3 + i));

  // An interval far beyond what a timer can take waits without wrapping round.
  EncourageRig huge;
  huge.register_family(std::numeric_limits<std::uint64_t>::max());
  huge.advance(3min);
  ASSERT_EQ(huge.shown().size(), 1u);
  huge.advance(30 * 24h);
  EXPECT_EQ(huge.shown().size(), 1u);
}

}  // namespace
}  // namespace tarnwell_test
