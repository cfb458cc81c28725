// Inference uses as many threads as there are CPUs this process may run on. ctest runs many test
// processes at once, and llama.cpp's spinning worker threads slow to a crawl when the machine is
// oversubscribed, so each test process confines itself to one CPU (chosen by its process id, so
// parallel tests spread out) before any test runs.
#include <sched.h>
#include <unistd.h>

namespace {

const bool g_pinned = [] {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  const int count = CPU_COUNT(&allowed);
  if (count <= 0) return false;
  int nth = static_cast<int>(getpid() % count);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed) || nth-- > 0) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
  }
  return false;
}();

}  // namespace

bool coach_test_pinned_to_one_cpu() { return g_pinned; }
