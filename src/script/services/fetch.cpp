#include "script/services/fetch.hpp"

#include <cctype>

namespace tarnwell_lib::script::services {

http::Method method_from_text(std::string_view method) {
  std::string up(method);
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up == "PUT") return http::Method::Put;
  if (up == "DELETE") return http::Method::Delete;
  if (up == "POST") return http::Method::Post;
  return http::Method::Get;
}

Result<Json> fetch_json(const ServiceEnv& env, const FetchSpec& spec, const std::string& method,
                        const std::string& path, const std::optional<Json>& body) {
  auto opened = env.open_store();
  if (!opened) return err(opened.error());
  const std::shared_ptr<store::Store>& st = opened.value();

  auto token = st->get("corvane_access_token");
  if (!token || !token->is_string()) return err("No access token found");

  std::optional<std::string> organization_id;
  if (spec.organization_header) {
    if (auto org = st->get("organization"); org && org->is_object()) {
      if (auto it = org->find("uuid"); it != org->end() && it->is_string()) organization_id = it->get<std::string>();
    }
  }

  const std::string base = env.setting(spec.base_setting);
  http::Request req;
  req.url = base + path;
  // The token only goes to the configured service: the path must not move the request elsewhere.
  if (auto want = http::origin_of(base), got = http::origin_of(req.url); want && got && *want != *got) {
    return err("refused to send the access token to " + *got);
  }

  auto client = http::Client::build();
  if (!client) return err(client.error());
  req.method = method_from_text(method);
  req.header("Authorization", "Bearer " + token->get<std::string>(), true);
  if (organization_id) req.header("organizationuuid", *organization_id, true);
  if (body) {
    req.body = body->dump();
    req.header("Content-Type", "application/json");
  }

  auto reply = client->send(req);
  if (!reply) return err(reply.error());
  auto text = reply->text();
  if (!text) return err(text.error());
  if (text->empty()) return err(spec.empty_body_text);
  auto value = parse_json(*text);
  if (!value) return err("Failed to parse JSON: " + value.error());
  return std::move(value.value());
}

}  // namespace tarnwell_lib::script::services
