// Whole writes: every byte to a descriptor, and a file replaced in one step.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "result.hpp"

namespace tarnwell_lib::file_io {

// Writes every byte, again after an interrupted write. False on failure, with errno set.
bool write_all(int fd, std::string_view data);

// Writes `data` to `path` through a hidden temporary file `.<name>.tmp-XXXXXX` in the same folder
// (given `mode`, flushed to disk, renamed over the old file, the folder entry flushed), so a crash
// leaves either the old file or the whole new one. Error: the system's text.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view data, mode_t mode);

}  // namespace tarnwell_lib::file_io
