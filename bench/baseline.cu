// The benchmark's yardstick: a straightforward layer normalisation, one block per row, scalar
// loads, and separate passes for the mean and the variance, each reduced through shared memory.
// Also a kernel that does nothing, with the entry point's six arguments, for the host-cost
// benchmark's direct launch.
#include "baseline.h"

#include <cuda_bf16.h>

namespace {  // internal linkage: the twin of this file links into the same program

constexpr int BASELINE_THREADS = 256;

__device__ float block_sum(float v, float* partial) {
  partial[threadIdx.x] = v;
  __syncthreads();
  for (int stride = BASELINE_THREADS / 2; stride > 0; stride /= 2) {
    if (static_cast<int>(threadIdx.x) < stride) partial[threadIdx.x] = partial[threadIdx.x] + partial[threadIdx.x + stride];
    __syncthreads();
  }
  const float total = partial[0];
  __syncthreads();  // partial is reused by the next sum
  return total;
}

__global__ void baseline_layernorm_kernel(__nv_bfloat16* out, const __nv_bfloat16* x, const __nv_bfloat16* weight,
                                          const __nv_bfloat16* bias, int cols, float eps) {
  __shared__ float partial[BASELINE_THREADS];
  const __nv_bfloat16* row = x + static_cast<long long>(blockIdx.x) * cols;
  __nv_bfloat16* out_row = out + static_cast<long long>(blockIdx.x) * cols;

  float sum = 0.0f;
  for (int c = threadIdx.x; c < cols; c += BASELINE_THREADS) sum += __bfloat162float(row[c]);
  const float mean = block_sum(sum, partial) / cols;

  float squares = 0.0f;
  for (int c = threadIdx.x; c < cols; c += BASELINE_THREADS) {
    const float d = __bfloat162float(row[c]) - mean;
    squares += d * d;
  }
  const float inv_std = rsqrtf(block_sum(squares, partial) / cols + eps);

  for (int c = threadIdx.x; c < cols; c += BASELINE_THREADS) {
    const float y = (__bfloat162float(row[c]) - mean) * inv_std * __bfloat162float(weight[c]) + __bfloat162float(bias[c]);
    out_row[c] = __float2bfloat16_rn(y);
  }
}

__global__ void empty_kernel(__nv_bfloat16*, const __nv_bfloat16*, const __nv_bfloat16*, const __nv_bfloat16*, int,
                             float) {}

}  // namespace

#if defined(__CUDACC__)

cudaError_t launch_baseline(__nv_bfloat16* out, const __nv_bfloat16* x, const __nv_bfloat16* weight,
                            const __nv_bfloat16* bias, int rows, int cols, float eps, cudaStream_t stream) {
  baseline_layernorm_kernel<<<rows, BASELINE_THREADS, 0, stream>>>(out, x, weight, bias, cols, eps);
  return cudaPeekAtLastError();
}

const void* empty_kernel_with_entry_arguments() { return reinterpret_cast<const void*>(empty_kernel); }

#endif
