// Host launchers of the self-test kernels (selftest_kernels.cu).
#ifndef STANDIN_SELFTEST_KERNELS_H
#define STANDIN_SELFTEST_KERNELS_H

#include <cuda_runtime_api.h>

// The host stub of static_shared_kernel, by which the runtime knows it.
extern const void* const static_shared_kernel_stub;

void launch_lane_sum(float* out);
void launch_publish(int* out, int blocks, int threads, int tag, bool with_barrier);
void launch_divergent(float* out, bool use_shuffle);
void launch_load(int4* out, const int4* in, int threads);
void launch_static_shared(float* out, size_t dynamic_bytes);
cudaError_t launch_config(dim3 grid, dim3 block, size_t dynamic_bytes, cudaStream_t stream, float* out);
void launch_scale(float* y, const float* x, float a, int n, cudaStream_t stream);

#endif
