// The wire format between the page-side bridge script and the shell, and the permission table of
// platform calls.
//
// Page -> native: one JSON text per call, {"cmd": "<name>", "args": <JSON>} or, for a raw-bytes
// payload, {"cmd": "<name>", "bytes": [<0..255>, ...]}.
// Native -> page: one JSON text per answer, {"ok": true, "value": <JSON>} or
// {"ok": false, "error": "<text>"}; the page rejects with an Error carrying exactly that text.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "host/manifest.hpp"
#include "json.hpp"
#include "result.hpp"

namespace tarnwell_lib::host {

struct PageMessage {
  std::string cmd;
  Json args;                   // an object for ordinary calls; binary for bytes payloads
  bool bytes_payload = false;
};

// Reads one message of the page script. Malformed messages give a clear error text.
Result<PageMessage> parse_page_message(std::string_view text);

// The reply text for an answer. Invalid UTF-8 in values or errors is replaced, never thrown on.
std::string answer_text(const Result<Json>& answer);

// "plugin:<service>|<operation>" names address the platform services.
struct PluginName {
  std::string service;
  std::string operation;
};
inline constexpr std::string_view kPluginPrefix = "plugin:";
bool is_plugin_command(std::string_view cmd);
// Splits a plugin command name; an error for malformed names ("plugin:", "plugin:x", "plugin:a|b|c").
Result<PluginName> parse_plugin_command(std::string_view cmd);

// The text a window gets when it calls a platform operation it was not granted.
std::string not_allowed_text(const PluginName& name, std::string_view window);

// Which platform operations each window may call, resolved from the manifest's permission sets.
class PermissionTable {
 public:
  PermissionTable() = default;
  explicit PermissionTable(const Manifest& manifest);
  // Exact service, operation and window label.
  bool allowed(const PluginName& name, std::string_view window) const;
  std::size_t size() const { return table_.size(); }

 private:
  std::map<std::string, std::set<std::string>, std::less<>> table_;  // "service|op" -> labels
};

// Event names: 1-128 characters of [A-Za-z0-9-/:_].
bool is_valid_event_name(std::string_view name);

}  // namespace tarnwell_lib::host
