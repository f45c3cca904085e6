// Host launchers of the benchmark's own kernels (baseline.cu).
#ifndef LAYERNORM_BENCH_BASELINE_H
#define LAYERNORM_BENCH_BASELINE_H

#include <cuda_bf16.h>
#include <cuda_runtime_api.h>

cudaError_t launch_baseline(__nv_bfloat16* out, const __nv_bfloat16* x, const __nv_bfloat16* weight,
                            const __nv_bfloat16* bias, int rows, int cols, float eps, cudaStream_t stream);

// A kernel taking (out, x, weight, bias, int, float) that does nothing: the bare launch.
const void* empty_kernel_with_entry_arguments();

#endif
