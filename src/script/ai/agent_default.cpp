// The application's own sources of the active model: the shared settings store and the running
// executable. Kept apart so that code using injected sources does not pull these in.
#include "paths.hpp"
#include "script/ai/agent.hpp"
#include "store.hpp"

namespace tarnwell_lib::script::ai::agent {

ModelPathSources default_model_path_sources() {
  return ModelPathSources{
      .open_store = [] { return store::open(store::kDefaultFile); },
      .executable_path = [] { return paths::executable_path(); },
      .local_data_dir = [] { return paths::app_local_data_dir(); },
  };
}

Result<std::filesystem::path> get_model_path() { return get_model_path(default_model_path_sources()); }

}  // namespace tarnwell_lib::script::ai::agent
