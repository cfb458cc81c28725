#include "script/scheduler/jobs/daily_greetings.hpp"

#include <time.h>

#include "log.hpp"

namespace tarnwell_lib::script::scheduler::jobs::daily_greetings {

Greeting greeting_for_hour(int hour) {
  if (hour >= 5 && hour <= 11) {
    return {"Good Morning! 🌅", "Ready to start your deep work sessions? Let's make today productive!"};
  }
  if (hour >= 12 && hour <= 16) {
    return {"Good Afternoon! 🎯", "How's your progress today? Time for another focused session!"};
  }
  if (hour >= 17 && hour <= 20) {
    return {"Good Evening! 🌆", "Time to finish strong! Complete your remaining sessions for the day."};
  }
  return {"Hello! 🌙", "Welcome back! Ready for some focused work?"};
}

int local_hour(std::chrono::system_clock::time_point t) {
  const time_t secs = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  struct tm tm {};
  if (!::localtime_r(&secs, &tm)) ::gmtime_r(&secs, &tm);
  return tm.tm_hour;
}

bool is_daily_reminder_enabled(const AppHandle& handle) {
  auto opened = handle.open_store();
  if (!opened) return true;
  auto value = opened.value()->get(kDailyReminderEnabledKey);
  if (value && value->is_boolean()) return value->get<bool>();
  return true;
}

Result<void> send_daily_reminder(const AppHandle& handle, const std::string& title, const std::string& body) {
  if (!is_daily_reminder_enabled(handle)) {
    log::info(kTarget, "Daily reminders are disabled, skipping notification");
    return ok();
  }
  auto opened = handle.open_store();
  if (!opened) return err("Failed to access store: " + opened.error());
  if (!opened.value()->has(kUserKey)) {
    log::info(kTarget, "User not logged in, skipping daily reminder notification");
    return ok();
  }
  log::info(kTarget, "Sending daily reminder: " + title + " - " + body);
  if (auto shown = handle.notifier->show(title, body); !shown) {
    return err("Failed to send daily reminder notification: " + shown.error());
  }
  log::info(kTarget, "Daily reminder notification sent successfully");
  return ok();
}

Result<CronJob> create_reminder_job(const AppHandle& handle, const std::string& cron_expression,
                                    const std::string& title, const std::string& body) {
  auto schedule = CronSchedule::parse(cron_expression);
  if (!schedule) return err("Failed to create daily reminder job: " + schedule.error());
  auto next = schedule->next_after(handle.clock().now());
  if (!next) return err("Failed to create daily reminder job: the expression has no upcoming time");
  CronJob job{new_uuid_v4(), std::move(schedule.value()), *next, {}};
  job.action = [handle, title, body] {
    if (auto sent = send_daily_reminder(handle, title, body); !sent) {
      log::error(kTarget, "Failed to send daily reminder: " + sent.error());
    }
  };
  return job;
}

Result<void> DailyGreetingJob::register_on(JobScheduler& scheduler, const AppHandle& handle) {
  for (const auto& row : kDailyReminders) {
    auto job = create_reminder_job(handle, row.cron, row.title, row.body);
    if (!job) return err(job.error());
    if (auto added = scheduler.add(std::move(job.value())); !added) {
      return err(std::string("Failed to add ") + row.name + " reminder job: " + added.error());
    }
  }
  log::info(kTarget, "Daily reminder jobs registered (9 AM, 2 PM, 5 PM)");
  return ok();
}

}  // namespace tarnwell_lib::script::scheduler::jobs::daily_greetings
