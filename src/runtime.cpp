#include "runtime.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include <asio.hpp>

#include "log.hpp"

namespace tarnwell_lib {

namespace {

constexpr const char* kTarget = "tarnwell_lib::runtime";

// Runs one task; nothing escapes into the pool's threads or the main loop.
void run_guarded(const Runtime::Task& task, const char* where) {
  try {
    task();
  } catch (const std::exception& e) {
    log::error(kTarget, std::string("A task on the ") + where + " failed: " + e.what());
  } catch (...) {
    log::error(kTarget, std::string("A task on the ") + where + " failed with an unknown exception");
  }
}

std::size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }

class AsioRuntime final : public Runtime {
 public:
  explicit AsioRuntime(RuntimeOptions options)
      : workers_(options.workers ? options.workers : std::max<std::size_t>(4, cores())),
        cpu_(options.cpu_workers ? options.cpu_workers : std::clamp<std::size_t>(cores() / 2, 1, 4)),
        main_(std::move(options.main_executor)),
        timers_(options.timers ? std::move(options.timers) : make_thread_timer_service()),
        clock_(options.clock ? std::move(options.clock)
                             : std::shared_ptr<const Clock>(&system_clock(), [](const Clock*) {})) {}

  ~AsioRuntime() override {
    workers_.stop();
    cpu_.stop();
    workers_.join();
    cpu_.join();
  }

  void spawn(Task task) override {
    asio::post(workers_, [task = std::move(task)] { run_guarded(task, "worker pool"); });
  }

  void spawn_cpu(Task task) override {
    asio::post(cpu_, [task = std::move(task)] { run_guarded(task, "CPU pool"); });
  }

  void post_main(Task task) override {
    main_([task = std::move(task)] { run_guarded(task, "main thread"); });
  }

  TimerService& timers() override { return *timers_; }
  const Clock& clock() const override { return *clock_; }

 private:
  asio::thread_pool workers_;
  asio::thread_pool cpu_;
  MainExecutor main_;
  std::shared_ptr<TimerService> timers_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace

std::shared_ptr<Runtime> make_runtime(RuntimeOptions options) {
  if (!options.main_executor) throw std::invalid_argument("make_runtime needs a main-thread executor");
  return std::make_shared<AsioRuntime>(std::move(options));
}

MainExecutor MainLoopForTests::executor() {
  return [state = state_](std::function<void()> task) {
    {
      std::lock_guard lock(state->mu);
      state->tasks.push_back(std::move(task));
    }
    state->cv.notify_all();
  };
}

std::size_t MainLoopForTests::run_pending() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(state_->mu);
      if (state_->tasks.empty()) return ran;
      task = std::move(state_->tasks.front());
      state_->tasks.pop_front();
    }
    task();
    ++ran;
  }
}

void MainLoopForTests::run_next() {
  std::function<void()> task;
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return !state_->tasks.empty(); });
    task = std::move(state_->tasks.front());
    state_->tasks.pop_front();
  }
  task();
}

std::size_t MainLoopForTests::queued() const {
  std::lock_guard lock(state_->mu);
  return state_->tasks.size();
}

}  // namespace tarnwell_lib
