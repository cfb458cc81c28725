// Body of the presence-detector commands: the camera presence detector (an outside executable
// whose scores arrive as `presence-score` events).
#pragma once

#include <optional>
#include <string>

#include "result.hpp"

namespace tarnwell_lib {

struct AppContext;

class PresenceDetector {
 public:
  virtual ~PresenceDetector() = default;
  // camera_index absent: the detector's default camera.
  virtual Result<void> start(AppContext& app, std::optional<std::string> camera_index) = 0;
  virtual Result<std::string> stop(AppContext& app) = 0;
  virtual bool is_running(AppContext& app) = 0;
};

}  // namespace tarnwell_lib
