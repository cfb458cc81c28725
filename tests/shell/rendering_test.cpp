// Whether the machine has a GPU for WebKit's painting: a DRM render node in the device folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/support.hpp"
#include "host/rendering.hpp"

namespace tarnwell_lib::host {
namespace {

namespace fs = std::filesystem;
using tarnwell_test::TempDir;
using tarnwell_test::write_file;

TEST(Rendering, OnlyARenderNodeCountsAsAGpu) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::vector<const char*> entries;
    bool gpu;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"no device folder", {}, false},
           {"an empty device folder", {"."}, false},
           {"a display card only (no render node)", {"card0"}, false},
           {"a render node", {"card0", "renderD128"}, true},
           {"a second GPU's render node", {"by-path", "renderD129"}, true},
       }) {
    const fs::path dri = tmp.path() / c.name;
    if (!c.entries.empty()) fs::create_directories(dri);
    for (const char* entry : c.entries)
      if (std::string_view(entry) != ".") write_file(dri / entry, "");
    EXPECT_EQ(has_gpu_render_node(dri), c.gpu) << c.name;
  }
}

}  // namespace
}  // namespace tarnwell_lib::host
