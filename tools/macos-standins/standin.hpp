// Shared pieces of the macOS tool stand-ins: their state files, call recording and running a
// helper program without a shell.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin {

using Json = nlohmann::ordered_json;

// $XDG_STATE_HOME/tarnwell-standins, else $HOME/.local/state/tarnwell-standins (created 0700).
std::string state_dir();

// Runs fn on the tool's state (an object; {} when there is none yet) under an exclusive lock, and
// saves it atomically when fn returns true. Returns an error text, or nothing on success.
std::optional<std::string> update_state(const std::string& tool, const std::function<bool(Json&)>& fn);

// Appends {"tool": ..., "args": [...]} as one line to $TARNWELL_STANDIN_RECORD when it is set.
void record_call(const std::string& tool, int argc, char** argv);

struct RunResult {
  int exit_code = -1;  // -1: could not start, or ended by a signal
  std::string out;
  std::string err;
  std::string start_error;
};

// Whether an executable of that name is found on PATH.
bool on_path(const std::string& program);

// Runs a program found on PATH with an argument vector; stdin is empty.
RunResult run(const std::vector<std::string>& argv);

// Prints text to stderr and returns status (for `return fail(...)`).
int fail(const std::string& text, int status = 1);

}  // namespace standin
