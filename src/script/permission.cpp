#include "script/permission.hpp"

namespace tarnwell_lib::script::permission::macos_only {

void reset_camera_permission(process::Runner& runner, const ToolPaths& tools) {
  process::Command command;
  command.program = tools.tccutil;
  command.args = {"reset", "Camera", kBundleId};
  command.stdin_mode = process::StdinMode::Inherit;
  // The outcome is deliberately not looked at.
  (void)runner.run(command);
}

}  // namespace tarnwell_lib::script::permission::macos_only
