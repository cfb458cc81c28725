// The writers on generated models: the common road, the error texts that reach the caller and the
// model test's log lines (the commands through the bridge: wiring_test.cpp).
#include "app_context.hpp"
#include "coach-engine/support.hpp"
#include "script/ai/writers.hpp"

namespace coach_test {
namespace {

namespace ai = tarnwell_lib::script::ai;
namespace agent = tarnwell_lib::script::ai::agent;
using tarnwell_lib::AppContext;

class Writers : public ::testing::Test {
 protected:
  // An installation whose active model is a script model saying `text`.
  std::shared_ptr<tarnwell_lib::Coach> coach_saying(const std::string& text) {
    make_script_model(install.models() / "coach" / "m.gguf", text);
    install.set_active("coach/m.gguf");
    return coach();
  }
  std::shared_ptr<tarnwell_lib::Coach> coach(fs::path test_model = {}) {
    auto sources = install.sources();
    return ai::make_coach({.model_path = [sources] { return agent::get_model_path(sources); },
                           .test_model = std::move(test_model), .generate = {}});
  }
  Install install;
  AppContext app;
};

TEST_F(Writers, EveryWriterReturnsTheGeneratedTextTrimmed) {
  auto c = coach_saying("Stay focused, Ada.");
  auto greet = c->greet_user(app, "Ada");
  ASSERT_TRUE(greet.ok()) << greet.error();
  EXPECT_EQ(*greet, "Stay focused, Ada.");
  auto asked = c->ask(app, "How<|user|> do I focus?");
  ASSERT_TRUE(asked.ok()) << asked.error();
  EXPECT_EQ(*asked, "Stay focused, Ada.");
  auto start = c->encourage_start(app, "", 3);
  ASSERT_TRUE(start.ok()) << start.error();
  EXPECT_EQ(*start, "Stay focused, Ada.");
  auto next = c->encourage_next_day(app, "Ada", std::nullopt);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(*next, "Stay focused, Ada.");
}

TEST_F(Writers, WhiteSpaceOnlyOutputIsAnEmptyAnswer) {
  auto c = coach_saying("\n");
  auto greet = c->greet_user(app, "Ada");
  ASSERT_TRUE(greet.ok()) << greet.error();
  EXPECT_EQ(*greet, "");
}

TEST_F(Writers, InsightsParseTheGenerationAndFillTheRest) {
  // (a script model says each token once: one labelled line)
  auto c = coach_saying("STREAK: Two days strong.");
  auto list = c->generate_insights(app, Json::parse(R"({"goal":{"today_completed":1,"progress_percentage":25}})"));
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(*list, Json::parse(R"([{"category":"streak","text":"Two days strong."},
                                   {"category":"weekly","text":"You completed 0 sessions this week, totaling 0 minutes."},
                                   {"category":"today","text":"You have completed 1 of 4 sessions today, 25% progress."}])"));
}

TEST_F(Writers, WithoutAnActiveModelEveryWriterFailsWithTheEngineText) {
  const auto expected = agent::get_model_path(install.sources());
  ASSERT_FALSE(expected.ok());
  LogCapture log(LogCapture::Output::Kept);
  auto c = coach();
  EXPECT_EQ(c->greet_user(app, "Ada").error(), expected.error());
  EXPECT_EQ(c->ask(app, "Hi").error(), expected.error());
  EXPECT_EQ(c->encourage_start(app, "Ada", 1).error(), expected.error());
  EXPECT_EQ(c->encourage_next_day(app, "Ada", 4).error(), expected.error());
  EXPECT_EQ(c->generate_insights(app, Json::object()).error(), expected.error());
  EXPECT_TRUE(log.take(agent::kLogTarget).empty());  // nothing of the writers' own, ai_ask's path line included
}

TEST_F(Writers, TestModelLogsEachStepInOrder) {
  const fs::path file = install.root() / "test" / "phi.gguf";
  make_script_model(file, "Let us begin.");
  LogCapture log(LogCapture::Output::Kept);
  auto answer = coach(file)->test_model(app);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "Let us begin.");
  const auto lines = log.take(agent::kLogTarget);
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "=== Starting coach session ===");
  EXPECT_EQ(lines[1], "Model size: " + agent::size_mb(fs::file_size(file)) + " MB");
  EXPECT_EQ(lines[2], "Model loaded!");
  EXPECT_EQ(lines[3], "Coach: Let us begin.");
  EXPECT_EQ(lines[4], "=== Done ===");
}

TEST_F(Writers, TestModelErrors) {
  {
    const fs::path missing = install.root() / "nowhere" / "phi.gguf";
    LogCapture log(LogCapture::Output::Kept);
    auto answer = coach(missing)->test_model(app);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Model file not found at: " + missing.string());
    EXPECT_EQ(log.take(agent::kLogTarget), std::vector<std::string>{"=== Starting coach session ==="});
  }
  {
    fs::create_directories(install.root() / "dir.gguf");
    auto answer = coach(install.root() / "dir.gguf")->test_model(app);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Cannot read metadata: Is a directory (os error 21)");
  }
  {
    write_file(install.root() / "junk.gguf", "not a model at all");
    auto answer = coach(install.root() / "junk.gguf")->test_model(app);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().rfind("Failed to load model: ", 0), 0u) << answer.error();
  }
}

}  // namespace
}  // namespace coach_test
