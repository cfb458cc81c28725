// The coach's writers: greeting, free questions, the model test, the two encouragement lines and
// the three coaching insights. Each takes the common road of the engine (agent.hpp): find and check
// the active model, load it, fill the writer's prompt, generate with the writer's token limit, trim
// white space from both ends; the model is released on every path.
//
// The prompt builders, the statistics reader and the insights parser are pure and exposed for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capabilities/coach.hpp"
#include "json.hpp"
#include "result.hpp"
#include "script/ai/agent.hpp"

namespace tarnwell_lib::script::ai {

// Token limits of the writers.
inline constexpr std::uint32_t kGreetTokens = 50;
inline constexpr std::uint32_t kAskTokens = 100;
inline constexpr std::uint32_t kTestTokens = 120;
inline constexpr std::uint32_t kEncourageTokens = 50;
inline constexpr std::uint32_t kInsightsTokens = 150;

// The daily target that the encouragement prompts speak of.
inline constexpr std::uint32_t kEncourageTarget = 4;

// The model file of the diagnostic run, fixed when the application is built.
std::filesystem::path test_model_path();

// ---- prompts ----
std::string greeting_prompt(std::string_view user_name);
std::string question_prompt(std::string_view prompt);
std::string test_prompt();
std::string encourage_start_prompt(std::string_view user_name, std::optional<std::uint32_t> sessions_completed);
std::string encourage_next_day_prompt(std::string_view user_name, std::optional<std::uint32_t> sessions_completed);

// ---- insights ----
// The ten values the insights read from the user's statistics.
struct UserStats {
  std::uint64_t session_completed = 0;
  std::uint64_t ave_session_duration = 0;
  std::uint64_t total_session_duration = 0;
  std::uint64_t daily_target = 4;
  std::uint64_t today_completed = 0;
  std::uint64_t progress_percentage = 0;
  std::uint64_t remaining_sessions = 0;
  bool goal_met = false;
  bool has_today_record = false;
  bool missing_yesterday = false;
};
// Counts are taken only as non-negative whole numbers (no fraction, no exponent); flags only as
// the literal true. Anything else, at any depth, gives the default.
UserStats read_stats(const Json& user_stats);
std::string insights_prompt(const UserStats& stats);
std::string streak_fallback(bool missing_yesterday, bool has_today_record);
// Picks the WEEKLY, TODAY and STREAK lines out of the generated text (already trimmed) and fills
// in fixed sentences for the missing ones: always three {category, text} objects.
Json parse_insights(std::string_view text, const UserStats& stats);

// Removes Unicode White_Space characters from both ends.
std::string trim_white_space(std::string_view text);

// ---- the capability ----
struct CoachOptions {
  // Where the active model is found; empty means the settings store and the running executable.
  std::function<Result<std::filesystem::path>()> model_path;
  // The model file of the diagnostic run; empty means test_model_path().
  std::filesystem::path test_model;
  // The generation step; empty means agent::generate_text. Tests look at the prompt and the token
  // limit each writer hands to it.
  std::function<Result<std::string>(const agent::LoadedModel&, std::string_view prompt, std::uint32_t max_tokens)> generate;
};
std::shared_ptr<Coach> make_coach(CoachOptions options = {});

}  // namespace tarnwell_lib::script::ai
