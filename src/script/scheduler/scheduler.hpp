// Start-up of the timed notifications: one job scheduler, the notification job families
// registered on it in order, then the start greeting two seconds after it has started.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "result.hpp"
#include "script/scheduler/handle.hpp"
#include "script/scheduler/job_scheduler.hpp"

namespace tarnwell_lib::script::scheduler {

inline constexpr std::chrono::seconds kInitialGreetingDelay{2};

// Holds the running job scheduler once init has started it; never emptied afterwards.
struct SchedulerSlot {
  std::mutex mutex;
  std::shared_ptr<JobScheduler> scheduler;
};

// The process-wide slot.
extern SchedulerSlot SCHEDULER;

// The families registered at start, in order: EncourageStartJob, then DailyGreetingJob.
std::vector<std::shared_ptr<NotificationJob>> jobs_list();

using SchedulerFactory = std::function<Result<std::shared_ptr<JobScheduler>>(const AppHandle&)>;
// The in-memory scheduler on the handle's runtime.
SchedulerFactory in_memory_scheduler();

// Creates the scheduler, registers the families, starts it, fills the slot and starts the start
// greeting. The slot's lock is held throughout. A second call after a success only warns.
Result<void> init(const AppHandle& handle, SchedulerSlot& slot = SCHEDULER,
                  const std::vector<std::shared_ptr<NotificationJob>>& jobs = jobs_list(),
                  const SchedulerFactory& make_scheduler = in_memory_scheduler());

// Waits two seconds, then greets by the local hour (same checks as the daily reminders).
void send_initial_greeting(const AppHandle& handle);

}  // namespace tarnwell_lib::script::scheduler
