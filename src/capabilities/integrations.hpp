// Bodies of the integration commands: account sign-in with the current-user and OKR-service
// clients, Slack, and the audio-track catalogue. Each runs inside a runtime task and may block on
// the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json.hpp"
#include "result.hpp"

namespace tarnwell_lib {

struct AppContext;

class Accounts {
 public:
  virtual ~Accounts() = default;
  // code_verifier: the PKCE verifier, when the pages started the sign-in with a code challenge.
  virtual Result<void> exchange_code_for_token(AppContext& app, const std::string& code,
                                               const std::optional<std::string>& code_verifier) = 0;
  virtual Result<Json> who_am_i(AppContext& app) = 0;
  virtual Result<Json> get_huddles(AppContext& app) = 0;
  virtual Result<Json> get_tasks(AppContext& app, std::int32_t huddle_id) = 0;
  virtual Result<void> sync_org_uuid(AppContext& app) = 0;
};

class Slack {
 public:
  virtual ~Slack() = default;
  // Runs on the main thread; answers the text of the authorisation step.
  virtual Result<std::string> open_slack_oauth(AppContext& app, const std::string& client_id,
                                               const std::string& redirect_uri, const std::string& user_scope) = 0;
  virtual Result<std::string> set_presence(AppContext& app, std::uint64_t duration) = 0;
};

class Tracks {
 public:
  virtual ~Tracks() = default;
  virtual Result<Json> get_tracks(AppContext& app) = 0;
  virtual Result<std::string> download_track(AppContext& app, std::int64_t track_id) = 0;
};

}  // namespace tarnwell_lib
