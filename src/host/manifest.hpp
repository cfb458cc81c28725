// The application manifest: the fixed description the desktop shell needs before the event loop
// starts (identity, the windows declared at start, the content security policy, the asset scope,
// service settings, bundle data and the per-window permission sets of platform calls).
//
// The text lives in manifest/tarnwell.json and is compiled into the program; nothing is read from
// disk at run time. It is parsed and validated once at start (build_manifest_or_exit).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "result.hpp"

namespace tarnwell_lib::host {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release part without the '-'
  std::string build;  // build metadata without the '+'
};
// Strict semantic version ("1.3.8", "2.0.0-rc.1+abc"); no leading zeros, no 'v'.
Result<SemVer> parse_semver(std::string_view text);

struct Identity {
  std::string product_name;
  std::string version;
  SemVer semver;
  std::string identifier;
  std::string package_name;
};

struct WindowConfig {
  std::string label;
  std::string url;  // a path inside the application, e.g. "/updater/"
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> x, y;
  bool center = false;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool hidden_title = false;
  std::string title_bar_style = "visible";  // "visible" | "transparent" | "overlay"
  bool shadow = true;
  bool focus = true;
  bool skip_taskbar = false;
  bool create = true;
};

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> commands;  // "service|operation"
};

struct Manifest {
  Identity identity;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<WindowConfig> windows;
  // Directive name -> sources, in manifest order.
  std::vector<std::pair<std::string, std::vector<std::string>>> csp;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_scope_allow;  // "$APPDATA", "$APPLOCALDATA", "$RESOURCE"
  std::vector<std::string> asset_scope_deny;   // folder names refused anywhere below a root
  std::vector<std::string> updater_endpoints;
  std::string updater_pubkey;
  std::vector<std::string> shell_open_prefixes;
  std::vector<std::string> deep_link_schemes;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_bins;
  std::map<std::string, std::string> permission_descriptions;  // service -> description
  std::vector<PermissionSet> permission_sets;
  std::vector<std::string> fs_scope;
  std::vector<std::string> opener_scope;

  const WindowConfig* window(std::string_view label) const;
};

// Window labels: 1-64 characters of [A-Za-z0-9-/:_].
bool is_valid_window_label(std::string_view label);

// Options of a window the pages create at run time: {label, url?, title?, width?, height?, x?, y?,
// center?, visible?, decorations?, transparent?, alwaysOnTop?, resizable?, maximizable?,
// minimizable?, closable?, hiddenTitle?, titleBarStyle?, shadow?, focus?, skipTaskbar?}. Missing options take
// the defaults of WindowConfig; keys not listed are ignored; a wrong type is an error naming the key.
Result<WindowConfig> window_config_from_options(const nlohmann::ordered_json& options);

// Parses and validates a manifest text. The error says what is wrong and where
// ("windows[1].label: ...").
Result<Manifest> parse_manifest(std::string_view text);

// The manifest text compiled into the program (generated from manifest/tarnwell.json).
std::string_view embedded_manifest_text();

// Builds the manifest from `text` on a thread of its own with an 8 MiB stack and waits for it.
// A manifest that fails to build writes one line on standard error and ends the process with
// exit code 101; a thread that cannot be created ends start-up with
// "unable to create thread with 8MiB stack".
Manifest build_manifest_or_exit(std::string_view text);

}  // namespace tarnwell_lib::host
