// Kernels of the stand-in's self-test: an ordinary CUDA source, compiled for the GPU by the CUDA
// compiler and for the host as the stand-in's twin.
#include "selftest_kernels.h"

namespace {  // internal linkage: the twin of this file links into the same program

constexpr unsigned FULL_MASK = 0xffffffffu;

// Each lane passes its index through five shuffle-down steps, 16 down to 1.
__global__ void lane_sum_kernel(float* out) {
  float v = static_cast<float>(threadIdx.x);
  for (int offset = 16; offset > 0; offset /= 2) v = v + __shfl_down_sync(FULL_MASK, v, offset);
  out[threadIdx.x] = v;
}

// Thread 0 publishes a value that every thread then reads, with or without the barrier between.
__global__ void publish_kernel(int* out, int tag, int with_barrier) {
  __shared__ int s_value;
  if (threadIdx.x == 0) s_value = tag + static_cast<int>(blockIdx.x);
  if (with_barrier) __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = s_value;
}

// Only the lower half of the block reaches the barrier (or the lower half of the warp the shuffle).
__global__ void divergent_kernel(float* out, int use_shuffle) {
  float v = 1.0f;
  if (threadIdx.x < 16) {
    if (use_shuffle) v = __shfl_down_sync(FULL_MASK, v, 1);
    else __syncthreads();
  }
  out[threadIdx.x] = v;
}

__global__ void load_kernel(int4* out, const int4* in) { out[threadIdx.x] = __ldg(in + threadIdx.x); }

// 4 KiB of static shared memory, so the launch limit on dynamic memory is 44 KiB.
__global__ void static_shared_kernel(float* out) {
  __shared__ float s_buffer[1024];
  s_buffer[threadIdx.x] = static_cast<float>(threadIdx.x);
  __syncthreads();
  out[threadIdx.x] = s_buffer[1023 - threadIdx.x];
}

// The plain host program's kernel: y = a * x, grid-stride.
__global__ void scale_kernel(float* y, const float* x, float a, int n) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) y[i] = a * x[i];
}

}  // namespace

#if defined(__CUDACC__)

const void* const static_shared_kernel_stub = reinterpret_cast<const void*>(static_shared_kernel);

void launch_lane_sum(float* out) { lane_sum_kernel<<<1, 32>>>(out); }
void launch_publish(int* out, int blocks, int threads, int tag, bool with_barrier) {
  publish_kernel<<<blocks, threads>>>(out, tag, with_barrier);
}
void launch_divergent(float* out, bool use_shuffle) { divergent_kernel<<<1, 32>>>(out, use_shuffle); }
void launch_load(int4* out, const int4* in, int threads) { load_kernel<<<1, threads>>>(out, in); }
void launch_static_shared(float* out, size_t dynamic_bytes) {
  static_shared_kernel<<<1, 1024, dynamic_bytes>>>(out);
}
cudaError_t launch_config(dim3 grid, dim3 block, size_t dynamic_bytes, cudaStream_t stream, float* out) {
  static_shared_kernel<<<grid, block, dynamic_bytes, stream>>>(out);
  return cudaGetLastError();
}
void launch_scale(float* y, const float* x, float a, int n, cudaStream_t stream) {
  scale_kernel<<<4, 64, 0, stream>>>(y, x, a, n);
}

#endif
