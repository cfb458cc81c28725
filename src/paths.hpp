// Folders the native side uses, mapped to the XDG layout. HOME and XDG_* are read on every call,
// so tests that point them at temporary folders get private folders.
//
//   application data / local data : $XDG_DATA_HOME/com.tarnwell-app.app   (~/.local/share/...)
//   state                          : $XDG_STATE_HOME/com.tarnwell-app.app  (~/.local/state/...)
//   logs                           : <state>/logs
//   configuration                  : $XDG_CONFIG_HOME/com.tarnwell-app.app (~/.config/...)
//   cache                          : $XDG_CACHE_HOME/com.tarnwell-app.app  (~/.cache/...)
//   resources                      : $TARNWELL_RESOURCE_DIR, else the installed data folder, else
//                                    <source tree>/resources (running from a build folder)
//   executable folder              : folder of /proc/self/exe
//   installed data folder          : <prefix>/share/tarnwell when the executable is the installed
//                                    <prefix>/lib/tarnwell/tarnwell (`cmake --install`; <prefix>/bin/
//                                    tarnwell is a symbolic link to it, and /proc/self/exe names the
//                                    real file, so the helper programs, binaries/piper and models
//                                    stay beside the executable)
//   temporary                      : $TMPDIR, else /tmp
//
// HOME unset or empty: the account database's home folder, else "/". XDG_* values that are not
// absolute paths are ignored, as the XDG base-directory rules require.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "result.hpp"

namespace tarnwell_lib::paths {

inline constexpr const char* kIdentifier = "com.tarnwell-app.app";

std::filesystem::path home_dir();
std::filesystem::path app_data_dir();
std::filesystem::path app_local_data_dir();
std::filesystem::path app_state_dir();
std::filesystem::path log_dir();
std::filesystem::path app_config_dir();
std::filesystem::path app_cache_dir();
std::filesystem::path resource_dir();
// The installed data folder (pages under web/, the resource folder's files), or nothing when this
// executable is not an installed one (a build folder).
std::optional<std::filesystem::path> installed_data_dir();
Result<std::filesystem::path> executable_path();
Result<std::filesystem::path> executable_dir();
std::filesystem::path temp_dir();

// Creates the folder (and parents) with mode 0700 when missing. Folders that already exist keep
// their mode. Error text: the OS error, e.g. "Not a directory (os error 20)".
Result<void> ensure_dir(const std::filesystem::path& dir);
// ensure_dir for a folder that holds the user's own files (the data folder, certificates): one of
// ours that others may read or enter (made by an older version, by hand, by another program) is
// closed up to 0700 as well.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace tarnwell_lib::paths
