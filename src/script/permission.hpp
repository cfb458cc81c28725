// Clearing the application's camera decision so that the system asks again, through `tccutil`.
#pragma once

#include "process.hpp"
#include "script/tool_paths.hpp"

namespace tarnwell_lib::script::permission::macos_only {

inline constexpr const char* kBundleId = "com.tarnwell-app.corvane";

// Runs `tccutil reset Camera com.tarnwell-app.corvane` and waits for it; whatever the tool does
// (missing, failing, any output), the reset counts as done. No log line, no event.
void reset_camera_permission(process::Runner& runner, const ToolPaths& tools);

}  // namespace tarnwell_lib::script::permission::macos_only
