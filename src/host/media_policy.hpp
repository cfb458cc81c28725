// What the application's pages may use of the camera, and which outside addresses the web view
// never lets them reach. GUI-free: the shell maps WebKit's requests onto these answers.
#pragma once

#include <string>
#include <string_view>

namespace tarnwell_lib::host {

// The kinds of permission a page can ask the web view for.
enum class PermissionKind {
  Camera,               // a camera alone
  CameraAndMicrophone,  // a camera and a microphone in one request
  Microphone,
  Display,     // screen or window capture
  DeviceInfo,  // the ids and labels of the media devices
  Other,       // notifications, geolocation, pointer lock, ...
};

// Whether `uri` is one of the application's own pages (app://localhost/...).
bool is_own_page(std::string_view uri);

// Whether a request of the page showing `page_uri` is granted: the camera alone and the device
// list, to the application's own pages only; everything else is refused.
bool grant_permission(std::string_view page_uri, PermissionKind kind);

// Hosts the pages must never reach: the usage-log endpoint the face detector runtime posts to.
inline constexpr std::string_view kBlockedTelemetryHosts[] = {"odml.pa.googleapis.com"};

// The web view's content-blocker rules (WebKit content-extension JSON) that block every request,
// whatever its scheme, port or path, to the hosts above.
std::string telemetry_block_rules();

}  // namespace tarnwell_lib::host
