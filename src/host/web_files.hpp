// Serving files to the pages: MIME types, Range headers, percent-decoding, the page folder with its
// single-page fallback, and the asset scope for files outside it. No GUI here: the shell's scheme
// handlers call these and only move bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace tarnwell_lib::host {

// Content type by file extension (case-insensitive); "application/octet-stream" when unknown.
// Text types carry "; charset=utf-8".
std::string mime_type_for(const std::filesystem::path& path);

// Strict %XX decoding; a malformed escape or a decoded NUL is an error.
Result<std::string> percent_decode(std::string_view text);
// Encodes everything but unreserved characters and '/'.
std::string percent_encode_path(std::string_view text);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  std::uint64_t length() const { return end - start + 1; }
};

struct RangeAnswer {
  enum class Kind { Whole, Partial, Unsatisfiable } kind = Kind::Whole;
  ByteRange range;  // for Partial
};

// Reads a "Range" header against a file of `size` bytes. One range of the "bytes" unit is served
// ("bytes=10-", "bytes=10-99", "bytes=-500"); a header that is absent, of another unit, malformed
// or asks for several ranges is answered with the whole file. A range starting past the end is
// Unsatisfiable (416). A partial answer is cut to at most `max_length` bytes; the Content-Range
// header tells the client what it got.
RangeAnswer parse_range(std::optional<std::string_view> header, std::uint64_t size, std::uint64_t max_length);
// "bytes 0-99/1234"; for Unsatisfiable "bytes */1234".
std::string content_range_header(const RangeAnswer& answer, std::uint64_t size);

// A file of the page folder to serve for a request path of the page scheme.
struct PageFile {
  std::filesystem::path path;
  bool fallback = false;  // the single-page entry served for a client-side route
};

// Maps a (still percent-encoded) request path to a file below `root`:
// - "/" and folders serve their "index.html";
// - an existing file is served as it is;
// - a missing path whose last segment has no extension ("/mini/12", "/updater/") is a client-side
//   route and gets the root "index.html" (the single-page fallback);
// - anything else, "..", NUL, malformed escapes and real paths outside the root (symlinks
//   included) are refused (the caller answers 404).
Result<PageFile> resolve_page_file(const std::filesystem::path& root, std::string_view request_path);

// The folders local files may be served from, and folder names refused anywhere below them.
class AssetScope {
 public:
  AssetScope(std::vector<std::filesystem::path> roots, std::vector<std::string> denied_names);
  // `requested` is the decoded absolute path the page asked for. Answers the real path of a regular
  // file inside one of the roots, or an error: relative paths, NUL, "..", missing files, folders,
  // paths whose real location (after symlinks) lies outside every root, and paths through a denied
  // folder are refused.
  Result<std::filesystem::path> resolve(std::string_view requested) const;
  const std::vector<std::filesystem::path>& roots() const { return roots_; }

 private:
  std::vector<std::filesystem::path> roots_;
  std::vector<std::string> denied_;
};

// The path with every symbolic link resolved; nullopt when it does not exist (or cannot be read).
std::optional<std::filesystem::path> real_path(const std::filesystem::path& path);
// True when `inner` equals `outer` or lies below it, comparing whole path components.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace tarnwell_lib::host
