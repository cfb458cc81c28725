#include "updater/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "os_error.hpp"

namespace tarnwell_lib::updater {

namespace fs = std::filesystem;

namespace {

Err invalid(const std::string& why) { return err("invalid release archive: " + why); }

// The entry's name as path components; "./" and empty components dropped. Errors for absolute
// names and "..".
Result<std::vector<std::string>> components_of(const std::string& name) {
  if (name.empty()) return invalid("an entry has no name");
  if (name.front() == '/') return invalid("the entry \"" + name + "\" has an absolute name");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto slash = name.find('/', start);
    std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return invalid("the entry \"" + name + "\" leaves the install folder");
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

Result<void> make_dirs(const fs::path& root, const std::vector<std::string>& parts, std::size_t count, const std::string& name) {
  fs::path at = root;
  for (std::size_t i = 0; i < count; ++i) {
    at /= parts[i];
    if (::mkdir(at.c_str(), 0755) == 0) continue;
    if (errno != EEXIST) return invalid("could not create " + at.string() + ": " + last_os_error_text());
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return invalid("the entry \"" + name + "\" is inside a file");
  }
  return ok();
}

Result<void> write_all(int fd, const char* data, std::size_t size, std::int64_t offset, const fs::path& where) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err("could not write " + where.string() + ": " + last_os_error_text());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return ok();
}

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

}  // namespace

Result<void> unpack_archive(const fs::path& archive_path, const fs::path& into) {
  std::unique_ptr<struct archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return invalid("out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    return invalid(archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot be opened");
  std::size_t files = 0;
  while (true) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return invalid(archive_error_string(a.get()) ? archive_error_string(a.get()) : "unreadable entry");
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    auto parts = components_of(name);
    if (!parts) return err(parts.error());
    if (parts->empty()) continue;  // the archive's own root "./"
    if (parts->front().starts_with(".update-")) return invalid("the entry \"" + name + "\" uses a reserved name");
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry))
      return invalid("the entry \"" + name + "\" is a link");
    const fs::path target = [&] {
      fs::path p = into;
      for (const auto& part : *parts) p /= part;
      return p;
    }();
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR: {
        if (auto made = make_dirs(into, *parts, parts->size(), name); !made) return made;
        break;
      }
      case AE_IFREG: {
        if (auto made = make_dirs(into, *parts, parts->size() - 1, name); !made) return made;
        const mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
          if (errno == EEXIST) return invalid("the entry \"" + name + "\" comes twice");
          return invalid("could not create " + target.string() + ": " + last_os_error_text());
        }
        struct Closer {
          int fd;
          ~Closer() { ::close(fd); }
        } closer{fd};
        if (::fchmod(fd, mode) != 0) return invalid("could not set the mode of " + target.string() + ": " + last_os_error_text());
        while (true) {
          const void* block = nullptr;
          std::size_t size = 0;
          la_int64_t offset = 0;
          int d = archive_read_data_block(a.get(), &block, &size, &offset);
          if (d == ARCHIVE_EOF) break;
          if (d != ARCHIVE_OK && d != ARCHIVE_WARN)
            return invalid(archive_error_string(a.get()) ? archive_error_string(a.get()) : "unreadable data");
          if (auto w = write_all(fd, static_cast<const char*>(block), size, offset, target); !w) return w;
        }
        // Sparse entries may end in a hole: give the file its full size.
        if (archive_entry_size_is_set(entry) && ::ftruncate(fd, archive_entry_size(entry)) != 0)
          return invalid("could not write " + target.string() + ": " + last_os_error_text());
        if (::fsync(fd) != 0) return invalid("could not write " + target.string() + ": " + last_os_error_text());
        ++files;
        break;
      }
      default:
        return invalid("the entry \"" + name + "\" is neither a file nor a folder");
    }
  }
  if (files == 0) return invalid("it holds no files");
  return ok();
}

}  // namespace tarnwell_lib::updater
