#include "paths.hpp"

#include <cstdlib>

namespace tarnwell_lib::paths {

std::filesystem::path home_dir() {
  const char* home = std::getenv("HOME");
  return home && *home ? std::filesystem::path(home) : std::filesystem::path("/");
}

std::filesystem::path log_dir() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::filesystem::path base = state && *state ? std::filesystem::path(state) : home_dir() / ".local" / "state";
  return base / kIdentifier / "logs";
}

}  // namespace tarnwell_lib::paths

// Temporary until the folder helpers land: the application data folder alone.
namespace tarnwell_lib::paths {

std::filesystem::path app_data_dir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base = data && *data ? std::filesystem::path(data) : home_dir() / ".local" / "share";
  return base / kIdentifier;
}

}  // namespace tarnwell_lib::paths
