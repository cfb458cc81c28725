#include "updater/feed.hpp"

#include <algorithm>
#include <cctype>

#include "http/client.hpp"
#include "updater/version.hpp"

namespace tarnwell_lib::updater {

namespace {

Err invalid(const std::string& why) { return err("invalid release feed: " + why); }

// An optional text member: missing or null gives nullopt; another type is an error.
Result<std::optional<std::string>> optional_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return invalid(std::string("`") + key + "` must be a text");
  return std::optional<std::string>{it->get<std::string>()};
}

Result<std::string> required_text(const Json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end()) return invalid(where + "has no `" + key + "`");
  if (!it->is_string() || it->get_ref<const std::string&>().empty()) return invalid(where + "`" + key + "` must be a non-empty text");
  return it->get<std::string>();
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string platform_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__arm__)
  return "linux-armv7";
#elif defined(__i386__)
  return "linux-i686";
#else
  return "linux-unknown";
#endif
}

Result<FeedRelease> parse_feed(std::string_view text, std::string_view target) {
  Json raw;
  try {
    raw = parse_outside_json(text);
  } catch (const Json::exception& e) {
    return invalid(std::string("not JSON: ") + e.what());
  }
  if (!raw.is_object()) return invalid("expected a JSON object");
  FeedRelease out;
  auto version = required_text(raw, "version", "");
  if (!version) return err(version.error());
  auto parsed = parse_release_version(*version);
  if (!parsed) return invalid(parsed.error());
  out.version = version->starts_with('v') ? version->substr(1) : *version;
  auto date = optional_text(raw, "pub_date");
  if (!date) return err(date.error());
  out.date = *date;
  auto notes = optional_text(raw, "notes");
  if (!notes) return err(notes.error());
  out.body = *notes;

  const Json* entry = nullptr;
  std::string where;
  if (auto platforms = raw.find("platforms"); platforms != raw.end()) {
    if (!platforms->is_object()) return invalid("`platforms` must be an object");
    if (auto it = platforms->find(std::string(target)); it != platforms->end()) {
      if (!it->is_object()) return invalid("`platforms." + std::string(target) + "` must be an object");
      entry = &*it;
      where = "`platforms." + std::string(target) + "` ";
    }
  } else if (raw.contains("url") || raw.contains("signature")) {
    entry = &raw;
  }
  if (entry) {
    auto url = required_text(*entry, "url", where);
    if (!url) return err(url.error());
    auto signature = required_text(*entry, "signature", where);
    if (!signature) return err(signature.error());
    out.url = std::move(*url);
    out.signature = std::move(*signature);
  }
  out.raw = std::move(raw);
  return out;
}

Result<void> check_release_url(std::string_view url) {
  if (auto valid = http::check_url(url); !valid) return valid;
  const std::string l = lower(url);
  if (l.starts_with("https://")) return ok();
  // http is only for the local demo services.
  std::string_view rest = std::string_view(l).substr(7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority.find('@') == std::string_view::npos ? authority : std::string_view();
  if (host.starts_with('[')) host = host.substr(0, host.find(']') + 1);
  else host = host.substr(0, host.find(':'));
  if (l.starts_with("http://") && (host == "127.0.0.1" || host == "[::1]" || host == "localhost")) return ok();
  return err("refused to fetch " + std::string(url.substr(0, 200)) + ": updates are fetched over https only");
}

}  // namespace tarnwell_lib::updater
