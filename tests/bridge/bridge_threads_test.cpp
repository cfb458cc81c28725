// Threads of the bridge on the real runtime: synchronous bodies hold the main thread, asynchronous
// ones do not, and inference waits on its own pool. Gates and latches, never sleeps.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "bridge.hpp"
#include "fakes.hpp"

namespace tarnwell_test {
namespace {

// An event log shared across threads.
class Trace {
 public:
  void add(std::string what) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(what));
  }
  std::vector<std::string> items() const {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> items_;
};

// A gate a body waits at until the test opens it.
struct Gate {
  std::promise<void> open_promise;
  std::shared_future<void> opened = open_promise.get_future().share();
  void open() { open_promise.set_value(); }
  void wait() const { opened.wait(); }
};

class BridgeThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<ManualClock>();
    app.events = make_event_bus();
    app.caps = fake_capabilities(rec);
    app.runtime = make_runtime(RuntimeOptions{
        .workers = 3, .cpu_workers = 1, .main_executor = main_loop.executor(), .timers = clock, .clock = clock});
  }

  // A channel that records the answer in the trace and fulfils a promise.
  std::function<void(Result<Json>)> answered(const std::string& id, std::promise<std::string>* done = nullptr) {
    return [this, id, done](Result<Json> r) {
      trace.add("answer " + id);
      if (done) done->set_value(show(r));
    };
  }

  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<ManualClock> clock;
  MainLoopForTests main_loop;
  Trace trace;
  AppContext app;
};

TEST_F(BridgeThreads, SlowSynchronousCommandHoldsTheNextSynchronousCall) {
  Gate gate;
  std::latch install_entered(1);
  rec->on_call([&](const std::string& method) {
    trace.add("enter " + method);
    if (method == "ca.install") {
      install_entered.count_down();
      gate.wait();
    }
  });

  // The main thread handles two page calls one after the other, as its event loop would.
  std::thread main_thread([&] {
    dispatch_command(app, Call{"install_certificate", Json::object(), false, "main", answered("install")});
    trace.add("dispatcher returned");
    dispatch_command(app, Call{"check_certificate", Json::object(), false, "main", answered("check")});
  });

  install_entered.wait();
  EXPECT_EQ(trace.items(), std::vector<std::string>{"enter ca.install"});
  gate.open();
  main_thread.join();
  EXPECT_EQ(trace.items(), (std::vector<std::string>{"enter ca.install", "answer install", "dispatcher returned",
                                                     "enter ca.check", "answer check"}));
}

TEST_F(BridgeThreads, SlowAsynchronousCommandsLeaveTheMainThreadFree) {
  Gate gate;
  std::latch both_downloading(2);
  rec->on_call([&](const std::string& method) {
    if (method == "models.download") {
      both_downloading.count_down();
      gate.wait();
    }
  });
  std::promise<std::string> first, second;
  ASSERT_TRUE(dispatch_command(app, Call{"download_model", {{"modelId", 1}}, false, "main", answered("m1", &first)}));
  ASSERT_TRUE(dispatch_command(app, Call{"download_model", {{"modelId", 2}}, false, "main", answered("m2", &second)}));
  // Both bodies run at the same time while this (main) thread goes on serving synchronous calls.
  both_downloading.wait();
  std::promise<std::string> listed;
  ASSERT_TRUE(dispatch_command(app, Call{"get_downloaded_models", Json::object(), false, "main", answered("list", &listed)}));
  EXPECT_EQ(listed.get_future().get(), R"(ok:["phi"])");
  EXPECT_EQ(trace.items(), std::vector<std::string>{"answer list"});

  gate.open();
  EXPECT_EQ(first.get_future().get(), R"(ok:"/models/phi")");
  EXPECT_EQ(second.get_future().get(), R"(ok:"/models/phi")");
}

TEST_F(BridgeThreads, InferenceWaitsOnItsOwnPoolWithoutStarvingTheWorkers) {
  Gate gate;
  std::latch asking(1);
  rec->on_call([&](const std::string& method) {
    if (method == "coach.ask") {
      asking.count_down();
      gate.wait();
    }
  });
  std::promise<std::string> asked, greeted, user, stopped;
  ASSERT_TRUE(dispatch_command(app, Call{"ai_ask", {{"prompt", "why"}}, false, "main", answered("ask", &asked)}));
  asking.wait();  // the only CPU thread is busy
  ASSERT_TRUE(dispatch_command(app, Call{"ai_greet_user", {{"userName", "Ada"}}, false, "main", answered("greet", &greeted)}));
  ASSERT_TRUE(dispatch_command(app, Call{"who_am_i", Json::object(), false, "main", answered("who", &user)}));
  ASSERT_TRUE(dispatch_command(app, Call{"stop_timer", Json::object(), false, "main", answered("stop", &stopped)}));
  EXPECT_EQ(user.get_future().get(), R"(ok:{"data":{"name":"Ada"}})");
  EXPECT_EQ(stopped.get_future().get(), "ok:null");
  EXPECT_EQ(rec->calls().size(), 3u);  // the greeting is still queued behind the question

  gate.open();
  EXPECT_EQ(asked.get_future().get(), R"(ok:"Answer")");
  EXPECT_EQ(greeted.get_future().get(), R"(ok:"Hello")");
}

TEST_F(BridgeThreads, EveryCallIsAnsweredExactlyOnceEvenWhenTasksThrow) {
  rec->on_call([](const std::string& method) {
    if (method == "tracks.download") throw std::runtime_error("no space left");
    if (method == "coach.greet") throw std::logic_error("bad prompt");
  });
  constexpr int kRounds = 20;
  std::atomic<int> answers{0};
  std::promise<void> all_answered;
  std::mutex mu;
  std::map<std::string, int> per_call;
  for (int i = 0; i < kRounds; ++i) {
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"download_track", {{"trackId", i}}}, {"ai_greet_user", {{"userName", "Ada"}}}, {"get_huddles", Json::object()}}) {
      const std::string id = name + "#" + std::to_string(i);
      ASSERT_TRUE(dispatch_command(app, Call{name, args, false, "main", [&, id](Result<Json> r) {
                                               {
                                                 std::lock_guard lock(mu);
                                                 ++per_call[id];
                                                 if (id.starts_with("download_track")) {
                                                   EXPECT_EQ(show(r), "err:command download_track failed: no space left");
                                                 }
                                                 if (id.starts_with("ai_greet_user")) {
                                                   EXPECT_EQ(show(r), "err:command ai_greet_user failed: bad prompt");
                                                 }
                                               }
                                               if (++answers == kRounds * 3) all_answered.set_value();
                                             }}));
    }
  }
  all_answered.get_future().wait();
  app.runtime.reset();  // joins the pools: no answer can still be on its way
  EXPECT_EQ(answers.load(), kRounds * 3);
  EXPECT_EQ(per_call.size(), static_cast<std::size_t>(kRounds * 3));
  for (const auto& [id, n] : per_call) EXPECT_EQ(n, 1) << id;
}

}  // namespace
}  // namespace tarnwell_test
