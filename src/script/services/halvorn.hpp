// The backend's current-user client.
#pragma once

#include <optional>
#include <string>

#include "json.hpp"
#include "result.hpp"
#include "script/service_env.hpp"

namespace tarnwell_lib::script::services::halvorn {

// A request to {VITE_API_URL}{path} with the stored bearer token; the reply parsed as JSON.
Result<Json> fetch_from_hv(const ServiceEnv& env, const std::string& method, const std::string& path,
                           const std::optional<Json>& body = std::nullopt);

// GET /api/v1/user: the current-user record.
Result<Json> who_am_i(const ServiceEnv& env);

}  // namespace tarnwell_lib::script::services::halvorn
