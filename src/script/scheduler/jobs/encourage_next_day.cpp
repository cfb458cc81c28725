#include "script/scheduler/jobs/encourage_next_day.hpp"

#include "log.hpp"
#include "script/scheduler/jobs/encourage_common.hpp"

namespace tarnwell_lib::script::scheduler::jobs::encourage_next_day {

bool is_ai_enabled(const AppHandle& handle) { return encourage::read_ai_enabled(handle); }

Result<void> send_encourage_next_day(const AppHandle& handle) {
  static const encourage::NudgeTexts kTexts{
      kTarget,
      "AI feature is disabled, skipping encourage next day notification",
      "User not logged in, skipping encourage next day notification",
      "Sending encourage next day notification to ",
      kTitle,
      "Failed to send encourage next day notification: ",
      "Encourage next day notification sent successfully to ",
  };
  return encourage::send_nudge(handle, kTexts,
                               [](const AppHandle& h, const std::string& name, std::optional<std::uint32_t> count)
                                   -> Result<std::string> {
                                 auto coach = h.app->caps.coach;
                                 if (!coach) return err(missing_capability_text(capability_name::kCoach));
                                 return coach->encourage_next_day(*h.app, name, count);
                               });
}

void trigger_after_encourage_start(const AppHandle& handle, std::uint64_t interval_minutes) {
  log::info(kTarget, "Scheduling encourage next day notification to run in " + std::to_string(interval_minutes) +
                         " minutes");
  handle.runtime().spawn([handle, interval_minutes] {
    wait_then(handle, minutes_to_seconds(interval_minutes), [handle] {
      log::info(kTarget, "Encourage next day job triggered (after encourage_start interval)");
      if (auto sent = send_encourage_next_day(handle); !sent) {
        log::error(kTarget, "Failed to send encourage next day notification: " + sent.error());
      }
    });
  });
}

}  // namespace tarnwell_lib::script::scheduler::jobs::encourage_next_day
