#include "script/ai/models_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwell_lib::script::ai::agent {

namespace {

// Whether this process may create entries in the folder (a read-only mount counts as not, also
// for root).
bool can_write_in(const std::filesystem::path& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

}  // namespace

std::filesystem::path models_folder(const std::filesystem::path& exe_dir, const std::filesystem::path& user_data_dir) {
  const std::filesystem::path beside = exe_dir / "models";
  if (user_data_dir.empty()) return beside;
  struct stat st {};
  if (::stat(beside.c_str(), &st) == 0) {
    // Something else than a folder stands there: kept, so the commands report it as they always do.
    if (!S_ISDIR(st.st_mode) || can_write_in(beside)) return beside;
  } else if (errno == ENOENT && can_write_in(exe_dir)) {
    return beside;  // made by the first download
  }
  return user_data_dir / "models";
}

}  // namespace tarnwell_lib::script::ai::agent
