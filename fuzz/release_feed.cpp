// The release feed the updater fetches (JSON from a server).
#include <cstdint>
#include <string_view>

#include "updater/feed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const char* target : {"linux-x86_64", "darwin-aarch64"}) {
    auto release = tarnwell_lib::updater::parse_feed(text, target);
    if (release) (void)release->raw.dump(-1, ' ', false, tarnwell_lib::Json::error_handler_t::replace);
  }
  return 0;
}
