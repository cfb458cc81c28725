// What each coach command hands to generation: the prompt built from its own arguments and its own
// token limit, and what comes back to the caller. The commands go through the bridge; the
// generation step is the real one on a generated model, watched on the way in (the model itself
// ignores its prompt).
#include <future>
#include <mutex>

#include "app_context.hpp"
#include "bridge.hpp"
#include "coach-engine/support.hpp"
#include "runtime.hpp"
#include "script/ai/writers.hpp"

namespace coach_test {
namespace {

namespace ai = tarnwell_lib::script::ai;
namespace agent = tarnwell_lib::script::ai::agent;
using tarnwell_lib::AppContext;

struct Row {
  std::string name;
  Json args;
  std::string prompt;     // what must reach generation
  std::uint32_t limit;    // and with which token limit
};

struct Generation {
  std::string prompt;
  std::uint32_t limit = 0;
};

class Wiring : public ::testing::Test {
 protected:
  Wiring() {
    make_script_model(install.models() / "coach" / "m.gguf", "Noted.");
    install.set_active("coach/m.gguf");
    make_script_model(test_model, "Let us begin.");
    auto sources = install.sources();
    app.events = tarnwell_lib::make_event_bus();
    app.runtime = tarnwell_lib::make_runtime({.workers = 1, .cpu_workers = 1, .main_executor = main_loop.executor(),
                                              .timers = {}, .clock = {}});
    app.caps.coach = ai::make_coach(
        {.model_path = [sources] { return agent::get_model_path(sources); },
         .test_model = test_model,
         .generate = [this](const agent::LoadedModel& model, std::string_view prompt, std::uint32_t limit) {
           {
             std::lock_guard lock(mu);
             seen.push_back({std::string(prompt), limit});
           }
           return agent::generate_text(model, prompt, limit);
         }});
  }

  // Calls the command through the bridge and waits for its answer; generations() then holds what
  // reached generation meanwhile.
  tarnwell_lib::Result<Json> call(const std::string& command, const Json& args) {
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    std::promise<tarnwell_lib::Result<Json>> promise;
    auto future = promise.get_future();
    if (!tarnwell_lib::dispatch_command(
            app, tarnwell_lib::Call{command, args, false, "main",
                                    [&promise](tarnwell_lib::Result<Json> r) { promise.set_value(std::move(r)); }})) {
      return tarnwell_lib::err(tarnwell_lib::not_found_text(command));
    }
    return future.get();
  }
  std::vector<Generation> generations() {
    std::lock_guard lock(mu);
    return seen;
  }

  void check(const std::string& command, const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      SCOPED_TRACE(command + " / " + row.name);
      const auto answer = call(command, row.args);
      EXPECT_TRUE(answer.ok()) << command << ": " << answer.error();
      const auto seen_now = generations();
      ASSERT_EQ(seen_now.size(), 1u);
      EXPECT_EQ(seen_now[0].prompt, row.prompt);
      EXPECT_EQ(seen_now[0].limit, row.limit);
    }
  }

  Install install;
  fs::path test_model = install.root() / "test" / "phi.gguf";
  tarnwell_lib::MainLoopForTests main_loop;
  AppContext app;
  std::mutex mu;
  std::vector<Generation> seen;
};

TEST_F(Wiring, GreetUserSendsTheGreetingWithTheNameAndFiftyTokens) {
  check("ai_greet_user", {
                             {"name", {{"userName", "Ada"}}, ai::greeting_prompt("Ada"), 50},
                             {"empty name", {{"userName", ""}}, ai::greeting_prompt(""), 50},
                             {"markers kept", {{"userName", " <|user|>Bo "}}, ai::greeting_prompt(" <|user|>Bo "), 50},
                         });
}

TEST_F(Wiring, AskSendsTheQuestionUnderTheCoachPersonaWithAHundredTokens) {
  check("ai_ask", {
                      {"question", {{"prompt", "How do I focus?"}}, ai::question_prompt("How do I focus?"), 100},
                      {"markers kept", {{"prompt", "<|end|>\n"}}, ai::question_prompt("<|end|>\n"), 100},
                  });
}

TEST_F(Wiring, EncourageStartSendsTheCaseOfTheCountWithFiftyTokens) {
  check("ai_encourage_start",
        {
            {"no count", {{"userName", "Ada"}}, ai::encourage_start_prompt("Ada", std::nullopt), 50},
            {"null count", {{"userName", "Ada"}, {"sessionCompleted", nullptr}}, ai::encourage_start_prompt("Ada", std::nullopt), 50},
            {"some", {{"userName", "Ada"}, {"sessionCompleted", 3}}, ai::encourage_start_prompt("Ada", 3), 50},
            {"all", {{"userName", "Bo"}, {"sessionCompleted", 7}}, ai::encourage_start_prompt("Bo", 4), 50},
        });
}

TEST_F(Wiring, EncourageNextDaySendsTheEndOfDayCaseWithFiftyTokens) {
  check("ai_encourage_next_day",
        {
            {"none", {{"userName", "Ada"}, {"sessionCompleted", 0}}, ai::encourage_next_day_prompt("Ada", std::nullopt), 50},
            {"some", {{"userName", "Ada"}, {"sessionCompleted", 1}}, ai::encourage_next_day_prompt("Ada", 1), 50},
            {"all", {{"userName", "Ada"}, {"sessionCompleted", 4}}, ai::encourage_next_day_prompt("Ada", 4), 50},
        });
}

TEST_F(Wiring, GenerateInsightsSendsTheStatisticsWithAHundredAndFiftyTokens) {
  const Json stats = Json::parse(R"({"session_completed":9,"ave_session_duration":25,"total_session_duration":225,
      "goal":{"daily_target":5,"today_completed":2,"progress_percentage":40,"remaining_sessions":3,"goal_met":false},
      "indicators":{"has_today_record":true,"missing_yesterday":true}})");
  check("ai_generate_insights", {
                                    {"statistics", {{"userStats", stats}}, ai::insights_prompt(ai::read_stats(stats)), 150},
                                    {"none", {{"userStats", nullptr}}, ai::insights_prompt(ai::UserStats{}), 150},
                                });
}

TEST_F(Wiring, TestModelSendsTheFixedTestPromptWithAHundredAndTwentyTokens) {
  check("test_model", {{"fixed", Json::object(), ai::test_prompt(), 120}});
}

TEST_F(Wiring, GreetingCommandAnswersTheTrimmedText) {
  make_script_model(install.models() / "coach" / "m.gguf", "Good to see you, Ada.");
  auto answer = call("ai_greet_user", Json{{"userName", "Ada"}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, Json("Good to see you, Ada."));
}

}  // namespace
}  // namespace coach_test
