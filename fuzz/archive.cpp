// Unpacking a release archive (gzip-compressed tar). It is verified before it is unpacked, but the
// unpacking must hold on its own: whatever the bytes, nothing lands outside the work folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "updater/archive.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = [] {
    const fs::path r = fs::temp_directory_path() / ("tarnwell-fuzz-archive-" + std::to_string(::getpid()));
    fs::remove_all(r);
    fs::create_directories(r);
    return r;
  }();
  const fs::path archive = root / "release.tar.gz";
  const fs::path into = root / "into";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fs::remove_all(into);
  fs::create_directory(into);
  (void)tarnwell_lib::updater::unpack_archive(archive, into);
  // Nothing but the archive and the work folder may exist beside it.
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path() != archive && entry.path() != into) std::abort();
  }
  fs::remove_all(into);
  return 0;
}
