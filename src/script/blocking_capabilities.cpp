#include "script/blocking_capabilities.hpp"

#include "app_context.hpp"
#include "script/ca/url_host.hpp"
#include "script/permission.hpp"
#include "script/proxy.hpp"

namespace tarnwell_lib::script::blocking {

namespace {

class PacServerBodies final : public tarnwell_lib::PacServer {
 public:
  explicit PacServerBodies(pac::PacServer& server) : server_(server) {}
  void start(AppContext& app, std::uint16_t port, std::uint16_t mitm_port,
             std::vector<std::string> blocked_domains) override {
    // Browsers hand the script lower-case ASCII host names: the entries take the same form.
    server_.start(*app.events, port, mitm_port, ca::blocked_domain_keys(blocked_domains));
  }
  void stop(AppContext& app) override { server_.stop(*app.events); }
  bool is_running(AppContext& app) override { return server_.is_running(*app.events); }

 private:
  pac::PacServer& server_;
};

class SystemProxyBodies final : public tarnwell_lib::SystemProxy {
 public:
  SystemProxyBodies(process::Runner& runner, ToolPaths tools) : runner_(runner), tools_(std::move(tools)) {}
  Result<void> enable(AppContext& app, std::uint16_t port) override {
    auto deps = deps_for(app);
    return proxy::macos_only::enable_proxy(deps, port);
  }
  Result<void> disable(AppContext& app) override {
    auto deps = deps_for(app);
    return proxy::macos_only::disable_proxy(deps);
  }
  Result<bool> check_status(AppContext& app) override {
    auto deps = deps_for(app);
    return proxy::macos_only::check_proxy_status(deps);
  }

 private:
  proxy::macos_only::Deps deps_for(AppContext& app) {
    const Clock& clock = app.runtime ? app.runtime->clock() : system_clock();
    return proxy::macos_only::Deps{*app.events, runner_, tools_, clock};
  }
  process::Runner& runner_;
  ToolPaths tools_;
};

class CameraPermissionBody final : public tarnwell_lib::CameraPermission {
 public:
  CameraPermissionBody(process::Runner& runner, ToolPaths tools) : runner_(runner), tools_(std::move(tools)) {}
  void reset(AppContext&) override { permission::macos_only::reset_camera_permission(runner_, tools_); }

 private:
  process::Runner& runner_;
  ToolPaths tools_;
};

}  // namespace

std::shared_ptr<tarnwell_lib::PacServer> make_pac_server(pac::PacServer& server) {
  return std::make_shared<PacServerBodies>(server);
}

std::shared_ptr<tarnwell_lib::SystemProxy> make_system_proxy(process::Runner& runner, ToolPaths tools) {
  return std::make_shared<SystemProxyBodies>(runner, std::move(tools));
}

std::shared_ptr<tarnwell_lib::CameraPermission> make_camera_permission(process::Runner& runner, ToolPaths tools) {
  return std::make_shared<CameraPermissionBody>(runner, std::move(tools));
}

void install(Capabilities& caps) {
  const ToolPaths tools = resolve_tool_paths();
  caps.pac_server = make_pac_server();
  caps.system_proxy = make_system_proxy(process::system_runner(), tools);
  caps.camera_permission = make_camera_permission(process::system_runner(), tools);
}

}  // namespace tarnwell_lib::script::blocking
