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

// One background thread sleeping until the earliest deadline. The thread owns a share of the
// timer table, so a callback may even drop the last reference to the service itself.
class ThreadTimerService final : public TimerService {
 public:
  ThreadTimerService() : shared_(std::make_shared<Shared>()), worker_([s = shared_] { loop(*s); }) {}
  ~ThreadTimerService() override {
    {
      std::lock_guard lock(shared_->mu);
      shared_->stopping = true;
    }
    shared_->cv.notify_all();
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();  // destroyed from one of its own callbacks: the loop ends by itself
    } else {
      worker_.join();
    }
  }

  TimerId call_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    std::lock_guard lock(shared_->mu);
    const TimerId id = ++shared_->next_id;
    shared_->timers.emplace(std::make_pair(std::chrono::steady_clock::now() + delay, id), std::move(fn));
    shared_->cv.notify_all();
    return id;
  }

  void cancel(TimerId id) override {
    std::lock_guard lock(shared_->mu);
    for (auto it = shared_->timers.begin(); it != shared_->timers.end(); ++it) {
      if (it->first.second == id) {
        shared_->timers.erase(it);
        return;
      }
    }
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::pair<std::chrono::steady_clock::time_point, TimerId>, std::function<void()>> timers;
    TimerId next_id = 0;
    bool stopping = false;
  };

  static void loop(Shared& s) {
    std::unique_lock lock(s.mu);
    while (!s.stopping) {
      if (s.timers.empty()) {
        s.cv.wait(lock);
        continue;
      }
      auto first = s.timers.begin();
      // A copy: cancel() may erase the entry while this thread waits, and wait_until reads its
      // deadline again when it wakes.
      const auto deadline = first->first.first;
      if (deadline > std::chrono::steady_clock::now()) {
        s.cv.wait_until(lock, deadline);
        continue;
      }
      {
        auto fn = std::move(first->second);
        s.timers.erase(first);
        lock.unlock();
        try {
          fn();
        } catch (...) {
          // A timer callback must never take the timer thread down.
        }
      }  // fn (and whatever it owned) is released before the lock is taken again
      lock.lock();
    }
  }

  std::shared_ptr<Shared> shared_;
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
