// Scheduler start-up: the order of the families, the scheduler slot, a second init, failures to
// create, add or start, and init_scheduler on its own thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "scheduler.hpp"
#include "scheduler/support.hpp"
#include "script/scheduler/jobs/daily_greetings.hpp"
#include "script/scheduler/jobs/encourage_start.hpp"
#include "script/scheduler/scheduler.hpp"

namespace tarnwell_test {
namespace {

namespace sch = tarnwell_lib::script::scheduler;
namespace dg = tarnwell_lib::script::scheduler::jobs::daily_greetings;
namespace es = tarnwell_lib::script::scheduler::jobs::encourage_start;

const Json kRecord = {{"data", {{"name", "Ada"}}}, {"meta", {{"stats", {{"goal", {{"today_completed", 1}}}}}}}};

// A scheduler whose add (the n-th call) or start fails.
class RefusingScheduler final : public sch::JobScheduler {
 public:
  explicit RefusingScheduler(int fail_add_at, bool fail_start) : fail_add_at_(fail_add_at), fail_start_(fail_start) {}
  Result<void> add(sch::CronJob) override {
    if (++adds == fail_add_at_) return err("the job store is full");
    return ok();
  }
  Result<void> start() override {
    ++starts;
    if (fail_start_) return err("the ticker could not start");
    return ok();
  }
  int adds = 0;
  int starts = 0;

 private:
  int fail_add_at_;
  bool fail_start_;
};

std::vector<std::shared_ptr<sch::NotificationJob>> families(es::IntervalMinutes& interval) {
  return {std::make_shared<es::EncourageStartJob>(interval), std::make_shared<dg::DailyGreetingJob>()};
}

// A signed-in user with the coach on, so the encouragement task shows its first nudge.
void sign_in_with_coach(JobsRig& rig) {
  rig.store->set("user", Json::object());
  rig.store->set("ai_enabled", true);
  rig.accounts->answer(kRecord);
}

TEST(SchedulerInit, RegistersInOrderStartsAndGreets) {
  LogRecorder logs;
  JobsRig rig(utc(10));
  sign_in_with_coach(rig);
  sch::SchedulerSlot slot;
  es::IntervalMinutes interval;
  ASSERT_TRUE(sch::init(rig.handle(), slot, families(interval)).ok());
  EXPECT_NE(slot.scheduler, nullptr);

  std::vector<std::string> wanted = {
      std::string("INFO ") + es::kTarget + " Encourage start notification job registered (interval: 120 minutes)",
      std::string("INFO ") + dg::kTarget + " Daily reminder jobs registered (9 AM, 2 PM, 5 PM)",
      std::string("INFO ") + sch::kSchedulerTarget + " All jobs registered successfully",
      std::string("INFO ") + sch::kSchedulerTarget + " Scheduler initialized and started with all jobs registered",
  };
  auto lines = logs.lines();
  auto pos = lines.begin();
  for (const auto& w : wanted) {
    pos = std::find(pos, lines.end(), w);
    ASSERT_NE(pos, lines.end()) << "missing or out of order: " << w;
  }

  rig.advance(2s);
  ASSERT_EQ(rig.shown().size(), 1u);
  EXPECT_EQ(rig.shown()[0].title, "Good Morning! 🌅");
  rig.advance(3min);
  ASSERT_EQ(rig.shown().size(), 2u);
  EXPECT_EQ(rig.shown()[1].title, "Time to Focus 🎯");

  // A second init only warns: no second greeting, no second encouragement task.
  ASSERT_TRUE(sch::init(rig.handle(), slot, families(interval)).ok());
  EXPECT_TRUE(logs.has(std::string("WARN ") + sch::kSchedulerTarget + " Scheduler already initialized"));
  rig.advance(119min);
  EXPECT_EQ(rig.shown().size(), 2u);
}

TEST(SchedulerInit, FailingAddStopsLaterAddsButNotTheEncouragementTask) {
  const struct {
    int fail_at;
    const char* error;
  } cases[] = {
      {1, "Failed to add morning reminder job: the job store is full"},
      {2, "Failed to add afternoon reminder job: the job store is full"},
      {3, "Failed to add evening reminder job: the job store is full"},
  };
  for (const auto& c : cases) {
    LogRecorder logs;
    JobsRig rig(utc(10));
    sign_in_with_coach(rig);
    sch::SchedulerSlot slot;
    es::IntervalMinutes interval;
    auto refusing = std::make_shared<RefusingScheduler>(c.fail_at, false);
    auto done = sch::init(rig.handle(), slot, families(interval),
                          [refusing](const sch::AppHandle&) -> Result<std::shared_ptr<sch::JobScheduler>> {
                            return std::shared_ptr<sch::JobScheduler>(refusing);
                          });
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(refusing->adds, c.fail_at);  // no later rows were added
    EXPECT_EQ(refusing->starts, 0);
    EXPECT_EQ(slot.scheduler, nullptr);
    EXPECT_FALSE(logs.has(std::string("INFO ") + sch::kSchedulerTarget + " All jobs registered successfully"));

    rig.advance(2s);  // no start greeting
    EXPECT_TRUE(rig.shown().empty());
    rig.advance(3min);  // the encouragement task started before the failure goes on
    ASSERT_EQ(rig.shown().size(), 1u);
    EXPECT_EQ(rig.shown()[0].title, "Time to Focus 🎯");
  }
}

TEST(SchedulerInit, FailingCreateOrStart) {
  {
    JobsRig rig(utc(10));
    sign_in_with_coach(rig);
    sch::SchedulerSlot slot;
    es::IntervalMinutes interval;
    auto done = sch::init(rig.handle(), slot, families(interval),
                          [](const sch::AppHandle&) -> Result<std::shared_ptr<sch::JobScheduler>> {
                            return err("no memory for the job store");
                          });
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "Failed to create scheduler: no memory for the job store");
    rig.advance(4min);  // nothing was registered
    EXPECT_TRUE(rig.shown().empty());
    EXPECT_EQ(slot.scheduler, nullptr);
  }
  {
    JobsRig rig(utc(10));
    sign_in_with_coach(rig);
    sch::SchedulerSlot slot;
    es::IntervalMinutes interval;
    auto refusing = std::make_shared<RefusingScheduler>(0, true);
    auto done = sch::init(rig.handle(), slot, families(interval),
                          [refusing](const sch::AppHandle&) -> Result<std::shared_ptr<sch::JobScheduler>> {
                            return std::shared_ptr<sch::JobScheduler>(refusing);
                          });
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "Failed to start scheduler: the ticker could not start");
    EXPECT_EQ(refusing->adds, 3);
    EXPECT_EQ(slot.scheduler, nullptr);
    rig.advance(3min);  // no greeting; the encouragement task goes on
    ASSERT_EQ(rig.shown().size(), 1u);
    EXPECT_EQ(rig.shown()[0].title, "Time to Focus 🎯");
  }
}

TEST(SchedulerInit, InitSchedulerRunsOnItsOwnThreadAndLogsTheOutcome) {
  LogRecorder logs;
  JobsRig rig(utc(10));
  rig.store->set("user", Json::object());
  // Joined, where the app lets it go: the test must not end while the thread is still finishing.
  tarnwell_lib::scheduler::start_init_thread(rig.handle()).join();
  const std::string done =
      std::string("INFO ") + tarnwell_lib::scheduler::kTarget + " Scheduler initialized successfully on app start";
  ASSERT_TRUE(logs.has(done));
  EXPECT_NE(sch::SCHEDULER.scheduler, nullptr);

  rig.advance(2s);
  ASSERT_EQ(rig.shown().size(), 1u);
  EXPECT_EQ(rig.shown()[0].title, "Good Morning! 🌅");
}

// Waits for a condition that other threads make true (bounded so a fault cannot hang the run).
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(SchedulerInit, OnTheRealWorkerPool) {
  auto timers = std::make_shared<ManualClock>(utc(10));
  MainLoopForTests main_loop;
  JobsRig rig(utc(10));  // for its store, fakes and handle; its runtime is replaced below
  sign_in_with_coach(rig);
  rig.app.runtime = make_runtime({.workers = 4, .cpu_workers = 1, .main_executor = main_loop.executor(),
                                  .timers = timers, .clock = timers});
  sch::SchedulerSlot slot;
  es::IntervalMinutes interval;
  ASSERT_TRUE(sch::init(rig.handle(), slot, families(interval)).ok());
  // The encouragement wait, the scheduler's sleep and the greeting's wait are set by worker tasks.
  ASSERT_TRUE(eventually([&] { return timers->pending() >= 3; }));
  timers->advance(2s);
  ASSERT_TRUE(eventually([&] { return rig.shown().size() == 1; }));
  EXPECT_EQ(rig.shown()[0].title, "Good Morning! 🌅");
  for (int i = 0; i < 6; ++i) {
    timers->advance(30s);
    ASSERT_TRUE(eventually([&] { return timers->pending() >= 2; }));
  }
  ASSERT_TRUE(eventually([&] { return rig.shown().size() == 2; }));
  EXPECT_EQ(rig.shown()[1].title, "Time to Focus 🎯");
  rig.app.runtime.reset();  // stops the pools before the rig goes
}

}  // namespace
}  // namespace tarnwell_test
