// The camera presence detector: a separate program beside the executable that writes one JSON
// score per line. Its scores become `presence-score` events, its error lines `presence-error`
// events; it is stopped through a stop file and three kill commands.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "capabilities/presence.hpp"
#include "json.hpp"
#include "result.hpp"

namespace tarnwell_lib::script::presence {

inline constexpr const char* kTarget = "tarnwell_lib::script::presence";
inline constexpr const char* kProgramName = "presence_detector";

struct Options {
  // Where the detector program is; empty: `presence_detector` beside the application executable.
  std::function<Result<std::filesystem::path>()> detector_path;
  std::string kill_program = "/bin/kill";
  std::string pkill_program = "/usr/bin/pkill";
  // The pause after the kill commands (and after the stop file alone) before the stop file goes.
  std::chrono::milliseconds stop_pause{400};
};

// The body of start_presence_detector, stop_presence_detector and is_presence_detector_running.
std::shared_ptr<PresenceDetector> make_presence_detector(Options options = {});

// ---- reading the detector's output ----

enum class LineKind { Score, Error, Ignored };

struct OutputLine {
  LineKind kind = LineKind::Ignored;
  Json payload;  // Score: {"score", "present"}; Error: the trimmed line as a string
};

// Decodes raw bytes of one output line (invalid UTF-8 replaced) and judges it.
OutputLine read_output_line(std::string_view raw);

// Trims Unicode white space (line ends included) from both ends of UTF-8 text.
std::string trim_unicode_space(std::string_view text);

// ---- the stop file ----

std::filesystem::path stop_file_path();
// Writes the stop file empty (creating the private folder when missing); failures are ignored.
void create_stop_signal();
// Deletes the stop file when it exists; failures are ignored.
void remove_stop_signal();

// The pattern handed to pkill -f: the detector's full path at the start of a command line.
std::string pkill_pattern(const std::filesystem::path& detector);

}  // namespace tarnwell_lib::script::presence
