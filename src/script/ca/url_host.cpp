#include "script/ca/url_host.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

namespace tarnwell_lib::script::ca {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_special(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@': case '[':
    case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_opaque_char(unsigned char c) {
  if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ') return true;
  switch (c) {
    case '#': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\':
    case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// One IPv4 part: decimal, 0x hexadecimal or 0 octal. Nothing when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * radix + d;
    if (value > 0xFFFFFFFFFFull) return value;  // already too big; keep it too big
  }
  return value;
}

// Whether the last label (ignoring one trailing empty label) looks numeric, which makes the
// whole host an IPv4 address (or a failure).
bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_digit(c);
  if (all_digits) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::array<std::uint64_t, 4> parts{};
  std::size_t count = 0;
  std::string_view rest = host;
  if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  while (true) {
    auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (count == 4) return std::nullopt;
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    parts[count++] = *n;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 255) return std::nullopt;
  }
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - count; ++i) limit *= 256;
  if (parts[count - 1] >= limit) return std::nullopt;
  std::uint64_t address = parts[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += parts[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  std::string out;
  if (ascii && domain.find("xn--") == std::string::npos && domain.find("XN--") == std::string::npos) {
    for (char c : domain) out.push_back(lower(c));
  } else {
    char* converted = nullptr;
    int rc = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK || converted == nullptr) {
      std::free(converted);
      return std::nullopt;
    }
    out = converted;
    std::free(converted);
    for (char& c : out) c = lower(c);
  }
  if (out.empty()) return std::nullopt;
  for (unsigned char c : out) {
    if (forbidden_domain_char(c)) return std::nullopt;
  }
  return out;
}

// The host part of a special URL: a domain (mapped to ASCII), an IPv4 address or "[IPv6]".
std::optional<std::string> parse_special_host(std::string_view raw) {
  if (!raw.empty() && raw.front() == '[') {
    if (raw.back() != ']') return std::nullopt;
    std::string inner(raw.substr(1, raw.size() - 2));
    for (char& c : inner) c = lower(c);
    for (char c : inner) {
      if (!(hex_value(c) >= 0 || c == ':' || c == '.')) return std::nullopt;
    }
    return "[" + inner + "]";
  }
  auto ascii = domain_to_ascii(percent_decode(raw));
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace

std::optional<std::string> url_host(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere are dropped.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string s;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);
  }

  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  std::string scheme;
  for (std::size_t k = 0; k < i; ++k) scheme.push_back(lower(s[k]));
  std::string_view rest = std::string_view(s).substr(i + 1);

  const bool special = is_special(scheme);
  if (scheme == "file") {
    // file: URLs always have a host, empty unless written after exactly "//".
    auto slash = [](char c) { return c == '/' || c == '\\'; };
    if (rest.size() < 2 || !slash(rest[0]) || !slash(rest[1])) return std::string();
    rest.remove_prefix(2);
  } else if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else {
    if (rest.substr(0, 2) != "//") return std::nullopt;  // no authority, no host
    rest.remove_prefix(2);
  }

  std::size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#' &&
         !(special && rest[end] == '\\')) {
    ++end;
  }
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  // Host and port: the port follows the last ':' outside brackets.
  std::string_view host = authority;
  std::string_view port;
  bool in_brackets = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    if (authority[k] == ']') in_brackets = false;
    if (authority[k] == ':' && !in_brackets) {
      host = authority.substr(0, k);
      port = authority.substr(k + 1);
      break;
    }
  }
  if (!port.empty()) {
    if (port.size() > 5) return std::nullopt;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
    }
    if (std::stoul(std::string(port)) > 65535) return std::nullopt;
  }

  if (scheme == "file") {
    if (host.empty()) return std::string();
    auto h = parse_special_host(host);
    if (!h) return std::nullopt;
    return *h == "localhost" ? std::string() : *h;
  }
  if (special) {
    if (host.empty()) return std::nullopt;
    return parse_special_host(host);
  }
  // Opaque host of another scheme: kept as written.
  for (unsigned char c : host) {
    if (forbidden_opaque_char(c) && !(host.front() == '[' && host.back() == ']')) return std::nullopt;
  }
  return std::string(host);
}

std::string dns_name_of(std::string_view entry) {
  if (auto host = url_host(entry)) return *host;
  return std::string(entry);
}

std::string blocked_domain_key(std::string_view entry) {
  // Browsers name a host without its port and without the trailing dot of a fully qualified
  // name; "example.com:8080" and "example.com." mean the site example.com. An entry that would
  // be left with nothing stays as it is.
  std::string_view site = entry;
  if (auto colon = site.rfind(':'); colon != std::string_view::npos && site.find(':') == colon &&
                                    std::all_of(site.begin() + colon + 1, site.end(), is_digit)) {
    site = site.substr(0, colon);
  }
  if (site.ends_with('.')) site.remove_suffix(1);
  if (!site.empty()) entry = site;
  if (auto ascii = domain_to_ascii(std::string(entry))) return *ascii;
  std::string out(entry);
  for (char& c : out) c = lower(c);
  return out;
}

std::vector<std::string> blocked_domain_keys(const std::vector<std::string>& entries) {
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) keys.push_back(blocked_domain_key(e));
  return keys;
}

}  // namespace tarnwell_lib::script::ca
