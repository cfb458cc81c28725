// The start-up hook: what runs once on the main thread when the event loop is ready, after the
// manifest's windows exist. The steps of other subsystems come in as callbacks, so the order and
// the failure rules live here and can be tested without a display.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "result.hpp"

namespace tarnwell_lib {

struct SetupSteps {
  std::function<void()> log_gpu_info;                          // GPU configuration log (coach)
  std::function<Result<void>()> setup_menu;                    // app menu; a failure ends start-up
  std::function<void(std::uint64_t minutes)> set_interval_minutes;  // encouragement interval
  std::function<void()> init_scheduler;                        // returns at once
  std::function<Result<void>()> init_timer;                    // records the start time
};

inline constexpr std::uint64_t kEncouragementIntervalMinutes = 120;

// Runs the steps in order: GPU log, menu (its error is returned at once and nothing else runs),
// encouragement interval 120 minutes, scheduler, start time (a failure is logged at Error as
// "Failed to initialize timer: " and the error, and start-up goes on). Missing steps are skipped.
Result<void> setup_hook(const SetupSteps& steps);

// The process-ending texts of start-up.
inline std::string setup_failure_text(const std::string& hook_error) {
  return "Failed to setup app: error encountered during setup hook: " + hook_error;
}
inline std::string window_failure_text(const std::string& window_error) { return "Failed to setup app: " + window_error; }

}  // namespace tarnwell_lib
