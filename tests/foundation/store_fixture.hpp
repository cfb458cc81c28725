// Shared pieces of the settings-store and secret-store tests: private folders and file helpers
// (foundation/support.hpp), a capture of log records, and a folder listing.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/support.hpp"
#include "support/log_capture.hpp"

namespace tarnwell_test {

namespace fs = std::filesystem;

// Names of the entries of a folder, sorted.
inline std::vector<std::string> list_dir(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tarnwell_test
