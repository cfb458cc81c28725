// Downloads that never leave a half file under the final name: the body goes into a temporary
// file in the target's folder, which is flushed and renamed to the final name only once the body
// is whole. Whatever ends a download early (an error, a cancel) removes the temporary file; a
// process that is killed leaves it behind under a hidden name (".download-XXXXXX.part") that
// nothing takes for the real file. An earlier complete file stays until the rename replaces it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "result.hpp"

namespace tarnwell_lib {

// The temporary file of one download. Removed on destruction unless committed. Move-only.
class PartFile {
 public:
  PartFile() = default;
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Creates ".download-XXXXXX.part" (mode 0644) in the folder of target, the file the download
  // becomes. A folder (or a link to one) at target is refused up front. Error: the OS error text.
  Result<void> create_for(const std::filesystem::path& target);
  // Appends all bytes. Error: the OS error text.
  Result<void> write(std::string_view data);
  // Flushes, closes and renames the file to target. Error: the OS error text.
  Result<void> commit(const std::filesystem::path& target);

  // Whether a name in a download folder is such a temporary file.
  static bool is_part_name(std::string_view name);

 private:
  int fd_ = -1;
  std::string path_;
  bool committed_ = false;
};

// Downloads of one target take turns: holds a process-wide lock per name (a path) while alive.
class NameTurn {
 public:
  explicit NameTurn(std::string name);
  ~NameTurn();
  NameTurn(const NameTurn&) = delete;
  NameTurn& operator=(const NameTurn&) = delete;

 private:
  struct Slot;
  std::string name_;
  Slot* slot_ = nullptr;
};

}  // namespace tarnwell_lib
