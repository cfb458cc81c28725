// The in-memory job scheduler on a ManualClock: one firing per matching second at the right UTC
// time, what a sleeping machine or a clock change does to firings, and its refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "scheduler/support.hpp"
#include "script/scheduler/job_scheduler.hpp"

namespace tarnwell_test {
namespace {

namespace sch = tarnwell_lib::script::scheduler;

struct SchedulerRig : JobsRig {
  using JobsRig::JobsRig;

  // Adds a job recording the wall time of every firing.
  void add(const char* expr, std::vector<std::chrono::system_clock::time_point>* into = nullptr) {
    if (!into) into = &fired;
    auto s = sch::CronSchedule::parse(expr);
    ASSERT_TRUE(s.ok()) << s.error();
    auto next = s->next_after(clock->now());
    ASSERT_TRUE(next.has_value());
    ASSERT_TRUE(scheduler->add(sch::CronJob{sch::new_uuid_v4(), *s, *next, [this, into] {
                                              std::lock_guard lock(mu);
                                              into->push_back(clock->now());
                                            }})
                    .ok());
  }
  std::vector<std::chrono::system_clock::time_point> firings() {
    std::lock_guard lock(mu);
    return fired;
  }

  std::shared_ptr<sch::JobScheduler> scheduler = sch::make_job_scheduler(runtime);
  std::vector<std::chrono::system_clock::time_point> fired;
};

TEST(JobScheduler, FiresOncePerMatchingSecondAtItsUtcTime) {
  SchedulerRig r(utc(8, 59, 58) + 300ms);
  std::vector<std::chrono::system_clock::time_point> every_twenty;
  r.add("*/20 * * * * *", &every_twenty);
  r.add("0 0 9 * * *");
  ASSERT_TRUE(r.scheduler->start().ok());
  r.advance(24h + 1min);

  // From 08:59:58.3 to 09:00:58.3 the next day: 09:00:00 up to 09:00:40 the next day.
  ASSERT_EQ(every_twenty.size(), 3u * 60 * 24 + 3);
  for (std::size_t i = 0; i < every_twenty.size(); ++i) {
    const auto due = utc(9) + std::chrono::seconds(20 * static_cast<long>(i));
    EXPECT_GE(every_twenty[i], due);
    EXPECT_LT(every_twenty[i], due + 1s);
  }
  ASSERT_EQ(r.firings().size(), 2u);
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(r.firings()[0]), utc(9));
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(r.firings()[1]), utc(9, 0, 0, 1));
}

TEST(JobScheduler, AddAfterStartTakesPartAtOnce) {
  SchedulerRig r(utc(8, 59, 50));
  ASSERT_TRUE(r.scheduler->start().ok());
  r.add("0 0 9 * * *");
  r.advance(10s);
  ASSERT_EQ(r.firings().size(), 1u);
  EXPECT_EQ(r.firings()[0], utc(9));
}

// The machine sleeps at `sleep_at` for `slept` of wall time while the timers stand still; the
// test then runs on until 09:01 UTC of `until_day`.
struct SleepCase {
  const char* what;
  std::chrono::system_clock::time_point sleep_at;
  std::chrono::seconds slept;
  int until_day;
  std::vector<int> fired_days;  // days (from 1 March) on which "0 0 9 * * *" fired
  bool skip_logged;
};

TEST(JobScheduler, FiringsMissedWhileAsleepAreNotMadeUp) {
  const std::vector<SleepCase> cases = {
      {"asleep across 09:00, woken 2 h later", utc(8, 50), 2h, 1, {1}, true},
      {"asleep across three times 09:00", utc(8, 50), 50h, 3, {3}, true},
      // the scheduler re-reads the wall clock at least every 30 s: this resume is within the grace
      {"woken 10 s after 09:00", utc(8, 59, 50), 20s, 1, {0, 1}, false},
      {"asleep and woken before 09:00", utc(7), 1h, 1, {0, 1}, false},
  };
  for (const auto& c : cases) {
    LogRecorder logs;
    SchedulerRig r(utc(6));
    r.add("0 0 9 * * *");
    ASSERT_TRUE(r.scheduler->start().ok());
    r.advance(std::chrono::duration_cast<std::chrono::milliseconds>(c.sleep_at - utc(6)));
    r.clock->jump(c.slept);
    r.advance(std::chrono::duration_cast<std::chrono::milliseconds>(utc(9, 1, 0, c.until_day) - r.clock->now()));

    std::vector<int> days;
    for (auto t : r.firings()) {
      const auto day = std::chrono::floor<std::chrono::days>(t);
      days.push_back(static_cast<int>((day - std::chrono::floor<std::chrono::days>(utc(0))).count()));
      EXPECT_GE(t - (day + 9h), 0s) << c.what;
      EXPECT_LE(t - (day + 9h), sch::kLateFiringGrace) << c.what;
    }
    EXPECT_EQ(days, c.fired_days) << c.what;

    int skips = 0;
    for (const auto& l : lines_of(logs, sch::kSchedulerTarget)) {
      if (l.rfind("INFO Skipped the firing of job ", 0) == 0 &&
          l.find(" due at 2026-03-01 09:00:00 UTC: missed while the machine was asleep or the clock moved") !=
              std::string::npos) {
        ++skips;
      }
    }
    EXPECT_EQ(skips, c.skip_logged ? 1 : 0) << c.what;
  }
}

TEST(JobScheduler, ClockSetBack) {
  {
    // A time-sync step back right after a firing does not fire the same second again.
    SchedulerRig r(utc(8, 59, 59));
    r.add("0 0 9 * * *");
    ASSERT_TRUE(r.scheduler->start().ok());
    r.advance(1500ms);
    r.clock->jump(-std::chrono::milliseconds(1200));
    r.advance(10min);
    EXPECT_EQ(r.firings().size(), 1u);
  }
  {
    // Set back by a day after the firing: the reminder comes on the repeated day, not two days on.
    SchedulerRig r(utc(8, 59, 59));
    r.add("0 0 9 * * *");
    ASSERT_TRUE(r.scheduler->start().ok());
    r.advance(1h);
    r.clock->jump(-24h);
    r.advance(24h);
    std::vector<std::chrono::system_clock::time_point> seconds;
    for (auto t : r.firings()) seconds.push_back(std::chrono::floor<std::chrono::seconds>(t));
    EXPECT_EQ(seconds, (std::vector<std::chrono::system_clock::time_point>{utc(9), utc(9)}));
  }
}

TEST(JobScheduler, Refusals) {
  SchedulerRig r;
  auto s = sch::CronSchedule::parse("0 0 9 * * *");
  ASSERT_TRUE(s.ok());
  auto no_action = r.scheduler->add(sch::CronJob{sch::new_uuid_v4(), *s, *s->next_after(r.clock->now()), {}});
  ASSERT_FALSE(no_action.ok());
  EXPECT_EQ(no_action.error(), "the job has no action");
  ASSERT_TRUE(r.scheduler->start().ok());
  auto again = r.scheduler->start();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "the scheduler is already running");
}

TEST(JobScheduler, IdsAreRandomVersion4Uuids) {
  const std::string a = sch::new_uuid_v4();
  const std::string b = sch::new_uuid_v4();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  }
}

}  // namespace
}  // namespace tarnwell_test
