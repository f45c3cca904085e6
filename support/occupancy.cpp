// Theoretical occupancy from the toolkit's occupancy calculator (cuda_occupancy.h) with the
// published per-SM limits of each architecture the library runs on, no GPU needed.
//
// Reads lines "sm threads registers static_shared dynamic_shared" from stdin and writes
// "blocks_per_sm warps_per_sm occupancy limiter" for each; the performance report and the
// per-architecture audit drive it.
#include <cuda_occupancy.h>

#include <cstdio>
#include <cstring>

namespace {

// What differs between the architectures: resident threads and shared memory (KiB) per SM, as the
// CUDA C++ Programming Guide's table of compute capabilities gives them, and the architecture whose
// limits the 12.8 calculator applies. It predates sm_110 (sm_101 before CUDA 13 renumbered it),
// sm_103, which has sm_100's limits, and sm_121, which has sm_120's. The calculator knows each
// one's block limit.
struct Limits {
  int sm;
  int threads;
  int shared_kib;
  int calculator_sm;
};

constexpr Limits LIMITS[] = {
    {52, 2048, 96, 52},    {60, 2048, 64, 60},    {61, 2048, 96, 61},    {62, 2048, 64, 62},
    {70, 2048, 96, 70},    {72, 2048, 96, 72},    {75, 1024, 64, 75},    {80, 2048, 164, 80},
    {86, 1536, 100, 86},   {87, 1536, 164, 87},   {89, 1536, 100, 89},   {90, 2048, 228, 90},
    {100, 2048, 228, 100}, {101, 1536, 228, 101}, {103, 2048, 228, 100}, {110, 1536, 228, 101},
    {120, 1536, 100, 120}, {121, 1536, 100, 120},
};

bool device(int sm, cudaOccDeviceProp& p) {
  const Limits* limits = nullptr;
  for (const Limits& l : LIMITS) {
    if (l.sm == sm) limits = &l;
  }
  if (!limits) return false;
  p.computeMajor = limits->calculator_sm / 10;
  p.computeMinor = limits->calculator_sm % 10;
  p.maxThreadsPerBlock = 1024;
  p.maxThreadsPerMultiprocessor = limits->threads;
  p.regsPerBlock = 65536;
  p.regsPerMultiprocessor = 65536;
  p.warpSize = 32;
  p.sharedMemPerBlock = 48 * 1024;
  p.sharedMemPerMultiprocessor = static_cast<size_t>(limits->shared_kib) * 1024;
  p.reservedSharedMemPerBlock = sm >= 80 ? 1024 : 0;
  p.sharedMemPerBlockOptin = p.sharedMemPerMultiprocessor - p.reservedSharedMemPerBlock;
  p.numSms = 1;  // the figures are per SM; the calculator only asks for a positive count
  return true;
}

const char* limiter(const cudaOccResult& r) {
  if (r.limitingFactors & OCC_LIMIT_REGISTERS) return "registers";
  if (r.limitingFactors & OCC_LIMIT_SHARED_MEMORY) return "shared-memory";
  if (r.limitingFactors & OCC_LIMIT_WARPS) return "threads";
  if (r.limitingFactors & OCC_LIMIT_BLOCKS) return "blocks";
  return "none";
}

}  // namespace

int main() {
  int sm, threads, registers;
  size_t static_shared, dynamic_shared;
  while (std::scanf("%d %d %d %zu %zu", &sm, &threads, &registers, &static_shared, &dynamic_shared) == 5) {
    cudaOccDeviceProp prop;
    if (!device(sm, prop)) {
      std::printf("error\n");
      continue;
    }
    cudaOccFuncAttributes attributes;
    attributes.maxThreadsPerBlock = 1024;
    attributes.numRegs = registers;
    attributes.sharedSizeBytes = static_shared;
    cudaOccDeviceState state;
    cudaOccResult result;
    if (cudaOccMaxActiveBlocksPerMultiprocessor(&result, &prop, &attributes, &state, threads, dynamic_shared) !=
        CUDA_OCC_SUCCESS) {
      std::printf("error\n");
      continue;
    }
    const int warps = result.activeBlocksPerMultiprocessor * ((threads + 31) / 32);
    std::printf("%d %d %.4f %s\n", result.activeBlocksPerMultiprocessor, warps,
                warps / (prop.maxThreadsPerMultiprocessor / 32.0), limiter(result));
  }
  return 0;
}
