#include "script/proxy.hpp"

#include <cstdlib>

#include "log.hpp"

namespace tarnwell_lib::script::proxy::macos_only {

namespace {

// A failure to deliver the event changes neither the result nor the setting.
void announce(EventBus& bus, bool enabled) { (void)bus.emit(kEvent, Json(enabled)); }

process::Command tool(const std::string& program, std::vector<std::string> args) {
  process::Command command;
  command.program = program;
  command.args = std::move(args);
  command.stdin_mode = process::StdinMode::Null;
  return command;
}

// Runs a step whose outcome decides the command: the start error, or the tool's own standard
// error text when it exits with anything but 0 (a signal included).
Result<void> run_required(Deps& deps, std::vector<std::string> args) {
  auto out = deps.runner.run(tool(deps.tools.networksetup, std::move(args)));
  if (!out) return err("Failed to run networksetup: " + out.error());
  if (!out->success()) return err(out->stderr_text);
  return ok();
}

// Runs a step whose outcome is ignored, whatever it is.
void run_ignored(Deps& deps, std::vector<std::string> args) {
  (void)deps.runner.run(tool(deps.tools.defaults, std::move(args)));
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

// HOME set and valid Unicode text.
bool home_is_set() {
  const char* home = std::getenv("HOME");
  return home && valid_utf8(home);
}

}  // namespace

std::string pac_url(std::uint16_t port, std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return "http://127.0.0.1:" + std::to_string(port) + "/proxy.pac?v=" + std::to_string(seconds);
}

Result<void> enable_proxy(Deps& deps, std::uint16_t port) {
  const std::string url = pac_url(port, deps.clock.now());
  if (auto r = run_required(deps, {"-setautoproxyurl", kService, url}); !r) return r;
  if (home_is_set()) {
    run_ignored(deps, {"write", kChromeDomain, "ProxyMode", "-string", "system"});
    run_ignored(deps, {"write", kChromeDomain, "ProxyPacUrl", "-string", url});
    log::info(kLogTarget, "Chrome proxy settings updated to use system proxy");
  }
  announce(deps.bus, true);
  return ok();
}

Result<void> disable_proxy(Deps& deps) {
  if (auto r = run_required(deps, {"-setautoproxystate", kService, "off"}); !r) return r;
  run_ignored(deps, {"delete", kChromeDomain, "ProxyMode"});
  run_ignored(deps, {"delete", kChromeDomain, "ProxyPacUrl"});
  log::info(kLogTarget, "Chrome proxy settings cleared");
  announce(deps.bus, false);
  return ok();
}

bool check_proxy_status(Deps& deps) {
  bool enabled = false;
  auto out = deps.runner.run(tool(deps.tools.networksetup, {"-getautoproxyurl", kService}));
  if (out && out->success()) {
    const std::string& text = out->stdout_text;
    enabled = text.find("http://127.0.0.1:50001") != std::string::npos &&
              text.find("Enabled: Yes") != std::string::npos;
  }
  announce(deps.bus, enabled);
  return enabled;
}

}  // namespace tarnwell_lib::script::proxy::macos_only
