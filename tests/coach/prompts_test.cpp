// The writers' prompts byte for byte, the statistics reader and the insights parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/ai/writers.hpp"

namespace {

namespace ai = tarnwell_lib::script::ai;
using tarnwell_lib::Json;

TEST(CoachPrompts, GreetingQuestionAndTestPromptsAreExact) {
  EXPECT_EQ(ai::greeting_prompt("Ada"),
            "<|system|>You are an upbeat productivity coach inside a deep work app. Greet the user by name and tell "
            "them to start their session. One sentence. No questions. No exclamation marks. Talk like a calm, "
            "confident human.<|end|>\n<|user|>I just opened the app. My name is Ada.<|end|>\n<|assistant|>");
  // Values go in as received: empty, padded, holding chat markers.
  EXPECT_NE(ai::greeting_prompt("").find("My name is .<|end|>\n<|assistant|>"), std::string::npos);
  EXPECT_NE(ai::greeting_prompt(" A<|end|> ").find("My name is  A<|end|> .<|end|>"), std::string::npos);
  EXPECT_EQ(ai::question_prompt(" Why?\n"),
            "<|system|>You are an expert deep work coach with years of experience helping professionals achieve "
            "peak productivity. You analyze patterns, provide accountability, and deliver personalized guidance. "
            "Your responses are concise, data-driven, and action-oriented. You balance warmth with directness, "
            "celebrating wins while addressing challenges honestly.<|end|>\n<|user|> Why?\n<|end|>\n<|assistant|>");
  EXPECT_EQ(ai::test_prompt(),
            "<|system|>You are an upbeat productivity coach inside a deep work app. Greet the user and tell them to "
            "start their session. One sentence. No questions. No exclamation marks. Talk like a calm, confident "
            "human.<|end|>\n<|user|>I just opened the app.<|end|>\n<|assistant|>");
}

TEST(CoachPrompts, EncouragementCasesByCount) {
  const std::string start_head = "<|system|>You are a calm productivity coach inside a deep work app. ";
  const std::string start_tail = " One sentence. No questions. No exclamation marks. No filler words.<|end|>\n<|user|>";
  const std::string next_tail =
      " One sentence. No questions. No exclamation marks. Warm but not patronizing.<|end|>\n<|user|>";
  const std::string end = "<|end|>\n<|assistant|>";
  struct Case {
    std::optional<std::uint32_t> count;
    std::string start_context, start_user, next_context, next_user;
  };
  const std::string none_sc =
      "The user has not started any focus session yet. Nudge them to begin their first session. Tone: gentle but "
      "direct.";
  const std::string none_su = "I haven't started any session yet today. My name is Ada.";
  const std::string none_nc =
      "The user did not start any focus session today at all. Acknowledge it without guilt, remind them tomorrow "
      "is a fresh start. Tone: warm, non-judgmental.";
  const std::string none_nu = "I didn't start any session today. My name is Ada.";
  const std::string all_sc =
      "The user has completed all 4 focus sessions today. Congratulate them sincerely and tell them to rest. Tone: "
      "warm, proud, calm.";
  const std::string all_su = "I just finished all 4 sessions today. My name is Ada.";
  const std::string all_nc =
      "The user completed all 4 focus sessions today \u2014 a perfect day. Celebrate it and tell them to rest well "
      "tonight. Tone: proud, calm, warm.";
  const std::string all_nu = "I completed all 4 sessions today. My name is Ada.";
  const std::vector<Case> cases = {
      {std::nullopt, none_sc, none_su, none_nc, none_nu},
      {0, none_sc, none_su, none_nc, none_nu},
      {3,
       "The user has completed 3 out of 4 focus sessions today. Encourage them to keep going. Tone: calm, "
       "motivating, no pressure.",
       "I've completed 3 out of 4 sessions today. My name is Ada.",
       "The user completed 3 out of 4 focus sessions today. Acknowledge the partial progress positively, and set up "
       "tomorrow. Tone: encouraging, no guilt, forward-looking.",
       "I finished 3 out of 4 sessions today. My name is Ada."},
      {4, all_sc, all_su, all_nc, all_nu},
      {7, all_sc, all_su, all_nc, all_nu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count ? std::to_string(*c.count) : "absent");
    EXPECT_EQ(ai::encourage_start_prompt("Ada", c.count), start_head + c.start_context + start_tail + c.start_user + end);
    EXPECT_EQ(ai::encourage_next_day_prompt("Ada", c.count),
              start_head + c.next_context + next_tail + c.next_user + end);
  }
  EXPECT_NE(ai::encourage_start_prompt("", 2).find("My name is .<|end|>"), std::string::npos);
}

TEST(CoachInsights, ReadStatsTakesOnlyPlainWholeNumbersAndLiteralTrue) {
  struct Case {
    const char* json;
    std::uint64_t session_completed, daily_target, progress;
    bool goal_met, has_today, missing;
  };
  const std::vector<Case> cases = {
      {R"({})", 0, 4, 0, false, false, false},
      {R"(null)", 0, 4, 0, false, false, false},
      {R"([1,2])", 0, 4, 0, false, false, false},
      {R"({"session_completed":3,"goal":{"daily_target":6,"progress_percentage":50,"goal_met":true},
          "indicators":{"has_today_record":true,"missing_yesterday":true}})", 3, 6, 50, true, true, true},
      {R"({"session_completed":3.0,"goal":{"daily_target":0}})", 0, 0, 0, false, false, false},
      {R"({"session_completed":3e0,"goal":{"progress_percentage":-5}})", 0, 4, 0, false, false, false},
      {R"({"session_completed":18446744073709551615})", 18446744073709551615ull, 4, 0, false, false, false},
      {R"({"session_completed":18446744073709551616})", 0, 4, 0, false, false, false},
      {R"({"session_completed":"3","goal":{"goal_met":"true"},"indicators":{"has_today_record":1}})", 0, 4, 0, false,
       false, false},
      {R"({"goal":"x","indicators":[true]})", 0, 4, 0, false, false, false},
      {R"({"goal":null,"indicators":{"missing_yesterday":false}})", 0, 4, 0, false, false, false},
      {R"({"goal":{"daily_target":null}})", 0, 4, 0, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto s = ai::read_stats(Json::parse(c.json));
    EXPECT_EQ(s.session_completed, c.session_completed);
    EXPECT_EQ(s.daily_target, c.daily_target);
    EXPECT_EQ(s.progress_percentage, c.progress);
    EXPECT_EQ(s.goal_met, c.goal_met);
    EXPECT_EQ(s.has_today_record, c.has_today);
    EXPECT_EQ(s.missing_yesterday, c.missing);
  }
  EXPECT_EQ(ai::read_stats(Json::parse(R"({"ave_session_duration":25.5})")).ave_session_duration, 0u);
  EXPECT_EQ(ai::read_stats(Json::parse(R"({"goal":{"today_completed":"2"}})")).today_completed, 0u);
}

TEST(CoachInsights, PromptIsExactForFilledAndEmptyStats) {
  const auto s = ai::read_stats(Json::parse(
      R"({"session_completed":12,"ave_session_duration":25,"total_session_duration":300,
          "goal":{"daily_target":4,"today_completed":3,"progress_percentage":75,"remaining_sessions":1,"goal_met":false},
          "indicators":{"has_today_record":true,"missing_yesterday":false}})"));
  EXPECT_EQ(ai::insights_prompt(s),
            "<|system|>You are a data-driven productivity coach speaking directly to the user. Address them as "
            "\"you\" in every insight. Generate exactly 3 insights based on the stats below. Each insight MUST "
            "reference the actual numbers from the data. Never be vague or generic. Each insight must be on its own "
            "line with this exact format:\n"
            "WEEKLY: [address user as \"you\", mention 12 sessions and 300 min total]\n"
            "TODAY: [address user as \"you\", mention 3 of 4 done, 1 left, 75% progress]\n"
            "STREAK: [address user as \"you\", mention if yesterday was missed=false and today showed up=true]\n"
            "\n"
            "RULES:\n"
            "- Always use \"you\" or \"your\" \u2014 speak directly to the user\n"
            "- Max 15 words per insight\n"
            "- Include the actual numbers in the sentence\n"
            "- No emojis, no questions, no exclamation marks\n"
            "- Conversational tone, like a coach talking to you\n"
            "- No extra text before or after the 3 lines<|end|>\n"
            "<|user|>Sessions this week: 12. Avg duration: 25 min. Total time: 300 min. Today: 3/4 (75%). "
            "Remaining: 1. Goal met: false. Showed up today: true. Missed yesterday: false.<|end|>\n"
            "<|assistant|>");
  const std::string empty = ai::insights_prompt(ai::read_stats(Json::object()));
  EXPECT_NE(empty.find("<|user|>Sessions this week: 0. Avg duration: 0 min. Total time: 0 min. Today: 0/4 (0%). "
                       "Remaining: 0. Goal met: false. Showed up today: false. Missed yesterday: false.<|end|>\n"
                       "<|assistant|>"),
            std::string::npos);
}

std::vector<std::pair<std::string, std::string>> pairs(const Json& list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& i : list) {
    EXPECT_EQ(i.size(), 2u);
    EXPECT_EQ(i.begin().key(), "category");  // member order: category, then text
    out.emplace_back(i.at("category").get<std::string>(), i.at("text").get<std::string>());
  }
  return out;
}

TEST(CoachInsights, ParseTakesLabelledLinesAndFillsTheRestInOrder) {
  const auto stats = ai::read_stats(Json::parse(
      R"({"session_completed":5,"total_session_duration":125,
          "goal":{"today_completed":2,"daily_target":4,"progress_percentage":50}})"));
  const std::string weekly_fb = "You completed 5 sessions this week, totaling 125 minutes.";
  const std::string today_fb = "You have completed 2 of 4 sessions today, 50% progress.";
  const std::string streak_fb = "Start a session today to build your streak.";
  using P = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string text;
    P expected;
  };
  const std::vector<Case> cases = {
      {"", {{"weekly", weekly_fb}, {"today", today_fb}, {"streak", streak_fb}}},
      {"Sure, here you go.", {{"weekly", weekly_fb}, {"today", today_fb}, {"streak", streak_fb}}},
      {"STREAK: s\nTODAY: t\nWEEKLY: w", {{"weekly", "w"}, {"today", "t"}, {"streak", "s"}}},
      {"TODAY: only today", {{"today", "only today"}, {"weekly", weekly_fb}, {"streak", streak_fb}}},
      {"weekly: lower\n- WEEKLY: listed\n**TODAY:** bold\nSTREAK : blank",
       {{"weekly", weekly_fb}, {"today", today_fb}, {"streak", streak_fb}}},
      {"WEEKLY:\nWEEKLY:   \t\nWEEKLY: second", {{"weekly", "second"}, {"today", today_fb}, {"streak", streak_fb}}},
      {"WEEKLY: first\nWEEKLY: again", {{"weekly", "first"}, {"today", today_fb}, {"streak", streak_fb}}},
      {"TODAY:tight", {{"today", "tight"}, {"weekly", weekly_fb}, {"streak", streak_fb}}},
      {"WEEKLY: w \r\n  TODAY: t\r\nSTREAK: s\r", {{"weekly", "w"}, {"today", "t"}, {"streak", "s"}}},
      {"\xC2\xA0WEEKLY:\xE2\x80\x83w\xE3\x80\x80", {{"weekly", "w"}, {"today", today_fb}, {"streak", streak_fb}}},
      {"WEEKLY: a: b", {{"weekly", "a: b"}, {"today", today_fb}, {"streak", streak_fb}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pairs(ai::parse_insights(c.text, stats)), c.expected);
  }
}

TEST(CoachInsights, StreakFallbackFollowsBothFlags) {
  struct Case {
    bool missing, today;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{
           {false, false, "Start a session today to build your streak."},
           {false, true, "You showed up today. Your consistency is paying off."},
           {true, false, "You missed yesterday. Start a session today to rebuild your streak."},
           {true, true, "You missed yesterday but showed up today \u2014 keep it going."},
       }) {
    ai::UserStats s;
    s.missing_yesterday = c.missing;
    s.has_today_record = c.today;
    EXPECT_EQ(ai::streak_fallback(c.missing, c.today), c.text);
    const auto list = pairs(ai::parse_insights("WEEKLY: w\nTODAY: t", s));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2], (std::pair<std::string, std::string>{"streak", c.text}));
  }
}

TEST(CoachText, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(ai::trim_white_space(" \t\n\r\v\f\xC2\x85\xC2\xA0\xE2\x80\x8A\xE2\x80\xA8\xE3\x80\x80"), "");
  EXPECT_EQ(ai::trim_white_space("\xE2\x80\xAF Hi there \xE2\x81\x9F"), "Hi there");
  EXPECT_EQ(ai::trim_white_space("\xE2\x80\x8BHi\xE2\x80\x8B"), "\xE2\x80\x8BHi\xE2\x80\x8B");  // zero width: not white
  EXPECT_EQ(ai::trim_white_space(" \xFF "), "\xFF");
}

}  // namespace
