// The countdown and reminder tests run on one ManualClock: a runtime whose worker tasks run
// inline (or wait in a queue when a test needs to hold a worker back), windows that record what
// they receive, an in-memory store.json and a log recorder.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app_context.hpp"
#include "clock.hpp"
#include "events.hpp"
#include "json.hpp"
#include "log.hpp"
#include "support/log_capture.hpp"
#include "runtime.hpp"
#include "store.hpp"
#include "support/memory_store.hpp"

namespace tarnwell_test {

using namespace tarnwell_lib;
using namespace std::chrono_literals;

// Worker tasks run at once on the caller's thread (Inline), or wait until run_queued() (Queued),
// which stands for a worker pool that is busy for a while.
class ManualRuntime final : public Runtime {
 public:
  enum class Mode { Inline, Queued };
  ManualRuntime(std::shared_ptr<ManualClock> clock, Mode mode) : clock_(std::move(clock)), mode_(mode) {}

  void spawn(Task task) override { enqueue(std::move(task)); }
  void spawn_cpu(Task task) override { enqueue(std::move(task)); }
  void post_main(Task task) override {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  TimerService& timers() override { return *clock_; }
  const Clock& clock() const override { return *clock_; }

  // Runs queued tasks (and the ones they queue) until none is left; returns how many ran.
  std::size_t run_queued() {
    std::size_t ran = 0;
    for (;;) {
      Task task;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return ran;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
      ++ran;
    }
  }

 private:
  void enqueue(Task task) {
    if (mode_ == Mode::Inline) {
      task();
      return;
    }
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }

  std::shared_ptr<ManualClock> clock_;
  Mode mode_;
  std::mutex mu_;
  std::deque<Task> queue_;
};

// Windows that record every delivery; a window can be told to refuse them.
class RecordingWindows final : public WindowSink {
 public:
  struct Delivery {
    std::string window;
    std::string event;
    Json payload;
  };
  explicit RecordingWindows(std::vector<std::string> labels) : labels_(std::move(labels)) {}

  std::vector<std::string> labels() const override {
    std::lock_guard lock(mu_);
    return labels_;
  }
  Result<void> deliver(const std::string& label, const std::string& event, const Json& payload) override {
    std::lock_guard lock(mu_);
    // As the shell: a window that is not open (any more) cannot take the event.
    if (std::find(labels_.begin(), labels_.end(), label) == labels_.end()) return err("no window labelled " + label);
    if (refusing_.contains(label)) return err("window `" + label + "` is gone");
    deliveries_.push_back({label, event, payload});
    if (closing_ && closing_->first == label) {
      // The other window closes (on the main thread) while this delivery is under way.
      std::erase(labels_, closing_->second);
      closing_.reset();
    }
    return ok();
  }
  void refuse(const std::string& label) {
    std::lock_guard lock(mu_);
    refusing_.insert(label);
  }
  // The window `closes` closes right after the next delivery to `during`, between the listing of
  // the labels and the delivery to `closes`.
  void close_while_delivering(const std::string& during, const std::string& closes) {
    std::lock_guard lock(mu_);
    closing_ = std::make_pair(during, closes);
  }
  // Payloads of `event` that reached `window`, in order.
  std::vector<Json> received(const std::string& window, const std::string& event) const {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& d : deliveries_) {
      if (d.window == window && d.event == event) out.push_back(d.payload);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> labels_;
  std::set<std::string> refusing_;
  std::optional<std::pair<std::string, std::string>> closing_;
  std::vector<Delivery> deliveries_;
};

// Records the log lines written while it lives; the log's own output stays as it is.
struct LogRecorder : LogCapture {
  LogRecorder() : LogCapture(Output::Kept) {}
};

// One app on one ManualClock, with windows `main` and `mini`.
struct TestApp {
  explicit TestApp(ManualRuntime::Mode mode = ManualRuntime::Mode::Inline,
                   std::chrono::system_clock::time_point wall_start = std::chrono::system_clock::time_point{})
      : mode(mode),
        clock(std::make_shared<ManualClock>(wall_start)),
        runtime(std::make_shared<ManualRuntime>(clock, mode)),
        windows(std::make_shared<RecordingWindows>(std::vector<std::string>{"main", "mini"})) {
    app.events = make_event_bus();
    app.events->set_window_sink(windows);
    app.runtime = runtime;
  }

  // Milliseconds of ManualClock time since the app was made.
  long long ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady_now().time_since_epoch()).count();
  }
  // Moves time on. With a queued runtime, workers are free again: time moves one millisecond at a
  // time and whatever became due runs at its own instant, zero-delay follow-ups included.
  void advance(std::chrono::milliseconds by) {
    if (mode == ManualRuntime::Mode::Inline) {
      clock->advance(by);  // due work runs inside, each at its own instant
      return;
    }
    settle();
    for (auto left = by; left > 0ms; left -= 1ms) {
      clock->advance(1ms);
      settle();
    }
  }
  // Runs queued work and what it makes due at this instant.
  void settle() {
    clock->advance(0ms);
    while (runtime->run_queued() > 0) clock->advance(0ms);
  }

  ManualRuntime::Mode mode;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<ManualRuntime> runtime;
  std::shared_ptr<RecordingWindows> windows;
  AppContext app;
};

}  // namespace tarnwell_test
