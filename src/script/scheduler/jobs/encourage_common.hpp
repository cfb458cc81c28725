// What the start nudges and the next-day nudge share: reading the current-user record, the
// `ai_enabled` switch, and one nudge from the checks to the notification.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "json.hpp"
#include "result.hpp"
#include "script/scheduler/handle.hpp"

namespace tarnwell_lib::script::scheduler::jobs::encourage {

inline constexpr const char* kAiEnabledKey = "ai_enabled";
inline constexpr const char* kUserKey = "user";
inline constexpr const char* kNoGoalText = "Failed to extract goal stats from API response";

struct UserProgress {
  std::string name;                           // "there" when the record names nobody
  std::optional<std::uint32_t> today_completed;  // sessions completed today
};

// `data.name` (a text, else "there"), and `meta.stats.goal.today_completed` (a non-negative whole
// number that fits 32 bits, else none). `meta` and `stats` must be objects holding `goal`.
Result<UserProgress> read_user_progress(const Json& record);

// "Some(3)" or "None", as the logs write the count.
std::string count_text(std::optional<std::uint32_t> count);

// Store unreadable, key missing or not a boolean: false.
bool read_ai_enabled(const AppHandle& handle);

// The coach writer a nudge asks for its text.
using Writer = std::function<Result<std::string>(const AppHandle&, const std::string& name,
                                                  std::optional<std::uint32_t> today_completed)>;

struct NudgeTexts {
  const char* target;
  const char* ai_disabled;    // Info, and success
  const char* not_signed_in;  // Info, and success
  const char* sending;        // + name + " (sessions completed today: " + count + ")"
  const char* title;
  const char* show_failed;    // + the notification service's cause
  const char* sent;           // + name
};

// One nudge: the checks, the current-user record, the coach's text and the notification.
Result<void> send_nudge(const AppHandle& handle, const NudgeTexts& texts, const Writer& writer);

}  // namespace tarnwell_lib::script::scheduler::jobs::encourage
