// The job scheduler of the timed notifications: cron jobs kept in memory, evaluated in UTC, each
// action started as a task on the runtime's worker pool once per matching second.
//
// How it wakes up: it sleeps on the runtime's timers until the earliest due firing, but never
// longer than kLongestSleep, and reads the wall clock (the runtime's Clock, UTC) on every wake-up.
//
// Firings missed while the machine slept: the timers run on the steady clock, which stands still
// during suspend, so after a resume the scheduler notices within kLongestSleep that the wall clock
// has moved on. A firing is still made when the scheduler reaches it no later than kLateFiringGrace
// after its time (a resume just after it, a busy worker pool). A firing further in the past was
// missed while the machine slept (or the clock was set forward): it is not made up, only logged at
// Info, and the job continues with its next matching time after now. Nothing about jobs is kept on
// disk, so firings due while the app was not running are not made up either.
//
// The clock set back: a job whose next firing now lies further ahead than the expression's next
// match moves back to that match. A step back within kLateFiringGrace (a time-sync correction)
// never fires a second twice; a clock set back further fires the times it passes again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "result.hpp"
#include "runtime.hpp"
#include "script/scheduler/cron.hpp"
#include "script/scheduler/handle.hpp"

namespace tarnwell_lib::script::scheduler {

inline constexpr const char* kSchedulerTarget = "tarnwell_lib::script::scheduler";
inline constexpr std::chrono::seconds kLongestSleep{30};
inline constexpr std::chrono::seconds kLateFiringGrace{60};

struct CronJob {
  std::string id;  // random version-4 UUID
  CronSchedule schedule;
  std::chrono::sys_seconds next;  // the next firing, UTC
  std::function<void()> action;   // started as a worker task at every firing
};

// A random version-4 UUID in its usual lower-case text form.
std::string new_uuid_v4();

class JobScheduler {
 public:
  virtual ~JobScheduler() = default;
  // Adds a job; it takes part from the next wake-up (at once when the scheduler runs).
  virtual Result<void> add(CronJob job) = 0;
  // Starts the ticking. A second start fails.
  virtual Result<void> start() = 0;
};

// The scheduler on the runtime's clock and timers. Holds the runtime weakly: once the runtime is
// gone it stops waking up.
std::shared_ptr<JobScheduler> make_job_scheduler(std::weak_ptr<Runtime> runtime);

// A family of notification jobs registered at start-up.
class NotificationJob {
 public:
  virtual ~NotificationJob() = default;
  virtual Result<void> register_on(JobScheduler& scheduler, const AppHandle& handle) = 0;
};

}  // namespace tarnwell_lib::script::scheduler
