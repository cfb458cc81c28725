// Running outside programs: always an argument vector (posix_spawn, never a shell). Standard
// output and error are read together so neither pipe can fill and stall the child.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"

namespace tarnwell_lib::process {

enum class StdinMode { Null, Pipe, Inherit };

struct Command {
  std::string program;             // a path, or a bare name looked up in PATH
  std::vector<std::string> args;   // not including the program itself
  StdinMode stdin_mode = StdinMode::Null;
  std::string stdin_data;          // written (then closed) when stdin_mode is Pipe
  std::optional<std::filesystem::path> cwd;
  std::map<std::string, std::string> env;  // added to / overriding the inherited environment
};

struct Output {
  std::optional<int> exit_code;    // set when the child exited
  std::optional<int> signal;       // set when a signal ended it
  std::string stdout_text;         // UTF-8, invalid sequences replaced by U+FFFD
  std::string stderr_text;
  bool success() const { return exit_code && *exit_code == 0; }
};

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Seam for everything that runs a tool to completion; tests substitute their own.
class Runner {
 public:
  virtual ~Runner() = default;
  // Error text: the OS error of starting the child, e.g. "No such file or directory (os error 2)".
  virtual Result<Output> run(const Command& command) = 0;
};

// The real runner. A bare program name is looked up in PATH (the command's own PATH override
// first) before starting, so a missing program reads "No such file or directory (os error 2)".
// The child gets default signal handling, no blocked signals and no descriptors of ours beyond
// 0, 1 and 2. Feeding standard input makes SIGPIPE ignored process-wide (see ignore_sigpipe).
Runner& system_runner();
// Convenience: system_runner().run(command).
Result<Output> run(const Command& command);

// Ignore SIGPIPE process-wide (a closed pipe then gives EPIPE instead of killing us).
void ignore_sigpipe();

}  // namespace tarnwell_lib::process
