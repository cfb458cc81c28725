// The async runtime: pools, the main-thread queue, guarded tasks and injected timers.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "log.hpp"
#include "runtime.hpp"

#include "support/log_capture.hpp"

namespace tarnwell_test {
namespace {

using namespace tarnwell_lib;
using namespace std::chrono_literals;


class RuntimeTest : public ::testing::Test {
 protected:
  std::shared_ptr<Runtime> make(std::size_t workers = 2, std::size_t cpu = 1) {
    return make_runtime(RuntimeOptions{
        .workers = workers, .cpu_workers = cpu, .main_executor = main_loop.executor(), .timers = clock, .clock = clock});
  }
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  MainLoopForTests main_loop;
};

TEST_F(RuntimeTest, ExceptionsEscapingTasksAreLoggedAndThePoolsGoOn) {
  LogCapture logs;
  auto rt = make();
  std::promise<void> after_worker, after_cpu;
  rt->spawn([] { throw std::runtime_error("worker boom"); });
  rt->spawn_cpu([] { throw 7; });
  rt->spawn([&] { after_worker.set_value(); });
  rt->spawn_cpu([&] { after_cpu.set_value(); });
  after_worker.get_future().wait();
  after_cpu.get_future().wait();
  rt.reset();

  std::vector<std::string> errors;
  for (const auto& r : logs.records()) {
    if (r.level == log::Level::Error && r.target == "tarnwell_lib::runtime") errors.push_back(r.message);
  }
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"A task on the CPU pool failed with an unknown exception",
                                              "A task on the worker pool failed: worker boom"}));
}

TEST_F(RuntimeTest, MainThreadTasksAreQueuedNeverRunInline) {
  LogCapture logs;
  auto rt = make();
  std::vector<std::string> order;
  rt->post_main([&] { order.push_back("first"); });
  rt->post_main([&] { throw std::runtime_error("main boom"); });
  rt->post_main([&] {
    order.push_back("second");
    rt->post_main([&] { order.push_back("queued by a main task"); });
  });
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(main_loop.run_pending(), 4u);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "queued by a main task"}));
  ASSERT_FALSE(logs.records().empty());
  EXPECT_EQ(logs.records().back().message, "A task on the main thread failed: main boom");
}

TEST_F(RuntimeTest, WorkersHandWorkToTheMainThread) {
  auto rt = make();
  const auto test_thread = std::this_thread::get_id();
  std::thread::id ran_on;
  rt->spawn([&] { rt->post_main([&] { ran_on = std::this_thread::get_id(); }); });
  main_loop.run_next();
  EXPECT_EQ(ran_on, test_thread);
}

TEST_F(RuntimeTest, BusyCpuPoolDoesNotHoldTheWorkers) {
  // The tasks use these locals; the runtime is declared after them so that it is gone, and the
  // tasks ended, before they are.
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::latch cpu_busy(1);
  std::promise<void> worker_ran;
  auto rt = make(2, 1);
  rt->spawn_cpu([&cpu_busy, released] {
    cpu_busy.count_down();
    released.wait();
  });
  cpu_busy.wait();
  rt->spawn([&] { worker_ran.set_value(); });
  worker_ran.get_future().wait();
  release.set_value();
}

TEST_F(RuntimeTest, TimersAndClockAreTheInjectedOnes) {
  auto rt = make();
  const auto start = rt->clock().steady_now();
  int fired = 0;
  rt->timers().call_after(1000ms, [&] { ++fired; });
  const auto cancelled = rt->timers().call_after(500ms, [&] { fired += 100; });
  rt->timers().cancel(cancelled);
  clock->advance(999ms);
  EXPECT_EQ(fired, 0);
  clock->advance(1ms);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(rt->clock().steady_now() - start, 1000ms);
}

TEST_F(RuntimeTest, DestroyingTheRuntimeWaitsForRunningTasks) {
  auto rt = make();
  std::promise<void> release;
  std::latch running(1);
  std::atomic<bool> finished{false};
  rt->spawn([&] {
    running.count_down();
    release.get_future().wait();
    finished = true;
  });
  running.wait();
  std::thread destroyer([&] { rt.reset(); });
  release.set_value();
  destroyer.join();
  EXPECT_TRUE(finished.load());
}

TEST_F(RuntimeTest, RefusesToStartWithoutAMainExecutor) {
  EXPECT_THROW(make_runtime(RuntimeOptions{}), std::invalid_argument);
}

}  // namespace
}  // namespace tarnwell_test
