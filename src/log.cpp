#include "log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "file_io.hpp"
#include "paths.hpp"

namespace tarnwell_lib::log {

namespace {

struct State {
  std::mutex mu;
  Config config{.log_dir = {}, .to_stdout = true, .forward = {}, .now = {}};
  bool dir_ready = false;
};

// Built on first use, so records written during static initialisation find a working logger.
State& state() {
  static State s;
  return s;
}

void write_stdout_locked(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Appends one line to logs.log. When the file already holds data and the line would take it past
// the limit, the file is deleted and started again with that line.
void write_file_locked(State& s, const std::string& line) {
  if (s.config.log_dir.empty()) return;
  if (!s.dir_ready) {
    if (!paths::ensure_dir(s.config.log_dir).ok()) return;
    s.dir_ready = true;
  }
  const auto file = s.config.log_dir / kFileName;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT && paths::ensure_dir(s.config.log_dir).ok()) {
    // Someone removed the folder while we were running: make it again.
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    s.dir_ready = false;
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0 &&
      static_cast<std::size_t>(st.st_size) + line.size() > kMaxFileBytes) {
    ::close(fd);
    ::unlink(file.c_str());
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
  }
  file_io::write_all(fd, line);
  ::close(fd);
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

std::string format_line(const Record& record) {
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(record.time));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d]", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp;
  line += "[";
  line += record.target;
  line += "][";
  line += level_name(record.level);
  line += "] ";
  line += record.message;
  return line;
}

void configure(Config config) {
  std::string warning;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.config = std::move(config);
    s.dir_ready = false;
    if (!s.config.log_dir.empty()) {
      auto made = paths::ensure_dir(s.config.log_dir);
      if (made.ok()) {
        s.dir_ready = true;
      } else {
        warning = "Cannot create the log folder " + s.config.log_dir.string() + ": " + made.error();
      }
    }
  }
  // Goes to standard output and the forwarding hook; the file target retries on every record.
  if (!warning.empty()) warn("tarnwell_lib", warning);
}

void set_forward(std::function<void(const Record&)> forward) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.config.forward = std::move(forward);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (level < Level::Info) return;
  std::function<void(const Record&)> forward;
  try {
    Record record{level, std::string(target), std::string(message), {}};
    {
      State& s = state();
      std::lock_guard lock(s.mu);
      record.time = s.config.now ? s.config.now() : std::chrono::system_clock::now();
      const std::string line = format_line(record) + "\n";
      if (s.config.to_stdout) write_stdout_locked(line);
      write_file_locked(s, line);
      forward = s.config.forward;
    }
    // Outside the lock: the hook may log or take its own locks.
    if (forward) forward(record);
  } catch (...) {
    // Logging never stops the program; the record is lost.
  }
}

}  // namespace tarnwell_lib::log
