// Switching the system auto-proxy setting of the "Wi-Fi" service to the PAC server's script, and
// telling Chrome to follow it, through the tools `networksetup` and `defaults`. The system
// setting is the only state. Every successful change and every query is announced with the event
// `proxy_status_changed`.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "clock.hpp"
#include "events.hpp"
#include "process.hpp"
#include "result.hpp"
#include "script/tool_paths.hpp"

namespace tarnwell_lib::script::proxy::macos_only {

inline constexpr const char* kLogTarget = "tarnwell_lib::script::proxy::macos_only";
inline constexpr const char* kEvent = "proxy_status_changed";
inline constexpr const char* kService = "Wi-Fi";
inline constexpr const char* kChromeDomain = "com.google.Chrome";

// What the three commands work with. The tools are run through the runner; the clock gives the
// script address its `v` value.
struct Deps {
  EventBus& bus;
  process::Runner& runner;
  ToolPaths tools;
  const Clock& clock;
};

// "http://127.0.0.1:{port}/proxy.pac?v={unix seconds}"
std::string pac_url(std::uint16_t port, std::chrono::system_clock::time_point now);

// Points the system auto-proxy at the script on `port` and Chrome at the system proxy.
// Error: "Failed to run networksetup: …", or the tool's standard error when it exits non-zero.
Result<void> enable_proxy(Deps& deps, std::uint16_t port);
// Switches the system auto-proxy off and clears Chrome's proxy keys. Errors as enable_proxy.
Result<void> disable_proxy(Deps& deps);
// True when the auto-proxy names the script on port 50001 and is enabled. Never fails.
bool check_proxy_status(Deps& deps);

}  // namespace tarnwell_lib::script::proxy::macos_only
