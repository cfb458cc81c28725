// `EncourageStartJob`: while the coach is switched on, up to four "Time to Focus 🎯" nudges after
// start (3 minutes after registration, then every ENCOURAGE_INTERVAL_MINUTES), then one next-day
// nudge. One background task with timed waits per start; it never uses the cron scheduler.
//
// The waits run on the runtime's steady clock: time the machine spends asleep does not count, so
// a nudge due during a suspend comes that much later instead of being skipped.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "result.hpp"
#include "script/scheduler/handle.hpp"
#include "script/scheduler/job_scheduler.hpp"

namespace tarnwell_lib::script::scheduler::jobs::encourage_start {

inline constexpr const char* kTarget = "tarnwell_lib::script::scheduler::jobs::encourage_start";
inline constexpr const char* kTitle = "Time to Focus 🎯";
inline constexpr std::uint64_t kDefaultIntervalMinutes = 120;
inline constexpr std::uint64_t kFirstWaitSeconds = 180;
inline constexpr int kAttempts = 4;

// A value set at most once: the first set wins, and a read before any set fixes the default.
class IntervalMinutes {
 public:
  // False when a value was already fixed (the given one is then ignored).
  bool set(std::uint64_t minutes);
  std::uint64_t get();

 private:
  std::mutex mu_;
  std::optional<std::uint64_t> value_;
};

// The process-wide interval of the nudges, in minutes.
extern IntervalMinutes ENCOURAGE_INTERVAL_MINUTES;

// Sets the interval if it is not set yet and logs "Encourage start interval set to N minutes".
void set_interval_minutes(std::uint64_t minutes);
void set_interval_minutes(IntervalMinutes& interval, std::uint64_t minutes);

bool is_ai_enabled(const AppHandle& handle);

// One start nudge. Errors: "Failed to access store: ...", the current-user client's and the
// coach's texts unchanged, "Failed to extract goal stats from API response",
// "Failed to send encourage start notification: ...".
Result<void> send_encourage_start(const AppHandle& handle);

// The encouragement task: first wait, four attempts, then the next-day nudge; or stopped early
// when the coach is switched off.
void register_job(const AppHandle& handle, std::uint64_t interval_minutes);

class EncourageStartJob final : public NotificationJob {
 public:
  explicit EncourageStartJob(IntervalMinutes& interval = ENCOURAGE_INTERVAL_MINUTES) : interval_(interval) {}
  // Starts the encouragement task and answers success; never touches the scheduler.
  Result<void> register_on(JobScheduler& scheduler, const AppHandle& handle) override;

 private:
  IntervalMinutes& interval_;
};

}  // namespace tarnwell_lib::script::scheduler::jobs::encourage_start
