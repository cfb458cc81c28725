#include "platform/deep_links.hpp"

#include <strings.h>

#include <cstring>

namespace tarnwell_lib::platform::deep_links {

std::vector<std::string> scheme_addresses(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  const std::size_t n = std::strlen(kScheme);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() > n && a[n] == ':' && ::strncasecmp(a.c_str(), kScheme, n) == 0) out.push_back(a);
  }
  return out;
}

}  // namespace tarnwell_lib::platform::deep_links
