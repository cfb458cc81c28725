// The next-day nudge "Tomorrow is a Fresh Start 🌅", one interval after the fourth start nudge.
#pragma once

#include <cstdint>

#include "result.hpp"
#include "script/scheduler/handle.hpp"

namespace tarnwell_lib::script::scheduler::jobs::encourage_next_day {

inline constexpr const char* kTarget = "tarnwell_lib::script::scheduler::jobs::encourage_next_day";
inline constexpr const char* kTitle = "Tomorrow is a Fresh Start 🌅";

bool is_ai_enabled(const AppHandle& handle);

// One next-day nudge. Errors as send_encourage_start, with
// "Failed to send encourage next day notification: ..." for the notification.
Result<void> send_encourage_next_day(const AppHandle& handle);

// Logs and starts the next-day task, which waits interval_minutes, then nudges once.
void trigger_after_encourage_start(const AppHandle& handle, std::uint64_t interval_minutes);

}  // namespace tarnwell_lib::script::scheduler::jobs::encourage_next_day
