#include "host/manifest.hpp"

#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "host/fs_service.hpp"
#include "json.hpp"

namespace tarnwell_lib::host {

namespace {

using json = nlohmann::ordered_json;

// Reading with a path for messages; every failure is a thrown ManifestError caught in parse_manifest.
struct ManifestError {
  std::string text;
};

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw ManifestError{where + ": " + what};
}

std::string kind_of(const json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "an array";
  return "an object";
}

const json& member(const json& obj, const std::string& key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end()) fail(where, "missing key \"" + key + "\"");
  return *it;
}

const json& object_at(const json& obj, const std::string& key, const std::string& where) {
  const json& v = member(obj, key, where);
  if (!v.is_object()) fail(where + "." + key, "expected an object, found " + kind_of(v));
  return v;
}

std::string string_at(const json& obj, const std::string& key, const std::string& where, bool allow_empty = false) {
  const json& v = member(obj, key, where);
  if (!v.is_string()) fail(where + "." + key, "expected a string, found " + kind_of(v));
  std::string s = v.get<std::string>();
  if (!allow_empty && s.empty()) fail(where + "." + key, "must not be empty");
  if (s.find('\0') != std::string::npos) fail(where + "." + key, "must not contain NUL");
  return s;
}

std::vector<std::string> strings_at(const json& obj, const std::string& key, const std::string& where) {
  const json& v = member(obj, key, where);
  if (!v.is_array()) fail(where + "." + key, "expected an array, found " + kind_of(v));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::string at = where + "." + key + "[" + std::to_string(i) + "]";
    if (!v[i].is_string()) fail(at, "expected a string, found " + kind_of(v[i]));
    std::string s = v[i].get<std::string>();
    if (s.empty()) fail(at, "must not be empty");
    if (s.find('\0') != std::string::npos) fail(at, "must not contain NUL");
    out.push_back(std::move(s));
  }
  return out;
}

bool bool_at(const json& obj, const std::string& key, const std::string& where) {
  const json& v = member(obj, key, where);
  if (!v.is_boolean()) fail(where + "." + key, "expected a boolean, found " + kind_of(v));
  return v.get<bool>();
}

double size_at(const json& obj, const std::string& key, const std::string& where) {
  const json& v = member(obj, key, where);
  if (!v.is_number()) fail(where + "." + key, "expected a number, found " + kind_of(v));
  double d = v.get<double>();
  if (!std::isfinite(d) || d <= 0 || d > 100000) fail(where + "." + key, "must be a positive size in logical pixels");
  return d;
}

void only_keys(const json& obj, std::initializer_list<const char*> allowed, const std::string& where) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool known = false;
    for (const char* k : allowed) known = known || it.key() == k;
    if (!known) fail(where, "unknown key \"" + it.key() + "\"");
  }
}

bool is_lower_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

// http(s)://host[:port][/...]
void check_http_url(const std::string& url, const std::string& where, bool https_only) {
  std::string_view s = url;
  std::string_view rest;
  if (s.starts_with("https://")) rest = s.substr(8);
  else if (!https_only && s.starts_with("http://")) rest = s.substr(7);
  else fail(where, https_only ? "must be an https:// address" : "must be an http:// or https:// address");
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty()) fail(where, "has no host");
  if (authority.find('@') != std::string_view::npos) fail(where, "must not carry user information");
  auto colon = authority.rfind(':');
  std::string_view host = authority;
  if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5) fail(where, "has an invalid port");
    unsigned long p = 0;
    for (char c : port) {
      if (c < '0' || c > '9') fail(where, "has an invalid port");
      p = p * 10 + static_cast<unsigned long>(c - '0');
    }
    if (p == 0 || p > 65535) fail(where, "has an invalid port");
  }
  if (host.empty()) fail(where, "has no host");
  for (char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '[' || c == ']' || c == ':'))
      fail(where, "has an invalid host");
}

void check_csp_source(const std::string& src, const std::string& where) {
  for (unsigned char c : src) {
    if (c <= 0x20 || c == 0x7f || c == ';' || c == ',' || c >= 0x80) fail(where, "is not a valid policy source");
  }
}

// Refuses duplicate keys anywhere in the text (the JSON reader would silently keep the last one).
json parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> seen;
  std::string duplicate;
  auto cb = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: seen.emplace_back(); break;
      case json::parse_event_t::object_end: seen.pop_back(); break;
      case json::parse_event_t::key: {
        const auto& k = parsed.get_ref<const std::string&>();
        if (!seen.empty() && !seen.back().insert(k).second && duplicate.empty()) duplicate = k;
        break;
      }
      default: break;
    }
    return true;
  };
  json j;
  try {
    j = json::parse(text.begin(), text.end(), cb);
  } catch (const json::exception& e) {
    fail("manifest", std::string("not valid JSON: ") + e.what());
  }
  if (!duplicate.empty()) fail("manifest", "duplicate key \"" + duplicate + "\"");
  return j;
}

WindowConfig read_window(const json& w, const std::string& at) {
  if (!w.is_object()) fail(at, "expected an object, found " + kind_of(w));
  only_keys(w,
            {"label", "url", "title", "width", "height", "x", "y", "center", "visible", "decorations", "transparent",
             "alwaysOnTop", "resizable", "maximizable", "minimizable", "closable", "hiddenTitle", "titleBarStyle",
             "shadow", "focus", "create"},
            at);
  WindowConfig c;
  c.label = string_at(w, "label", at);
  if (!is_valid_window_label(c.label)) fail(at + ".label", "\"" + c.label + "\" is not a valid window label");
  c.url = string_at(w, "url", at);
  if (!c.url.starts_with("/") || c.url.starts_with("//") || c.url.find("..") != std::string::npos)
    fail(at + ".url", "must be a path inside the application starting with \"/\"");
  c.title = string_at(w, "title", at, true);
  c.width = size_at(w, "width", at);
  c.height = size_at(w, "height", at);
  if (w.contains("x") != w.contains("y")) fail(at, "\"x\" and \"y\" go together");
  if (w.contains("x")) {
    for (const char* k : {"x", "y"}) {
      const json& v = w.at(k);
      if (!v.is_number() || !std::isfinite(v.get<double>())) fail(at + "." + k, "expected a number");
    }
    c.x = w.at("x").get<double>();
    c.y = w.at("y").get<double>();
  }
  c.center = bool_at(w, "center", at);
  c.visible = bool_at(w, "visible", at);
  c.decorations = bool_at(w, "decorations", at);
  c.transparent = bool_at(w, "transparent", at);
  c.always_on_top = bool_at(w, "alwaysOnTop", at);
  c.resizable = bool_at(w, "resizable", at);
  c.maximizable = bool_at(w, "maximizable", at);
  c.minimizable = bool_at(w, "minimizable", at);
  c.closable = bool_at(w, "closable", at);
  c.hidden_title = bool_at(w, "hiddenTitle", at);
  c.title_bar_style = string_at(w, "titleBarStyle", at);
  if (c.title_bar_style != "visible" && c.title_bar_style != "transparent" && c.title_bar_style != "overlay")
    fail(at + ".titleBarStyle", "must be \"visible\", \"transparent\" or \"overlay\"");
  c.shadow = bool_at(w, "shadow", at);
  c.focus = bool_at(w, "focus", at);
  c.create = bool_at(w, "create", at);
  return c;
}

Manifest read_manifest(const json& root) {
  if (!root.is_object()) fail("manifest", "expected an object, found " + kind_of(root));
  only_keys(root, {"identity", "build", "windows", "security", "plugins", "bundle", "permissions"}, "manifest");
  Manifest m;

  const json& id = object_at(root, "identity", "manifest");
  only_keys(id, {"productName", "version", "identifier", "packageName"}, "identity");
  m.identity.product_name = string_at(id, "productName", "identity");
  m.identity.version = string_at(id, "version", "identity");
  auto v = parse_semver(m.identity.version);
  if (!v) fail("identity.version", v.error());
  m.identity.semver = *v;
  m.identity.identifier = string_at(id, "identifier", "identity");
  {
    const auto& s = m.identity.identifier;
    bool ok = s.find('.') != std::string::npos && !s.starts_with(".") && !s.ends_with(".");
    for (char c : s) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-');
    if (!ok) fail("identity.identifier", "\"" + s + "\" is not a reverse-domain identifier");
  }
  m.identity.package_name = string_at(id, "packageName", "identity");
  if (!is_lower_token(m.identity.package_name)) fail("identity.packageName", "must be lower-case letters, digits and '-'");

  const json& build = object_at(root, "build", "manifest");
  only_keys(build, {"devUrl", "frontendDist"}, "build");
  m.dev_url = string_at(build, "devUrl", "build");
  check_http_url(m.dev_url, "build.devUrl", false);
  m.frontend_dist = string_at(build, "frontendDist", "build");

  const json& windows = member(root, "windows", "manifest");
  if (!windows.is_array() || windows.empty()) fail("windows", "expected a non-empty array");
  std::set<std::string> labels;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    WindowConfig c = read_window(windows[i], "windows[" + std::to_string(i) + "]");
    if (!labels.insert(c.label).second) fail("windows[" + std::to_string(i) + "].label", "duplicate label \"" + c.label + "\"");
    m.windows.push_back(std::move(c));
  }

  const json& sec = object_at(root, "security", "manifest");
  only_keys(sec, {"csp", "assetProtocol"}, "security");
  const json& csp = object_at(sec, "csp", "security");
  for (auto it = csp.begin(); it != csp.end(); ++it) {
    const std::string at = "security.csp." + it.key();
    bool name_ok = !it.key().empty();
    for (char c : it.key()) name_ok = name_ok && ((c >= 'a' && c <= 'z') || c == '-');
    if (!name_ok) fail(at, "is not a policy directive name");
    auto sources = strings_at(csp, it.key(), "security.csp");
    if (sources.empty()) fail(at, "has no sources");
    for (std::size_t i = 0; i < sources.size(); ++i) check_csp_source(sources[i], at + "[" + std::to_string(i) + "]");
    m.csp.emplace_back(it.key(), std::move(sources));
  }
  const json& asset = object_at(sec, "assetProtocol", "security");
  only_keys(asset, {"enable", "scope"}, "security.assetProtocol");
  m.asset_protocol_enabled = bool_at(asset, "enable", "security.assetProtocol");
  const json& scope = object_at(asset, "scope", "security.assetProtocol");
  only_keys(scope, {"allow", "deny"}, "security.assetProtocol.scope");
  m.asset_scope_allow = strings_at(scope, "allow", "security.assetProtocol.scope");
  for (const auto& a : m.asset_scope_allow)
    if (a != "$APPDATA" && a != "$APPLOCALDATA" && a != "$RESOURCE")
      fail("security.assetProtocol.scope.allow", "unknown folder \"" + a + "\"");
  m.asset_scope_deny = strings_at(scope, "deny", "security.assetProtocol.scope");
  for (const auto& d : m.asset_scope_deny)
    if (d.find('/') != std::string::npos || d == "." || d == "..")
      fail("security.assetProtocol.scope.deny", "\"" + d + "\" must be a plain folder name");

  const json& plugins = object_at(root, "plugins", "manifest");
  only_keys(plugins, {"updater", "shell", "deepLink"}, "plugins");
  const json& upd = object_at(plugins, "updater", "plugins");
  only_keys(upd, {"endpoints", "pubkey"}, "plugins.updater");
  m.updater_endpoints = strings_at(upd, "endpoints", "plugins.updater");
  for (std::size_t i = 0; i < m.updater_endpoints.size(); ++i)
    check_http_url(m.updater_endpoints[i], "plugins.updater.endpoints[" + std::to_string(i) + "]", true);
  m.updater_pubkey = string_at(upd, "pubkey", "plugins.updater", true);
  const json& shell = object_at(plugins, "shell", "plugins");
  only_keys(shell, {"open"}, "plugins.shell");
  m.shell_open_prefixes = strings_at(shell, "open", "plugins.shell");
  const json& dl = object_at(plugins, "deepLink", "plugins");
  only_keys(dl, {"desktop"}, "plugins.deepLink");
  const json& desktop = object_at(dl, "desktop", "plugins.deepLink");
  only_keys(desktop, {"schemes"}, "plugins.deepLink.desktop");
  m.deep_link_schemes = strings_at(desktop, "schemes", "plugins.deepLink.desktop");
  for (const auto& s : m.deep_link_schemes) {
    bool ok = !s.empty() && s[0] >= 'a' && s[0] <= 'z';
    for (char c : s) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-');
    if (!ok) fail("plugins.deepLink.desktop.schemes", "\"" + s + "\" is not a URL scheme");
  }

  const json& bundle = object_at(root, "bundle", "manifest");
  only_keys(bundle, {"icon", "externalBin"}, "bundle");
  m.bundle_icons = strings_at(bundle, "icon", "bundle");
  m.external_bins = strings_at(bundle, "externalBin", "bundle");

  const json& perms = object_at(root, "permissions", "manifest");
  only_keys(perms, {"descriptions", "sets", "scopes"}, "permissions");
  const json& desc = object_at(perms, "descriptions", "permissions");
  for (auto it = desc.begin(); it != desc.end(); ++it) {
    if (!is_lower_token(it.key())) fail("permissions.descriptions", "\"" + it.key() + "\" is not a service name");
    m.permission_descriptions[it.key()] = string_at(desc, it.key(), "permissions.descriptions");
  }
  const json& sets = member(perms, "sets", "permissions");
  if (!sets.is_array()) fail("permissions.sets", "expected an array, found " + kind_of(sets));
  std::set<std::string> set_ids;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const std::string at = "permissions.sets[" + std::to_string(i) + "]";
    if (!sets[i].is_object()) fail(at, "expected an object, found " + kind_of(sets[i]));
    only_keys(sets[i], {"identifier", "windows", "commands"}, at);
    PermissionSet ps;
    ps.identifier = string_at(sets[i], "identifier", at);
    if (!set_ids.insert(ps.identifier).second) fail(at + ".identifier", "duplicate set \"" + ps.identifier + "\"");
    ps.windows = strings_at(sets[i], "windows", at);
    for (const auto& w : ps.windows)
      if (!is_valid_window_label(w)) fail(at + ".windows", "\"" + w + "\" is not a valid window label");
    ps.commands = strings_at(sets[i], "commands", at);
    std::set<std::string> seen;
    for (const auto& c : ps.commands) {
      auto bar = c.find('|');
      if (bar == std::string::npos || c.find('|', bar + 1) != std::string::npos)
        fail(at + ".commands", "\"" + c + "\" is not of the form service|operation");
      std::string service = c.substr(0, bar), op = c.substr(bar + 1);
      if (!is_lower_token(service) || !is_lower_token(op)) fail(at + ".commands", "\"" + c + "\" is not of the form service|operation");
      if (!m.permission_descriptions.contains(service))
        fail(at + ".commands", "\"" + c + "\" names the service \"" + service + "\", which has no permission description");
      if (!seen.insert(c).second) fail(at + ".commands", "\"" + c + "\" is listed twice");
    }
    m.permission_sets.push_back(std::move(ps));
  }
  const json& scopes = object_at(perms, "scopes", "permissions");
  only_keys(scopes, {"fs", "opener"}, "permissions.scopes");
  m.fs_scope = strings_at(scopes, "fs", "permissions.scopes");
  for (const auto& f : m.fs_scope)
    if (!is_fs_root_variable(f))
      fail("permissions.scopes.fs", "unknown folder \"" + f + "\"");
  m.opener_scope = strings_at(scopes, "opener", "permissions.scopes");
  return m;
}

struct ThreadJob {
  std::string_view text;
  std::optional<Result<Manifest>> result;
};

void* build_thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  try {
    job->result.emplace(parse_manifest(job->text));
  } catch (const std::exception& e) {
    job->result.emplace(err(e.what()));
  } catch (...) {
    job->result.emplace(err("unknown failure"));
  }
  return nullptr;
}

}  // namespace

const WindowConfig* Manifest::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

bool is_valid_window_label(std::string_view label) {
  if (label.empty() || label.size() > 64) return false;
  for (char c : label)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view s = text;
  auto plus = s.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(s.substr(plus + 1));
    s = s.substr(0, plus);
    if (v.build.empty()) return err("\"" + std::string(text) + "\" is not a semantic version: empty build metadata");
  }
  auto dash = s.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(s.substr(dash + 1));
    s = s.substr(0, dash);
    if (v.pre.empty()) return err("\"" + std::string(text) + "\" is not a semantic version: empty pre-release");
  }
  auto ident_ok = [](std::string_view part) {
    if (part.empty()) return false;
    for (char c : part)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
    return part.find("..") == std::string_view::npos && part.front() != '.' && part.back() != '.';
  };
  if (!v.pre.empty() && !ident_ok(v.pre)) return err("\"" + std::string(text) + "\" is not a semantic version: bad pre-release");
  if (!v.build.empty() && !ident_ok(v.build)) return err("\"" + std::string(text) + "\" is not a semantic version: bad build metadata");
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = i < 2 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return err("\"" + std::string(text) + "\" is not a semantic version: expected major.minor.patch");
    std::string_view num = s.substr(0, dot);
    if (num.empty() || num.size() > 19 || (num.size() > 1 && num[0] == '0'))
      return err("\"" + std::string(text) + "\" is not a semantic version: bad number \"" + std::string(num) + "\"");
    std::uint64_t n = 0;
    for (char c : num) {
      if (c < '0' || c > '9') return err("\"" + std::string(text) + "\" is not a semantic version: bad number \"" + std::string(num) + "\"");
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    *parts[i] = n;
    s = i < 2 ? s.substr(dot + 1) : std::string_view{};
  }
  return v;
}

Result<Manifest> parse_manifest(std::string_view text) {
  try {
    return read_manifest(parse_strict(text));
  } catch (const ManifestError& e) {
    return err(e.text);
  } catch (const json::exception& e) {
    return err(std::string("manifest: ") + e.what());
  }
}

Manifest build_manifest_or_exit(std::string_view text) {
  ThreadJob job{text, std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  bool created = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u) == 0 &&
                 pthread_create(&thread, &attr, build_thread_main, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!created) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.result || !job.result->ok()) {
    std::string reason = job.result ? job.result->error() : "no result";
    for (char& c : reason)
      if (c == '\n' || c == '\r') c = ' ';
    std::fprintf(stderr, "failed to build the application manifest: %s\n", reason.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*job.result).value();
}

}  // namespace tarnwell_lib::host
