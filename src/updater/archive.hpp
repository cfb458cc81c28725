// Unpacking a verified release archive: a gzip-compressed tar whose entries are the files of the
// install folder, relative to it ("tarnwell", "presence_detector", "share/...").
#pragma once

#include <filesystem>

#include "result.hpp"

namespace tarnwell_lib::updater {

// Unpacks `archive` into the existing empty folder `into`. Only folders and regular files are
// taken (files keep their executable bit, everything else is 0644/0755); links, devices and
// other kinds, absolute names, ".." and an entry that comes twice are refused, as are top-level
// names starting with ".update-" (the updater's own work folders). Files are flushed to disk.
// Errors start with "invalid release archive: ".
Result<void> unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& into);

}  // namespace tarnwell_lib::updater
