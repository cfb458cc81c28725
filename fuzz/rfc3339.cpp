// RFC 3339 dates of the countdown commands (session start and end from the pages and the backend).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "script/timer.hpp"

using namespace tarnwell_lib::script::timer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t split = text.find('\n');
  const std::string start = text.substr(0, split);
  const std::string end = split == std::string::npos ? std::string() : text.substr(split + 1);
  const auto seconds = parse_rfc3339_seconds(start);
  const auto now = std::chrono::system_clock::now();
  const auto remaining = remaining_seconds(now, start, end);
  const auto elapsed = elapsed_seconds(now, start, end);
  if (!seconds && elapsed != 0) std::abort();  // an unreadable start counts as outside the window
  (void)remaining;
  if (seconds) {
    // A parsed instant prints and reads back to the same second (within the system clock's range
    // of nanoseconds, up to the year 2262).
    if (*seconds >= 0 && *seconds < 9'000'000'000LL) {
      const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(*seconds));
      if (parse_rfc3339_seconds(format_rfc3339_local(t)) != seconds) std::abort();
    }
  }
  return 0;
}
