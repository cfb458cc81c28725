// The pages' side of the OAuth loopback listener: plugin:oauth|start and plugin:oauth|cancel.
#pragma once

#include "host/services.hpp"
#include "platform/oauth_listener.hpp"

namespace tarnwell_lib::host {

// start {config: {ports?: [0..65535], response: text}} -> the port it listens on;
// cancel {port} -> null. The listener's own error texts are answered unchanged.
class OauthService final : public PlatformService {
 public:
  explicit OauthService(platform::oauth::LoopbackListener& listener) : listener_(listener) {}
  std::string service() const override { return "oauth"; }
  bool handle(ServiceCall& call) override;

 private:
  platform::oauth::LoopbackListener& listener_;
};

}  // namespace tarnwell_lib::host
