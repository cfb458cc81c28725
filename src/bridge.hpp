// The command bridge: pages call named commands with one JSON object of camelCase arguments;
// dispatch_command matches the name against the command table, reads the arguments, runs the
// body (synchronous ones inline on the main thread, asynchronous ones as runtime tasks) and
// answers exactly once.
#pragma once

#include <functional>
#include <string>

#include "json.hpp"
#include "result.hpp"

namespace tarnwell_lib {

struct AppContext;  // app_context.hpp

struct Call {
  std::string name;
  Json args;                     // normally an object; anything else is refused per argument
  bool bytes_payload = false;    // the page sent raw bytes instead of JSON
  std::string window;            // label of the calling window
  std::function<void(Result<Json>)> answer;  // called exactly once, from any thread
};

// Returns false when the name is not a command ("Command {name} not found" is then the
// caller's answer; see not_found_text). Never waits for an asynchronous body.
bool dispatch_command(AppContext& app, Call call);

inline std::string not_found_text(const std::string& name) { return "Command " + name + " not found"; }

}  // namespace tarnwell_lib
