// Account sign-in: trades the authorization code from the loopback redirect for the account
// tokens, fetches the user's record and keeps all three in the settings store. Writes nothing to
// the log.
//
// PKCE: when the pages started the flow with a code challenge (S256), they pass the matching
// code_verifier; it then goes out as a sixth form field after the five fixed ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json.hpp"
#include "result.hpp"
#include "script/service_env.hpp"

namespace tarnwell_lib::script::oauth2 {

struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;
};

struct OAuthError {
  std::string error;
  std::string error_description;  // empty when absent or null
};

Result<TokenResponse> parse_token_response(const Json& value);
Result<OAuthError> parse_oauth_error(const Json& value);

// application/x-www-form-urlencoded, fields in the given order.
std::string form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

// RFC 7636: 43 to 128 characters of A-Z, a-z, 0-9, "-", ".", "_", "~".
bool valid_code_verifier(std::string_view verifier);

// The step get_user_info: GET {VITE_OAUTH_URL}/api/user with the bearer token (30 s limit).
Result<Json> get_user_info(const ServiceEnv& env, const std::string& access_token);

// The command body. Answers nothing on success; every failure text is listed in ARCHITECTURE.md.
Result<void> exchange_code_for_token(const ServiceEnv& env, const std::string& code,
                                     const std::optional<std::string>& code_verifier = std::nullopt);

}  // namespace tarnwell_lib::script::oauth2
