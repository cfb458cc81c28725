#include "script/scheduler/scheduler.hpp"

#include "log.hpp"
#include "script/scheduler/jobs/daily_greetings.hpp"
#include "script/scheduler/jobs/encourage_start.hpp"

namespace tarnwell_lib::script::scheduler {

SchedulerSlot SCHEDULER;

std::vector<std::shared_ptr<NotificationJob>> jobs_list() {
  return {std::make_shared<jobs::encourage_start::EncourageStartJob>(),
          std::make_shared<jobs::daily_greetings::DailyGreetingJob>()};
}

SchedulerFactory in_memory_scheduler() {
  return [](const AppHandle& handle) -> Result<std::shared_ptr<JobScheduler>> {
    if (!handle.app || !handle.app->runtime) return err("the async runtime is not running");
    return make_job_scheduler(handle.app->runtime);
  };
}

Result<void> init(const AppHandle& handle, SchedulerSlot& slot, const std::vector<std::shared_ptr<NotificationJob>>& jobs,
                  const SchedulerFactory& make_scheduler) {
  {
    std::lock_guard lock(slot.mutex);
    if (slot.scheduler) {
      log::warn(kSchedulerTarget, "Scheduler already initialized");
      return ok();
    }
    auto made = make_scheduler(handle);
    if (!made) return err("Failed to create scheduler: " + made.error());
    auto scheduler = std::move(made.value());
    for (const auto& job : jobs) {
      if (auto registered = job->register_on(*scheduler, handle); !registered) return registered;
    }
    log::info(kSchedulerTarget, "All jobs registered successfully");
    if (auto started = scheduler->start(); !started) return err("Failed to start scheduler: " + started.error());
    slot.scheduler = std::move(scheduler);
  }
  log::info(kSchedulerTarget, "Scheduler initialized and started with all jobs registered");
  handle.runtime().spawn([handle] { send_initial_greeting(handle); });
  return ok();
}

void send_initial_greeting(const AppHandle& handle) {
  wait_then(handle, static_cast<std::uint64_t>(kInitialGreetingDelay.count()), [handle] {
    namespace dg = jobs::daily_greetings;
    const auto greeting = dg::greeting_for_hour(dg::local_hour(handle.clock().now()));
    if (auto sent = dg::send_daily_reminder(handle, greeting.title, greeting.body); !sent) {
      log::error(kSchedulerTarget, "Failed to send initial greeting: " + sent.error());
      return;
    }
    log::info(kSchedulerTarget, "Initial greeting sent successfully");
  });
}

}  // namespace tarnwell_lib::script::scheduler
