// The command bodies of the PAC server, system proxy switching and the camera permission reset,
// as the command bridge reaches them (app.caps).
#pragma once

#include <memory>

#include "capabilities/capabilities.hpp"
#include "process.hpp"
#include "script/pac.hpp"
#include "script/tool_paths.hpp"

namespace tarnwell_lib::script::blocking {

// `start_pac_server`, `stop_pac_server`, `is_pac_server_running` on one server slot
// (the process-wide one by default).
std::shared_ptr<tarnwell_lib::PacServer> make_pac_server(pac::PacServer& server = pac::process_server());

// `enable_proxy`, `disable_proxy`, `check_proxy_status`; the `v` seconds come from the runtime's
// clock. The runner must outlive the returned object.
std::shared_ptr<tarnwell_lib::SystemProxy> make_system_proxy(process::Runner& runner, ToolPaths tools);

// `reset_camera_permission`. The runner must outlive the returned object.
std::shared_ptr<tarnwell_lib::CameraPermission> make_camera_permission(process::Runner& runner, ToolPaths tools);

// Fills the three slots with the real runner and the application's tool table.
void install(Capabilities& caps);

}  // namespace tarnwell_lib::script::blocking
