// One JSON type for the whole native side: insertion order is kept, so payloads go out in the
// key order they were built in.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwell_lib {
using Json = nlohmann::ordered_json;

// The deepest nesting accepted in JSON from outside the process (pages, servers, files, child
// processes). Reading, copying, comparing and writing a JSON value recurse once per level, so a
// text nested tens of thousands deep would overflow the stack; nothing we read comes near this.
inline constexpr int kMaxJsonDepth = 128;

// Parses JSON from outside the process, refusing a text nested deeper than kMaxJsonDepth.
// Throws what Json::parse throws: a Json::parse_error for bad syntax and for too deep a text
// (is_too_deep tells the latter). `also` sees every parse event, as Json::parse's callback does;
// its answer decides whether the value is kept.
Json parse_outside_json(std::string_view text, const Json::parser_callback_t& also = nullptr);
// The same with a limit of the caller's: a file of ours that holds outside values inside
// containers of its own reads them back with room for those containers.
Json parse_outside_json(std::string_view text, int max_depth, const Json::parser_callback_t& also = nullptr);

// Whether the exception is parse_outside_json's refusal of too deep a text.
bool is_too_deep(const std::exception& e);

}  // namespace tarnwell_lib
