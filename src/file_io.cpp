#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "os_error.hpp"

namespace tarnwell_lib::file_io {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  std::string tmp = (path.parent_path() / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return err(last_os_error_text());
  auto fail = [&](int errnum) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err(os_error_text(errnum));
  };
  if (::fchmod(fd, mode) != 0) return fail(errno);
  if (!write_all(fd, data)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  // The new folder entry flushed too. Some file systems cannot sync a folder (EINVAL, EROFS); the
  // rename itself has happened.
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return err(last_os_error_text());
  const bool synced = ::fsync(dir) == 0 || errno == EINVAL || errno == EROFS;
  const int sync_error = errno;
  ::close(dir);
  if (!synced) return err(os_error_text(sync_error));
  return ok();
}

}  // namespace tarnwell_lib::file_io
