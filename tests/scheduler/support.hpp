// The scheduler tests run on one ManualClock: worker tasks run inline, the wall clock can be made
// to jump without the timers moving (the machine asleep, or the clock set), store.json lives in
// memory, and the current-user client, the coach and the notification service are recording fakes.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app_context.hpp"
#include "foundation/support.hpp"
#include "clock.hpp"
#include "script/scheduler/handle.hpp"
#include "timer/recording_notifier.hpp"
#include "timer/support.hpp"

namespace tarnwell_test {

using namespace tarnwell_lib;
using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// 2026-03-01 hh:mm:ss UTC (and other days with the day offset).
inline std::chrono::system_clock::time_point utc(int hh, int mm = 0, int ss = 0, int day_offset = 0) {
  using namespace std::chrono;
  return sys_days(year{2026} / March / 1) + days{day_offset} + hours{hh} + minutes{mm} + seconds{ss};
}

// The ManualClock's wall time plus a jump the test can add to; the timers keep running on the
// ManualClock's steady time, as they do on a machine that slept.
class JumpingClock final : public Clock {
 public:
  explicit JumpingClock(std::shared_ptr<ManualClock> base) : base_(std::move(base)) {}
  std::chrono::system_clock::time_point now() const override {
    std::lock_guard lock(mu_);
    return base_->now() + jump_;
  }
  std::chrono::steady_clock::time_point steady_now() const override { return base_->steady_now(); }
  void jump(std::chrono::system_clock::duration by) {
    std::lock_guard lock(mu_);
    jump_ += by;
  }

 private:
  std::shared_ptr<ManualClock> base_;
  mutable std::mutex mu_;
  std::chrono::system_clock::duration jump_{};
};

class InlineRuntime final : public Runtime {
 public:
  InlineRuntime(std::shared_ptr<ManualClock> timers, std::shared_ptr<JumpingClock> clock)
      : timers_(std::move(timers)), clock_(std::move(clock)) {}
  void spawn(Task task) override { task(); }
  void spawn_cpu(Task task) override { task(); }
  void post_main(Task task) override { task(); }
  TimerService& timers() override { return *timers_; }
  const Clock& clock() const override { return *clock_; }

 private:
  std::shared_ptr<ManualClock> timers_;
  std::shared_ptr<JumpingClock> clock_;
};

class FakeAccounts final : public Accounts {
 public:
  Result<void> exchange_code_for_token(AppContext&, const std::string&, const std::optional<std::string>&) override {
    return ok();
  }
  Result<Json> who_am_i(AppContext&) override {
    std::lock_guard lock(mu_);
    ++calls_;
    return answer_;
  }
  Result<Json> get_huddles(AppContext&) override { return Json::array(); }
  Result<Json> get_tasks(AppContext&, std::int32_t) override { return Json::array(); }
  Result<void> sync_org_uuid(AppContext&) override { return ok(); }

  void answer(Result<Json> a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  Result<Json> answer_ = Json::object();
  int calls_ = 0;
};

class FakeCoach final : public Coach {
 public:
  struct Asked {
    std::string writer;  // "start" or "next_day"
    std::string name;
    std::optional<std::uint32_t> count;
  };

  Result<std::string> greet_user(AppContext&, const std::string&) override { return std::string("hi"); }
  Result<std::string> ask(AppContext&, const std::string&) override { return std::string("answer"); }
  Result<Json> generate_insights(AppContext&, const Json&) override { return Json::array(); }
  Result<std::string> encourage_start(AppContext&, const std::string& name, std::optional<std::uint32_t> n) override {
    return write("start", name, n);
  }
  Result<std::string> encourage_next_day(AppContext&, const std::string& name, std::optional<std::uint32_t> n) override {
    return write("next_day", name, n);
  }
  Result<std::string> test_model(AppContext&) override { return std::string("test"); }

  void fail_with(std::string text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
  }
  void throw_with(std::string text) {
    std::lock_guard lock(mu_);
    throw_ = std::move(text);
  }
  std::vector<Asked> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  Result<std::string> write(const std::string& writer, const std::string& name, std::optional<std::uint32_t> n) {
    std::lock_guard lock(mu_);
    asked_.push_back({writer, name, n});
    if (throw_) throw std::runtime_error(*throw_);
    if (failure_) return err(*failure_);
    return writer + " text " + std::to_string(asked_.size()) + " for " + name;
  }

  mutable std::mutex mu_;
  std::vector<Asked> asked_;
  std::optional<std::string> failure_;
  std::optional<std::string> throw_;
};

// One app with everything the jobs reach.
struct JobsRig {
  explicit JobsRig(std::chrono::system_clock::time_point wall_start = utc(8))
      : timers(std::make_shared<ManualClock>(wall_start)),
        clock(std::make_shared<JumpingClock>(timers)),
        runtime(std::make_shared<InlineRuntime>(timers, clock)),
        store(std::make_shared<MemoryStore>()),
        notifier(std::make_shared<RecordingNotifier>()),
        accounts(std::make_shared<FakeAccounts>()),
        coach(std::make_shared<FakeCoach>()) {
    app.runtime = runtime;
    app.caps.accounts = accounts;
    app.caps.coach = coach;
    notifier->on_show([this] {
      std::lock_guard lock(mu);
      shown_at.push_back(this->clock->now());
    });
  }

  script::scheduler::AppHandle handle() {
    return script::scheduler::AppHandle{&app, notifier, [this]() -> Result<std::shared_ptr<store::Store>> {
                                          if (store_failure) return err(*store_failure);
                                          return std::shared_ptr<store::Store>(store);
                                        }};
  }
  void advance(std::chrono::milliseconds by) { timers->advance(by); }

  std::vector<RecordingNotifier::Shown> shown() const { return notifier->shown(); }
  std::vector<std::chrono::system_clock::time_point> shown_times() {
    std::lock_guard lock(mu);
    return shown_at;
  }

  std::shared_ptr<ManualClock> timers;
  std::shared_ptr<JumpingClock> clock;
  std::shared_ptr<InlineRuntime> runtime;
  std::shared_ptr<MemoryStore> store;
  std::optional<std::string> store_failure;
  std::shared_ptr<RecordingNotifier> notifier;
  std::shared_ptr<FakeAccounts> accounts;
  std::shared_ptr<FakeCoach> coach;
  std::mutex mu;
  std::vector<std::chrono::system_clock::time_point> shown_at;
  AppContext app;  // last: dropped first
};

// Log lines of one target, "LEVEL message".
inline std::vector<std::string> lines_of(const LogRecorder& logs, const std::string& target) {
  std::vector<std::string> out;
  const std::string marker = " " + target + " ";
  for (const auto& l : logs.lines()) {
    const auto pos = l.find(marker);
    if (pos != std::string::npos && l.find(' ') == pos) out.push_back(l.substr(0, pos) + " " + l.substr(pos + marker.size()));
  }
  return out;
}

}  // namespace tarnwell_test
