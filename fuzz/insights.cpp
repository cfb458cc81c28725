// The coach's insights: the generated text (whatever the model wrote) picked apart into the three
// lines, and the user's statistics (JSON from the backend, passed on by the pages).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json.hpp"
#include "script/ai/writers.hpp"

using namespace tarnwell_lib;
using namespace tarnwell_lib::script::ai;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // First line: the statistics; the rest: the generated text.
  const std::size_t split = input.find('\n');
  UserStats stats;
  try {
    stats = read_stats(parse_outside_json(input.substr(0, split)));
  } catch (const Json::exception&) {
  }
  (void)insights_prompt(stats);
  const std::string text = split == std::string::npos ? std::string() : input.substr(split + 1);
  const Json insights = parse_insights(trim_white_space(text), stats);
  if (!insights.is_array() || insights.size() != 3) std::abort();
  for (const Json& one : insights) {
    if (!one.is_object() || !one.contains("category") || !one.contains("text") || !one.at("text").is_string()) std::abort();
  }
  (void)insights.dump(-1, ' ', false, Json::error_handler_t::replace);
  return 0;
}
