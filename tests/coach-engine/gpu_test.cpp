// The GPU report of the start-up log.
#include "script/gpu/gpu.hpp"

#include "support.hpp"

namespace coach_test {
namespace {

namespace gpu = tarnwell_lib::script::gpu;

TEST(GpuReport, FirstCallDetectsOnceAndEveryCallWritesTheBlock) {
  LogCapture log(LogCapture::Output::Kept);
  ASSERT_FALSE(gpu::detected_backend().has_value());
  gpu::log_gpu_info();
  const std::vector<std::string> block = {
      "=== GPU Configuration ===", "Backend: CPU",          "CUDA Available: false",
      "HIP Available: false",      "Metal Available: false", "========================",
  };
  std::vector<std::string> first = {"Running on Linux, attempting GPU detection",
                                    "No GPU back end in this build, using the CPU", "GPU Backend detected: CPU"};
  first.insert(first.end(), block.begin(), block.end());
  EXPECT_EQ(log.take(gpu::kLogTarget), first);
  EXPECT_EQ(gpu::detected_backend(), gpu::GpuBackend::Cpu);

  gpu::log_gpu_info();
  EXPECT_EQ(log.take(gpu::kLogTarget), block);
}

}  // namespace
}  // namespace coach_test
