// Theoretical occupancy from the toolkit's occupancy calculator (cuda_occupancy.h) with the
// published per-SM limits of sm_87 (Jetson AGX Orin) and sm_90 (H100 SXM), no GPU needed.
//
// Reads lines "sm threads registers static_shared dynamic_shared" from stdin and writes
// "blocks_per_sm warps_per_sm occupancy limiter" for each; the performance report drives it.
#include <cuda_occupancy.h>

#include <cstdio>
#include <cstring>

namespace {

cudaOccDeviceProp device(int sm) {
  cudaOccDeviceProp p;
  p.computeMajor = sm / 10;
  p.computeMinor = sm % 10;
  p.maxThreadsPerBlock = 1024;
  p.maxThreadsPerMultiprocessor = sm == 87 ? 1536 : 2048;
  p.regsPerBlock = 65536;
  p.regsPerMultiprocessor = 65536;
  p.warpSize = 32;
  p.sharedMemPerBlock = 48 * 1024;
  p.sharedMemPerMultiprocessor = (sm == 87 ? 164 : 228) * 1024;
  p.numSms = sm == 87 ? 16 : 132;
  p.sharedMemPerBlockOptin = (sm == 87 ? 163 : 227) * 1024;
  p.reservedSharedMemPerBlock = 1024;
  return p;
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
    const cudaOccDeviceProp prop = device(sm);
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
