// The async runtime: a worker pool for asynchronous commands and background tasks, a separate
// pool for long CPU work (model inference) so it never starves countdown ticks, timers driven by
// the TimerService seam, and a way to run work on the main thread (the GTK main loop in the app,
// a test loop in tests).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "clock.hpp"

namespace tarnwell_lib {

class Runtime {
 public:
  using Task = std::function<void()>;
  virtual ~Runtime() = default;
  // Runs on the worker pool. An exception escaping a task is caught and logged.
  virtual void spawn(Task task) = 0;
  // Runs on the CPU pool (long inference work).
  virtual void spawn_cpu(Task task) = 0;
  // Runs on the main thread (queued; never inline).
  virtual void post_main(Task task) = 0;
  // Timers of this runtime (countdown ticks, autosave, schedules).
  virtual TimerService& timers() = 0;
  virtual const Clock& clock() const = 0;
};

// Hands a task to the main thread's loop. It must queue the task and return, never run it inline:
// the GTK shell uses g_idle_add_full / a GSource on the default context (not g_main_context_invoke,
// which runs the function at once when called on the main thread).
using MainExecutor = std::function<void(std::function<void()>)>;

struct RuntimeOptions {
  // Worker threads for asynchronous commands and background tasks; 0 picks max(4, cores).
  std::size_t workers = 0;
  // Threads for long CPU work; 0 picks max(1, cores / 2), at most 4.
  std::size_t cpu_workers = 0;
  // Required: how post_main reaches the main thread.
  MainExecutor main_executor;
  // Timers; empty means make_thread_timer_service().
  std::shared_ptr<TimerService> timers;
  // Clock; empty means system_clock(). Tests pass one ManualClock as both timers and clock.
  std::shared_ptr<const Clock> clock;
};

// Starts the pools. Throws std::invalid_argument when no main executor is given (a wiring bug).
// Destroying the runtime stops both pools: tasks still queued are dropped, running ones are waited
// for. Never destroy it from one of its own tasks.
std::shared_ptr<Runtime> make_runtime(RuntimeOptions options);

// A main loop for tests: tasks posted through executor() queue up and run on the thread that calls
// run_pending() or run_next() (the test's "main thread").
class MainLoopForTests {
 public:
  MainExecutor executor();
  // Runs queued tasks, including ones queued while running, until the queue is empty; returns how
  // many ran.
  std::size_t run_pending();
  // Waits until a task is queued and runs it.
  void run_next();
  std::size_t queued() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tarnwell_lib
