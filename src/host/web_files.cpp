#include "host/web_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>
#include <utility>

namespace tarnwell_lib::host {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 36> kMimeTypes{{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".cjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain; charset=utf-8"},
    {".xml", "application/xml"},
    {".wasm", "application/wasm"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/x-icon"},
    {".bmp", "image/bmp"},
    {".wav", "audio/wav"},
    {".mp3", "audio/mpeg"},
    {".ogg", "audio/ogg"},
    {".oga", "audio/ogg"},
    {".m4a", "audio/mp4"},
    {".aac", "audio/aac"},
    {".flac", "audio/flac"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".tflite", "application/octet-stream"},
    {".binarypb", "application/octet-stream"},
}};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = n;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits a decoded absolute-style path into segments, refusing "." and ".." segments.
Result<std::vector<std::string>> safe_segments(std::string_view decoded) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= decoded.size()) {
    auto next = decoded.find('/', pos);
    if (next == std::string_view::npos) next = decoded.size();
    std::string_view seg = decoded.substr(pos, next - pos);
    if (seg == "..") return err("path leaves its folder");
    if (!seg.empty() && seg != ".") out.emplace_back(seg);
    pos = next + 1;
  }
  return out;
}

}  // namespace

std::string mime_type_for(const fs::path& path) {
  std::string ext = lower(path.extension().string());
  for (const auto& [e, type] : kMimeTypes)
    if (e == ext) return std::string(type);
  return "application/octet-stream";
}

Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return err("malformed percent escape");
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return err("malformed percent escape");
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return err("NUL in path");
    out.push_back(c);
  }
  return out;
}

std::string percent_encode_path(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

RangeAnswer parse_range(std::optional<std::string_view> header, std::uint64_t size, std::uint64_t max_length) {
  RangeAnswer whole;
  if (!header) return whole;
  std::string_view h = trim(*header);
  if (!h.starts_with("bytes=")) return whole;
  h = trim(h.substr(6));
  if (h.find(',') != std::string_view::npos) return whole;  // several ranges: send everything
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view first = trim(h.substr(0, dash)), last = trim(h.substr(dash + 1));
  ByteRange r;
  if (first.empty()) {
    std::uint64_t suffix = 0;
    if (!parse_u64(last, suffix)) return whole;
    if (suffix == 0 || size == 0) return {RangeAnswer::Kind::Unsatisfiable, {}};
    r.start = suffix >= size ? 0 : size - suffix;
    r.end = size - 1;
  } else {
    if (!parse_u64(first, r.start)) return whole;
    if (last.empty()) {
      r.end = size == 0 ? 0 : size - 1;
    } else {
      if (!parse_u64(last, r.end) || r.end < r.start) return whole;
      if (r.end >= size && size > 0) r.end = size - 1;
    }
    if (r.start >= size) return {RangeAnswer::Kind::Unsatisfiable, {}};
  }
  if (max_length > 0 && r.length() > max_length) r.end = r.start + max_length - 1;
  return {RangeAnswer::Kind::Partial, r};
}

std::string content_range_header(const RangeAnswer& answer, std::uint64_t size) {
  if (answer.kind == RangeAnswer::Kind::Unsatisfiable) return "bytes */" + std::to_string(size);
  return "bytes " + std::to_string(answer.range.start) + "-" + std::to_string(answer.range.end) + "/" + std::to_string(size);
}

std::optional<fs::path> real_path(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

bool path_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin(), o = outer.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator of `outer`
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

Result<PageFile> resolve_page_file(const fs::path& root, std::string_view request_path) {
  std::string_view raw = request_path;
  if (auto q = raw.find_first_of("?#"); q != std::string_view::npos) raw = raw.substr(0, q);
  auto decoded = percent_decode(raw);
  if (!decoded) return err(decoded.error());
  auto segments = safe_segments(*decoded);
  if (!segments) return err(segments.error());
  auto root_real = real_path(root);
  if (!root_real) return err("the page folder " + root.string() + " does not exist");

  fs::path candidate = *root_real;
  for (const auto& s : *segments) candidate /= s;
  std::error_code ec;
  if (fs::is_directory(candidate, ec)) candidate /= "index.html";
  if (fs::exists(candidate, ec)) {
    auto real = real_path(candidate);
    if (!real || !path_within(*real, *root_real)) return err("path leaves the page folder");
    if (!fs::is_regular_file(*real, ec)) return err("not a file");
    return PageFile{*real, false};
  }
  // A client-side route: no extension in the last segment (or a trailing slash).
  bool route_like = decoded->empty() || decoded->back() == '/' || segments->empty() ||
                    fs::path(segments->back()).extension().empty();
  if (!route_like) return err("not found");
  auto index = real_path(*root_real / "index.html");
  if (!index || !path_within(*index, *root_real) || !fs::is_regular_file(*index, ec)) return err("the page folder has no index.html");
  return PageFile{*index, true};
}

AssetScope::AssetScope(std::vector<fs::path> roots, std::vector<std::string> denied_names)
    : roots_(std::move(roots)), denied_(std::move(denied_names)) {}

Result<fs::path> AssetScope::resolve(std::string_view requested) const {
  if (requested.find('\0') != std::string_view::npos) return err("asset path contains NUL");
  if (requested.empty() || requested.front() != '/') return err("asset path must be absolute");
  auto segments = safe_segments(requested);
  if (!segments) return err("asset path must not contain \"..\"");
  auto real = real_path(fs::path(requested));
  if (!real) return err("asset not found");
  std::error_code ec;
  for (const auto& root : roots_) {
    auto root_real = real_path(root);
    if (!root_real || !path_within(*real, *root_real)) continue;
    fs::path rel = real->lexically_relative(*root_real);
    for (const auto& part : rel)
      for (const auto& d : denied_)
        if (part == d) return err("asset path is outside the allowed scope");
    if (!fs::is_regular_file(*real, ec)) return err("asset is not a file");
    return *real;
  }
  return err("asset path is outside the allowed scope");
}

}  // namespace tarnwell_lib::host
