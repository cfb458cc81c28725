// The countdown on a ManualClock: which `timer-tick` values arrive when, what stop_timer answers,
// and what TimerHandle holds afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bridge.hpp"
#include "script/timer.hpp"
#include "timer/support.hpp"

namespace tarnwell_test {
namespace {

namespace timer = tarnwell_lib::script::timer;

struct Tick {
  long long at_ms;
  std::uint64_t remaining;
  bool operator==(const Tick&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Tick& t) { return os << "{" << t.at_ms << "ms: " << t.remaining << "}"; }

enum class Handle { Empty, Live, Stale };

std::ostream& operator<<(std::ostream& os, Handle h) {
  return os << (h == Handle::Empty ? "empty" : h == Handle::Live ? "live" : "stale");
}

// The countdown of one TestApp, with every tick it emitted and the time it was emitted at.
struct CountdownRig {
  explicit CountdownRig(ManualRuntime::Mode mode = ManualRuntime::Mode::Inline) : t(mode) {
    t.app.caps.countdown = countdown;
    t.app.events->listen(timer::kTickEvent, [this](const std::string&, const Json& payload) {
      ticks.push_back({t.ms(), payload.at("remaining").get<std::uint64_t>()});
    });
  }
  Handle handle() {
    std::lock_guard lock(t.app.timer_handle->mutex);
    if (!t.app.timer_handle->cancel) return Handle::Empty;
    return t.app.timer_handle->cancel->closed() ? Handle::Stale : Handle::Live;
  }
  // stop_timer's answer as the page sees it: "null" or the error text.
  std::string stop() {
    auto r = countdown->stop_timer(t.app);
    return r ? "null" : r.error();
  }

  TestApp t;
  std::shared_ptr<Countdown> countdown = timer::make_countdown();
  std::vector<Tick> ticks;
};

// ---- the transition table ----

struct Start {
  std::uint64_t seconds;
};
struct Stop {
  std::string answer;  // "null" or the error text
};
struct Wait {
  std::chrono::milliseconds by;
};
using Step = std::variant<Start, Stop, Wait>;

struct TransitionCase {
  std::string name;
  std::vector<Step> steps;
  std::vector<Tick> ticks;  // every tick, in order, with its time
  Handle handle_after;
};

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

void PrintTo(const TransitionCase& c, std::ostream* os) { *os << c.name; }

class CountdownTransitions : public ::testing::TestWithParam<TransitionCase> {};

TEST_P(CountdownTransitions, TicksAnswersAndHandle) {
  const auto& c = GetParam();
  CountdownRig rig;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const auto& step = c.steps[i];
    if (auto* s = std::get_if<Start>(&step)) {
      rig.countdown->start_timer(rig.t.app, s->seconds);
    } else if (auto* s = std::get_if<Stop>(&step)) {
      EXPECT_EQ(rig.stop(), s->answer) << "stop_timer at step " << i;
    } else {
      rig.t.advance(std::get<Wait>(step).by);
    }
  }
  EXPECT_EQ(rig.ticks, c.ticks);
  EXPECT_EQ(rig.handle(), c.handle_after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CountdownTransitions,
    ::testing::Values(
        TransitionCase{"start_3_gives_2_1_0_then_nothing",
                       {Start{3}, Wait{10s}},
                       {{0, 2}, {1000, 1}, {2000, 0}},
                       Handle::Stale},
        TransitionCase{"start_0_gives_one_0_then_stale_then_empty",
                       {Start{0}, Wait{5s}, Stop{"Failed to send shutdown signal"}, Stop{"No active timer to stop"}},
                       {{0, 0}},
                       Handle::Empty},
        TransitionCase{"stop_before_any_start", {Stop{"No active timer to stop"}}, {}, Handle::Empty},
        TransitionCase{"stop_while_running_then_stop_again",
                       {Start{5}, Wait{1500ms}, Stop{"null"}, Wait{10s}, Stop{"No active timer to stop"}},
                       {{0, 4}, {1000, 3}},
                       Handle::Empty},
        TransitionCase{"stop_exactly_when_a_tick_was_delivered",
                       {Start{5}, Wait{1000ms}, Stop{"null"}, Wait{10s}},
                       {{0, 4}, {1000, 3}},
                       Handle::Empty},
        TransitionCase{"restart_while_running_replaces_the_old_countdown",
                       {Start{5}, Wait{1500ms}, Start{2}, Wait{10s}},
                       {{0, 4}, {1000, 3}, {1500, 1}, {2500, 0}},
                       Handle::Stale},
        TransitionCase{"restart_after_reaching_zero",
                       {Start{1}, Wait{2s}, Start{2}, Wait{10s}, Stop{"Failed to send shutdown signal"}},
                       {{0, 0}, {2000, 1}, {3000, 0}},
                       Handle::Empty},
        TransitionCase{"running_countdown_is_live", {Start{3}, Wait{1s}}, {{0, 2}, {1000, 1}}, Handle::Live},
        TransitionCase{"largest_start_counts_from_the_top",
                       {Start{kMax}, Wait{1s}, Stop{"null"}},
                       {{0, kMax - 1}, {1000, kMax - 2}},
                       Handle::Empty}),
    [](const auto& info) { return info.param.name; });

// ---- the worker is late ----

// A worker that could not run for 3.5 s delivers the missed ticks back to back, each counting one
// second off, and the grid stays on start + k seconds (the last tick at 4 s, not 4.5 s).
TEST(CountdownCatchUp, MissedTicksArriveBackToBackOnTheOriginalGrid) {
  CountdownRig rig(ManualRuntime::Mode::Queued);
  rig.countdown->start_timer(rig.t.app, 5);
  rig.t.advance(0ms);
  rig.t.clock->advance(3500ms);  // the tick due at 1 s waits for a worker
  rig.t.advance(0ms);
  rig.t.advance(10s);
  EXPECT_EQ(rig.ticks, (std::vector<Tick>{{0, 4}, {3500, 3}, {3500, 2}, {3500, 1}, {4000, 0}}));
}

// A tick that is already due but has not run yet when the countdown is stopped or replaced is
// dropped: the pages never get a late 0 that they would read as the end of the new session.
struct LateTickCase {
  std::string name;
  bool restart;  // false: stop_timer; true: start_timer(5) replaces it
  std::vector<Tick> ticks;
};

void PrintTo(const LateTickCase& c, std::ostream* os) { *os << c.name; }

class CountdownLateTick : public ::testing::TestWithParam<LateTickCase> {};

TEST_P(CountdownLateTick, IsNotDelivered) {
  CountdownRig rig(ManualRuntime::Mode::Queued);
  rig.countdown->start_timer(rig.t.app, 2);
  rig.t.advance(0ms);                // 1
  rig.t.clock->advance(1000ms);      // the tick carrying 0 is due and waits for a worker
  if (GetParam().restart) {
    rig.countdown->start_timer(rig.t.app, 5);
  } else {
    EXPECT_EQ(rig.stop(), "null");
  }
  rig.t.advance(0ms);
  rig.t.advance(1s);
  EXPECT_EQ(rig.ticks, GetParam().ticks);
}

INSTANTIATE_TEST_SUITE_P(Table, CountdownLateTick,
                         ::testing::Values(LateTickCase{"after_stop", false, {{0, 1}}},
                                           LateTickCase{"after_restart", true, {{0, 1}, {1000, 4}, {2000, 3}}}),
                         [](const auto& info) { return info.param.name; });

// ---- emission failures ----

TEST(CountdownEmission, AFailedDeliveryEndsTheCountdownAndLeavesItStale) {
  CountdownRig rig;
  rig.countdown->start_timer(rig.t.app, 5);
  rig.t.advance(1s);
  rig.t.windows->refuse("mini");
  rig.t.advance(10s);
  // `main` still got the failing tick (every window is tried), then nothing more.
  EXPECT_EQ(rig.t.windows->received("main", timer::kTickEvent),
            (std::vector<Json>{{{"remaining", 4}}, {{"remaining", 3}}, {{"remaining", 2}}}));
  EXPECT_EQ(rig.handle(), Handle::Stale);
  EXPECT_EQ(rig.stop(), "Failed to send shutdown signal");
  EXPECT_EQ(rig.handle(), Handle::Empty);
}

// A window (the mini window at the end of a session) may close between the listing of the windows
// and the delivery of a tick: it is skipped, and the countdown goes on for the others.
TEST(CountdownEmission, AWindowThatClosesDuringATickIsSkippedAndTheCountdownGoesOn) {
  CountdownRig rig;
  rig.countdown->start_timer(rig.t.app, 4);
  rig.t.advance(1s);
  rig.t.windows->close_while_delivering("main", "mini");
  rig.t.advance(10s);
  EXPECT_EQ(rig.t.windows->received("main", timer::kTickEvent),
            (std::vector<Json>{{{"remaining", 3}}, {{"remaining", 2}}, {{"remaining", 1}}, {{"remaining", 0}}}));
  EXPECT_EQ(rig.t.windows->received("mini", timer::kTickEvent),
            (std::vector<Json>{{{"remaining", 3}}, {{"remaining", 2}}}));
}

// ---- logs ----

TEST(CountdownLogs, StartAndStopAreLoggedUnderTheTimerTarget) {
  LogRecorder logs;
  CountdownRig rig;
  rig.countdown->start_timer(rig.t.app, 1500);
  ASSERT_EQ(rig.stop(), "null");
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"INFO tarnwell_lib::script::timer [start_timer] initial_seconds=1500",
                                                    "INFO tarnwell_lib::script::timer Timer stopped successfully"}));
}

// ---- through the command bridge, as a page calls it ----

struct Answer {
  bool answered = false;
  Result<Json> value = Json(nullptr);
};

Answer call(AppContext& app, const std::string& name, Json args) {
  Answer a;
  Call c;
  c.name = name;
  c.args = std::move(args);
  c.window = "main";
  c.answer = [&a](Result<Json> r) {
    a.answered = true;
    a.value = std::move(r);
  };
  EXPECT_TRUE(dispatch_command(app, std::move(c)));
  return a;
}

TEST(CountdownThroughBridge, EveryWindowGetsNTicksAfterStartTimerN) {
  CountdownRig rig;
  auto started = call(rig.t.app, "start_timer", {{"initialSeconds", 4}});
  ASSERT_TRUE(started.answered);
  ASSERT_TRUE(started.value.ok());
  EXPECT_EQ(*started.value, Json(nullptr));
  rig.t.advance(30s);
  const std::vector<Json> expected{{{"remaining", 3}}, {{"remaining", 2}}, {{"remaining", 1}}, {{"remaining", 0}}};
  EXPECT_EQ(rig.t.windows->received("main", "timer-tick"), expected);
  EXPECT_EQ(rig.t.windows->received("mini", "timer-tick"), expected);

  auto stopped = call(rig.t.app, "stop_timer", Json::object());
  ASSERT_FALSE(stopped.value.ok());
  EXPECT_EQ(stopped.value.error(), "Failed to send shutdown signal");
}

TEST(CountdownThroughBridge, RefusedArgumentsLeaveTheRunningCountdownAlone) {
  CountdownRig rig;
  ASSERT_TRUE(call(rig.t.app, "start_timer", {{"initialSeconds", 10}}).value.ok());
  rig.t.advance(1s);
  const Json refused[] = {Json{{"initialSeconds", -1}}, Json{{"initialSeconds", 1.5}}, Json{{"initialSeconds", "3"}},
                          Json::object()};
  for (const auto& args : refused) {
    auto a = call(rig.t.app, "start_timer", args);
    ASSERT_TRUE(a.answered);
    EXPECT_FALSE(a.value.ok()) << args.dump();
  }
  rig.t.advance(1s);
  EXPECT_EQ(rig.ticks, (std::vector<Tick>{{0, 9}, {1000, 8}, {2000, 7}}));
  EXPECT_EQ(rig.handle(), Handle::Live);
}

}  // namespace
}  // namespace tarnwell_test
