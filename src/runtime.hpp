// The async runtime: a worker pool for asynchronous commands and background tasks, a separate
// pool for long CPU work (model inference) so it never starves countdown ticks, timers driven by
// the TimerService seam, and a way to run work on the main thread (the GTK main loop in the app,
// a test loop in tests).
#pragma once

#include <functional>
#include <memory>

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

}  // namespace tarnwell_lib
