// Running outside programs: always an argument vector (posix_spawn, never a shell). Standard
// output and error are read together so neither pipe can fill and stall the child.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace tarnwell_lib::process {

enum class StdinMode { Null, Pipe, Inherit };

// How long run() collects output. OutputClosed: until the output pipes close, that is until the
// program and everything it started with them have ended. ProgramExit: until the program itself
// has exited (an opener that starts a browser which lives on with the opener's output): what was
// written by then is kept, and whatever is written later is read and dropped on a thread of its
// own, so the programs left running never meet a closed pipe.
enum class WaitFor { OutputClosed, ProgramExit };

struct Command {
  std::string program;             // a path, or a bare name looked up in PATH
  std::vector<std::string> args;   // not including the program itself
  StdinMode stdin_mode = StdinMode::Null;
  std::string stdin_data;          // written (then closed) when stdin_mode is Pipe
  std::optional<std::filesystem::path> cwd;
  std::map<std::string, std::string> env;  // added to / overriding the inherited environment
  WaitFor wait_for = WaitFor::OutputClosed;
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

// ---- Long-running children whose output is read line by line ----

enum class Stream { Stdout, Stderr };

struct LineReader {
  // Each line, without its ending: a line feed or a carriage return ends a line (so "\r\n" also
  // gives an empty piece). A last piece without an ending is delivered when the stream closes.
  // Lines of both streams arrive in the order they were read, one at a time.
  std::function<void(Stream, std::string_view line)> on_line;
  // A line longer than max_line_bytes is skipped whole; this hears of it (may be empty).
  std::function<void(Stream, std::size_t bytes)> on_overlong;
  // Called once, after both output streams have closed and before the child is reaped: while it
  // runs, the child's pid cannot be given to another process.
  std::function<void()> on_end;
  std::size_t max_line_bytes = 64 * 1024;
};

// A started child whose output has not been handed to a reader yet. Move-only.
class Spawned {
 public:
  Spawned(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_(out_fd), err_(err_fd) {}
  Spawned(Spawned&& other) noexcept;
  Spawned& operator=(Spawned&&) = delete;
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  // Without read_lines: closes our ends of the pipes and reaps the child on a thread of its own.
  ~Spawned();

  pid_t pid() const { return pid_; }

  // Reads both output streams on a thread of its own until they close, calls reader.on_end, then
  // waits for the child to exit and reaps it. Exceptions of the callbacks are caught and logged.
  void read_lines(LineReader reader) &&;

 private:
  pid_t pid_;
  int out_;
  int err_;
};

// Starts a program that keeps running (argument vector, never a shell). Standard input follows
// command.stdin_mode; with Pipe it is a pipe that is closed right after the start (stdin_data must
// be empty). The child's process group is ours; a child that wants its own calls setpgid itself.
Result<Spawned> spawn(const Command& command);

// Ignore SIGPIPE process-wide (a closed pipe then gives EPIPE instead of killing us).
void ignore_sigpipe();

}  // namespace tarnwell_lib::process
