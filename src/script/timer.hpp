// The focus countdown (`start_timer`, `stop_timer`, the `timer-tick` event), the two time-window
// measurements (`get_remaining_seconds`, `get_elapsed_seconds`) and `init_timer`, which records
// when the app was opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_context.hpp"
#include "capabilities/focus.hpp"
#include "clock.hpp"
#include "result.hpp"
#include "script/store_access.hpp"

namespace tarnwell_lib::script::timer {

inline constexpr const char* kTarget = "tarnwell_lib::script::timer";
inline constexpr const char* kTickEvent = "timer-tick";
inline constexpr const char* kAppOpenSinceKey = "app_open_since";

// ---- RFC 3339 ----

// Whole seconds since the Unix epoch of the instant an RFC 3339 date-time names
// ("2026-03-01T14:05:09.5+05:30"; the offset is required, `Z` or +hh:mm / -hh:mm; a fraction of a
// second is dropped). Empty when the text is not such a date-time.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

// The local date-time of `t` with its UTC offset: "2026-03-01T14:05:09.120+05:30". The fraction
// has 3, 6 or 9 digits and is left out when zero; the offset is never written as `Z`.
std::string format_rfc3339_local(std::chrono::system_clock::time_point t);
// The same instant for people (log lines): "2026-03-01 14:05:09.120 +05:30".
std::string format_local_display(std::chrono::system_clock::time_point t);

// Whole seconds from `now` to the end (remaining) or from the start to `now` (elapsed) while
// start <= now <= end; 0 outside the window or when a date does not parse.
std::uint64_t remaining_seconds(std::chrono::system_clock::time_point now, std::string_view start_date,
                                std::string_view end_date);
std::uint64_t elapsed_seconds(std::chrono::system_clock::time_point now, std::string_view start_date,
                              std::string_view end_date);

// ---- start time ----

// Writes the local time of clock.now() to `app_open_since` and saves the store.
// Errors: "Failed to access store: ..." and "Failed to persist store: ...".
Result<void> init_timer(const Clock& clock, const StoreOpener& open_store);
// The start-up hook's form: the runtime's clock and the shared store.json.
Result<void> init_timer(AppContext& app);

// ---- the countdown ----

// Ticks run as tasks on the runtime's worker pool, scheduled on its TimerService at absolute
// deadlines start + k seconds, so a late wake-up catches up instead of drifting.
std::shared_ptr<Countdown> make_countdown();

}  // namespace tarnwell_lib::script::timer
