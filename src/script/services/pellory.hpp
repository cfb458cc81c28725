// The Pellory OKR-service client: huddles, the tasks of a huddle, and matching the stored
// organisation with the service's own identifier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"
#include "result.hpp"
#include "script/service_env.hpp"

namespace tarnwell_lib::script::services::pellory {

// A request to {VITE_PELLORY_API}{path} with the stored bearer token and, when the stored
// organisation has a text `uuid`, the header `organizationuuid`; the reply parsed as JSON.
Result<Json> fetch_from_pellory(const ServiceEnv& env, const std::string& method, const std::string& path,
                                const std::optional<Json>& body = std::nullopt);

Result<Json> get_huddles(const ServiceEnv& env);
Result<Json> get_tasks(const ServiceEnv& env, std::int32_t huddle_id);
// Copies the `uuid` of the OKR-service organisation whose `vantrel_id` equals the stored
// organisation's `id` into the stored organisation, then saves.
Result<void> sync_org_uuid(const ServiceEnv& env);

// Reads a `vantrel_id` text: optional "+", then one or more decimal digits, at most 2^64 - 1.
std::optional<std::uint64_t> parse_vantrel_id(std::string_view text);

}  // namespace tarnwell_lib::script::services::pellory
