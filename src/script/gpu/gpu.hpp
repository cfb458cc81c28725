// The GPU report of the start-up log: which back end the coach's inference runs on, detected
// once per process, and which GPU back ends this build of llama.cpp carries.
#pragma once

#include <optional>
#include <ostream>

namespace tarnwell_lib::script::gpu {

inline constexpr const char* kLogTarget = "tarnwell_lib::script::gpu";

enum class GpuBackend { Cuda, Hip, Metal, Cpu };

// "CUDA (NVIDIA)", "HIP (AMD)", "Metal (Apple)", "CPU"
const char* display_name(GpuBackend backend);
std::ostream& operator<<(std::ostream& out, GpuBackend backend);

// Asks llama.cpp's back-end registry for a GPU device; logs what it finds (two lines) and gives
// the back end that inference will use.
GpuBackend detect_gpu_backend_impl();

// Detects the back end on the first call (lines 1-3), then writes the configuration block.
// Never fails.
void log_gpu_info();

// The back end detected by the first log_gpu_info of the process, if it ran.
std::optional<GpuBackend> detected_backend();

}  // namespace tarnwell_lib::script::gpu
