#include "script/services/pellory.hpp"

#include <limits>

#include "log.hpp"
#include "script/services/fetch.hpp"

namespace tarnwell_lib::script::services::pellory {
namespace {
constexpr const char* kTarget = "tarnwell_lib::script::services::pellory";
}

Result<Json> fetch_from_pellory(const ServiceEnv& env, const std::string& method, const std::string& path,
                                const std::optional<Json>& body) {
  static const FetchSpec spec{"VITE_PELLORY_API", true, "Empty response body from Pellory API"};
  return fetch_json(env, spec, method, path, body);
}

Result<Json> get_huddles(const ServiceEnv& env) { return fetch_from_pellory(env, "GET", "/api/huddles"); }

Result<Json> get_tasks(const ServiceEnv& env, std::int32_t huddle_id) {
  return fetch_from_pellory(env, "GET", "/api/huddles/" + std::to_string(huddle_id) + "/tasks");
}

std::optional<std::uint64_t> parse_vantrel_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (kMax - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

Result<void> sync_org_uuid(const ServiceEnv& env) {
  log::info(kTarget, "Syncing from Pellory");
  auto reply = fetch_from_pellory(env, "GET", "/api/user");
  if (!reply) return err(reply.error());

  auto opened = env.open_store();
  if (!opened) return err(opened.error());
  const std::shared_ptr<store::Store>& st = opened.value();

  const Json& value = *reply;
  const Json* organizations = nullptr;
  if (value.is_object()) {
    if (auto data = value.find("data"); data != value.end() && data->is_object()) {
      if (auto orgs = data->find("organizations"); orgs != data->end() && orgs->is_array()) organizations = &*orgs;
    }
  }
  if (!organizations) return err("No organizations found in Pellory response");

  auto stored = st->get("organization");
  if (!stored || !stored->is_object()) return err("No active organization found in store");
  Json org = std::move(*stored);

  std::optional<std::uint64_t> id;
  if (auto it = org.find("id"); it != org.end()) {
    if (it->is_number_unsigned()) {
      id = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      id = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  if (id) {
    for (const Json& entry : *organizations) {
      if (!entry.is_object()) continue;
      auto vid = entry.find("vantrel_id");
      if (vid == entry.end() || !vid->is_string()) continue;
      const auto number = parse_vantrel_id(vid->get_ref<const std::string&>());
      if (!number || *number != *id) continue;
      if (auto uuid = entry.find("uuid"); uuid != entry.end() && uuid->is_string()) org["uuid"] = *uuid;
      break;
    }
  }

  st->set("organization", std::move(org));
  if (auto saved = st->save(); !saved) return err(saved.error());
  return ok();
}

}  // namespace tarnwell_lib::script::services::pellory
