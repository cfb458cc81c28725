#include "script/gpu/gpu.hpp"

#include <ggml-backend.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "log.hpp"

// Compiled-in GPU back ends of the llama.cpp build (from its CMake package).
#ifndef TARNWELL_GGML_CUDA
#define TARNWELL_GGML_CUDA 0
#endif
#ifndef TARNWELL_GGML_HIP
#define TARNWELL_GGML_HIP 0
#endif
#ifndef TARNWELL_GGML_METAL
#define TARNWELL_GGML_METAL 0
#endif

namespace tarnwell_lib::script::gpu {

namespace {

std::once_flag g_detect_once;
// DETECTED_BACKEND: -1 until the once-only detection stores the back end.
std::atomic<int> g_detected{-1};

const char* truth(bool value) { return value ? "true" : "false"; }

}  // namespace

const char* display_name(GpuBackend backend) {
  switch (backend) {
    case GpuBackend::Cuda: return "CUDA (NVIDIA)";
    case GpuBackend::Hip: return "HIP (AMD)";
    case GpuBackend::Metal: return "Metal (Apple)";
    case GpuBackend::Cpu: return "CPU";
  }
  return "CPU";
}

std::ostream& operator<<(std::ostream& out, GpuBackend backend) { return out << display_name(backend); }

GpuBackend detect_gpu_backend_impl() {
  log::info(kLogTarget, "Running on Linux, attempting GPU detection");
  // A build without GPU back ends has nothing to find: the coach's library is left alone until a
  // coach request needs it (asking it for its devices sets up its CPU back end).
  if (!TARNWELL_GGML_CUDA && !TARNWELL_GGML_HIP && !TARNWELL_GGML_METAL) {
    log::info(kLogTarget, "No GPU back end in this build, using the CPU");
    return GpuBackend::Cpu;
  }
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    const auto type = ggml_backend_dev_type(dev);
    if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) continue;
    const std::string_view reg = ggml_backend_reg_name(ggml_backend_dev_backend_reg(dev));
    if (reg == "CUDA") {
      log::info(kLogTarget, "CUDA GPU support detected");
      return GpuBackend::Cuda;
    }
    if (reg == "ROCm" || reg == "HIP") {
      log::info(kLogTarget, "HIP GPU support detected");
      return GpuBackend::Hip;
    }
    if (reg == "Metal" || reg == "MTL") {
      log::info(kLogTarget, "Metal GPU support detected");
      return GpuBackend::Metal;
    }
  }
  log::info(kLogTarget, "No GPU back end in this build, using the CPU");
  return GpuBackend::Cpu;
}

void log_gpu_info() {
  std::call_once(g_detect_once, [] {
    const GpuBackend backend = detect_gpu_backend_impl();
    log::info(kLogTarget, std::string("GPU Backend detected: ") + display_name(backend));
    g_detected.store(static_cast<int>(backend));
  });
  const GpuBackend backend = detected_backend().value_or(GpuBackend::Cpu);
  log::info(kLogTarget, "=== GPU Configuration ===");
  log::info(kLogTarget, std::string("Backend: ") + display_name(backend));
  log::info(kLogTarget, std::string("CUDA Available: ") + truth(TARNWELL_GGML_CUDA));
  log::info(kLogTarget, std::string("HIP Available: ") + truth(TARNWELL_GGML_HIP));
  log::info(kLogTarget, std::string("Metal Available: ") + truth(TARNWELL_GGML_METAL));
  log::info(kLogTarget, "========================");
}

std::optional<GpuBackend> detected_backend() {
  const int value = g_detected.load();
  if (value < 0) return std::nullopt;
  return static_cast<GpuBackend>(value);
}

}  // namespace tarnwell_lib::script::gpu
