// Text generation on generated models: the script model's output is known token by token.
#include <llama.h>

#include <thread>

#include "support.hpp"

bool coach_test_pinned_to_one_cpu();

namespace coach_test {
namespace {

namespace agent = tarnwell_lib::script::ai::agent;

agent::LoadedModel load(const fs::path& path) {
  auto model = agent::load_model_direct(path);
  if (!model) throw std::runtime_error(model.error());
  return std::move(model).value();
}

// How many tokens the model's vocabulary makes of a prompt (with the special tokens it adds).
std::size_t count_tokens(const agent::LoadedModel& model, const std::string& text) {
  const llama_vocab* vocab = llama_model_get_vocab(model.get());
  const int32_t n = -llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), nullptr, 0, true, true);
  return static_cast<std::size_t>(n);
}

class ScriptModel : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(ScriptModel, GeneratesExactlyItsTextAndStopsAtEnd) {
  const auto info = make_script_model(dir.path() / "s.gguf", "Stay focused and keep going.");
  ASSERT_EQ(info.output, " Stay focused and keep going.");
  const auto model = load(dir.path() / "s.gguf");
  for (int run = 0; run < 3; ++run) {  // fresh seeds every time, same text
    auto text = agent::generate_text(model, chat_prompt("How do I focus?"), 100);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, " Stay focused and keep going.");
  }
}

TEST_F(ScriptModel, TokenLimitCutsTheTextAfterThatManyTokens) {
  const auto info = make_script_model(dir.path() / "s.gguf", "Stay focused and keep going.");
  const auto model = load(dir.path() / "s.gguf");
  ASSERT_EQ(info.tokens.size(), 7u);  // " St" "ay" " focused" " and" " keep" " going" "."
  struct Case {
    std::uint32_t max_tokens;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{{0, ""}, {1, " St"}, {3, " Stay focused"}, {6, " Stay focused and keep going"},
                                         {7, " Stay focused and keep going."}, {8, " Stay focused and keep going."}}) {
    auto text = agent::generate_text(model, chat_prompt("Hi"), c.max_tokens);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, c.expected) << c.max_tokens;
  }
}

TEST_F(ScriptModel, ChatMarkupInTheOutputEndsGenerationAndIsCutOff) {
  struct Case {
    std::string script;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Hello<|user|> there", " Hello"},           // a chat tag, rendered as its own text
      {"Sure<|system|> more", " Sure"},
      {"Well<|assistant|>", " Well"},
      {"Go |> now", " Go "},                       // plain "|>" in prose, over two tokens
      {"Try <| this", " Try "},
      {"", ""},                                    // the first sampled token ends the turn
      {"One\nTwo", " One\nTwo"},                   // the newline token renders as a line feed
  };
  for (const auto& c : cases) {
    const fs::path file = dir.path() / ("m" + std::to_string(&c - cases.data()) + ".gguf");
    make_script_model(file, c.script);
    const auto model = load(file);
    // A prompt without the chat tags: a script token at the very end of the prompt would
    // start the script in its middle.
    auto text = agent::generate_text(model, "Question: Hi", 50);
    ASSERT_TRUE(text.ok()) << c.script << ": " << text.error();
    EXPECT_EQ(*text, c.expected) << c.script;
  }
}

TEST_F(ScriptModel, PromptOf512TokensIsEvaluatedAndOneMoreIsRefused) {
  make_script_model(dir.path() / "s.gguf", "Done.");
  const auto model = load(dir.path() / "s.gguf");
  std::string prompt;
  while (count_tokens(model, prompt) < 512) prompt += "<|system|>";
  ASSERT_EQ(count_tokens(model, prompt), 512u);
  auto fits = agent::generate_text(model, prompt, 10);
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(*fits, " Done.");

  prompt += "<|system|>";
  ASSERT_EQ(count_tokens(model, prompt), 513u);
  for (const std::uint32_t max_tokens : {0u, 10u}) {  // the prompt is evaluated even for no tokens
    auto refused = agent::generate_text(model, prompt, max_tokens);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Failed to add token: Insufficient Space of 512");
  }
}

TEST_F(ScriptModel, PromptWithNulIsRefused) {
  make_script_model(dir.path() / "s.gguf", "Done.");
  const auto model = load(dir.path() / "s.gguf");
  auto r = agent::generate_text(model, std::string("<|user|>a\0b", 11), 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to tokenize: nul byte found in provided data at position: 9");
}

TEST_F(ScriptModel, GeneratingPastTheContextIsAnErrorNotAShortText) {
  // The last token leads to itself: the model never ends its turn.
  make_script_model(dir.path() / "loop.gguf", "Again", /*repeat_last=*/true);
  const auto model = load(dir.path() / "loop.gguf");
  auto bounded = agent::generate_text(model, chat_prompt("Hi"), 5);
  ASSERT_TRUE(bounded.ok()) << bounded.error();
  EXPECT_EQ(*bounded, " Again Again Again Again Again");

  auto r = agent::generate_text(model, chat_prompt("Hi"), 5000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to decode: Decode Error 1: NoKvCacheSlot");
}

TEST(Generation, UsesOneThreadPerCpuThisProcessMayRunOn) {
  // The test process confines itself to one CPU (one_cpu.cpp).
  ASSERT_TRUE(coach_test_pinned_to_one_cpu());
  EXPECT_EQ(agent::inference_threads(), 1);
}

TEST(RandomModel, RespectsTheLimitAndNeverLeavesAMarker) {
  TempDir dir;
  make_random_model(dir.path() / "r.gguf");
  const auto model = load(dir.path() / "r.gguf");
  EXPECT_EQ(agent::generate_text(model, chat_prompt("Hi"), 0).value(), "");
  for (int run = 0; run < 5; ++run) {
    auto text = agent::generate_text(model, chat_prompt("Write something."), 40);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_TRUE(agent::check_utf8(*text).ok());
    for (const auto marker : agent::kStopMarkers) {
      EXPECT_EQ(text->find(marker), std::string::npos) << *text;
    }
    // Each token adds at most one vocabulary piece (at most 48 bytes in this vocabulary).
    EXPECT_LE(text->size(), 40u * 48u);
  }
}

TEST(Generation, OverlappingCallsEachLoadTheirOwnModelAndGiveTheSameText) {
  TempDir dir;
  make_script_model(dir.path() / "s.gguf", "Stay focused and keep going.");
  std::vector<std::thread> threads;
  std::vector<std::string> results(4);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      auto model = agent::load_model_direct(dir.path() / "s.gguf");
      if (!model) return;
      auto text = agent::generate_text(*model, chat_prompt("Hi"), 20);
      results[i] = text ? *text : text.error();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, " Stay focused and keep going.");
}

}  // namespace
}  // namespace coach_test
