// Slack: the OAuth authorize page opened in the browser, the exchange of the one-time key of the
// deep link for the user's Slack token, and the user's Slack status during a focus session.
//
// Slack's host (OAuth page and Web API) is a build-time setting, TARNWELL_SLACK_URL (see
// ARCHITECTURE.md); the default build talks to the local demo services.
//
// Neither the account token, the Slack token nor the deep-link key is ever logged or put into an
// event; error texts name the key exchange's address without its query.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/integrations.hpp"
#include "clock.hpp"
#include "events.hpp"
#include "json.hpp"
#include "result.hpp"
#include "script/service_env.hpp"

namespace tarnwell_lib::script::slack {

inline constexpr const char* kTarget = "tarnwell_lib::script::slack";
inline constexpr const char* kTokenUpdatedEvent = "slack-token-updated";

// Opens an address in the system's default browser and returns once it has been handed over.
using UrlOpener = std::function<Result<void>(const std::string& url)>;

// The profile status sent to users.profile.set.
struct Status {
  std::string status_text = "Tarnwell";
  std::string status_emoji = ":zap:";
  std::uint64_t status_expiration = 0;

  // {"status_text", "status_emoji", "status_expiration"} in that order.
  Json to_json() const;
};

// The backend's answer to the key exchange.
struct SlackTokenResponse {
  std::string slack_token;
};
// Reads `slack_token` (required, a text); other fields are ignored.
Result<SlackTokenResponse> parse_slack_token_response(const Json& value);

// Slack's base address of this build (no trailing slash).
std::string slack_base_url();

// Whole seconds of `now` since 1970 (fraction dropped, 0 before 1970) plus `duration`; saturates
// at the largest value instead of wrapping.
std::uint64_t status_expiration(std::chrono::system_clock::time_point now, std::uint64_t duration);

// Every byte other than A-Z a-z 0-9 - . _ ~ as "%XX" (upper-case hexadecimal).
std::string percent_encode(std::string_view text);

// {slack}/oauth/v2/authorize?client_id=..&user_scope=..&redirect_uri=.. with the values unchanged.
std::string authorize_url(const std::string& slack_base, const std::string& client_id,
                          const std::string& redirect_uri, const std::string& user_scope);

// Opens the authorize page; "Opened Slack OAuth", or "Failed to open browser: " and the opener's text.
Result<std::string> open_slack_oauth(const UrlOpener& opener, const std::string& slack_base,
                                     const std::string& client_id, const std::string& redirect_uri,
                                     const std::string& user_scope);

// Exchanges the deep link's key for the Slack token at {VITE_API_URL}/api/v1/token/slack, stores it
// under `slack_access_token` and emits `slack-token-updated` while `main` exists. A reply status
// outside 200-299 ends successfully with nothing changed.
Result<void> exchange_token(const ServiceEnv& env, EventBus& events, const std::string& key);

// Sets the Slack status "Tarnwell" :zap: until now + duration seconds; answers Slack's reply body.
Result<std::string> set_presence(const ServiceEnv& env, const std::string& slack_base, const Clock& clock,
                                 std::uint64_t duration);

// The Slack feature of the command bridge.
class SlackService final : public Slack {
 public:
  SlackService(ServiceEnv env, std::string slack_base, UrlOpener opener);

  Result<std::string> open_slack_oauth(AppContext& app, const std::string& client_id,
                                       const std::string& redirect_uri, const std::string& user_scope) override;
  // Reads the time from the runtime's clock (the system clock when there is no runtime).
  Result<std::string> set_presence(AppContext& app, std::uint64_t duration) override;

 private:
  ServiceEnv env_;
  std::string slack_base_;
  UrlOpener opener_;
};

// Built-in settings, the process-wide store, this build's Slack host and the given opener.
std::shared_ptr<Slack> make_slack(UrlOpener opener);

}  // namespace tarnwell_lib::script::slack
