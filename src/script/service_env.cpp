#include "script/service_env.hpp"

#include "script/env.hpp"

namespace tarnwell_lib::script {

ServiceEnv default_service_env() {
  ServiceEnv env;
  env.setting = [](const std::string& name) { return env::get_env_var(name); };
  env.open_store = [] { return store::open(store::kDefaultFile); };
  return env;
}

}  // namespace tarnwell_lib::script
