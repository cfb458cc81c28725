#include "script/oauth2.hpp"

#include <cctype>
#include <chrono>

#include "http/client.hpp"

namespace tarnwell_lib::script::oauth2 {
namespace {

constexpr std::chrono::seconds kTimeLimit{30};

std::string type_name(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number_float()) return "the number " + v.dump();
  if (v.is_number_integer() && v.get<std::int64_t>() < 0) return "the number " + v.dump();
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "a list";
  return "an object";
}

Result<std::string> required_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return err(std::string("missing field `") + key + "`");
  if (!it->is_string()) return err(std::string("field `") + key + "` must be a string, found " + type_name(*it));
  return it->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return err(std::string("field `") + key + "` must be a string or null, found " + type_name(*it));
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<TokenResponse> parse_token_response(const Json& value) {
  if (!value.is_object()) return err("expected a JSON object, found " + type_name(value));
  TokenResponse r;
  auto access = required_text(value, "access_token");
  if (!access) return err(access.error());
  r.access_token = std::move(access.value());
  auto type = required_text(value, "token_type");
  if (!type) return err(type.error());
  r.token_type = std::move(type.value());
  if (auto it = value.find("expires_in"); it != value.end() && !it->is_null()) {
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
      return err("field `expires_in` must be a non-negative whole number, found " + type_name(*it));
    }
    r.expires_in = it->get<std::uint64_t>();
  }
  auto refresh = optional_text(value, "refresh_token");
  if (!refresh) return err(refresh.error());
  r.refresh_token = std::move(refresh.value());
  auto scope = optional_text(value, "scope");
  if (!scope) return err(scope.error());
  r.scope = std::move(scope.value());
  return r;
}

Result<OAuthError> parse_oauth_error(const Json& value) {
  if (!value.is_object()) return err("expected a JSON object, found " + type_name(value));
  OAuthError e;
  auto error = required_text(value, "error");
  if (!error) return err(error.error());
  e.error = std::move(error.value());
  auto desc = optional_text(value, "error_description");
  if (!desc) return err(desc.error());
  e.error_description = desc->value_or("");
  return e;
}

std::string form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view s) {
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    encode(out, k);
    out += '=';
    encode(out, v);
  }
  return out;
}

bool valid_code_verifier(std::string_view v) {
  if (v.size() < 43 || v.size() > 128) return false;
  for (unsigned char c : v) {
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')) return false;
  }
  return true;
}

Result<Json> get_user_info(const ServiceEnv& env, const std::string& access_token) {
  auto client = http::Client::build({.timeout = kTimeLimit});
  if (!client) return err("Request error: " + client.error());
  http::Request req;
  req.method = http::Method::Get;
  req.url = env.setting("VITE_OAUTH_URL") + "/api/user";
  req.header("Content-Type", "application/json");
  req.header("Authorization", "Bearer " + access_token, true);
  auto reply = client->send(req);
  if (!reply) return err("Request error: " + reply.error());
  const int status = reply->status();
  auto body = reply->text();
  if (!body) return err("Read error: " + body.error());
  if (status < 200 || status > 299) return err("User info request failed: " + *body);
  auto value = parse_json(*body);
  if (!value) return err("Parse user info error: " + value.error());
  return std::move(value.value());
}

Result<void> exchange_code_for_token(const ServiceEnv& env, const std::string& code,
                                     const std::optional<std::string>& code_verifier) {
  if (code_verifier && !valid_code_verifier(*code_verifier)) return err("Invalid code verifier");

  const std::string client_id = env.setting("VITE_OAUTH_CLIENT_ID");
  const std::string client_secret = env.setting("VITE_OAUTH_CLIENT_SECRET");
  const std::string redirect_uri = env.setting("VITE_REDIRECT_URL");
  const std::string base = env.setting("VITE_OAUTH_URL");

  auto client = http::Client::build({.timeout = kTimeLimit});
  if (!client) return err("HTTP client build error: " + client.error());

  http::Request req;
  req.method = http::Method::Post;
  req.url = base + "/oauth/token";
  req.header("Content-Type", "application/x-www-form-urlencoded");
  if (code_verifier) {
    req.body = form_encode({{"grant_type", "authorization_code"},
                            {"code", code},
                            {"redirect_uri", redirect_uri},
                            {"client_id", client_id},
                            {"client_secret", client_secret},
                            {"code_verifier", *code_verifier}});
  } else {
    req.body = form_encode({{"grant_type", "authorization_code"},
                            {"code", code},
                            {"redirect_uri", redirect_uri},
                            {"client_id", client_id},
                            {"client_secret", client_secret}});
  }

  auto reply = client->send(req);
  if (!reply) return err("Request error: " + reply.error());
  const int status = reply->status();
  auto body = reply->text();
  if (!body) return err("Read error: " + body.error());

  auto value = parse_json(*body);
  if (!value) return err("Invalid JSON from server: " + value.error());
  const Json& json = *value;

  if (json.is_object() && json.contains("error")) {
    auto e = parse_oauth_error(json);
    if (!e) return err("Failed to parse OAuth error: " + e.error());
    return err("OAuth error: " + e->error + " - " + e->error_description);
  }
  if (status < 200 || status > 299) return err("Token request failed: HTTP " + http::status_text(status));

  auto tokens = parse_token_response(json);
  if (!tokens) return err("Parse token response error: " + tokens.error());

  auto opened = env.open_store();
  if (!opened) return err(opened.error());
  std::shared_ptr<store::Store> st = opened.value();
  st->set("corvane_access_token", Json(tokens->access_token));
  st->set("corvane_refresh_token", tokens->refresh_token ? Json(*tokens->refresh_token) : Json(nullptr));

  auto user = get_user_info(env, tokens->access_token);
  if (!user) return err("Failed to get user info: " + user.error());
  st->set("user", std::move(user.value()));

  if (auto saved = st->save(); !saved) return err(saved.error());
  return ok();
}

}  // namespace tarnwell_lib::script::oauth2
