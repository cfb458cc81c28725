// How the web views paint. WebKit paints page content through OpenGL by default; without a GPU
// (no DRM render node) that OpenGL is Mesa's software rasteriser, which paints the same pixels on
// the CPU at several times the cost in time and memory of WebKit's own CPU painting. GUI-free: the
// shell turns the answer into web view settings.
#pragma once

#include <filesystem>

namespace tarnwell_lib::host {

// WebKit's switch (read once by each of its processes, which inherit it) for painting page
// content on the CPU; the layers are still composited as usual.
inline constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Whether the folder of DRM devices holds a render node (renderD128, ...): a GPU that OpenGL can
// run on.
bool has_gpu_render_node(const std::filesystem::path& dri = "/dev/dri");

}  // namespace tarnwell_lib::host
