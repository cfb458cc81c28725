#include <string>

#include "script/service_env.hpp"

namespace tarnwell_lib::script {

std::string json_error_text(const std::exception& e) {
  std::string text = e.what();
  if (text.rfind("[json.exception.", 0) == 0) {
    const auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

Result<Json> parse_json(const std::string& text) {
  try {
    return parse_outside_json(text);
  } catch (const Json::exception& e) {
    return err(json_error_text(e));
  }
}

}  // namespace tarnwell_lib::script
