#include "host/bridge_protocol.hpp"

#include <cctype>

namespace tarnwell_lib::host {

Result<PageMessage> parse_page_message(std::string_view text) {
  Json j;
  try {
    j = parse_outside_json(text);
  } catch (const Json::exception& e) {
    if (is_too_deep(e)) return err("malformed bridge message: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    return err("malformed bridge message: not JSON");
  }
  if (!j.is_object()) return err("malformed bridge message: expected an object");
  auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return err("malformed bridge message: missing command name");
  PageMessage m;
  m.cmd = cmd->get<std::string>();
  if (m.cmd.size() > 256) return err("malformed bridge message: command name too long");
  for (unsigned char c : m.cmd)
    if (c < 0x20 || c == 0x7f) return err("malformed bridge message: control character in command name");
  auto bytes = j.find("bytes");
  auto args = j.find("args");
  if (bytes != j.end()) {
    if (args != j.end()) return err("malformed bridge message: both args and bytes");
    if (!bytes->is_array()) return err("malformed bridge message: bytes must be an array");
    std::vector<std::uint8_t> data;
    data.reserve(bytes->size());
    for (const auto& b : *bytes) {
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return err("malformed bridge message: bytes must be 0..255");
      data.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
    m.args = Json::binary(std::move(data));
    m.bytes_payload = true;
    return m;
  }
  m.args = args == j.end() ? Json::object() : std::move(*args);
  return m;
}

std::string answer_text(const Result<Json>& answer) {
  Json reply = Json::object();
  if (answer.ok()) {
    reply["ok"] = true;
    reply["value"] = answer.value();
  } else {
    reply["ok"] = false;
    reply["error"] = answer.error();
  }
  try {
    return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception& e) {
    // Defensive: nothing a body answers should stop the page from getting an answer.
    Json failure = {{"ok", false}, {"error", std::string("answer could not be encoded: ") + e.what()}};
    return failure.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

bool is_plugin_command(std::string_view cmd) { return cmd.starts_with(kPluginPrefix); }

Result<PluginName> parse_plugin_command(std::string_view cmd) {
  if (!is_plugin_command(cmd)) return err("not a platform command: " + std::string(cmd));
  std::string_view rest = cmd.substr(kPluginPrefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 >= rest.size() ||
      rest.find('|', bar + 1) != std::string_view::npos)
    return err("malformed platform command " + std::string(cmd) + ": expected plugin:<service>|<operation>");
  return PluginName{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
}

std::string not_allowed_text(const PluginName& name, std::string_view window) {
  return name.service + "." + name.operation + " not allowed on window \"" + std::string(window) + "\"";
}

PermissionTable::PermissionTable(const Manifest& manifest) {
  for (const auto& set : manifest.permission_sets)
    for (const auto& cmd : set.commands)
      for (const auto& w : set.windows) table_[cmd].insert(w);
}

bool PermissionTable::allowed(const PluginName& name, std::string_view window) const {
  auto it = table_.find(name.service + "|" + name.operation);
  return it != table_.end() && it->second.contains(std::string(window));
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

}  // namespace tarnwell_lib::host
