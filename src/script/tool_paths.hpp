// Where the outside tools that the blocking and permission commands run are found.
//
// By default these are the tools' usual names: `networksetup` and `defaults` looked up on the
// search path, `tccutil` at /usr/bin/tccutil. On Linux our own stand-ins of those tools are
// installed beside the executable and are preferred when present. TARNWELL_TOOL_DIR, when set,
// points every entry at that folder instead (tests use it for their own copies).
#pragma once

#include <string>

namespace tarnwell_lib::script {

struct ToolPaths {
  std::string networksetup = "networksetup";
  std::string defaults = "defaults";
  std::string tccutil = "/usr/bin/tccutil";

  // Every tool in one folder (a test's stand-ins).
  static ToolPaths in_dir(const std::string& dir);
};

// The table the application uses: TARNWELL_TOOL_DIR, else stand-ins beside the executable,
// else the defaults above. Read on every call.
ToolPaths resolve_tool_paths();

}  // namespace tarnwell_lib::script
