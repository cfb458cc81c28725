// Stand-in for macOS `networksetup`, limited to the auto-proxy settings:
//
//   networksetup -setautoproxyurl <networkservice> <url>     sets the script address and turns it on
//   networksetup -setautoproxystate <networkservice> on|off
//   networksetup -getautoproxyurl <networkservice>           prints "URL: …" and "Enabled: Yes|No"
//   networksetup -listallnetworkservices
//
// The settings live in networksetup.json in the stand-ins' state folder, and are applied to the
// desktop's own proxy configuration, which is what browsers follow (each value is read back):
// - GNOME-like desktops (XDG_CURRENT_DESKTOP names GNOME, Unity, Cinnamon, Budgie or Pantheon):
//   org.gnome.system.proxy, mode "auto" with the autoconfig-url while on, mode "none" when off.
//   Without a session bus the default settings backend accepts a change and saves nothing.
// - KDE Plasma (XDG_CURRENT_DESKTOP names KDE): kioslaverc through kwriteconfig6/kwriteconfig5,
//   ProxyType 2 with "Proxy Config Script" while on, ProxyType 0 when off.
// - Elsewhere no browser would follow the setting: switching on fails with a message, switching off
//   succeeds, and -getautoproxyurl reports "Enabled: No".
#include <algorithm>
#include <array>
#include <functional>
#include <iostream>
#include <string>

#include "standin.hpp"

namespace {

constexpr const char* kTool = "networksetup";
constexpr std::array<const char*, 2> kServices = {"Wi-Fi", "Ethernet"};
constexpr const char* kSchema = "org.gnome.system.proxy";

const char* kUsage =
    "Usage: networksetup -setautoproxyurl <networkservice> <url>\n"
    "       networksetup -setautoproxystate <networkservice> <on off>\n"
    "       networksetup -getautoproxyurl <networkservice>\n"
    "       networksetup -listallnetworkservices\n";

bool known_service(const std::string& name) {
  return std::any_of(kServices.begin(), kServices.end(), [&](const char* s) { return name == s; });
}

int unknown_service(const std::string& name) {
  return standin::fail(name + " is not a recognized network service.\n** Error: The parameters were not valid.", 4);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Which proxy settings this desktop's browsers follow, from XDG_CURRENT_DESKTOP.
enum class Desktop { Gnome, Kde, Other };

std::string current_desktop_text() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  return desktop ? desktop : "";
}

Desktop current_desktop() {
  const std::string list = lower(current_desktop_text());
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t colon = list.find(':', start);
    if (colon == std::string::npos) colon = list.size();
    const std::string name = list.substr(start, colon - start);
    if (name == "gnome" || name == "unity" || name == "x-cinnamon" || name == "cinnamon" || name == "budgie" ||
        name == "pantheon") {
      return Desktop::Gnome;
    }
    if (name == "kde") return Desktop::Kde;
    start = colon + 1;
  }
  return Desktop::Other;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// ---- GNOME ----

// Sets one key and reads it back; returns an error text or "".
std::string gsettings_apply(const std::string& key, const std::string& quoted) {
  const auto set = standin::run({"gsettings", "set", kSchema, key, quoted});
  if (!set.start_error.empty()) return "cannot run gsettings: " + set.start_error;
  if (set.exit_code != 0) return "gsettings set " + key + " failed: " + trim(set.err);
  const auto get = standin::run({"gsettings", "get", kSchema, key});
  if (get.exit_code != 0) return "gsettings get " + key + " failed: " + trim(get.err);
  if (trim(get.out) != quoted) {
    return "GNOME's proxy setting " + key + " reads back " + trim(get.out) + " instead of " + quoted +
           " (the settings backend did not keep it; is a session bus running?)";
  }
  return "";
}

std::string apply_to_gnome(bool on, const std::string& url) {
  const auto probe = standin::run({"gsettings", "list-keys", kSchema});
  if (probe.exit_code != 0) {
    // Nothing to switch off where the settings do not exist; switching on cannot work.
    if (!on) return "";
    return "GNOME's proxy settings (" + std::string(kSchema) + ") cannot be read: " +
           trim(probe.start_error.empty() ? probe.err : probe.start_error);
  }
  if (!on) return gsettings_apply("mode", "'none'");
  // Order matters to a listening browser: the address first, then the mode that uses it.
  if (auto e = gsettings_apply("autoconfig-url", "'" + url + "'"); !e.empty()) return e;
  return gsettings_apply("mode", "'auto'");
}

// ---- KDE Plasma ----
// KDE keeps its proxy in kioslaverc, group "Proxy Settings": ProxyType 2 uses the script at
// "Proxy Config Script", 0 is no proxy. Browsers on Plasma read that file; KDE's own programs are
// told to read it again by the signal its settings page sends.

constexpr const char* kKdeFile = "kioslaverc";
constexpr const char* kKdeGroup = "Proxy Settings";

// kwriteconfig/kreadconfig of the running Plasma (6 or 5), or of the other when only that one is
// installed; empty when neither is.
std::string kde_config_version() {
  const char* session = std::getenv("KDE_SESSION_VERSION");
  const std::string first = session && std::string(session) == "6" ? "6" : "5";
  const std::string second = first == "6" ? "5" : "6";
  for (const auto& v : {first, second}) {
    if (standin::on_path("kwriteconfig" + v) && standin::on_path("kreadconfig" + v)) return v;
  }
  return "";
}

std::string kde_apply_key(const std::string& version, const std::string& key, const std::string& value) {
  const auto set = standin::run({"kwriteconfig" + version, "--file", kKdeFile, "--group", kKdeGroup, "--key", key, value});
  if (!set.start_error.empty()) return "cannot run kwriteconfig" + version + ": " + set.start_error;
  if (set.exit_code != 0) return "kwriteconfig" + version + " failed for " + key + ": " + trim(set.err);
  const auto get = standin::run({"kreadconfig" + version, "--file", kKdeFile, "--group", kKdeGroup, "--key", key});
  if (get.exit_code != 0) return "kreadconfig" + version + " failed for " + key + ": " + trim(get.err);
  if (trim(get.out) != value) {
    return "KDE's proxy setting " + key + " reads back \"" + trim(get.out) + "\" instead of \"" + value + "\"";
  }
  return "";
}

std::string apply_to_kde(bool on, const std::string& url) {
  const std::string version = kde_config_version();
  if (version.empty()) {
    if (!on) return "";
    return "KDE Plasma's proxy setting cannot be changed: kwriteconfig5 or kwriteconfig6 is not installed";
  }
  std::string error;
  if (!on) {
    error = kde_apply_key(version, "ProxyType", "0");
  } else {
    error = kde_apply_key(version, "Proxy Config Script", url);
    if (error.empty()) error = kde_apply_key(version, "ProxyType", "2");
  }
  if (!error.empty()) return error;
  // As KDE's settings page does; without a session bus nothing listens, and the file is what counts.
  (void)standin::run({"dbus-send", "--session", "--type=signal", "/KIO/Scheduler",
                      "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"});
  return "";
}

// Applies the setting to the desktop's own proxy configuration; returns an error text or "".
// `on`: the proxy uses the script at `url` (enabled, with an address); otherwise it is switched off.
// Where no browser would follow it, switching on fails and switching off has nothing to undo.
std::string apply_to_desktop(bool on, const std::string& url) {
  switch (current_desktop()) {
    case Desktop::Gnome: return apply_to_gnome(on, url);
    case Desktop::Kde: return apply_to_kde(on, url);
    case Desktop::Other: break;
  }
  if (!on) return "";
  const std::string desktop = current_desktop_text();
  return "the system proxy cannot be set on this desktop (" +
         (desktop.empty() ? std::string("XDG_CURRENT_DESKTOP is not set") : "XDG_CURRENT_DESKTOP=" + desktop) +
         "): it is supported on GNOME-like desktops and KDE Plasma";
}

bool valid_url(const std::string& url) {
  if (url.empty()) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F || c == '\'' || c == '"' || c == '\\') return false;
  }
  return true;
}

// Changes the service's entry and the desktop's setting together, under the state lock: when the
// desktop refuses, nothing is saved, so -getautoproxyurl keeps telling the truth.
int change(const std::string& service, const std::function<void(standin::Json&)>& edit) {
  std::string desktop_error;
  auto error = standin::update_state(kTool, [&](standin::Json& st) {
    auto& entry = st["services"][service];
    if (!entry.is_object()) entry = {{"url", ""}, {"enabled", false}};
    edit(entry);
    const std::string url = entry["url"].is_string() ? entry["url"].get<std::string>() : "";
    const bool enabled = entry["enabled"].is_boolean() && entry["enabled"].get<bool>();
    desktop_error = apply_to_desktop(enabled && !url.empty(), url);
    return desktop_error.empty();
  });
  if (!desktop_error.empty()) return standin::fail("** Error: " + desktop_error, 1);
  if (error) return standin::fail("** Error: " + *error, 1);
  return 0;
}

int set_url(const std::string& service, const std::string& url) {
  if (!valid_url(url)) return standin::fail("** Error: The parameters were not valid.", 4);
  return change(service, [&](standin::Json& entry) {
    entry["url"] = url;
    entry["enabled"] = true;
  });
}

int set_state(const std::string& service, const std::string& state) {
  const std::string s = lower(state);
  if (s != "on" && s != "off") return standin::fail("** Error: The parameters were not valid.", 4);
  return change(service, [&](standin::Json& entry) { entry["enabled"] = s == "on"; });
}

int get_url(const std::string& service) {
  std::string url;
  bool enabled = false;
  auto error = standin::update_state(kTool, [&](standin::Json& st) {
    if (!st.contains("services") || !st["services"].contains(service)) return false;
    const auto& entry = st["services"][service];
    if (entry.contains("url") && entry["url"].is_string()) url = entry["url"].get<std::string>();
    if (entry.contains("enabled") && entry["enabled"].is_boolean()) enabled = entry["enabled"].get<bool>();
    return false;
  });
  if (error) return standin::fail("** Error: " + *error, 1);
  // On a desktop whose browsers follow no setting of ours, nothing is on, whatever was recorded.
  if (current_desktop() == Desktop::Other) enabled = false;
  std::cout << "URL: " << (url.empty() ? "(null)" : url) << "\n"
            << "Enabled: " << (enabled ? "Yes" : "No") << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  standin::record_call(kTool, argc, argv);
  if (argc < 2) return standin::fail(kUsage, 1);
  const std::string verb = argv[1];
  if (verb == "-listallnetworkservices" && argc == 2) {
    std::cout << "An asterisk (*) denotes that a network service is disabled.\n";
    for (const char* s : kServices) std::cout << s << "\n";
    return 0;
  }
  const bool needs_one = verb == "-getautoproxyurl";
  const bool needs_two = verb == "-setautoproxyurl" || verb == "-setautoproxystate";
  if (!needs_one && !needs_two) return standin::fail(std::string("Error: unknown option ") + verb + "\n" + kUsage, 1);
  if ((needs_one && argc != 3) || (needs_two && argc != 4)) return standin::fail(kUsage, 1);
  const std::string service = argv[2];
  if (!known_service(service)) return unknown_service(service);
  if (verb == "-setautoproxyurl") return set_url(service, argv[3]);
  if (verb == "-setautoproxystate") return set_state(service, argv[3]);
  return get_url(service);
}
