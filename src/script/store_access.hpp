// How background features reach the settings file: through an opener they are given, so tests
// can hand in a store of their own and the app hands in the shared one (store::open).
#pragma once

#include <functional>
#include <memory>

#include "result.hpp"
#include "store.hpp"

namespace tarnwell_lib::script {

using StoreOpener = std::function<Result<std::shared_ptr<store::Store>>()>;

// Opens the shared store.json of the process (store::open()).
StoreOpener default_store_opener();

}  // namespace tarnwell_lib::script
