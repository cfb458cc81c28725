// What the sign-in and the service clients need from their surroundings: the built-in settings
// and the shared settings store. Production code uses default_service_env(); tests point the
// settings at local fake servers and the store at a store of their own.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "json.hpp"
#include "result.hpp"
#include "store.hpp"

namespace tarnwell_lib::script {

struct ServiceEnv {
  // get_env_var
  std::function<std::string(const std::string&)> setting;
  // Opens the settings store "store.json".
  std::function<Result<std::shared_ptr<store::Store>>()> open_store;
};

// get_env_var and the process-wide store registry.
ServiceEnv default_service_env();

// The JSON reader's own error text, without the library's "[json.exception...] " tag.
std::string json_error_text(const std::exception& e);

// Parses a whole text as JSON; the error is json_error_text of the reader's failure.
Result<Json> parse_json(const std::string& text);

}  // namespace tarnwell_lib::script
