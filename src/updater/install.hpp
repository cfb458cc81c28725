// Putting an unpacked release in place.
//
// The install folder is the folder of the running executable. A release is unpacked into
// "<install>/.update-XXXXXX/root" (same file system, so renames are atomic); each top-level
// entry of that root then takes the place of the entry of the same name in the install folder,
// in one rename each: renameat2(RENAME_EXCHANGE) for a name that exists (the old entry ends up
// in the work folder), RENAME_NOREPLACE for a new one. The executable goes last, so it never
// appears before the files that come with it. When any step fails, the steps done so far are
// undone in reverse order and the install folder is as it was. Entries the release does not
// carry (downloaded models, for example) are left alone. A work folder that an interrupted
// update left behind is removed by the next update once it is an hour old.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "result.hpp"

namespace tarnwell_lib::updater {

// renameat2(from, to, flags): 0, or the errno value. Tests substitute one that fails on demand.
using RenameFn = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags)>;
RenameFn system_rename();

// The unpacked release must carry the executable as a regular file with its executable bit.
Result<void> check_release_root(const std::filesystem::path& root, const std::string& executable_name);

// Swaps the top-level entries of `root` into `install_dir` as described above. `aside` is an
// empty folder on the same file system, used only where the file system cannot exchange names.
// On success `root` and `aside` hold what was replaced (the caller removes them).
Result<void> swap_into(const std::filesystem::path& root, const std::filesystem::path& aside, const std::filesystem::path& install_dir,
                       const std::string& executable_name, const RenameFn& rename = system_rename());

}  // namespace tarnwell_lib::updater
