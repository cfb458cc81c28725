// The coach's writers on top of the inference engine.
#include "script/ai/writers.hpp"

#include <llama.h>

#include <system_error>
#include <utility>
#include <vector>

#include "log.hpp"
#include "os_error.hpp"

#ifndef TARNWELL_TEST_MODEL_PATH
#define TARNWELL_TEST_MODEL_PATH "/usr/share/tarnwell/models/Phi-4-mini-instruct-Q4_K_M.gguf"
#endif

namespace tarnwell_lib::script::ai {

namespace fs = std::filesystem;
using agent::kLogTarget;

fs::path test_model_path() { return fs::path(TARNWELL_TEST_MODEL_PATH); }

// ---- white space ----
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 sequence at pos; answers its length, or 0 when the bytes there are not UTF-8.
std::size_t decode_at(std::string_view s, std::size_t pos, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  out = cp;
  return len;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  // Walk the code points once; remember where the first and after the last non-white one lie.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    std::size_t len = decode_at(text, pos, cp);
    const bool white = len != 0 && is_white_space(cp);
    if (len == 0) len = 1;  // a stray byte is text, not white space
    if (!white) {
      if (begin == text.size()) begin = pos;
      end = pos + len;
    }
    pos += len;
  }
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

// ---- prompts ----

std::string greeting_prompt(std::string_view user_name) {
  std::string p =
      "<|system|>You are an upbeat productivity coach inside a deep work app. Greet the user by name and tell them "
      "to start their session. One sentence. No questions. No exclamation marks. Talk like a calm, confident "
      "human.<|end|>\n<|user|>I just opened the app. My name is ";
  p += user_name;
  p += ".<|end|>\n<|assistant|>";
  return p;
}

std::string question_prompt(std::string_view prompt) {
  std::string p =
      "<|system|>You are an expert deep work coach with years of experience helping professionals achieve peak "
      "productivity. You analyze patterns, provide accountability, and deliver personalized guidance. Your "
      "responses are concise, data-driven, and action-oriented. You balance warmth with directness, celebrating "
      "wins while addressing challenges honestly.<|end|>\n<|user|>";
  p += prompt;
  p += "<|end|>\n<|assistant|>";
  return p;
}

std::string test_prompt() {
  return "<|system|>You are an upbeat productivity coach inside a deep work app. Greet the user and tell them to "
         "start their session. One sentence. No questions. No exclamation marks. Talk like a calm, confident "
         "human.<|end|>\n<|user|>I just opened the app.<|end|>\n<|assistant|>";
}

namespace {

enum class Case { None, Some, All };

Case case_of(std::optional<std::uint32_t> completed) {
  if (!completed || *completed == 0) return Case::None;
  if (*completed < kEncourageTarget) return Case::Some;
  return Case::All;
}

std::string encourage_prompt(std::string_view context, std::string_view closing, std::string_view user_line) {
  std::string p = "<|system|>You are a calm productivity coach inside a deep work app. ";
  p += context;
  p += closing;
  p += "\n<|user|>";
  p += user_line;
  p += "<|end|>\n<|assistant|>";
  return p;
}

}  // namespace

std::string encourage_start_prompt(std::string_view user_name, std::optional<std::uint32_t> completed) {
  const std::string target = std::to_string(kEncourageTarget);
  const std::string name(user_name);
  std::string context;
  std::string user;
  switch (case_of(completed)) {
    case Case::None:
      context = "The user has not started any focus session yet. Nudge them to begin their first session. Tone: "
                "gentle but direct.";
      user = "I haven't started any session yet today. My name is " + name + ".";
      break;
    case Case::Some: {
      const std::string count = std::to_string(*completed);
      context = "The user has completed " + count + " out of " + target +
                " focus sessions today. Encourage them to keep going. Tone: calm, motivating, no pressure.";
      user = "I've completed " + count + " out of " + target + " sessions today. My name is " + name + ".";
      break;
    }
    case Case::All:
      context = "The user has completed all " + target +
                " focus sessions today. Congratulate them sincerely and tell them to rest. Tone: warm, proud, calm.";
      user = "I just finished all " + target + " sessions today. My name is " + name + ".";
      break;
  }
  return encourage_prompt(context, " One sentence. No questions. No exclamation marks. No filler words.<|end|>", user);
}

std::string encourage_next_day_prompt(std::string_view user_name, std::optional<std::uint32_t> completed) {
  const std::string target = std::to_string(kEncourageTarget);
  const std::string name(user_name);
  std::string context;
  std::string user;
  switch (case_of(completed)) {
    case Case::None:
      context = "The user did not start any focus session today at all. Acknowledge it without guilt, remind them "
                "tomorrow is a fresh start. Tone: warm, non-judgmental.";
      user = "I didn't start any session today. My name is " + name + ".";
      break;
    case Case::Some: {
      const std::string count = std::to_string(*completed);
      context = "The user completed " + count + " out of " + target +
                " focus sessions today. Acknowledge the partial progress positively, and set up tomorrow. Tone: "
                "encouraging, no guilt, forward-looking.";
      user = "I finished " + count + " out of " + target + " sessions today. My name is " + name + ".";
      break;
    }
    case Case::All:
      context = "The user completed all " + target +
                " focus sessions today \xE2\x80\x94 a perfect day. Celebrate it and tell them to rest well tonight. "
                "Tone: proud, calm, warm.";
      user = "I completed all " + target + " sessions today. My name is " + name + ".";
      break;
  }
  return encourage_prompt(context, " One sentence. No questions. No exclamation marks. Warm but not patronizing.<|end|>",
                          user);
}

// ---- insights ----
namespace {

const Json* member(const Json* object, const char* key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

void read_count(const Json* object, const char* key, std::uint64_t& out) {
  const Json* v = member(object, key);
  if (v == nullptr) return;
  // The reader keeps unsigned whole numbers as unsigned; "3.0", "3e0" and numbers past the
  // unsigned range become floats, negatives signed integers.
  if (v->is_number_unsigned()) {
    out = v->get<std::uint64_t>();
  } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v->get<std::int64_t>());  // values built in code
  }
}

void read_flag(const Json* object, const char* key, bool& out) {
  const Json* v = member(object, key);
  if (v != nullptr && v->is_boolean() && v->get<bool>()) out = true;
}

std::string flag(bool v) { return v ? "true" : "false"; }
std::string num(std::uint64_t v) { return std::to_string(v); }

}  // namespace

UserStats read_stats(const Json& user_stats) {
  UserStats s;
  const Json* top = &user_stats;
  const Json* goal = member(top, "goal");
  const Json* indicators = member(top, "indicators");
  read_count(top, "session_completed", s.session_completed);
  read_count(top, "ave_session_duration", s.ave_session_duration);
  read_count(top, "total_session_duration", s.total_session_duration);
  read_count(goal, "daily_target", s.daily_target);
  read_count(goal, "today_completed", s.today_completed);
  read_count(goal, "progress_percentage", s.progress_percentage);
  read_count(goal, "remaining_sessions", s.remaining_sessions);
  read_flag(goal, "goal_met", s.goal_met);
  read_flag(indicators, "has_today_record", s.has_today_record);
  read_flag(indicators, "missing_yesterday", s.missing_yesterday);
  return s;
}

std::string insights_prompt(const UserStats& s) {
  const std::vector<std::string> lines = {
      "<|system|>You are a data-driven productivity coach speaking directly to the user. Address them as \"you\" in "
      "every insight. Generate exactly 3 insights based on the stats below. Each insight MUST reference the actual "
      "numbers from the data. Never be vague or generic. Each insight must be on its own line with this exact "
      "format:",
      "WEEKLY: [address user as \"you\", mention " + num(s.session_completed) + " sessions and " +
          num(s.total_session_duration) + " min total]",
      "TODAY: [address user as \"you\", mention " + num(s.today_completed) + " of " + num(s.daily_target) +
          " done, " + num(s.remaining_sessions) + " left, " + num(s.progress_percentage) + "% progress]",
      "STREAK: [address user as \"you\", mention if yesterday was missed=" + flag(s.missing_yesterday) +
          " and today showed up=" + flag(s.has_today_record) + "]",
      "",
      "RULES:",
      "- Always use \"you\" or \"your\" \xE2\x80\x94 speak directly to the user",
      "- Max 15 words per insight",
      "- Include the actual numbers in the sentence",
      "- No emojis, no questions, no exclamation marks",
      "- Conversational tone, like a coach talking to you",
      "- No extra text before or after the 3 lines<|end|>",
      "<|user|>Sessions this week: " + num(s.session_completed) + ". Avg duration: " + num(s.ave_session_duration) +
          " min. Total time: " + num(s.total_session_duration) + " min. Today: " + num(s.today_completed) + "/" +
          num(s.daily_target) + " (" + num(s.progress_percentage) + "%). Remaining: " + num(s.remaining_sessions) +
          ". Goal met: " + flag(s.goal_met) + ". Showed up today: " + flag(s.has_today_record) +
          ". Missed yesterday: " + flag(s.missing_yesterday) + ".<|end|>",
      "<|assistant|>",
  };
  std::string p;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) p += '\n';
    p += lines[i];
  }
  return p;
}

std::string streak_fallback(bool missing_yesterday, bool has_today_record) {
  if (!missing_yesterday) {
    return has_today_record ? "You showed up today. Your consistency is paying off."
                            : "Start a session today to build your streak.";
  }
  return has_today_record ? "You missed yesterday but showed up today \xE2\x80\x94 keep it going."
                          : "You missed yesterday. Start a session today to rebuild your streak.";
}

Json parse_insights(std::string_view text, const UserStats& s) {
  // The lines: split at line feeds, a carriage return right before one is dropped.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }

  struct Label {
    std::string_view label;
    const char* category;
  };
  static constexpr Label kLabels[] = {{"WEEKLY", "weekly"}, {"TODAY", "today"}, {"STREAK", "streak"}};

  Json out = Json::array();
  bool found[3] = {false, false, false};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string prefix = std::string(kLabels[i].label) + ":";
    for (const auto line : lines) {
      const std::string trimmed = trim_white_space(line);
      if (trimmed.compare(0, prefix.size(), prefix) != 0) continue;
      std::string rest = trim_white_space(std::string_view(trimmed).substr(prefix.size()));
      if (rest.empty()) continue;
      Json insight = Json::object();
      insight["category"] = kLabels[i].category;
      insight["text"] = std::move(rest);
      out.push_back(std::move(insight));
      found[i] = true;
      break;
    }
  }
  const std::string fallbacks[3] = {
      "You completed " + num(s.session_completed) + " sessions this week, totaling " + num(s.total_session_duration) +
          " minutes.",
      "You have completed " + num(s.today_completed) + " of " + num(s.daily_target) + " sessions today, " +
          num(s.progress_percentage) + "% progress.",
      streak_fallback(s.missing_yesterday, s.has_today_record),
  };
  for (std::size_t i = 0; i < 3; ++i) {
    if (found[i]) continue;
    Json insight = Json::object();
    insight["category"] = kLabels[i].category;
    insight["text"] = fallbacks[i];
    out.push_back(std::move(insight));
  }
  return out;
}

// ---- the capability ----
namespace {

class LocalCoach final : public Coach {
 public:
  explicit LocalCoach(CoachOptions options) : options_(std::move(options)) {
    if (!options_.model_path) options_.model_path = [] { return agent::get_model_path(); };
    if (options_.test_model.empty()) options_.test_model = test_model_path();
    if (!options_.generate) options_.generate = agent::generate_text;
  }

  Result<std::string> greet_user(AppContext&, const std::string& user_name) override {
    auto path = options_.model_path();
    if (!path) return err(path.error());
    return run(*path, greeting_prompt(user_name), kGreetTokens);
  }

  Result<std::string> ask(AppContext&, const std::string& prompt) override {
    auto path = options_.model_path();
    if (!path) return err(path.error());
    log::info(kLogTarget, "Model Path: " + agent::lossy_utf8(path->native()));
    return run(*path, question_prompt(prompt), kAskTokens);
  }

  Result<Json> generate_insights(AppContext&, const Json& user_stats) override {
    auto path = options_.model_path();
    if (!path) return err(path.error());
    auto model = agent::load_model_direct(*path);
    if (!model) return err(model.error());
    const UserStats stats = read_stats(user_stats);
    auto text = options_.generate(*model, insights_prompt(stats), kInsightsTokens);
    if (!text) return err(text.error());
    return parse_insights(trim_white_space(*text), stats);
  }

  Result<std::string> encourage_start(AppContext&, const std::string& user_name,
                                      std::optional<std::uint32_t> sessions_completed) override {
    auto path = options_.model_path();
    if (!path) return err(path.error());
    return run(*path, encourage_start_prompt(user_name, sessions_completed), kEncourageTokens);
  }

  Result<std::string> encourage_next_day(AppContext&, const std::string& user_name,
                                         std::optional<std::uint32_t> sessions_completed) override {
    auto path = options_.model_path();
    if (!path) return err(path.error());
    return run(*path, encourage_next_day_prompt(user_name, sessions_completed), kEncourageTokens);
  }

  Result<std::string> test_model(AppContext&) override {
    const fs::path& path = options_.test_model;
    const std::string shown = agent::lossy_utf8(path.native());
    log::info(kLogTarget, "=== Starting coach session ===");
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return err("Model file not found at: " + shown);
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return err("Cannot read metadata: " + error_code_text(ec));
    log::info(kLogTarget, "Model size: " + agent::size_mb(size) + " MB");

    agent::ensure_backend();
    llama_model_params params = llama_model_default_params();
    params.n_gpu_layers = 999;
    llama_model* raw = llama_model_load_from_file(path.c_str(), params);
    if (raw == nullptr) return err("Failed to load model: null result from llama cpp");
    const agent::LoadedModel model(raw);
    log::info(kLogTarget, "Model loaded!");

    auto text = options_.generate(model, test_prompt(), kTestTokens);
    if (!text) return err(text.error());
    std::string trimmed = trim_white_space(*text);
    log::info(kLogTarget, "Coach: " + trimmed);
    log::info(kLogTarget, "=== Done ===");
    return trimmed;
  }

 private:
  // Load, generate, trim; the model goes when this returns.
  Result<std::string> run(const fs::path& path, const std::string& prompt, std::uint32_t max_tokens) const {
    auto model = agent::load_model_direct(path);
    if (!model) return err(model.error());
    auto text = options_.generate(*model, prompt, max_tokens);
    if (!text) return err(text.error());
    return trim_white_space(*text);
  }

  CoachOptions options_;
};

}  // namespace

std::shared_ptr<Coach> make_coach(CoachOptions options) { return std::make_shared<LocalCoach>(std::move(options)); }

}  // namespace tarnwell_lib::script::ai
