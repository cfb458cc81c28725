// The bodies of the page commands, one interface per feature. A feature not built into this
// program leaves its pointer empty, and its commands answer missing_capability_text(...).
#pragma once

#include <memory>
#include <string>

#include "capabilities/blocking.hpp"
#include "capabilities/coach.hpp"
#include "capabilities/focus.hpp"
#include "capabilities/integrations.hpp"
#include "capabilities/presence.hpp"

namespace tarnwell_lib {

struct Capabilities {
  std::shared_ptr<Countdown> countdown;
  std::shared_ptr<Notifications> notifications;
  std::shared_ptr<PresenceDetector> presence;
  std::shared_ptr<Accounts> accounts;
  std::shared_ptr<Slack> slack;
  std::shared_ptr<Tracks> tracks;
  std::shared_ptr<PacServer> pac_server;
  std::shared_ptr<SystemProxy> system_proxy;
  std::shared_ptr<Certificates> certificates;
  std::shared_ptr<InterceptingProxy> intercepting_proxy;
  std::shared_ptr<CameraPermission> camera_permission;
  std::shared_ptr<Coach> coach;
  std::shared_ptr<Models> models;
  std::shared_ptr<Speech> speech;
};

// Names used in the answer of a command whose feature is missing.
namespace capability_name {
inline constexpr const char* kCountdown = "focus countdown";
inline constexpr const char* kNotifications = "desktop notifications";
inline constexpr const char* kPresence = "presence detector";
inline constexpr const char* kAccounts = "account services";
inline constexpr const char* kSlack = "Slack integration";
inline constexpr const char* kTracks = "audio tracks";
inline constexpr const char* kPacServer = "proxy auto-configuration server";
inline constexpr const char* kSystemProxy = "system proxy switching";
inline constexpr const char* kCertificates = "certificate management";
inline constexpr const char* kInterceptingProxy = "intercepting proxy";
inline constexpr const char* kCameraPermission = "camera permission reset";
inline constexpr const char* kCoach = "AI coach";
inline constexpr const char* kModels = "model management";
inline constexpr const char* kSpeech = "speech synthesis";
}  // namespace capability_name

// "focus countdown is not available in this build"
inline std::string missing_capability_text(const std::string& name) {
  return name + " is not available in this build";
}

}  // namespace tarnwell_lib
