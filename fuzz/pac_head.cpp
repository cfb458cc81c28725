// The request head of the proxy auto-configuration server's HTTP server (request line and header
// lines, as a browser or any local program sends them).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "script/pac_http.hpp"

using namespace tarnwell_lib::script::pac::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Head head;
  const auto outcome = parse_head(std::string_view(reinterpret_cast<const char*>(data), size), head);
  if (outcome == ReadOutcome::Request) {
    // What the server then relies on: a method and a target without blanks, a body it either
    // knows the length of or closes the connection after.
    if (head.method.empty() || head.target.empty() || head.method.find(' ') != std::string::npos ||
        head.target.find(' ') != std::string::npos) {
      std::abort();
    }
    if (head.body_unknown && head.keep_alive) std::abort();
  }
  return 0;
}
