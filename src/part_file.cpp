#include "part_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "file_io.hpp"
#include "os_error.hpp"

namespace tarnwell_lib {

namespace {
constexpr std::string_view kPrefix = ".download-";
constexpr std::string_view kSuffix = ".part";
}  // namespace

PartFile::~PartFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty() && !committed_) ::unlink(path_.c_str());
}

Result<void> PartFile::create_for(const std::filesystem::path& target) {
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(target, ec))) return err(os_error_text(EISDIR));
  std::string tmpl = (target.parent_path() / (std::string(kPrefix) + "XXXXXX" + std::string(kSuffix))).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  fd_ = ::mkostemps(buf.data(), static_cast<int>(kSuffix.size()), O_CLOEXEC);
  if (fd_ < 0) return err(last_os_error_text());
  path_ = buf.data();
  if (::fchmod(fd_, 0644) != 0) return err(last_os_error_text());
  return ok();
}

Result<void> PartFile::write(std::string_view data) {
  if (!file_io::write_all(fd_, data)) return err(last_os_error_text());
  return ok();
}

Result<void> PartFile::commit(const std::filesystem::path& target) {
  if (::fsync(fd_) != 0) return err(last_os_error_text());
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return err(last_os_error_text());
  if (::rename(path_.c_str(), target.c_str()) != 0) return err(last_os_error_text());
  committed_ = true;
  return ok();
}

bool PartFile::is_part_name(std::string_view name) {
  return name.size() == kPrefix.size() + 6 + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

// ---- NameTurn ----

struct NameTurn::Slot {
  std::mutex mu;
  int users = 0;
};

namespace {
std::mutex& registry_mu() {
  static std::mutex mu;
  return mu;
}
template <class Slot>
std::map<std::string, Slot>& slots() {
  static std::map<std::string, Slot> map;
  return map;
}
}  // namespace

NameTurn::NameTurn(std::string name) : name_(std::move(name)) {
  {
    std::lock_guard lock(registry_mu());
    slot_ = &slots<Slot>()[name_];
    ++slot_->users;
  }
  slot_->mu.lock();
}

NameTurn::~NameTurn() {
  slot_->mu.unlock();
  std::lock_guard lock(registry_mu());
  if (--slot_->users == 0) slots<Slot>().erase(name_);
}

}  // namespace tarnwell_lib
