#include "paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "os_error.hpp"

namespace tarnwell_lib::paths {

namespace fs = std::filesystem;

namespace {

// An XDG base variable counts only when it holds an absolute path; relative values are ignored.
fs::path xdg_base(const char* name, const fs::path& fallback_under_home) {
  const char* value = std::getenv(name);
  if (value && *value == '/') return fs::path(value);
  return home_dir() / fallback_under_home;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value && *value) return std::string(value);
  return std::nullopt;
}

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

fs::path home_dir() {
  if (auto home = env_text("HOME")) return fs::path(*home);
  // No HOME: fall back to the account database, then to the root folder.
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return fs::path("/");
}

fs::path app_data_dir() { return xdg_base("XDG_DATA_HOME", fs::path(".local") / "share") / kIdentifier; }

fs::path app_local_data_dir() { return app_data_dir(); }

fs::path app_state_dir() { return xdg_base("XDG_STATE_HOME", fs::path(".local") / "state") / kIdentifier; }

fs::path log_dir() { return app_state_dir() / "logs"; }

fs::path app_config_dir() { return xdg_base("XDG_CONFIG_HOME", fs::path(".config")) / kIdentifier; }

fs::path app_cache_dir() { return xdg_base("XDG_CACHE_HOME", fs::path(".cache")) / kIdentifier; }

std::optional<fs::path> installed_data_dir() {
  auto exe_dir = executable_dir();
  if (!exe_dir.ok()) return std::nullopt;
  // Only the installed layout counts, so a build folder never picks up a stray share/ folder.
  const fs::path& dir = *exe_dir;
  if (dir.filename() != "tarnwell" || dir.parent_path().filename() != "lib") return std::nullopt;
  const fs::path data = dir.parent_path().parent_path() / "share" / "tarnwell";
  if (!is_dir(data)) return std::nullopt;
  return data;
}

fs::path resource_dir() {
  if (auto dir = env_text("TARNWELL_RESOURCE_DIR")) return fs::path(*dir);
  if (auto installed = installed_data_dir()) return *installed;
  return fs::path(TARNWELL_SOURCE_DIR) / "resources";
}

Result<fs::path> executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return err(error_code_text(ec));
  return exe;
}

Result<fs::path> executable_dir() {
  auto exe = executable_path();
  if (!exe.ok()) return err(exe.error());
  return exe->parent_path();
}

fs::path temp_dir() {
  if (auto tmp = env_text("TMPDIR")) return fs::path(*tmp);
  return fs::path("/tmp");
}

Result<void> ensure_dir(const fs::path& dir) {
  if (dir.empty()) return err(os_error_text(ENOENT));
  // Walk the path from the top, creating each missing level with 0700.
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    const int e = errno;
    if (e == EEXIST) {
      if (is_dir(current)) continue;
      return err(os_error_text(ENOTDIR));
    }
    // A level we may not create may still exist (e.g. a read-only parent we can pass through).
    if (is_dir(current)) continue;
    return err(os_error_text(e));
  }
  return ok();
}

Result<void> ensure_private_dir(const fs::path& dir) {
  if (auto made = ensure_dir(dir); !made) return made;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return err(last_os_error_text());
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return err(last_os_error_text());
  }
  return ok();
}

}  // namespace tarnwell_lib::paths

