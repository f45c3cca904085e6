// The device programming interface for a kernel source compiled as host C++ (its "twin").
//
// Force-included ahead of the kernel source. Each GPU thread is a fiber on a host thread that runs
// one block at a time, so __shared__ variables are thread_local: one copy per block in flight.
// Barriers and shuffles are scheduling points where the stand-in checks that every thread of the
// block (every lane of the warp) takes part.
#ifndef STANDIN_DEVICE_H
#define STANDIN_DEVICE_H

#define __host__
#define __device__
#define __global__
#define __shared__ thread_local

#include <cuda_bf16.h>
#include <vector_functions.h>
#include <vector_types.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "reference.h"
#include "standin.h"

// Of the calling GPU thread; set by the scheduler each time it resumes a fiber.
extern thread_local uint3 threadIdx;
extern thread_local uint3 blockIdx;
extern thread_local dim3 blockDim;
extern thread_local dim3 gridDim;

namespace standin {

template <class T>
T shuffle(T value, int kind, unsigned mask, int arg) {
  static_assert(sizeof(T) <= 16 && std::is_trivially_copyable_v<T>, "shuffle of at most 16 bytes");
  T result;
  warp_exchange(&value, &result, sizeof(T), kind, mask, arg);
  return result;
}

template <class... A>
constexpr size_t arity(void (*)(A...)) { return sizeof...(A); }

template <class... A>
std::vector<size_t> arg_sizes(void (*)(A...)) { return {sizeof(A)...}; }

template <class... A, size_t... I>
void call_twin(void (*kernel)(A...), void** args, std::index_sequence<I...>) {
  kernel(*static_cast<std::remove_reference_t<A>*>(args[I])...);
}

// Runs one GPU thread of `KERNEL` from the launch's argument array.
template <auto KERNEL>
void twin_entry(void** args) {
  call_twin(KERNEL, args, std::make_index_sequence<arity(KERNEL)>{});
}

}  // namespace standin

inline void __syncthreads() { standin::sync_block(); }

template <class T>
inline T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = 32) {
  (void)width;
  return standin::shuffle(var, standin::SHFL_DOWN, mask, static_cast<int>(delta));
}

template <class T>
inline T __shfl_sync(unsigned mask, T var, int src_lane, int width = 32) {
  (void)width;
  return standin::shuffle(var, standin::SHFL_IDX, mask, src_lane);
}

inline int4 __ldg(const int4* p) {
  standin::check_global_access(p, sizeof(int4), "__ldg");
  return *p;
}

inline longlong2 __ldg(const longlong2* p) {
  standin::check_global_access(p, sizeof(longlong2), "__ldg");
  return *p;
}

inline float rsqrtf(float x) { return reference::rsqrt_model(x); }

// Registers the host twin of a kernel under the name its device code is registered with.
#define STANDIN_TWIN(kernel) \
  ::standin::register_twin(#kernel, &::standin::twin_entry<&kernel>, ::standin::arg_sizes(&kernel))

#endif
