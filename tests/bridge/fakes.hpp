// Test doubles for the bridge tests: feature bodies that record what they were called with, and a
// runtime whose tasks wait in a queue until the test runs them.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_context.hpp"
#include "clock.hpp"
#include "json.hpp"
#include "result.hpp"
#include "runtime.hpp"

namespace tarnwell_test {

using namespace tarnwell_lib;

struct BodyCall {
  std::string method;  // "countdown.start_timer", ...
  Json args;
};

// Shared by every fake body: the calls, canned answers and an optional hook run on entry
// (to block or throw).
class Recorder {
 public:
  Result<Json> call(const std::string& method, Json args, Json default_answer) {
    std::function<void(const std::string&)> hook;
    std::optional<Result<Json>> canned;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({method, args});
      hook = hook_;
      if (auto it = canned_.find(method); it != canned_.end()) canned = it->second;
    }
    if (hook) hook(method);
    if (canned) return *canned;
    return default_answer;
  }

  void answer(const std::string& method, Result<Json> r) {
    std::lock_guard lock(mu_);
    canned_.insert_or_assign(method, std::move(r));
  }
  void on_call(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  std::vector<BodyCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<BodyCall> calls_;
  std::map<std::string, Result<Json>> canned_;
  std::function<void(const std::string&)> hook_;
};

inline Result<void> as_void(Result<Json> r) {
  if (!r) return Err{r.error()};
  return ok();
}
inline Result<std::string> as_text(Result<Json> r) {
  if (!r) return Err{r.error()};
  return r->get<std::string>();
}
inline Result<bool> as_bool(Result<Json> r) {
  if (!r) return Err{r.error()};
  return r->get<bool>();
}
inline Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

struct FakeBase {
  explicit FakeBase(std::shared_ptr<Recorder> r) : rec(std::move(r)) {}
  std::shared_ptr<Recorder> rec;
};

struct FakeCountdown final : Countdown, FakeBase {
  using FakeBase::FakeBase;
  void start_timer(AppContext&, std::uint64_t s) override {
    (void)rec->call("countdown.start_timer", {{"initial_seconds", s}}, nullptr);
  }
  Result<void> stop_timer(AppContext&) override { return as_void(rec->call("countdown.stop_timer", {}, nullptr)); }
  std::uint64_t remaining_seconds(AppContext&, const std::string& a, const std::string& b) override {
    return rec->call("countdown.remaining_seconds", {{"start", a}, {"end", b}}, 42)->get<std::uint64_t>();
  }
  std::uint64_t elapsed_seconds(AppContext&, const std::string& a, const std::string& b) override {
    return rec->call("countdown.elapsed_seconds", {{"start", a}, {"end", b}}, 7)->get<std::uint64_t>();
  }
};

struct FakeNotifications final : Notifications, FakeBase {
  using FakeBase::FakeBase;
  Result<void> send_notification(AppContext&, const std::string& t, const std::string& b) override {
    return as_void(rec->call("notifications.send", {{"title", t}, {"body", b}}, nullptr));
  }
  Result<std::string> schedule_invite_reminder(AppContext&, const std::string& type,
                                               std::optional<std::uint64_t> days) override {
    return as_text(rec->call("notifications.schedule", {{"type", type}, {"days", opt(days)}}, "scheduled"));
  }
};

struct FakePresence final : PresenceDetector, FakeBase {
  using FakeBase::FakeBase;
  Result<void> start(AppContext&, std::optional<std::string> camera) override {
    return as_void(rec->call("presence.start", {{"camera", opt(camera)}}, nullptr));
  }
  Result<std::string> stop(AppContext&) override { return as_text(rec->call("presence.stop", {}, "stopped")); }
  bool is_running(AppContext&) override { return rec->call("presence.is_running", {}, false)->get<bool>(); }
};

struct FakeAccounts final : Accounts, FakeBase {
  using FakeBase::FakeBase;
  Result<void> exchange_code_for_token(AppContext&, const std::string& code, const std::optional<std::string>&) override {
    return as_void(rec->call("accounts.exchange", {{"code", code}}, nullptr));
  }
  Result<Json> who_am_i(AppContext&) override { return rec->call("accounts.who_am_i", {}, {{"data", {{"name", "Ada"}}}}); }
  Result<Json> get_huddles(AppContext&) override { return rec->call("accounts.huddles", {}, Json::array()); }
  Result<Json> get_tasks(AppContext&, std::int32_t id) override {
    return rec->call("accounts.tasks", {{"huddle_id", id}}, Json::array());
  }
  Result<void> sync_org_uuid(AppContext&) override { return as_void(rec->call("accounts.sync_org", {}, nullptr)); }
};

struct FakeSlack final : Slack, FakeBase {
  using FakeBase::FakeBase;
  Result<std::string> open_slack_oauth(AppContext&, const std::string& c, const std::string& r,
                                       const std::string& s) override {
    return as_text(rec->call("slack.oauth", {{"client_id", c}, {"redirect_uri", r}, {"user_scope", s}}, "opened"));
  }
  Result<std::string> set_presence(AppContext&, std::uint64_t d) override {
    return as_text(rec->call("slack.set_presence", {{"duration", d}}, "snoozed"));
  }
};

struct FakeTracks final : Tracks, FakeBase {
  using FakeBase::FakeBase;
  Result<Json> get_tracks(AppContext&) override { return rec->call("tracks.list", {}, Json::array()); }
  Result<std::string> download_track(AppContext&, std::int64_t id) override {
    return as_text(rec->call("tracks.download", {{"track_id", id}}, "/tracks/1.mp3"));
  }
};

struct FakePac final : PacServer, FakeBase {
  using FakeBase::FakeBase;
  void start(AppContext&, std::uint16_t p, std::uint16_t m, std::vector<std::string> d) override {
    (void)rec->call("pac.start", {{"port", p}, {"mitm_port", m}, {"domains", d}}, nullptr);
  }
  void stop(AppContext&) override { (void)rec->call("pac.stop", {}, nullptr); }
  bool is_running(AppContext&) override { return rec->call("pac.is_running", {}, true)->get<bool>(); }
};

struct FakeSystemProxy final : SystemProxy, FakeBase {
  using FakeBase::FakeBase;
  Result<void> enable(AppContext&, std::uint16_t p) override { return as_void(rec->call("proxy.enable", {{"port", p}}, nullptr)); }
  Result<void> disable(AppContext&) override { return as_void(rec->call("proxy.disable", {}, nullptr)); }
  Result<bool> check_status(AppContext&) override { return as_bool(rec->call("proxy.check", {}, false)); }
};

struct FakeCertificates final : Certificates, FakeBase {
  using FakeBase::FakeBase;
  Result<std::string> generate_new_keypair(AppContext&, std::vector<std::string> d) override {
    return as_text(rec->call("ca.generate", {{"domains", d}}, "cached"));
  }
  Result<std::string> check_certificate(AppContext&) override { return as_text(rec->call("ca.check", {}, "OK")); }
  Result<std::string> install_certificate(AppContext&) override { return as_text(rec->call("ca.install", {}, "OK")); }
  Result<void> uninstall_certificate(AppContext&) override { return as_void(rec->call("ca.uninstall", {}, nullptr)); }
  Result<std::string> certificate_path(AppContext&) override { return as_text(rec->call("ca.path", {}, "/res/ca.crt")); }
};

struct FakeMitm final : InterceptingProxy, FakeBase {
  using FakeBase::FakeBase;
  void run(AppContext&, std::vector<std::string> d) override { (void)rec->call("mitm.run", {{"domains", d}}, nullptr); }
  void stop(AppContext&) override { (void)rec->call("mitm.stop", {}, nullptr); }
  bool is_running(AppContext&) override { return rec->call("mitm.is_running", {}, false)->get<bool>(); }
};

struct FakeCamera final : CameraPermission, FakeBase {
  using FakeBase::FakeBase;
  void reset(AppContext&) override { (void)rec->call("camera.reset", {}, nullptr); }
};

struct FakeCoach final : Coach, FakeBase {
  using FakeBase::FakeBase;
  Result<std::string> greet_user(AppContext&, const std::string& n) override {
    return as_text(rec->call("coach.greet", {{"user_name", n}}, "Hello"));
  }
  Result<std::string> ask(AppContext&, const std::string& p) override {
    return as_text(rec->call("coach.ask", {{"prompt", p}}, "Answer"));
  }
  Result<Json> generate_insights(AppContext&, const Json& s) override {
    return rec->call("coach.insights", {{"stats", s}}, Json::array());
  }
  Result<std::string> encourage_start(AppContext&, const std::string& n, std::optional<std::uint32_t> c) override {
    return as_text(rec->call("coach.encourage_start", {{"user_name", n}, {"completed", opt(c)}}, "Go"));
  }
  Result<std::string> encourage_next_day(AppContext&, const std::string& n, std::optional<std::uint32_t> c) override {
    return as_text(rec->call("coach.encourage_next_day", {{"user_name", n}, {"completed", opt(c)}}, "Tomorrow"));
  }
  Result<std::string> test_model(AppContext&) override { return as_text(rec->call("coach.test_model", {}, "Hi")); }
};

struct FakeModels final : Models, FakeBase {
  using FakeBase::FakeBase;
  Result<std::string> download_model(AppContext&, std::int64_t id) override {
    return as_text(rec->call("models.download", {{"model_id", id}}, "/models/phi"));
  }
  Result<void> cancel_download(AppContext&) override { return as_void(rec->call("models.cancel", {}, nullptr)); }
  Result<std::vector<std::string>> downloaded_models(AppContext&) override {
    auto r = rec->call("models.list", {}, Json::array({"phi"}));
    if (!r) return Err{r.error()};
    return r->get<std::vector<std::string>>();
  }
  Result<void> delete_model(AppContext&, const std::string& f) override {
    return as_void(rec->call("models.delete", {{"folder_name", f}}, nullptr));
  }
};

struct FakeSpeech final : Speech, FakeBase {
  using FakeBase::FakeBase;
  Result<std::string> run_piper_to_file(AppContext&, const std::string& t) override {
    return as_text(rec->call("speech.piper", {{"text", t}}, "/data/output.wav"));
  }
};

inline Capabilities fake_capabilities(const std::shared_ptr<Recorder>& rec) {
  Capabilities c;
  c.countdown = std::make_shared<FakeCountdown>(rec);
  c.notifications = std::make_shared<FakeNotifications>(rec);
  c.presence = std::make_shared<FakePresence>(rec);
  c.accounts = std::make_shared<FakeAccounts>(rec);
  c.slack = std::make_shared<FakeSlack>(rec);
  c.tracks = std::make_shared<FakeTracks>(rec);
  c.pac_server = std::make_shared<FakePac>(rec);
  c.system_proxy = std::make_shared<FakeSystemProxy>(rec);
  c.certificates = std::make_shared<FakeCertificates>(rec);
  c.intercepting_proxy = std::make_shared<FakeMitm>(rec);
  c.camera_permission = std::make_shared<FakeCamera>(rec);
  c.coach = std::make_shared<FakeCoach>(rec);
  c.models = std::make_shared<FakeModels>(rec);
  c.speech = std::make_shared<FakeSpeech>(rec);
  return c;
}

// A runtime whose tasks wait until the test runs them; it remembers which pool each went to.
class QueueRuntime final : public Runtime {
 public:
  enum class Pool { Worker, Cpu, Main };

  void spawn(Task task) override { push(Pool::Worker, std::move(task)); }
  void spawn_cpu(Task task) override { push(Pool::Cpu, std::move(task)); }
  void post_main(Task task) override { push(Pool::Main, std::move(task)); }
  TimerService& timers() override { return clock_; }
  const Clock& clock() const override { return clock_; }

  // Runs every queued task (and those they queue); returns the pools they were queued on.
  std::vector<Pool> run_all() {
    std::vector<Pool> pools;
    for (;;) {
      std::pair<Pool, Task> next;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return pools;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      pools.push_back(next.first);
      try {  // as the real runtime does: an escaping exception ends only its task
        next.second();
      } catch (...) {
        ++escaped_;
      }
    }
  }
  std::size_t queued() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  std::size_t escaped() const { return escaped_; }

 private:
  void push(Pool pool, Task task) {
    std::lock_guard lock(mu_);
    queue_.emplace_back(pool, std::move(task));
  }
  mutable std::mutex mu_;
  std::deque<std::pair<Pool, Task>> queue_;
  std::size_t escaped_ = 0;
  ManualClock clock_;
};

// Collects the answers of calls.
class Answers {
 public:
  std::function<void(Result<Json>)> channel(const std::string& id) {
    return [this, id](Result<Json> r) {
      std::lock_guard lock(mu_);
      got_.emplace_back(id, std::move(r));
    };
  }
  std::vector<std::pair<std::string, Result<Json>>> all() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::size_t count(const std::string& id) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [k, v] : got_) n += (k == id);
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Result<Json>>> got_;
};

// "ok:<json>" or "err:<text>", for comparing answers in tables.
inline std::string show(const Result<Json>& r) { return r ? "ok:" + r->dump() : "err:" + r.error(); }

}  // namespace tarnwell_test
