// Test helpers for the blocking tests: an event bus that records, a runner that records and
// answers from a script, private folders, log capture and a raw HTTP client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "events.hpp"
#include "foundation/support.hpp"
#include "log.hpp"
#include "support/log_capture.hpp"
#include "support/tls.hpp"
#include "process.hpp"

namespace tarnwell_test {

using tarnwell_lib::EventBus;
using tarnwell_lib::Json;
using tarnwell_lib::Result;

// Records every emit; waits (with a generous safety limit) for a number of events to arrive.
class RecordingBus final : public EventBus {
 public:
  Result<void> emit(const std::string& event, const Json& payload) override;
  Result<void> emit_to(const std::string& label, const std::string& event, const Json& payload) override;
  Result<void> emit_if_main(const std::string& event, const Json& payload) override;
  bool has_window(const std::string&) const override { return true; }
  ListenerId listen(const std::string&, Listener) override { return 0; }
  void unlisten(ListenerId) override {}
  void set_window_sink(std::shared_ptr<tarnwell_lib::WindowSink>) override {}

  // Payloads of one event, in order.
  std::vector<Json> payloads(const std::string& event) const;
  // Waits until `count` payloads of the event were recorded; false when they never came.
  bool wait_for(const std::string& event, std::size_t count) const;
  // Every emit fails from now on (the payload is still recorded).
  void fail_deliveries(bool fail) { fail_ = fail; }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
  bool fail_ = false;
};

// Records each command and answers from a per-program queue; the last answer keeps repeating
// until a new one is queued. A program without answers exits 0 silently.
class FakeRunner final : public tarnwell_lib::process::Runner {
 public:
  using Answer = Result<tarnwell_lib::process::Output>;
  Result<tarnwell_lib::process::Output> run(const tarnwell_lib::process::Command& command) override;
  void answer(const std::string& program, Answer answer);
  std::vector<tarnwell_lib::process::Command> calls;

 private:
  struct Queue {
    std::deque<Answer> answers;
    bool front_used = false;
  };
  std::map<std::string, Queue> queues_;
};

tarnwell_lib::process::Output exited(int code, std::string out = "", std::string err = "");
tarnwell_lib::process::Output signalled(int signal, std::string err = "");

// A PrivateHome for the stand-in tools: none of the desktop, GSettings backend, stand-in record or
// tool folder of the session running the tests.
class StandInHome : public PrivateHome {
 public:
  StandInHome();
};

// A listening socket on 127.0.0.1 that never accepts (keeps a port busy).
class PortHolder {
 public:
  PortHolder();
  ~PortHolder();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct HttpAnswer {
  bool received = false;  // false: the connection closed (or failed) before any byte
  std::string raw;        // everything the server sent
  int status = 0;
  std::string head;       // status line and headers
  std::string body;       // de-chunked when sent chunked
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::size_t count(const std::string& name) const { return headers.count(name); }
  std::string header(const std::string& name) const;
};

// Sends raw bytes to 127.0.0.1:port and reads until the server closes the connection.
HttpAnswer http_exchange(std::uint16_t port, const std::string& request);
// Parses what a server sent for one answer.
HttpAnswer parse_http(const std::string& raw);
// True when a TCP connection to 127.0.0.1:port is refused.
bool connection_refused(std::uint16_t port);

// What a real PAC engine (pac-resolver on QuickJS, tools/pac-eval, run by Node) answers.
struct EngineRun {
  std::vector<std::string> results;  // one "PROXY ...; DIRECT" / "DIRECT" per host
  std::string error;
};
struct EngineJob {
  std::string script;
  std::vector<std::string> hosts;
};
// Runs every job in one Node process, each script in a fresh engine VM.
std::vector<EngineRun> evaluate_all(const std::vector<EngineJob>& jobs);
EngineRun evaluate(const std::string& script, const std::vector<std::string>& hosts);

// Source and build folders of this tree.
std::filesystem::path source_dir();
std::filesystem::path build_dir();

}  // namespace tarnwell_test
