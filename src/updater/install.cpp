#include "updater/install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "log.hpp"
#include "os_error.hpp"

namespace tarnwell_lib::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tarnwell_lib::updater";

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

enum class How { Exchanged, Placed, MovedAside };

struct Step {
  std::string name;
  How how;
};

void fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

RenameFn system_rename() {
  return [](const fs::path& from, const fs::path& to, unsigned flags) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
  };
}

Result<void> check_release_root(const fs::path& root, const std::string& executable_name) {
  struct stat st {};
  const fs::path exe = root / executable_name;
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return err("invalid release archive: it has no executable named " + executable_name);
  return ok();
}

Result<void> swap_into(const fs::path& root, const fs::path& aside, const fs::path& install_dir, const std::string& executable_name,
                       const RenameFn& rename) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) return err("could not read the unpacked release: " + error_code_text(ec));
  std::sort(names.begin(), names.end());
  auto exe = std::find(names.begin(), names.end(), executable_name);
  if (exe != names.end()) std::rotate(exe, exe + 1, names.end());

  std::vector<Step> done;
  auto undo = [&] {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      const fs::path src = root / it->name, dst = install_dir / it->name, old = aside / it->name;
      int e = 0;
      switch (it->how) {
        case How::Exchanged: e = rename(src, dst, RENAME_EXCHANGE); break;
        case How::Placed: e = rename(dst, src, 0); break;
        case How::MovedAside:
          e = rename(dst, src, 0);
          if (e == 0) e = rename(old, dst, 0);
          break;
      }
      if (e != 0) log::error(kTarget, "could not put " + dst.string() + " back: " + os_error_text(e));
    }
  };
  for (const auto& name : names) {
    const fs::path src = root / name, dst = install_dir / name, old = aside / name;
    int e = 0;
    if (exists_no_follow(dst)) {
      e = rename(src, dst, RENAME_EXCHANGE);
      if (e == 0) {
        done.push_back({name, How::Exchanged});
        continue;
      }
      if (e == EINVAL || e == ENOSYS) {
        // No exchange on this file system: move the old entry aside, then the new one in.
        e = rename(dst, old, 0);
        if (e == 0) {
          e = rename(src, dst, 0);
          if (e == 0) {
            done.push_back({name, How::MovedAside});
            continue;
          }
          if (rename(old, dst, 0) != 0) log::error(kTarget, "could not put " + dst.string() + " back");
        }
      }
    } else {
      e = rename(src, dst, RENAME_NOREPLACE);
      if (e == EINVAL || e == ENOSYS) e = rename(src, dst, 0);
      if (e == 0) {
        done.push_back({name, How::Placed});
        continue;
      }
    }
    undo();
    return err("could not install " + dst.string() + ": " + os_error_text(e));
  }
  fsync_dir(install_dir);
  return ok();
}

}  // namespace tarnwell_lib::updater
