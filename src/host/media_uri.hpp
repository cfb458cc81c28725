// Media of the application's own schemes for WebKitGTK's media player. The player hands
// app:// and asset:// addresses of <audio>/<video> elements straight to GStreamer instead of
// loading them through the scheme handlers, so the web process finds those files itself through
// the media source in tools/media-source. It answers exactly what the scheme handlers would
// serve: the same page folder and asset scope, the same refusals.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace tarnwell_lib::host {

// What the media source may read; handed from the shell to its web processes as JSON text in
// the environment variable `kMediaScopeVariable`.
struct MediaScope {
  std::filesystem::path pages;                   // app://localhost/<path>
  std::vector<std::filesystem::path> asset_roots;  // asset://localhost/<encoded absolute path>
  std::vector<std::string> denied_names;
};

inline constexpr const char* kMediaScopeVariable = "TARNWELL_MEDIA_SCOPE";

std::string media_scope_text(const MediaScope& scope);
// Refuses anything but the object media_scope_text writes.
Result<MediaScope> parse_media_scope(std::string_view text);

// The real path of the regular file an app:// or asset:// address names (host "localhost",
// query and fragment ignored), or why it is refused. app:// serves existing files of the page
// folder only (a client-side route is not media); asset:// follows AssetScope.
Result<std::filesystem::path> resolve_media_uri(std::string_view uri, const MediaScope& scope);

}  // namespace tarnwell_lib::host
