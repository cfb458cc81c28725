#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "log.hpp"

#include "os_error.hpp"

extern char** environ;

namespace tarnwell_lib::process {

namespace {

constexpr const char* kNulText = "nul byte found in provided data";

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);  // close() is not retried on EINTR: the descriptor is gone on Linux
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends close-on-exec and numbered 3 or above, so duplicating them onto 0, 1 or 2 in the child
// always makes a fresh descriptor (dup2 onto itself would keep the close-on-exec flag).
Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(last_os_error_text());
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  for (Fd* end : {&p.read, &p.write}) {
    if (end->get() > 2) continue;
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return err(last_os_error_text());
    *end = Fd(moved);
  }
  return p;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Finds a bare program name in PATH the way execvp does, so that a missing program is reported as
// "No such file or directory" by us rather than as an exit status of the child.
Result<std::string> resolve_program(const std::string& program, const std::map<std::string, std::string>& env) {
  if (program.empty()) return err(os_error_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  std::string search;
  if (auto it = env.find("PATH"); it != env.end()) {
    search = it->second;
  } else if (const char* path = std::getenv("PATH")) {
    search = path;
  } else {
    search = "/bin:/usr/bin";
  }
  bool denied = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = search.find(':', start);
    std::string dir = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (::access(candidate.c_str(), F_OK) == 0) denied = true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return err(os_error_text(denied ? EACCES : ENOENT));
}

Result<std::vector<std::string>> build_environment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> out;
  for (const auto& [key, value] : overrides) {
    if (has_nul(key) || has_nul(value)) return err(kNulText);
    if (key.empty() || key.find('=') != std::string::npos) return err(os_error_text(EINVAL));
  }
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string key(entry.substr(0, eq));
    if (!overrides.contains(key)) out.emplace_back(entry);
  }
  for (const auto& [key, value] : overrides) out.push_back(key + "=" + value);
  return out;
}

std::vector<char*> c_vector(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// RAII holders for the spawn attribute objects.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// A started child with our ends of its standard streams.
struct Started {
  pid_t pid = -1;
  Fd in;   // write end of its standard input (StdinMode::Pipe only)
  Fd out;  // read end of its standard output
  Fd err;  // read end of its standard error
};

// Starts the program with its output and error on pipes. The child gets default signal handling,
// no blocked signals and no descriptors of ours beyond 0, 1 and 2.
Result<Started> start_child(const Command& command) {
  if (has_nul(command.program)) return err(kNulText);
  for (const auto& a : command.args) {
    if (has_nul(a)) return err(kNulText);
  }
  if (command.cwd && has_nul(command.cwd->native())) return err(kNulText);

  auto program = resolve_program(command.program, command.env);
  if (!program.ok()) return err(program.error());
  auto env = build_environment(command.env);
  if (!env.ok()) return err(env.error());

  std::vector<std::string> argv_strings;
  argv_strings.reserve(command.args.size() + 1);
  argv_strings.push_back(command.program);
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  auto argv = c_vector(argv_strings);
  auto envp = c_vector(*env);

  auto out_pipe = make_pipe();
  if (!out_pipe.ok()) return err(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe.ok()) return err(err_pipe.error());
  std::optional<Pipe> in_pipe;
  if (command.stdin_mode == StdinMode::Pipe) {
    auto p = make_pipe();
    if (!p.ok()) return err(p.error());
    in_pipe = std::move(*p);
  }

  FileActions fa;
  int rc = 0;
  auto add = [&rc](int r) {
    if (rc == 0 && r != 0) rc = r;
  };
  switch (command.stdin_mode) {
    case StdinMode::Null:
      add(posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0));
      break;
    case StdinMode::Pipe:
      add(posix_spawn_file_actions_adddup2(&fa.actions, in_pipe->read.get(), 0));
      break;
    case StdinMode::Inherit:
      break;
  }
  add(posix_spawn_file_actions_adddup2(&fa.actions, out_pipe->write.get(), 1));
  add(posix_spawn_file_actions_adddup2(&fa.actions, err_pipe->write.get(), 2));
  // Nothing else of ours leaks into the child, even descriptors a library opened without O_CLOEXEC.
  add(posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3));
  if (command.cwd) add(posix_spawn_file_actions_addchdir_np(&fa.actions, command.cwd->c_str()));
  if (rc != 0) return err(os_error_text(rc));

  // The child starts with default signal handling and nothing blocked, whatever this process
  // ignores (SIGPIPE) or blocks on the calling thread.
  SpawnAttr sa;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty;
  sigemptyset(&empty);
  add(posix_spawnattr_setsigdefault(&sa.attr, &defaults));
  add(posix_spawnattr_setsigmask(&sa.attr, &empty));
  add(posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  if (rc != 0) return err(os_error_text(rc));

  Started started;
  // glibc reports a failed exec (and a failed chdir) as the return value.
  rc = posix_spawn(&started.pid, program->c_str(), &fa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) return err(os_error_text(rc));

  // The child holds its own copies now.
  out_pipe->write.reset();
  err_pipe->write.reset();
  if (in_pipe) {
    in_pipe->read.reset();
    started.in = std::move(in_pipe->write);
  }
  started.out = std::move(out_pipe->read);
  started.err = std::move(err_pipe->read);
  return started;
}

// Tells when a child has exited without reaping it (the caller still collects its status): a
// pidfd that becomes readable, else, where the kernel has none, a look every 50 ms.
class ExitWatch {
 public:
  explicit ExitWatch(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  int fd() const { return pidfd_.get(); }
  int poll_timeout_ms() const { return pidfd_ ? -1 : 50; }
  bool exited() const {
    siginfo_t info{};
    return ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }

 private:
  pid_t pid_;
  Fd pidfd_;
};

// Reads what a pipe holds right now (at most `budget` bytes) without waiting for more.
void read_available(Fd& fd, std::string& sink, std::size_t budget) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return;
  char buf[16384];
  std::size_t taken = 0;
  while (taken < budget) {
    const ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r > 0) {
      sink.append(buf, static_cast<std::size_t>(r));
      taken += static_cast<std::size_t>(r);
    } else if (r == 0) {
      fd.reset();
      return;
    } else if (errno != EINTR) {
      return;  // EAGAIN: nothing more for now
    }
  }
}

// Keeps reading (and dropping) the output of the programs a child left running until they close
// it, so none of them is stopped by a write to a pipe without a reader.
void drain_in_background(Fd out, Fd errp) {
  if (!out && !errp) return;
  std::thread([out = std::move(out), errp = std::move(errp)]() mutable {
    char buf[16384];
    while (out || errp) {
      pollfd fds[2] = {{out.get(), POLLIN, 0}, {errp.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (auto [pfd, fd] : {std::pair{&fds[0], &out}, std::pair{&fds[1], &errp}}) {
        if (!*fd || !pfd->revents) continue;
        const ssize_t r = ::read(fd->get(), buf, sizeof buf);
        if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) fd->reset();
      }
    }
  }).detach();
}

class SystemRunner final : public Runner {
 public:
  Result<Output> run(const Command& command) override {
    if (command.stdin_mode == StdinMode::Pipe && !command.stdin_data.empty()) {
      ignore_sigpipe();  // a child that stops reading must give us EPIPE, not end this process
    }
    auto started = start_child(command);
    if (!started.ok()) return err(started.error());
    const pid_t pid = started->pid;

    std::string out_bytes;
    std::string err_bytes;
    std::optional<ExitWatch> watch;
    if (command.wait_for == WaitFor::ProgramExit) watch.emplace(pid);
    const std::string io_error = pump(command, std::move(started->in), std::move(started->out), std::move(started->err),
                                      watch ? &*watch : nullptr, out_bytes, err_bytes);

    const int status = wait_child(pid);
    if (status < 0) return err(last_os_error_text());
    if (!io_error.empty()) return err(io_error);

    Output output;
    if (WIFEXITED(status)) output.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) output.signal = WTERMSIG(status);
    output.stdout_text = decode_utf8_lossy(out_bytes);
    output.stderr_text = decode_utf8_lossy(err_bytes);
    return output;
  }

 private:
  // Feeds standard input and drains both output pipes until the child closes them, or, with a
  // watch, until the child has exited. Returns an error text when polling or reading fails (all
  // descriptors are closed, or handed to the background reader, on return either way).
  static std::string pump(const Command& command, Fd in, Fd out, Fd errp, const ExitWatch* watch, std::string& out_bytes,
                          std::string& err_bytes) {
    std::size_t written = 0;
    const std::string& data = command.stdin_data;
    if (in) {
      if (data.empty()) {
        in.reset();
      } else {
        const int flags = ::fcntl(in.get(), F_GETFL);
        if (flags < 0 || ::fcntl(in.get(), F_SETFL, flags | O_NONBLOCK) < 0) return last_os_error_text();
      }
    }
    char buf[65536];
    while (in || out || errp) {
      pollfd fds[4];
      nfds_t n = 0;
      int idx_in = -1, idx_out = -1, idx_err = -1;
      if (in) {
        idx_in = static_cast<int>(n);
        fds[n++] = {in.get(), POLLOUT, 0};
      }
      if (out) {
        idx_out = static_cast<int>(n);
        fds[n++] = {out.get(), POLLIN, 0};
      }
      if (errp) {
        idx_err = static_cast<int>(n);
        fds[n++] = {errp.get(), POLLIN, 0};
      }
      if (watch && watch->fd() >= 0) fds[n++] = {watch->fd(), POLLIN, 0};
      if (::poll(fds, n, watch ? watch->poll_timeout_ms() : -1) < 0) {
        if (errno == EINTR) continue;
        return last_os_error_text();
      }
      if (idx_in >= 0 && fds[idx_in].revents) {
        const ssize_t w = ::write(in.get(), data.data() + written, data.size() - written);
        if (w >= 0) {
          written += static_cast<std::size_t>(w);
          if (written == data.size()) in.reset();
        } else if (errno == EPIPE) {
          in.reset();  // the child stopped reading: the rest of the input is not wanted
        } else if (errno != EINTR && errno != EAGAIN) {
          return last_os_error_text();
        }
      }
      for (auto [idx, fd, sink] : {std::tuple{idx_out, &out, &out_bytes}, std::tuple{idx_err, &errp, &err_bytes}}) {
        if (idx < 0 || !fds[idx].revents) continue;
        const ssize_t r = ::read(fd->get(), buf, sizeof buf);
        if (r > 0) {
          sink->append(buf, static_cast<std::size_t>(r));
        } else if (r == 0) {
          fd->reset();
        } else if (errno != EINTR && errno != EAGAIN) {
          return last_os_error_text();
        }
      }
      if (watch && watch->exited()) {
        // Everything the program wrote before it exited is in the pipes already.
        constexpr std::size_t kAfterExitBytes = 1024 * 1024;
        if (out) read_available(out, out_bytes, kAfterExitBytes);
        if (errp) read_available(errp, err_bytes, kAfterExitBytes);
        drain_in_background(std::move(out), std::move(errp));
        return {};
      }
    }
    return {};
  }
};

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr const char* kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Well-formed sequences: the lead byte fixes the length and the range of the second byte.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // One replacement for the longest valid prefix of a broken sequence (as Unicode recommends).
    std::size_t k = 1;
    while (k < len && i + k < n) {
      const unsigned char c = s[i + k];
      const bool in_range = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!in_range) break;
      ++k;
    }
    if (k == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

namespace {

constexpr const char* kLogTarget = "tarnwell_lib::process";

void reap(pid_t pid) {
  if (pid > 0) (void)wait_child(pid);
}

// Splits one stream into lines; remembers a partial line between reads.
class LineSplitter {
 public:
  LineSplitter(Stream stream, const LineReader& reader) : stream_(stream), reader_(reader) {}

  void feed(const char* data, std::size_t n) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (data[i] != '\n' && data[i] != '\r') continue;
      take(data + start, i - start);
      finish_line();
      start = i + 1;
    }
    take(data + start, n - start);
  }

  // The stream closed: a last piece without an ending still counts as a line.
  void close() {
    if (!buffer_.empty() || skipped_ > 0) finish_line();
  }

 private:
  void take(const char* data, std::size_t n) {
    if (n == 0) return;
    if (skipped_ > 0 || buffer_.size() + n > reader_.max_line_bytes) {
      skipped_ += buffer_.size() + n;
      buffer_.clear();
      return;
    }
    buffer_.append(data, n);
  }

  void finish_line() {
    if (skipped_ > 0) {
      if (reader_.on_overlong) guarded([&] { reader_.on_overlong(stream_, skipped_); });
      skipped_ = 0;
    } else if (reader_.on_line) {
      guarded([&] { reader_.on_line(stream_, buffer_); });
    }
    buffer_.clear();
  }

  template <class F>
  static void guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      log::error(kLogTarget, std::string("A line handler failed: ") + e.what());
    } catch (...) {
      log::error(kLogTarget, "A line handler failed with an unknown exception");
    }
  }

  Stream stream_;
  const LineReader& reader_;
  std::string buffer_;
  std::size_t skipped_ = 0;
};

void read_until_closed(Fd out, Fd errp, const LineReader& reader) {
  LineSplitter out_lines(Stream::Stdout, reader);
  LineSplitter err_lines(Stream::Stderr, reader);
  char buf[16384];
  while (out || errp) {
    pollfd fds[2];
    nfds_t n = 0;
    int idx_out = -1, idx_err = -1;
    if (out) {
      idx_out = static_cast<int>(n);
      fds[n++] = {out.get(), POLLIN, 0};
    }
    if (errp) {
      idx_err = static_cast<int>(n);
      fds[n++] = {errp.get(), POLLIN, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;  // cannot wait any more: treat both streams as ended
    }
    for (auto [idx, fd, lines] : {std::tuple{idx_out, &out, &out_lines}, std::tuple{idx_err, &errp, &err_lines}}) {
      if (idx < 0 || !fds[idx].revents) continue;
      const ssize_t r = ::read(fd->get(), buf, sizeof buf);
      if (r > 0) {
        lines->feed(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of the stream; a read failure ends it too (it would only repeat).
        lines->close();
        fd->reset();
      }
    }
  }
  if (out) out_lines.close();
  if (errp) err_lines.close();
}

}  // namespace

Spawned::Spawned(Spawned&& other) noexcept : pid_(other.pid_), out_(other.out_), err_(other.err_) {
  other.pid_ = -1;
  other.out_ = -1;
  other.err_ = -1;
}

Spawned::~Spawned() {
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
  if (pid_ > 0) std::thread([pid = pid_] { reap(pid); }).detach();
}

void Spawned::read_lines(LineReader reader) && {
  const pid_t pid = std::exchange(pid_, -1);
  Fd out(std::exchange(out_, -1));
  Fd errp(std::exchange(err_, -1));
  std::thread([pid, out = std::move(out), errp = std::move(errp), reader = std::move(reader)]() mutable {
    read_until_closed(std::move(out), std::move(errp), reader);
    if (reader.on_end) {
      try {
        reader.on_end();
      } catch (const std::exception& e) {
        log::error(kLogTarget, std::string("An end handler failed: ") + e.what());
      } catch (...) {
        log::error(kLogTarget, "An end handler failed with an unknown exception");
      }
    }
    reap(pid);
  }).detach();
}

Result<Spawned> spawn(const Command& command) {
  if (command.stdin_mode == StdinMode::Pipe && !command.stdin_data.empty()) {
    return err("spawn cannot feed standard input");
  }
  auto started = start_child(command);
  if (!started.ok()) return err(started.error());
  started->in.reset();  // standard input closes right after the start
  return Spawned(started->pid, started->out.release(), started->err.release());
}

Runner& system_runner() {
  static SystemRunner runner;
  return runner;
}

Result<Output> run(const Command& command) { return system_runner().run(command); }

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace tarnwell_lib::process
