#include "pac/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "os_error.hpp"

extern char** environ;

namespace tarnwell_test {

namespace fs = std::filesystem;
using tarnwell_lib::err;
using tarnwell_lib::process::Command;
using tarnwell_lib::process::Output;
using tarnwell_lib::process::StdinMode;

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
  auto it = answers_.find(command.program);
  if (it == answers_.end() || it->second.empty()) return exited(0);
  Answer a = it->second.front();
  if (it->second.size() > 1) it->second.pop_front();
  return a;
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

// ---- SpawnRunner ---------------------------------------------------------------------------

Result<Output> SpawnRunner::run(const Command& command) {
  int in_pipe[2] = {-1, -1};
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return err(tarnwell_lib::last_os_error_text());
  }
  const bool piped = command.stdin_mode == StdinMode::Pipe;
  if (piped && ::pipe2(in_pipe, O_CLOEXEC) != 0) return err(tarnwell_lib::last_os_error_text());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (piped) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else if (command.stdin_mode == StdinMode::Null) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (!command.env.count(name)) env_store.push_back(entry);
  }
  for (const auto& [k, v] : command.env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_store{command.program};
  argv_store.insert(argv_store.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (piped) ::close(in_pipe[0]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (piped) ::close(in_pipe[1]);
    return err(tarnwell_lib::os_error_text(rc));
  }

  std::string out_text;
  std::string err_text;
  std::size_t written = 0;
  int in_fd = piped ? in_pipe[1] : -1;
  if (in_fd >= 0 && command.stdin_data.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  if (in_fd >= 0) ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_fd : err_fd;
      if (fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out_text : err_text).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    }
    if (in_fd >= 0 && fds[2].revents != 0) {
      const ssize_t n = ::write(in_fd, command.stdin_data.data() + written, command.stdin_data.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == command.stdin_data.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Output o;
  if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
  o.stdout_text = std::move(out_text);
  o.stderr_text = std::move(err_text);
  return o;
}

// ---- PrivateHome ---------------------------------------------------------------------------

PrivateHome::PrivateHome() {
  std::string tmpl = (fs::temp_directory_path() / "tarnwell-pac-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  fs::create_directories(root_ / "home");
  set_env("HOME", (root_ / "home").string());
  set_env("XDG_CONFIG_HOME", (root_ / "config").string());
  set_env("XDG_STATE_HOME", (root_ / "state").string());
  set_env("XDG_DATA_HOME", (root_ / "data").string());
  set_env("XDG_CACHE_HOME", (root_ / "cache").string());
  set_env("XDG_CURRENT_DESKTOP", std::nullopt);
  set_env("GSETTINGS_BACKEND", std::nullopt);
  set_env("TARNWELL_STANDIN_RECORD", std::nullopt);
  set_env("TARNWELL_TOOL_DIR", std::nullopt);
}

PrivateHome::~PrivateHome() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void PrivateHome::set_env(const std::string& name, std::optional<std::string> value) {
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

// ---- LogCapture ----------------------------------------------------------------------------

struct LogCapture::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<tarnwell_lib::log::Record> records;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  tarnwell_lib::log::set_forward([s = state_](const tarnwell_lib::log::Record& r) {
    {
      std::lock_guard lock(s->mu);
      s->records.push_back(r);
    }
    s->cv.notify_all();
  });
}

LogCapture::~LogCapture() { tarnwell_lib::log::set_forward({}); }

std::vector<tarnwell_lib::log::Record> LogCapture::records() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

std::vector<std::string> LogCapture::messages(const std::string& target) const {
  std::vector<std::string> out;
  for (const auto& r : records()) {
    if (r.target == target) out.push_back(r.message);
  }
  return out;
}

bool LogCapture::wait_for(const std::string& text) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, kSafetyLimit, [&] {
    for (const auto& r : state_->records) {
      if (r.message.find(text) != std::string::npos) return true;
    }
    return false;
  });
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

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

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

fs::path source_dir() { return TARNWELL_SOURCE_DIR; }
fs::path build_dir() { return TARNWELL_BUILD_DIR; }

}  // namespace tarnwell_test
