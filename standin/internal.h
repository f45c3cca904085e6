// What the stand-in's own files share: nothing here is part of what tests see (standin.h) or
// what kernel twins call (device.h), and none of it is exported from the library.
//
//   runtime.cpp         the runtime API: errors and the call trace, the launch log, device memory,
//                       streams, events, the device's properties and the launch itself
//   capture.cpp         stream capture, graphs and their replay
//   registry.cpp        the kernels that the CUDA compiler's host code registers, their host twins,
//                       and what the fat binary says of each (its static shared memory)
//   scheduler.cpp       running a launch: blocks over a pool of host threads, one fiber per GPU
//                       thread, barriers, shuffles, checked global accesses and kernel faults
//   context_switch.cpp  the stack switch between fibers, for x86-64 and AArch64
#ifndef STANDIN_INTERNAL_H
#define STANDIN_INTERNAL_H

#include <cuda_runtime_api.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "standin.h"

#define STANDIN_API extern "C" __attribute__((visibility("default")))

#pragma GCC visibility push(hidden)

namespace standin {

constexpr int WARP_SIZE = 32;

// ---- runtime.cpp -------------------------------------------------------------------------------

// A kernel fault: the context is lost, and every synchronising call from now on reports it.
extern std::atomic<cudaError_t> sticky_error;

// Whether [p, p + bytes) lies inside one live allocation of device memory.
bool inside_allocation(const void* p, size_t bytes);

// Appends a runtime call's name to the call trace.
void trace(const char* name);
// The runtime's convention: a failing call records its error as the thread's last error.
cudaError_t record(cudaError_t e);
bool valid_stream(cudaStream_t s);
// Whether work on `s` waits for the legacy stream's (and the legacy stream's for it).
bool blocking_stream(cudaStream_t s);

struct Kernel;
// Runs an accepted launch (unless execution is off); a fault becomes the sticky error.
cudaError_t run_kernel(const Kernel* kernel, dim3 grid, dim3 block, void** args);

// ---- capture.cpp -------------------------------------------------------------------------------

// Whether any stream captures: until one does, work runs with no further look.
bool any_capture();
// Work enqueued on `stream`: when a capture takes it, *status is what the call returns, `work` is
// in the capture's graph if that status is cudaSuccess, and the caller must not run it.
bool capture_takes(cudaStream_t stream, std::function<cudaError_t()>&& work, cudaError_t* status);
// What capture says of a call that waits for `stream` (the legacy stream included) or for the whole
// device: cudaSuccess, or the runtime's status, having invalidated the captures waited for.
cudaError_t capture_wait(cudaStream_t stream);
cudaError_t capture_wait_device();
// What capture says of cudaMalloc and cudaFree, which global and thread-local captures prohibit.
cudaError_t capture_unsafe_call();
// cudaEventRecord: true when a capture takes the record, *status being what the call returns
// (the event then stands for the capture's nodes so far); false for an ordinary record.
bool capture_records(cudaEvent_t event, cudaStream_t stream, cudaError_t* status);
// What capture says of cudaStreamWaitEvent, whose handles are valid: joins, forks and refusals.
cudaError_t capture_waits(cudaStream_t stream, cudaEvent_t event, unsigned flags);
// What capture says of a call that waits for or times an event: refused for a captured event.
cudaError_t capture_event_use(cudaEvent_t event);
// The event is destroyed.
void capture_forget_event(cudaEvent_t event);

// ---- registry.cpp ------------------------------------------------------------------------------

struct Twin {
  TwinEntry entry;
  std::vector<size_t> arg_sizes;
};

struct Kernel {
  std::string name;        // as demangled, without namespaces and parameters
  long static_shared = 0;  // from the cubin for the emulated device
  const Twin* twin = nullptr;
};

// The kernel registered for a host stub, or null.
const Kernel* find_kernel(const void* host_stub);

// ---- scheduler.cpp -----------------------------------------------------------------------------

struct LaunchRun {
  const Kernel* kernel;
  void** args;
  dim3 grid, block;
  size_t total_blocks;
  std::atomic<size_t> next_block{0};
  std::atomic<bool> failed{false};
};

// Runs every block of an accepted launch, on the calling thread and the pool. A fault ends the
// launch: `failed` is set, and last_fault() says why.
void run_launch(LaunchRun& launch);

// ---- context_switch.cpp ------------------------------------------------------------------------

// Saves the calling fiber's registers on its stack and its stack pointer in *save_sp, then
// continues at next_sp: where another fiber saved itself, or a fresh frame.
extern "C" void standin_switch(void** save_sp, void* next_sp);

// Lays a fresh frame at the top of a fiber's stack and returns its stack pointer: the first switch
// to it calls entry(arg), which must never return.
void* fresh_frame(char* stack, size_t stack_bytes, void (*entry)(void*), void* arg);

}  // namespace standin

#pragma GCC visibility pop

#endif
