// `DailyGreetingJob`: three reminders a day at fixed UTC times, and the start greeting's texts
// chosen by the local hour. Both show nothing while `daily_reminder_enabled` is false or nobody
// is signed in.
#pragma once

#include <array>
#include <chrono>

#include "result.hpp"
#include "script/scheduler/handle.hpp"
#include "script/scheduler/job_scheduler.hpp"

namespace tarnwell_lib::script::scheduler::jobs::daily_greetings {

inline constexpr const char* kTarget = "tarnwell_lib::script::scheduler::jobs::daily_greetings";
inline constexpr const char* kDailyReminderEnabledKey = "daily_reminder_enabled";
inline constexpr const char* kUserKey = "user";

struct Reminder {
  const char* name;  // in errors: "Failed to add morning reminder job: ..."
  const char* cron;  // UTC, seconds first
  const char* title;
  const char* body;
};

inline constexpr std::array<Reminder, 3> kDailyReminders{{
    {"morning", "0 0 9 * * *", "Good Morning! 🌅",
     "Ready to start your deep work sessions? Let's make today productive!"},
    {"afternoon", "0 0 14 * * *", "Afternoon Check-in 🎯",
     "How's your progress today? Time for another focused session!"},
    {"evening", "0 0 17 * * *", "Evening Wrap-up 🌆",
     "Time to finish strong! Complete your remaining sessions for the day."},
}};

struct Greeting {
  const char* title;
  const char* body;
};

// The start greeting for a local hour of day (0 to 23).
Greeting greeting_for_hour(int hour);
// The hour of day (0 to 23) of `t` in the local time zone (TZ).
int local_hour(std::chrono::system_clock::time_point t);

// Store unreadable, key missing or not a boolean: true.
bool is_daily_reminder_enabled(const AppHandle& handle);

// The checks, the notification and its logs; answers "Failed to access store: ..." or
// "Failed to send daily reminder notification: ..." on failure.
Result<void> send_daily_reminder(const AppHandle& handle, const std::string& title, const std::string& body);

// A cron job that runs send_daily_reminder at every firing of `cron_expression`.
Result<CronJob> create_reminder_job(const AppHandle& handle, const std::string& cron_expression,
                                    const std::string& title, const std::string& body);

class DailyGreetingJob final : public NotificationJob {
 public:
  // Adds morning, afternoon and evening in that order; the first failure ends it.
  Result<void> register_on(JobScheduler& scheduler, const AppHandle& handle) override;
};

}  // namespace tarnwell_lib::script::scheduler::jobs::daily_greetings
