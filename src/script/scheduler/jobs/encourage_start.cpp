#include "script/scheduler/jobs/encourage_start.hpp"

#include "log.hpp"
#include "script/scheduler/jobs/encourage_common.hpp"
#include "script/scheduler/jobs/encourage_next_day.hpp"

namespace tarnwell_lib::script::scheduler::jobs::encourage_start {

IntervalMinutes ENCOURAGE_INTERVAL_MINUTES;

bool IntervalMinutes::set(std::uint64_t minutes) {
  std::lock_guard lock(mu_);
  if (value_) return false;
  value_ = minutes;
  return true;
}

std::uint64_t IntervalMinutes::get() {
  std::lock_guard lock(mu_);
  if (!value_) value_ = kDefaultIntervalMinutes;
  return *value_;
}

void set_interval_minutes(IntervalMinutes& interval, std::uint64_t minutes) {
  interval.set(minutes);
  log::info(kTarget, "Encourage start interval set to " + std::to_string(minutes) + " minutes");
}

void set_interval_minutes(std::uint64_t minutes) { set_interval_minutes(ENCOURAGE_INTERVAL_MINUTES, minutes); }

bool is_ai_enabled(const AppHandle& handle) { return encourage::read_ai_enabled(handle); }

Result<void> send_encourage_start(const AppHandle& handle) {
  static const encourage::NudgeTexts kTexts{
      kTarget,
      "AI feature is disabled, skipping encourage start notification",
      "User not logged in, skipping encourage start notification",
      "Sending encourage start notification to ",
      kTitle,
      "Failed to send encourage start notification: ",
      "Encourage start notification sent successfully to ",
  };
  return encourage::send_nudge(handle, kTexts,
                               [](const AppHandle& h, const std::string& name, std::optional<std::uint32_t> count)
                                   -> Result<std::string> {
                                 auto coach = h.app->caps.coach;
                                 if (!coach) return err(missing_capability_text(capability_name::kCoach));
                                 return coach->encourage_start(*h.app, name, count);
                               });
}

namespace {

void stopped_early() {
  log::info(kTarget, "Encourage start notification job stopped early due to AI being disabled");
}

void attempt(const AppHandle& handle, std::uint64_t m, int n);

// Steps 3.3 and 3.4: after the wait, check again, then nudge.
void after_wait(const AppHandle& handle, std::uint64_t m, int n) {
  if (!is_ai_enabled(handle)) {
    log::info(kTarget, "AI feature disabled during sleep, stopping encourage start notifications");
    stopped_early();
    return;
  }
  log::info(kTarget, "Encourage start job triggered (attempt " + std::to_string(n) + ")");
  if (auto sent = send_encourage_start(handle); !sent) {
    log::error(kTarget, "Failed to send encourage start notification (attempt " + std::to_string(n) + "): " + sent.error());
  }
  attempt(handle, m, n + 1);
}

// Steps 3.1 and 3.2 of attempt n, or the completion after the fourth.
void attempt(const AppHandle& handle, std::uint64_t m, int n) {
  if (n > kAttempts) {
    log::info(kTarget, "Encourage start notification job completed (all 4 notifications sent)");
    encourage_next_day::trigger_after_encourage_start(handle, m);
    return;
  }
  if (!is_ai_enabled(handle)) {
    log::info(kTarget, "AI feature disabled, stopping encourage start notifications");
    stopped_early();
    return;
  }
  log::info(kTarget, "Encourage start job scheduled to run again in " + std::to_string(m) + " minutes");
  wait_then(handle, minutes_to_seconds(m), [handle, m, n] { after_wait(handle, m, n); });
}

}  // namespace

void register_job(const AppHandle& handle, std::uint64_t interval_minutes) {
  log::info(kTarget, "Encourage start job scheduled to run in 3 minutes");
  wait_then(handle, kFirstWaitSeconds, [handle, interval_minutes] {
    log::info(kTarget, "Encourage start job triggered (3 minutes after app start)");
    if (auto sent = send_encourage_start(handle); !sent) {
      log::error(kTarget, "Failed to send encourage start notification: " + sent.error());
    }
    attempt(handle, interval_minutes, 2);
  });
}

Result<void> EncourageStartJob::register_on(JobScheduler&, const AppHandle& handle) {
  const std::uint64_t m = interval_.get();
  handle.runtime().spawn([handle, m] { register_job(handle, m); });
  log::info(kTarget, "Encourage start notification job registered (interval: " + std::to_string(m) + " minutes)");
  return ok();
}

}  // namespace tarnwell_lib::script::scheduler::jobs::encourage_start
