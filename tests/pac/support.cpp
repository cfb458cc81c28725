#include "pac/support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "os_error.hpp"

namespace tarnwell_test {

namespace fs = std::filesystem;
using tarnwell_lib::err;
using tarnwell_lib::process::Command;
using tarnwell_lib::process::Output;

// Long enough for any healthy run; only a broken build ever waits this out.
constexpr auto kSafetyLimit = std::chrono::seconds(60);

// ---- RecordingBus ------------------------------------------------------------------------

Result<void> RecordingBus::emit(const std::string& event, const Json& payload) {
  {
    std::lock_guard lock(mu_);
    events_.emplace_back(event, payload);
  }
  cv_.notify_all();
  if (fail_) return err("window gone");
  return tarnwell_lib::ok();
}

Result<void> RecordingBus::emit_to(const std::string&, const std::string& event, const Json& payload) {
  return emit(event, payload);
}

Result<void> RecordingBus::emit_if_main(const std::string& event, const Json& payload) { return emit(event, payload); }

std::vector<Json> RecordingBus::payloads(const std::string& event) const {
  std::lock_guard lock(mu_);
  std::vector<Json> out;
  for (const auto& [name, payload] : events_) {
    if (name == event) out.push_back(payload);
  }
  return out;
}

bool RecordingBus::wait_for(const std::string& event, std::size_t count) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kSafetyLimit, [&] {
    std::size_t n = 0;
    for (const auto& e : events_) n += e.first == event;
    return n >= count;
  });
}

// ---- FakeRunner ----------------------------------------------------------------------------

Result<Output> FakeRunner::run(const Command& command) {
  calls.push_back(command);
  auto it = queues_.find(command.program);
  if (it == queues_.end() || it->second.answers.empty()) return exited(0);
  Queue& q = it->second;
  Answer a = q.answers.front();
  if (q.answers.size() > 1) {
    q.answers.pop_front();
  } else {
    q.front_used = true;
  }
  return a;
}

void FakeRunner::answer(const std::string& program, Answer answer) {
  Queue& q = queues_[program];
  if (q.front_used) {
    q.answers.clear();
    q.front_used = false;
  }
  q.answers.push_back(std::move(answer));
}

Output exited(int code, std::string out, std::string err_text) {
  Output o;
  o.exit_code = code;
  o.stdout_text = std::move(out);
  o.stderr_text = std::move(err_text);
  return o;
}

Output signalled(int signal, std::string err_text) {
  Output o;
  o.signal = signal;
  o.stderr_text = std::move(err_text);
  return o;
}

// ---- StandInHome ---------------------------------------------------------------------------

StandInHome::StandInHome() {
  set_env("XDG_CURRENT_DESKTOP", std::nullopt);
  set_env("GSETTINGS_BACKEND", std::nullopt);
  set_env("TARNWELL_STANDIN_RECORD", std::nullopt);
  set_env("TARNWELL_TOOL_DIR", std::nullopt);
}

// ---- sockets -------------------------------------------------------------------------------

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

PortHolder::PortHolder() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
    throw std::runtime_error("cannot hold a port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

PortHolder::~PortHolder() { ::close(fd_); }

std::string HttpAnswer::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

HttpAnswer parse_http(const std::string& raw) {
  HttpAnswer a;
  a.raw = raw;
  a.received = !raw.empty();
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  a.head = raw.substr(0, end);
  std::string rest = raw.substr(end + 4);
  if (a.head.size() > 12) a.status = std::atoi(a.head.substr(9, 3).c_str());
  std::size_t pos = a.head.find("\r\n");
  while (pos != std::string::npos) {
    const std::size_t next = a.head.find("\r\n", pos + 2);
    const std::string line = a.head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      a.headers.emplace(lower(line.substr(0, colon)), value);
    }
    pos = next;
  }
  if (lower(a.header("transfer-encoding")) == "chunked") {
    std::string body;
    std::size_t p = 0;
    for (;;) {
      const std::size_t eol = rest.find("\r\n", p);
      if (eol == std::string::npos) break;
      const std::size_t size = std::stoul(rest.substr(p, eol - p), nullptr, 16);
      if (size == 0) break;
      body += rest.substr(eol + 2, size);
      p = eol + 2 + size + 2;
    }
    a.body = body;
  } else {
    a.body = rest;
  }
  return a;
}

HttpAnswer http_exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{static_cast<time_t>(kSafetyLimit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr = loopback(port);
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return parse_http(raw);
}

bool connection_refused(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

std::vector<EngineRun> evaluate_all(const std::vector<EngineJob>& jobs) {
  const auto dir = source_dir() / "tools" / "pac-eval";
  if (!std::filesystem::exists(dir / "node_modules" / "pac-resolver")) {
    ADD_FAILURE() << "The PAC engine is not installed: run scripts/setup.sh (npm ci in tools/pac-eval).";
    return std::vector<EngineRun>(jobs.size());
  }
  Json input = {{"runs", Json::array()}};
  for (const auto& job : jobs) {
    Json run = {{"script", job.script}, {"queries", Json::array()}};
    for (const auto& h : job.hosts) run["queries"].push_back({{"url", "http://" + h + "/"}, {"host", h}});
    input["runs"].push_back(run);
  }
  tarnwell_lib::process::Command command;
  command.program = "node";
  command.args = {(dir / "pac-eval.mjs").string()};
  command.stdin_mode = tarnwell_lib::process::StdinMode::Pipe;
  command.stdin_data = input.dump();
  auto out = tarnwell_lib::process::system_runner().run(command);
  if (!out) {
    ADD_FAILURE() << "cannot run node: " << out.error();
    return std::vector<EngineRun>(jobs.size());
  }
  const Json answer = Json::parse(out->stdout_text, nullptr, false);
  if (answer.is_discarded() || !answer.contains("runs") || answer["runs"].size() != jobs.size()) {
    ADD_FAILURE() << "unreadable engine output: " << out->stdout_text << out->stderr_text;
    return std::vector<EngineRun>(jobs.size());
  }
  std::vector<EngineRun> runs;
  for (const auto& r : answer["runs"]) {
    EngineRun run;
    if (r.contains("error")) {
      run.error = r["error"].get<std::string>();
    } else {
      for (const auto& v : r["results"]) run.results.push_back(v.get<std::string>());
    }
    runs.push_back(run);
  }
  return runs;
}

EngineRun evaluate(const std::string& script, const std::vector<std::string>& hosts) {
  return evaluate_all({{script, hosts}}).front();
}

fs::path source_dir() { return TARNWELL_SOURCE_DIR; }
fs::path build_dir() { return TARNWELL_BUILD_DIR; }

}  // namespace tarnwell_test
