// The CPU stand-in for the GPU and libcudart.so.12: what tests see of it beyond the runtime API.
//
// Kernels launched through the stand-in run on the host, one fiber per GPU thread, from a twin of
// their source compiled for the host against device.h. The functions below read the launch log
// and the runtime call trace, switch execution off, and register twins.
#ifndef STANDIN_H
#define STANDIN_H

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace standin {

struct Launch {
  std::string kernel;  // demangled name without namespace or parameters, e.g. "k<128>"
  dim3 grid, block;
  size_t shared_bytes;
  cudaStream_t stream;
  std::vector<std::vector<unsigned char>> args;  // bytes of each argument, when the twin is known
  cudaError_t status;                            // what the launch itself returned
  bool captured;                                 // recorded by a stream capture instead of run

  template <class T>
  T arg(size_t i) const {
    T value{};
    if (i < args.size() && args[i].size() == sizeof(T)) std::memcpy(&value, args[i].data(), sizeof(T));
    return value;
  }
};

// Launches since the last clear_trace(), in order, refused ones included.
std::vector<Launch> launches();
// Names of the runtime functions called since the last clear_trace(), from every host thread.
std::vector<std::string> calls();
void clear_trace();

// With execution off, launches are checked and recorded but no kernel runs.
void set_execution(bool run);

// The host threads that run a launch's blocks: one per CPU the process may use, or
// STANDIN_THREADS.
unsigned block_threads();

// Why the last kernel fault happened (divergence, misaligned or stray access), naming the kernel.
std::string last_fault();

// A host twin of a kernel: runs one GPU thread from the kernel's argument array.
using TwinEntry = void (*)(void** args);
void register_twin(const char* name, TwinEntry entry, std::vector<size_t> arg_sizes);

// Static shared memory of a registered kernel as built for the emulated device, or -1.
long static_shared_bytes(const void* host_stub);

// ---- called by kernel twins (device.h) --------------------------------------------------------

// A barrier of the calling thread's block.
void sync_block();
// Exchanges `bytes` (at most 16) within the warp: every lane offers `value` and receives the value
// of its source lane, lane + arg for SHFL_DOWN (its own value beyond lane 31), arg for SHFL_IDX.
enum { SHFL_DOWN = 0, SHFL_IDX = 1 };
void warp_exchange(const void* value, void* result, size_t bytes, int kind, unsigned mask, int arg);
// Faults the launch unless [p, p + bytes) is aligned to `bytes` and inside a live allocation.
void check_global_access(const void* p, size_t bytes, const char* what);

}  // namespace standin

// The launch log and the call trace as C, for tests that load the stand-in through ctypes.
extern "C" {
struct standin_launch {
  const char* kernel;  // as Launch::kernel
  unsigned grid[3], block[3];
  size_t shared_bytes;
  cudaStream_t stream;
  cudaError_t status;
};
// Copy up to `capacity` entries and return how many there are.
size_t standin_log_launches(standin_launch* entries, size_t capacity);
size_t standin_log_calls(const char** names, size_t capacity);
void standin_log_clear();
}

#endif
