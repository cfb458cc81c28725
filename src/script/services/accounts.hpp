// The account-services feature of the command bridge: sign-in code exchange, current user and
// the OKR-service commands, over the clients of oauth2, halvorn and pellory.
#pragma once

#include <memory>

#include "capabilities/integrations.hpp"
#include "script/service_env.hpp"

namespace tarnwell_lib::script::services {

class AccountServices final : public Accounts {
 public:
  explicit AccountServices(ServiceEnv env);

  Result<void> exchange_code_for_token(AppContext& app, const std::string& code,
                                       const std::optional<std::string>& code_verifier) override;
  Result<Json> who_am_i(AppContext& app) override;
  Result<Json> get_huddles(AppContext& app) override;
  Result<Json> get_tasks(AppContext& app, std::int32_t huddle_id) override;
  Result<void> sync_org_uuid(AppContext& app) override;

 private:
  ServiceEnv env_;
};

// Built-in settings table and the process-wide settings store.
std::shared_ptr<Accounts> make_account_services();

}  // namespace tarnwell_lib::script::services
