// Addresses of the application's own URL scheme (tarnwellhq:) that reach the running program. On
// Linux the desktop opens such an address by starting the program with it; the running instance
// gets that launch's arguments and sends the addresses among them to the pages as
// "deep-link://new-url" with the list of addresses.
#pragma once

#include <string>
#include <vector>

namespace tarnwell_lib::platform::deep_links {

inline constexpr const char* kNewUrlEvent = "deep-link://new-url";
inline constexpr const char* kScheme = "tarnwellhq";

// The arguments after the program path whose scheme is tarnwellhq (compared without regard to case).
std::vector<std::string> scheme_addresses(const std::vector<std::string>& args);

}  // namespace tarnwell_lib::platform::deep_links
