// Time seams: everything that reads the time or waits takes a Clock / TimerService, so tests can
// move time forward instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tarnwell_lib {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (dates shown to people, RFC 3339 stamps, log lines).
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Monotonic time (timeouts, debounces, countdowns).
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

// The real clocks of the machine.
Clock& system_clock();

// Runs callbacks after a delay. Callbacks run on a thread owned by the service, never inside
// call_after itself. cancel() of a timer that already ran or was cancelled does nothing.
class TimerService {
 public:
  using TimerId = std::uint64_t;
  virtual ~TimerService() = default;
  virtual TimerId call_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  virtual void cancel(TimerId id) = 0;
};

// A TimerService backed by one background thread and the real steady clock.
std::shared_ptr<TimerService> make_thread_timer_service();

// Test clock and timers: time only moves when advance() is called; due callbacks run inside
// advance() on the caller's thread, in due order.
class ManualClock final : public Clock, public TimerService {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{});
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  TimerId call_after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void cancel(TimerId id) override;
  void advance(std::chrono::milliseconds by);
  std::size_t pending() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwell_lib
