// The request helper shared by the backend and OKR-service clients: bearer token from the
// settings store, optional JSON body, whole reply read and parsed as JSON whatever its status.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "json.hpp"
#include "result.hpp"
#include "script/service_env.hpp"

namespace tarnwell_lib::script::services {

// "PUT", "DELETE" and "POST" in any letter case give those methods; every other text gives GET.
http::Method method_from_text(std::string_view method);

struct FetchSpec {
  const char* base_setting;           // "VITE_PELLORY_API" or "VITE_API_URL"
  bool organization_header;           // send `organizationuuid` from the stored organisation
  const char* empty_body_text;        // "Empty response body from ... API"
};

Result<Json> fetch_json(const ServiceEnv& env, const FetchSpec& spec, const std::string& method,
                        const std::string& path, const std::optional<Json>& body);

}  // namespace tarnwell_lib::script::services
