#include "script/slack.hpp"

#include <limits>
#include <optional>

#include "app_context.hpp"
#include "http/client.hpp"
#include "script/oauth2.hpp"

#ifndef TARNWELL_SLACK_URL
#error "TARNWELL_SLACK_URL must be defined by the build"
#endif

namespace tarnwell_lib::script::slack {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool success_status(int status) { return status >= 200 && status <= 299; }

// The client's error texts name the request address ("... for url (ADDRESS): cause"). The key
// exchange's address carries the key in its query, so every named address loses its query.
std::string without_queries(std::string text) {
  static constexpr std::string_view kMarkers[] = {"url (", "URL ("};
  for (std::string_view marker : kMarkers) {
    std::size_t from = 0;
    while ((from = text.find(marker, from)) != std::string::npos) {
      const std::size_t start = from + marker.size();
      std::size_t end = text.find("): ", start);
      if (end == std::string::npos) end = text.rfind(')');
      if (end == std::string::npos || end < start) end = text.size();
      const std::size_t q = text.find('?', start);
      if (q != std::string::npos && q < end) text.erase(q, end - q);
      from = start;
    }
  }
  return text;
}

}  // namespace

Json Status::to_json() const {
  Json j = Json::object();
  j["status_text"] = status_text;
  j["status_emoji"] = status_emoji;
  j["status_expiration"] = status_expiration;
  return j;
}

Result<SlackTokenResponse> parse_slack_token_response(const Json& value) {
  if (!value.is_object()) return err("expected an object with a `slack_token` field");
  auto it = value.find("slack_token");
  if (it == value.end()) return err("missing field `slack_token`");
  if (!it->is_string()) return err("field `slack_token` must be a string");
  return SlackTokenResponse{it->get<std::string>()};
}

std::string slack_base_url() { return TARNWELL_SLACK_URL; }

std::uint64_t status_expiration(std::chrono::system_clock::time_point now, std::uint64_t duration) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // duration_cast truncates towards zero; before 1970 the status would already be over.
  const std::uint64_t base = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return duration > kMax - base ? kMax : base + duration;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string authorize_url(const std::string& slack_base, const std::string& client_id,
                          const std::string& redirect_uri, const std::string& user_scope) {
  return slack_base + "/oauth/v2/authorize?client_id=" + client_id + "&user_scope=" + user_scope +
         "&redirect_uri=" + redirect_uri;
}

Result<std::string> open_slack_oauth(const UrlOpener& opener, const std::string& slack_base,
                                     const std::string& client_id, const std::string& redirect_uri,
                                     const std::string& user_scope) {
  if (!opener) return err("Failed to open browser: no URL opener is available");
  auto opened = opener(authorize_url(slack_base, client_id, redirect_uri, user_scope));
  if (!opened) return err("Failed to open browser: " + opened.error());
  return std::string("Opened Slack OAuth");
}

Result<void> exchange_token(const ServiceEnv& env, EventBus& events, const std::string& key) {
  const std::string base = env.setting("VITE_API_URL");
  auto opened = env.open_store();
  if (!opened) return err(opened.error());
  std::shared_ptr<store::Store> st = opened.value();
  const std::optional<Json> account_token = st->get("corvane_access_token");
  if (!account_token || !account_token->is_string()) return err("No access token found");

  auto client = http::Client::build();
  if (!client) return err("Request error: " + without_queries(client.error()));

  http::Request req;
  req.method = http::Method::Get;
  req.url = base + "/api/v1/token/slack?token=" + percent_encode(key);
  req.header("Content-Type", "application/json");
  req.header("Authorization", "Bearer " + account_token->get<std::string>(), true);
  auto reply = client->send(req);
  if (!reply) return err("Request error: " + without_queries(reply.error()));
  // A refused or unknown key: the backend has said no, and there is nothing to tell anyone.
  if (!success_status(reply->status())) return ok();

  auto body = reply->text();
  if (!body) return err("Failed to parse JSON: " + without_queries(body.error()));
  auto value = parse_json(*body);
  if (!value) return err("Failed to parse JSON: " + value.error());
  auto parsed = parse_slack_token_response(*value);
  if (!parsed) return err("Failed to parse JSON: " + parsed.error());

  st->set("slack_access_token", Json(std::move(parsed->slack_token)));
  if (auto saved = st->save(); !saved) return err(saved.error());

  Json payload = Json::object();
  payload["token"] = "example";
  if (auto sent = events.emit_if_main(kTokenUpdatedEvent, payload); !sent) {
    return err("Failed to emit: " + sent.error());
  }
  return ok();
}

Result<std::string> set_presence(const ServiceEnv& env, const std::string& slack_base, const Clock& clock,
                                 std::uint64_t duration) {
  auto opened = env.open_store();
  if (!opened) return err(opened.error());
  const std::optional<Json> token = opened.value()->get("slack_access_token");
  if (!token || !token->is_string()) return err("No access token found");

  Status status;
  status.status_expiration = status_expiration(clock.now(), duration);

  auto client = http::Client::build();
  if (!client) return err(client.error());
  http::Request req;
  req.method = http::Method::Post;
  req.url = slack_base + "/api/users.profile.set";
  req.header("Authorization", "Bearer " + token->get<std::string>(), true);
  req.header("Content-Type", "application/x-www-form-urlencoded");
  const std::string profile = status.to_json().dump();
  req.body = oauth2::form_encode({{"profile", profile}});

  auto reply = client->send(req);
  if (!reply) return err(reply.error());
  auto body = reply->text();
  if (!body) return err(body.error());
  // Slack answers errors with status 200 and "ok": false; the status line says nothing.
  if (body->find("\"ok\":true") != std::string::npos) return std::move(body.value());
  return err("Slack API error: " + *body);
}

SlackService::SlackService(ServiceEnv env, std::string slack_base, UrlOpener opener)
    : env_(std::move(env)), slack_base_(std::move(slack_base)), opener_(std::move(opener)) {}

Result<std::string> SlackService::open_slack_oauth(AppContext&, const std::string& client_id,
                                                   const std::string& redirect_uri, const std::string& user_scope) {
  return slack::open_slack_oauth(opener_, slack_base_, client_id, redirect_uri, user_scope);
}

Result<std::string> SlackService::set_presence(AppContext& app, std::uint64_t duration) {
  const Clock& clock = app.runtime ? app.runtime->clock() : system_clock();
  return slack::set_presence(env_, slack_base_, clock, duration);
}

std::shared_ptr<Slack> make_slack(UrlOpener opener) {
  return std::make_shared<SlackService>(default_service_env(), slack_base_url(), std::move(opener));
}

}  // namespace tarnwell_lib::script::slack
