#include "json.hpp"

#include <string>

namespace tarnwell_lib {

namespace {

// nlohmann's own parse_error ids end at 115.
constexpr int kTooDeepId = 190;

}  // namespace

Json parse_outside_json(std::string_view text, const Json::parser_callback_t& also) {
  return parse_outside_json(text, kMaxJsonDepth, also);
}

Json parse_outside_json(std::string_view text, int max_depth, const Json::parser_callback_t& also) {
  return Json::parse(text, [&also, max_depth](int depth, Json::parse_event_t event, Json& parsed) {
    // The depth of a container's start event is the number of containers around it.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= max_depth) {
      throw Json::parse_error::create(kTooDeepId, 0, "JSON nested deeper than " + std::to_string(max_depth) + " levels",
                                      nullptr);
    }
    return also ? also(depth, event, parsed) : true;
  });
}

bool is_too_deep(const std::exception& e) {
  const auto* parse = dynamic_cast<const Json::parse_error*>(&e);
  return parse && parse->id == kTooDeepId;
}

}  // namespace tarnwell_lib
