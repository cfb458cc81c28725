// One JSON type for the whole native side: insertion order is kept, so payloads go out in the
// key order they were built in.
#pragma once

#include <nlohmann/json.hpp>

namespace tarnwell_lib {
using Json = nlohmann::ordered_json;
}
