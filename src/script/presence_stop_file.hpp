// Where the presence detector's stop file lives, shared by the application and the detector
// program (which includes this header on its own, so it uses nothing but POSIX).
//
// The file sits in a per-user private folder "tarnwell-<uid>" inside the temporary folder
// ($TMPDIR, else /tmp). A shared /tmp lets any user create names there, so the folder only counts
// when it is a real directory (never a symlink) owned by this user with no access for others;
// otherwise another user could plant the stop file, or a symlink that makes us write elsewhere.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace tarnwell_lib::script::presence::stop_file {

inline constexpr const char* kFileName = "presence_detector.stop";

inline std::string folder_path() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp && *tmp) ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/tarnwell-" + std::to_string(::geteuid());
}

inline std::string file_path() { return folder_path() + "/" + kFileName; }

// Opens the private folder as a directory descriptor, or returns -1 with errno set. With create,
// a missing folder is made with mode 0700 and a folder of ours that others can reach is closed up
// to 0700; a folder that is a symlink or belongs to another user is refused (EPERM).
inline int open_folder(bool create) {
  const std::string dir = folder_path();
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  if ((st.st_mode & 077) != 0) {
    if (!create || ::fchmod(fd, 0700) != 0) {
      ::close(fd);
      errno = EPERM;
      return -1;
    }
  }
  return fd;
}

// True when a stop has been asked for: the stop file exists in our private folder.
inline bool requested() {
  const int dir = open_folder(false);
  if (dir < 0) return false;
  struct stat st {};
  const bool found = ::fstatat(dir, kFileName, &st, AT_SYMLINK_NOFOLLOW) == 0;
  ::close(dir);
  return found;
}

}  // namespace tarnwell_lib::script::presence::stop_file
