#include "log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace tarnwell_lib::log {

namespace {

std::mutex g_mu;
Config g_config{.log_dir = {}, .to_stdout = true, .forward = {}, .now = {}};
bool g_dir_ready = false;

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void write_stdout_locked(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Appends one line to logs.log, restarting the file when the line would take it past the limit.
void write_file_locked(const std::string& line) {
  if (g_config.log_dir.empty()) return;
  std::error_code ec;
  if (!g_dir_ready) {
    std::filesystem::create_directories(g_config.log_dir, ec);
    if (ec) return;
    g_dir_ready = true;
  }
  const auto file = g_config.log_dir / kFileName;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && st.st_size > 0 &&
      static_cast<std::size_t>(st.st_size) + line.size() > kMaxFileBytes) {
    ::unlink(file.c_str());
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    g_dir_ready = false;  // the folder may have gone; try to recreate it next time
    return;
  }
  write_all(fd, line);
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
  const std::time_t t = std::chrono::system_clock::to_time_t(record.time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[64];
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
  std::lock_guard lock(g_mu);
  g_config = std::move(config);
  g_dir_ready = false;
  if (!g_config.log_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(g_config.log_dir, ec);
    if (ec) {
      write_stdout_locked(format_line({Level::Warn, "tarnwell_lib", "Cannot create log folder " +
                                           g_config.log_dir.string() + ": " + ec.message(),
                                       std::chrono::system_clock::now()}) + "\n");
    } else {
      g_dir_ready = true;
    }
  }
}

void set_forward(std::function<void(const Record&)> forward) {
  std::lock_guard lock(g_mu);
  g_config.forward = std::move(forward);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (level < Level::Info) return;
  std::function<void(const Record&)> forward;
  Record record{level, std::string(target), std::string(message), {}};
  try {
    std::lock_guard lock(g_mu);
    record.time = g_config.now ? g_config.now() : std::chrono::system_clock::now();
    const std::string line = format_line(record) + "\n";
    if (g_config.to_stdout) write_stdout_locked(line);
    write_file_locked(line);
    forward = g_config.forward;
  } catch (...) {
    return;  // logging never stops the program
  }
  if (forward) {
    try {
      forward(record);
    } catch (...) {
    }
  }
}

}  // namespace tarnwell_lib::log
