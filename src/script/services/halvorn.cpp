#include "script/services/halvorn.hpp"

#include "script/services/fetch.hpp"

namespace tarnwell_lib::script::services::halvorn {

Result<Json> fetch_from_hv(const ServiceEnv& env, const std::string& method, const std::string& path,
                           const std::optional<Json>& body) {
  static const FetchSpec spec{"VITE_API_URL", false, "Empty response body from Halvorn API"};
  return fetch_json(env, spec, method, path, body);
}

Result<Json> who_am_i(const ServiceEnv& env) { return fetch_from_hv(env, "GET", "/api/v1/user"); }

}  // namespace tarnwell_lib::script::services::halvorn
