// Bodies of the distraction-blocking commands: the proxy auto-configuration server, the system
// proxy setting, the certificates (leaf key pair and root trust), the intercepting proxy and the
// camera permission reset. All but generate_new_keypair and InterceptingProxy::run are called on
// the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "result.hpp"

namespace tarnwell_lib {

struct AppContext;

class PacServer {
 public:
  virtual ~PacServer() = default;
  virtual void start(AppContext& app, std::uint16_t port, std::uint16_t mitm_port,
                     std::vector<std::string> blocked_domains) = 0;
  // Returns only after the server thread has ended.
  virtual void stop(AppContext& app) = 0;
  // Also emits `pac_server_running` with the answer.
  virtual bool is_running(AppContext& app) = 0;
};

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  virtual Result<void> enable(AppContext& app, std::uint16_t port) = 0;
  virtual Result<void> disable(AppContext& app) = 0;
  virtual Result<bool> check_status(AppContext& app) = 0;
};

class Certificates {
 public:
  virtual ~Certificates() = default;
  // Runs inside a runtime task (talks to the backend).
  virtual Result<std::string> generate_new_keypair(AppContext& app, std::vector<std::string> domains) = 0;
  virtual Result<std::string> check_certificate(AppContext& app) = 0;
  virtual Result<std::string> install_certificate(AppContext& app) = 0;
  virtual Result<void> uninstall_certificate(AppContext& app) = 0;
  virtual Result<std::string> certificate_path(AppContext& app) = 0;
};

class InterceptingProxy {
 public:
  virtual ~InterceptingProxy() = default;
  // The proxy's whole run, on a runtime task, until a stop is requested. Its failures are only
  // logged (and told through `mitm_server_running`); nobody waits for it.
  virtual void run(AppContext& app, std::vector<std::string> domains) = 0;
  virtual void stop(AppContext& app) = 0;
  // Also emits `mitm_server_running` with the answer.
  virtual bool is_running(AppContext& app) = 0;
};

class CameraPermission {
 public:
  virtual ~CameraPermission() = default;
  virtual void reset(AppContext& app) = 0;
};

}  // namespace tarnwell_lib
