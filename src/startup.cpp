#include "startup.hpp"

#include "log.hpp"

namespace tarnwell_lib {

Result<void> setup_hook(const SetupSteps& steps) {
  if (steps.log_gpu_info) steps.log_gpu_info();
  if (steps.setup_menu) {
    auto menu = steps.setup_menu();
    if (!menu) return menu;
  }
  if (steps.set_interval_minutes) steps.set_interval_minutes(kEncouragementIntervalMinutes);
  if (steps.init_scheduler) steps.init_scheduler();
  if (steps.init_timer) {
    auto timer = steps.init_timer();
    if (!timer) log::error("tarnwell_lib", "Failed to initialize timer: " + timer.error());
  }
  return ok();
}

}  // namespace tarnwell_lib
