#include "host/csp.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <regex>

namespace tarnwell_lib::host {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string sha256_base64(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

// Whether the attribute text of a start tag carries a src attribute.
bool has_src_attribute(std::string_view attrs) {
  static const std::regex src_attr(R"((^|\s)src(\s*=|\s|/|$))", std::regex::icase);
  return std::regex_search(attrs.begin(), attrs.end(), src_attr);
}

}  // namespace

std::vector<std::string> inline_script_hashes(std::string_view html) {
  std::vector<std::string> out;
  std::string lower = ascii_lower(html);
  std::size_t pos = 0;
  while ((pos = lower.find("<script", pos)) != std::string::npos) {
    std::size_t after_name = pos + 7;
    if (after_name < lower.size() && !(std::isspace(static_cast<unsigned char>(lower[after_name])) || lower[after_name] == '>')) {
      pos = after_name;
      continue;
    }
    std::size_t tag_end = lower.find('>', after_name);
    if (tag_end == std::string::npos) break;
    std::size_t close = lower.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    std::string_view attrs = html.substr(after_name, tag_end - after_name);
    if (!has_src_attribute(attrs)) {
      std::string h = "'sha256-" + sha256_base64(html.substr(tag_end + 1, close - tag_end - 1)) + "'";
      if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(std::move(h));
    }
    pos = close + 8;
  }
  return out;
}

std::string build_csp_header(const Manifest& manifest, const std::vector<std::string>& script_hashes) {
  std::string out;
  bool had_script_src = false;
  for (const auto& [directive, sources] : manifest.csp) {
    if (!out.empty()) out += "; ";
    out += directive;
    for (const auto& s : sources) out += " " + s;
    if (directive == "script-src") {
      had_script_src = true;
      for (const auto& h : script_hashes) out += " " + h;
    }
  }
  if (!had_script_src && !script_hashes.empty()) {
    if (!out.empty()) out += "; ";
    out += "script-src";
    for (const auto& h : script_hashes) out += " " + h;
  }
  return out;
}

}  // namespace tarnwell_lib::host
