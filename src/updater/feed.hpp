// The release feed: one JSON object describing the newest release.
//
//   {"version": "1.4.0", "notes": "...", "pub_date": "2026-01-01T00:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../tarnwell-1.4.0.tar.gz",
//                                   "signature": "<base64 of the minisign signature file>"}}}
//
// A feed made for one platform may carry "url" and "signature" at the top level instead of
// "platforms". "notes" and "pub_date" may be missing or null. The version may start with "v".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"
#include "result.hpp"

namespace tarnwell_lib::updater {

struct FeedRelease {
  std::string version;               // without a leading "v"
  std::optional<std::string> date;   // "pub_date"
  std::optional<std::string> body;   // "notes"
  std::string url;                   // the archive for this platform; empty when the feed has none
  std::string signature;             // its signature as the feed carries it
  Json raw;                          // the feed object as received
};

// The feed's key for this build, e.g. "linux-x86_64" or "linux-aarch64".
std::string platform_target();

// Parses a feed for `target`. A feed without an archive for the target still parses (url and
// signature empty): whether that matters depends on the version. Errors start with
// "invalid release feed: ".
Result<FeedRelease> parse_feed(std::string_view text, std::string_view target);

// Addresses the updater may fetch: https, or http to a loopback address (127.0.0.1, [::1],
// localhost: the local demo services). The error says why not.
Result<void> check_release_url(std::string_view url);

}  // namespace tarnwell_lib::updater
