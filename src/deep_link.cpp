#include "deep_link.hpp"

#include <utility>

#include "app_context.hpp"
#include "log.hpp"
#include "script/env.hpp"
#include "script/slack.hpp"

namespace tarnwell_lib {

void handle_deep_link_key(const script::ServiceEnv& env, EventBus& events, const std::vector<std::string>& args) {
  const auto key = script::env::extract_key(args);
  if (!key) return;
  if (auto done = script::slack::exchange_token(env, events, *key); !done) {
    log::error(kDeepLinkTarget, "Failed to exchange token: " + done.error());
  }
}

void handle_deep_link_key(AppContext& app, std::vector<std::string> args) {
  if (!app.events) return;
  handle_deep_link_key(script::default_service_env(), *app.events, args);
}

void on_second_instance(AppContext& app, std::vector<std::string> args, const std::string&) {
  if (!app.runtime) return;
  AppContext* ctx = &app;
  app.runtime->spawn([ctx, args = std::move(args)]() mutable { handle_deep_link_key(*ctx, std::move(args)); });
}

}  // namespace tarnwell_lib
