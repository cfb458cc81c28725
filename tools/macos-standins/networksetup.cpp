// Stand-in for macOS `networksetup`, limited to the auto-proxy settings:
//
//   networksetup -setautoproxyurl <networkservice> <url>     sets the script address and turns it on
//   networksetup -setautoproxystate <networkservice> on|off
//   networksetup -getautoproxyurl <networkservice>           prints "URL: …" and "Enabled: Yes|No"
//   networksetup -listallnetworkservices
//
// The settings live in networksetup.json in the stand-ins' state folder. On a desktop that follows
// GNOME's proxy settings (XDG_CURRENT_DESKTOP names GNOME, Unity, Cinnamon, Budgie or Pantheon,
// and the schema org.gnome.system.proxy exists), changes are applied there too: mode "auto" with
// the autoconfig-url while on, mode "none" when off. Each value is read back, because without a
// session bus the default settings backend accepts a change and saves nothing.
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

// Whether this desktop takes its proxy from GNOME's settings.
bool gnome_proxy_desktop() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  if (!desktop) return false;
  const std::string list = lower(desktop);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t colon = list.find(':', start);
    if (colon == std::string::npos) colon = list.size();
    const std::string name = list.substr(start, colon - start);
    if (name == "gnome" || name == "unity" || name == "x-cinnamon" || name == "cinnamon" || name == "budgie" ||
        name == "pantheon") {
      return true;
    }
    start = colon + 1;
  }
  return false;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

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

// Applies the setting to GNOME when this desktop uses it; returns an error text or "".
std::string apply_to_gnome(bool enabled, const std::string& url) {
  if (!gnome_proxy_desktop()) return "";
  const auto probe = standin::run({"gsettings", "list-keys", kSchema});
  if (probe.exit_code != 0) return "";  // no GNOME proxy settings here
  if (!enabled || url.empty()) return gsettings_apply("mode", "'none'");
  // Order matters to a listening browser: the address first, then the mode that uses it.
  if (auto e = gsettings_apply("autoconfig-url", "'" + url + "'"); !e.empty()) return e;
  return gsettings_apply("mode", "'auto'");
}

bool valid_url(const std::string& url) {
  if (url.empty()) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F || c == '\'' || c == '"' || c == '\\') return false;
  }
  return true;
}

// Changes the service's entry and GNOME's setting together, under the state lock: when GNOME
// refuses, nothing is saved, so -getautoproxyurl keeps telling the truth.
int change(const std::string& service, const std::function<void(standin::Json&)>& edit) {
  std::string gnome_error;
  auto error = standin::update_state(kTool, [&](standin::Json& st) {
    auto& entry = st["services"][service];
    if (!entry.is_object()) entry = {{"url", ""}, {"enabled", false}};
    edit(entry);
    const std::string url = entry["url"].is_string() ? entry["url"].get<std::string>() : "";
    const bool enabled = entry["enabled"].is_boolean() && entry["enabled"].get<bool>();
    gnome_error = apply_to_gnome(enabled, url);
    return gnome_error.empty();
  });
  if (!gnome_error.empty()) return standin::fail("** Error: " + gnome_error, 1);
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
