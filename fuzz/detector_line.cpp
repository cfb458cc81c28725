// One line of the presence detector's standard output: a score, an error or nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "script/presence.hpp"

using tarnwell_lib::script::presence::LineKind;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto line =
      tarnwell_lib::script::presence::read_output_line(std::string_view(reinterpret_cast<const char*>(data), size));
  switch (line.kind) {
    case LineKind::Score:
      if (!line.payload.is_object() || line.payload.size() != 2 || !line.payload.contains("score") ||
          !line.payload.contains("present") || !line.payload.at("score").is_number() ||
          !line.payload.at("present").is_boolean()) {
        std::abort();
      }
      break;
    case LineKind::Error:
      if (!line.payload.is_string()) std::abort();
      break;
    case LineKind::Ignored:
      break;
  }
  (void)line.payload.dump();  // as the event goes out
  return 0;
}
