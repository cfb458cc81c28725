// The hand-over of a second launch: the single-instance service passes the second launch's
// arguments to on_second_instance, which starts handle_deep_link_key on the worker pool. A deep
// link "tarnwellhq://...?key=KEY" carries the one-time key that the backend exchanges for the
// user's Slack token (script::slack::exchange_token).
#pragma once

#include <string>
#include <vector>

#include "events.hpp"
#include "script/service_env.hpp"

namespace tarnwell_lib {

struct AppContext;

inline constexpr const char* kDeepLinkTarget = "tarnwell_lib";

// Takes the key out of the arguments and exchanges it. No key: nothing happens and nothing is
// logged. A failed exchange is logged at Error as "Failed to exchange token: " and its text (which
// never holds the key); the pages are not told.
void handle_deep_link_key(AppContext& app, std::vector<std::string> args);
// The same with given settings and store (tests).
void handle_deep_link_key(const script::ServiceEnv& env, EventBus& events, const std::vector<std::string>& args);

// The single-instance callback: starts handle_deep_link_key as a detached task of the runtime and
// returns at once. The working folder is not used; no window is shown or focused here (the shell
// shows `main` for a launch without a deep link).
void on_second_instance(AppContext& app, std::vector<std::string> args, const std::string& cwd);

}  // namespace tarnwell_lib
