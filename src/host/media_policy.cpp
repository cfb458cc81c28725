#include "host/media_policy.hpp"

#include "json.hpp"

namespace tarnwell_lib::host {

namespace {

constexpr std::string_view kOwnPagePrefix = "app://localhost/";

// A regular-expression text matching `text` literally (content-extension url-filter syntax).
std::string escape_for_filter(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".*+?^$()[]{}|\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

bool is_own_page(std::string_view uri) { return uri.substr(0, kOwnPagePrefix.size()) == kOwnPagePrefix; }

bool grant_permission(std::string_view page_uri, PermissionKind kind) {
  if (!is_own_page(page_uri)) return false;
  return kind == PermissionKind::Camera || kind == PermissionKind::DeviceInfo;
}

std::string telemetry_block_rules() {
  Json rules = Json::array();
  // Content-blocker expressions have no alternation: one rule for the plain host and one for a
  // host after user information. The host is followed by a port or the path (WebKit's addresses
  // always have one), so a longer host name never matches.
  for (std::string_view host : kBlockedTelemetryHosts) {
    const std::string escaped = escape_for_filter(host);
    for (const std::string& filter : {"^[a-z][a-z0-9+.-]*://" + escaped + "[:/]", "^[a-z][a-z0-9+.-]*://[^/]*@" + escaped + "[:/]"}) {
      rules.push_back(Json{{"trigger", Json{{"url-filter", filter}, {"url-filter-is-case-sensitive", false}}},
                           {"action", Json{{"type", "block"}}}});
    }
  }
  return rules.dump();
}

}  // namespace tarnwell_lib::host
