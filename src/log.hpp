// The one logger of the native side. Records below Info are dropped; Info, Warn and Error go to
// standard output, to "logs.log" in the log folder (restarted when a record would take it past
// 40,000 bytes) and to an optional forwarding hook (the shell sends records to the web views).
//
// Line format: "[2026-03-01][14:05:09][tarnwell_lib::script::timer][INFO] message" (UTC).
// Logging is thread-safe and never throws: a record that cannot be written is lost.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tarnwell_lib::log {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Record {
  Level level;
  std::string target;   // module path, e.g. "tarnwell_lib::script::timer", or "webview:<location>"
  std::string message;
  std::chrono::system_clock::time_point time;
};

inline constexpr std::size_t kMaxFileBytes = 40000;
inline constexpr const char* kFileName = "logs.log";

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE"
const char* level_name(Level level);
// One formatted line without the trailing newline.
std::string format_line(const Record& record);

struct Config {
  // Folder of logs.log; empty means no file target. Created when missing (failure: a Warn on stdout).
  std::filesystem::path log_dir;
  bool to_stdout = true;
  // Called for every record at Info and above (the web-view target). May be empty.
  std::function<void(const Record&)> forward;
  // Source of record times; tests pass a fixed clock. Defaults to the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

// Replaces the configuration (thread-safe). Before configure() records go to stdout only.
void configure(Config config);
// Sets or clears only the forwarding hook.
void set_forward(std::function<void(const Record&)> forward);

void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view message) { write(Level::Error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::Warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::Info, target, message); }
inline void debug(std::string_view target, std::string_view message) { write(Level::Debug, target, message); }

}  // namespace tarnwell_lib::log
