#include "clock.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <string>
#include <vector>

namespace tarnwell_lib {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, FiresDueTimersInOrderAndMovesTime) {
  const auto start = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 0s;
  ManualClock clock(start);
  std::vector<std::string> fired;
  auto at = [&](const std::string& name) {
    return [&, name] {
      fired.push_back(name + "@" + std::to_string((clock.now() - start) / 1ms));
    };
  };
  clock.call_after(300ms, at("c"));
  clock.call_after(100ms, at("a1"));
  const auto dropped = clock.call_after(150ms, at("dropped"));
  clock.call_after(100ms, at("a2"));  // same due time: in the order they were set
  clock.call_after(200ms, [&] {
    fired.push_back("b@" + std::to_string((clock.now() - start) / 1ms));
    clock.call_after(50ms, at("from-b"));  // due within this advance: runs in it
    clock.call_after(500ms, at("later"));
  });
  clock.cancel(dropped);
  clock.cancel(dropped);  // twice does nothing

  clock.advance(99ms);
  EXPECT_TRUE(fired.empty());
  clock.advance(201ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"a1@100", "a2@100", "b@200", "from-b@250", "c@300"}));
  EXPECT_EQ(clock.now(), start + 300ms);
  EXPECT_EQ(clock.pending(), 1u);
  clock.advance(400ms);
  EXPECT_EQ(fired.back(), "later@700");
  EXPECT_EQ(clock.pending(), 0u);
  EXPECT_EQ(clock.now(), start + 700ms);
}

TEST(ThreadTimerService, RunsCallbackOnItsOwnThread) {
  auto timers = make_thread_timer_service();
  std::promise<std::thread::id> ran;
  timers->call_after(0ms, [&] { ran.set_value(std::this_thread::get_id()); });
  auto fut = ran.get_future();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_NE(fut.get(), std::this_thread::get_id());
}

// A callback holding the last reference to its own service ends it without a crash or a hang.
TEST(ThreadTimerService, CallbackMayReleaseItsOwnService) {
  auto timers = make_thread_timer_service();
  std::promise<void> done;
  auto released = done.get_future();
  std::shared_ptr<TimerService> keep = timers;
  timers->call_after(0ms, [keep = std::move(keep), &done]() mutable {
    keep.reset();
    done.set_value();
  });
  timers.reset();  // now only the callback keeps the service alive
  ASSERT_EQ(released.wait_for(30s), std::future_status::ready);
}

// Cancelling the timer the thread sleeps towards, then setting another, wakes the thread after the
// cancelled entry is gone (a debounce that restarts: a setting changed twice within its delay).
// The sanitized build catches a wait that still reads the cancelled entry's deadline.
TEST(ThreadTimerService, TimerCancelledWhileTheThreadWaitsForItLeavesTheOthersRunning) {
  auto timers = make_thread_timer_service();
  for (int i = 0; i < 20; ++i) {
    const auto id = timers->call_after(1h, [] { ADD_FAILURE() << "a cancelled timer ran"; });
    std::this_thread::sleep_for(2ms);  // let the thread go to sleep until that deadline
    timers->cancel(id);
  }
  std::promise<void> ran;
  timers->call_after(0ms, [&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace tarnwell_lib
