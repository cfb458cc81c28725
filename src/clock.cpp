#include "clock.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tarnwell_lib {

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
};

// One background thread sleeping until the earliest deadline.
class ThreadTimerService final : public TimerService {
 public:
  ThreadTimerService() : worker_([this] { loop(); }) {}
  ~ThreadTimerService() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  TimerId call_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    const TimerId id = ++next_id_;
    timers_.emplace(std::make_pair(std::chrono::steady_clock::now() + delay, id), std::move(fn));
    cv_.notify_all();
    return id;
  }

  void cancel(TimerId id) override {
    std::lock_guard lock(mu_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->first.second == id) {
        timers_.erase(it);
        return;
      }
    }
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      if (first->first.first > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, first->first.first);
        continue;
      }
      auto fn = std::move(first->second);
      timers_.erase(first);
      lock.unlock();
      try {
        fn();
      } catch (...) {
        // A timer callback must never take the timer thread down.
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<std::chrono::steady_clock::time_point, TimerId>, std::function<void()>> timers_;
  TimerId next_id_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

std::shared_ptr<TimerService> make_thread_timer_service() { return std::make_shared<ThreadTimerService>(); }

struct ManualClock::Impl {
  mutable std::mutex mu;
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point steady{};
  std::map<std::pair<std::chrono::steady_clock::time_point, TimerId>, std::function<void()>> timers;
  TimerId next_id = 0;
};

ManualClock::ManualClock(std::chrono::system_clock::time_point start) : impl_(std::make_shared<Impl>()) {
  impl_->wall = start;
}

std::chrono::system_clock::time_point ManualClock::now() const {
  std::lock_guard lock(impl_->mu);
  return impl_->wall;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
  std::lock_guard lock(impl_->mu);
  return impl_->steady;
}

TimerService::TimerId ManualClock::call_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  const TimerId id = ++impl_->next_id;
  impl_->timers.emplace(std::make_pair(impl_->steady + delay, id), std::move(fn));
  return id;
}

void ManualClock::cancel(TimerId id) {
  std::lock_guard lock(impl_->mu);
  for (auto it = impl_->timers.begin(); it != impl_->timers.end(); ++it) {
    if (it->first.second == id) {
      impl_->timers.erase(it);
      return;
    }
  }
}

void ManualClock::advance(std::chrono::milliseconds by) {
  std::unique_lock lock(impl_->mu);
  const auto target = impl_->steady + by;
  for (;;) {
    auto first = impl_->timers.begin();
    if (first == impl_->timers.end() || first->first.first > target) break;
    const auto step = first->first.first - impl_->steady;
    impl_->steady = first->first.first;
    impl_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
    auto fn = std::move(first->second);
    impl_->timers.erase(first);
    lock.unlock();
    fn();  // may schedule further timers
    lock.lock();
  }
  impl_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(target - impl_->steady);
  impl_->steady = target;
}

std::size_t ManualClock::pending() const {
  std::lock_guard lock(impl_->mu);
  return impl_->timers.size();
}

}  // namespace tarnwell_lib
