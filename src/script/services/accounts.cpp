#include "script/services/accounts.hpp"

#include "script/oauth2.hpp"
#include "script/services/halvorn.hpp"
#include "script/services/pellory.hpp"

namespace tarnwell_lib::script::services {

AccountServices::AccountServices(ServiceEnv env) : env_(std::move(env)) {}

Result<void> AccountServices::exchange_code_for_token(AppContext&, const std::string& code,
                                                      const std::optional<std::string>& code_verifier) {
  return oauth2::exchange_code_for_token(env_, code, code_verifier);
}

Result<Json> AccountServices::who_am_i(AppContext&) { return halvorn::who_am_i(env_); }
Result<Json> AccountServices::get_huddles(AppContext&) { return pellory::get_huddles(env_); }
Result<Json> AccountServices::get_tasks(AppContext&, std::int32_t huddle_id) {
  return pellory::get_tasks(env_, huddle_id);
}
Result<void> AccountServices::sync_org_uuid(AppContext&) { return pellory::sync_org_uuid(env_); }

std::shared_ptr<Accounts> make_account_services() {
  return std::make_shared<AccountServices>(default_service_env());
}

}  // namespace tarnwell_lib::script::services
