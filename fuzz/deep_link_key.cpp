// A second launch's arguments (any program can start one) and the key taken out of them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "script/env.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Arguments are separated by NUL, as in the process's argument list.
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  const auto key = tarnwell_lib::script::env::extract_key(args);
  if (key && (key->empty() || key->find('&') != std::string::npos)) std::abort();
  return 0;
}
