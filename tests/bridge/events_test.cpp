// The event bus: every window, one window, `main` only when it exists, native listeners, and
// delivery failures reported to the emitter.
#include <gtest/gtest.h>

#include <set>

#include "events.hpp"

namespace tarnwell_test {
namespace {

using namespace tarnwell_lib;

class FakeSink final : public WindowSink {
 public:
  explicit FakeSink(std::vector<std::string> labels) : labels_(std::move(labels)) {}
  std::vector<std::string> labels() const override { return labels_; }
  Result<void> deliver(const std::string& label, const std::string& event, const Json& payload) override {
    if (failing.count(label)) return err("window " + label + " is gone");
    delivered.push_back(label + " " + event + " " + payload.dump());
    return ok();
  }
  std::set<std::string> failing;
  std::vector<std::string> delivered;

 private:
  std::vector<std::string> labels_;
};

class EventsTest : public ::testing::Test {
 protected:
  std::shared_ptr<EventBus> bus = make_event_bus();
  std::vector<std::string> heard;
  void hear(const std::string& event) {
    bus->listen(event, [this](const std::string& e, const Json& p) { heard.push_back(e + " " + p.dump()); });
  }
};

TEST_F(EventsTest, EmitReachesEveryWindowAndListenersInKeyOrder) {
  auto sink = std::make_shared<FakeSink>(std::vector<std::string>{"main", "mini", "updater"});
  bus->set_window_sink(sink);
  hear("presence-score");
  hear("timer-tick");
  Json payload = Json::object();
  payload["score"] = 87.5;
  payload["present"] = true;
  ASSERT_TRUE(bus->emit("presence-score", payload));
  EXPECT_EQ(sink->delivered, (std::vector<std::string>{R"(main presence-score {"score":87.5,"present":true})",
                                                       R"(mini presence-score {"score":87.5,"present":true})",
                                                       R"(updater presence-score {"score":87.5,"present":true})"}));
  EXPECT_EQ(heard, std::vector<std::string>{R"(presence-score {"score":87.5,"present":true})"});
}

TEST_F(EventsTest, EmitToReachesOneWindowOnly) {
  auto sink = std::make_shared<FakeSink>(std::vector<std::string>{"main", "mini"});
  bus->set_window_sink(sink);
  hear("model-download-progress");
  ASSERT_TRUE(bus->emit_to("main", "model-download-progress", {{"modelId", 3}}));
  EXPECT_EQ(sink->delivered, std::vector<std::string>{R"(main model-download-progress {"modelId":3})"});
  EXPECT_EQ(heard.size(), 1u);

  auto missing = bus->emit_to("updater", "model-download-progress", {{"modelId", 3}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No window labelled `updater` to receive the event `model-download-progress`");
  EXPECT_EQ(sink->delivered.size(), 1u);
  EXPECT_EQ(heard.size(), 1u);
}

TEST_F(EventsTest, EmitIfMainSendsToAllWhileMainExistsAndToNobodyOtherwise) {
  hear("download-progress");
  ASSERT_TRUE(bus->emit_if_main("download-progress", 10));  // no windows at all
  auto without_main = std::make_shared<FakeSink>(std::vector<std::string>{"updater", "mini"});
  bus->set_window_sink(without_main);
  EXPECT_FALSE(bus->has_window("main"));
  ASSERT_TRUE(bus->emit_if_main("download-progress", 20));
  EXPECT_TRUE(without_main->delivered.empty());
  EXPECT_TRUE(heard.empty());

  auto with_main = std::make_shared<FakeSink>(std::vector<std::string>{"updater", "main"});
  bus->set_window_sink(with_main);
  ASSERT_TRUE(bus->emit_if_main("download-progress", 30));
  EXPECT_EQ(with_main->delivered,
            (std::vector<std::string>{"updater download-progress 30", "main download-progress 30"}));
  EXPECT_EQ(heard, std::vector<std::string>{"download-progress 30"});
}

TEST_F(EventsTest, FailingWindowIsReportedAndTheOthersStillReceive) {
  auto sink = std::make_shared<FakeSink>(std::vector<std::string>{"main", "mini", "updater"});
  sink->failing = {"mini"};
  bus->set_window_sink(sink);
  hear("timer-tick");
  auto sent = bus->emit("timer-tick", {{"remaining", 5}});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "window mini is gone");
  EXPECT_EQ(sink->delivered, (std::vector<std::string>{R"(main timer-tick {"remaining":5})",
                                                       R"(updater timer-tick {"remaining":5})"}));
  EXPECT_EQ(heard.size(), 1u);

  auto to_one = bus->emit_to("mini", "timer-tick", {{"remaining", 4}});
  ASSERT_FALSE(to_one);
  EXPECT_EQ(to_one.error(), "window mini is gone");
}

TEST_F(EventsTest, ListenersHearOnlyTheirEventUntilRemovedAndCannotBreakTheEmitter) {
  int ticks = 0;
  const auto id = bus->listen("timer-tick", [&](const std::string&, const Json&) { ++ticks; });
  bus->listen("timer-tick", [](const std::string&, const Json&) { throw std::runtime_error("listener bug"); });
  ASSERT_TRUE(bus->emit("timer-tick", {{"remaining", 1}}));
  ASSERT_TRUE(bus->emit("presence-error", "camera lost"));
  EXPECT_EQ(ticks, 1);
  bus->unlisten(id);
  ASSERT_TRUE(bus->emit("timer-tick", {{"remaining", 0}}));
  EXPECT_EQ(ticks, 1);
}

}  // namespace
}  // namespace tarnwell_test
