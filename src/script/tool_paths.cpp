#include "script/tool_paths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tarnwell_lib::script {

namespace {

std::string executable_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().string();
}

bool is_executable_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::string beside(const std::string& dir, const char* name, const std::string& fallback) {
  if (dir.empty()) return fallback;
  const std::string candidate = dir + "/" + name;
  return is_executable_file(candidate) ? candidate : fallback;
}

}  // namespace

ToolPaths ToolPaths::in_dir(const std::string& dir) {
  ToolPaths t;
  t.networksetup = dir + "/networksetup";
  t.defaults = dir + "/defaults";
  t.tccutil = dir + "/tccutil";
  return t;
}

ToolPaths resolve_tool_paths() {
  const char* override_dir = std::getenv("TARNWELL_TOOL_DIR");
  if (override_dir && *override_dir) return ToolPaths::in_dir(override_dir);
  const ToolPaths defaults;
  const std::string dir = executable_dir();
  ToolPaths t;
  t.networksetup = beside(dir, "networksetup", defaults.networksetup);
  t.defaults = beside(dir, "defaults", defaults.defaults);
  t.tccutil = beside(dir, "tccutil", defaults.tccutil);
  return t;
}

}  // namespace tarnwell_lib::script
