// A drop-in libcudart.so.12 that runs kernels on the CPU: the runtime API.
//
// Device memory is host memory of exactly the requested size; copies are memcpy. A launch is
// checked as the runtime checks it, logged, and then run at once (scheduler.cpp). Since kernels
// run synchronously, a fault inside one becomes the context's sticky error, reported from the
// next synchronising call on, as a GPU would. Every call is traced for the tests (standin.h).
#include <cuda_runtime_api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal.h"

namespace standin {

std::atomic<cudaError_t> sticky_error{cudaSuccess};

namespace {

constexpr int MAX_THREADS_PER_BLOCK = 1024;
constexpr size_t SHARED_BYTES_PER_BLOCK = 48 * 1024;
constexpr size_t GLOBAL_MEMORY_BYTES = size_t(16) << 30;  // the emulated device's memory

// ---- errors and the call trace -----------------------------------------------------------------

thread_local cudaError_t last_error = cudaSuccess;

std::mutex launch_log_mutex;  // guards launch_log and launch_arg_bytes
// Names of the runtime calls, string literals in call order. Recording one takes a slot with an
// atomic increment, so the trace costs a traced call almost nothing; past the capacity it stops.
constexpr size_t TRACE_CAPACITY = size_t(1) << 20;
const char* call_trace[TRACE_CAPACITY];
std::atomic<size_t> trace_length{0};
// The launch log as recorded: compact, so that logging a launch allocates nothing once the
// vectors have grown; launches() turns it into the test-facing form.
struct LoggedLaunch {
  const Kernel* kernel;  // null for a function that was never registered
  dim3 grid, block;
  size_t shared_bytes;
  cudaStream_t stream;
  cudaError_t status;
  bool captured;
  size_t first_arg;  // index into launch_arg_bytes; the twin's argument sizes give the layout
};
std::vector<LoggedLaunch> launch_log;
std::vector<unsigned char> launch_arg_bytes;
std::atomic<bool> execution_on{true};

}  // namespace

void trace(const char* name) {
  const size_t slot = trace_length.fetch_add(1, std::memory_order_relaxed);
  if (slot < TRACE_CAPACITY) call_trace[slot] = name;
}

cudaError_t record(cudaError_t e) {
  if (e != cudaSuccess) last_error = e;
  return e;
}

namespace {

// Calls that synchronise report a kernel fault from earlier work.
cudaError_t sticky() {
  const cudaError_t e = sticky_error.load();
  return e == cudaSuccess ? e : record(e);
}

// ---- device memory ---------------------------------------------------------------------------

std::shared_mutex memory_mutex;
std::map<uintptr_t, size_t> allocations;  // base -> size
std::atomic<unsigned> memory_generation{0};

// The allocations a host thread touched last: a kernel reads x, weight and bias and writes out,
// so four entries keep the registry's lock out of the steady state. Valid while no allocation
// has been made or freed since.
struct AllocationCache {
  static constexpr int ENTRIES = 4;
  unsigned generation = ~0u;
  uintptr_t base[ENTRIES] = {}, end[ENTRIES] = {};
  int next = 0;
};
thread_local AllocationCache allocation_cache;

}  // namespace

bool inside_allocation(const void* p, size_t bytes) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  AllocationCache& c = allocation_cache;
  const unsigned generation = memory_generation.load(std::memory_order_acquire);
  if (c.generation == generation) {
    for (int i = 0; i < AllocationCache::ENTRIES; ++i) {
      if (a >= c.base[i] && a + bytes <= c.end[i]) return true;
    }
  } else {
    c = AllocationCache{};
    c.generation = generation;
  }
  std::shared_lock<std::shared_mutex> lock(memory_mutex);
  auto it = allocations.upper_bound(a);
  if (it == allocations.begin()) return false;
  --it;
  if (a + bytes > it->first + it->second) return false;
  c.base[c.next] = it->first;
  c.end[c.next] = it->first + it->second;
  c.next = (c.next + 1) % AllocationCache::ENTRIES;
  return true;
}

namespace {

// ---- streams and events --------------------------------------------------------------------------

struct Stream {
  unsigned flags;  // cudaStreamNonBlocking: no implicit synchronisation with the legacy stream
};
struct Event {
  std::chrono::steady_clock::time_point when;
  bool recorded = false;
};
std::mutex handle_mutex;
std::set<void*> streams, events;

}  // namespace

bool valid_stream(cudaStream_t s) {
  if (s == nullptr || s == cudaStreamLegacy || s == cudaStreamPerThread) return true;
  std::lock_guard<std::mutex> lock(handle_mutex);
  return streams.count(s) != 0;
}

bool blocking_stream(cudaStream_t s) {
  if (s == nullptr || s == cudaStreamLegacy || s == cudaStreamPerThread) return true;
  std::lock_guard<std::mutex> lock(handle_mutex);
  return streams.count(s) != 0 && (reinterpret_cast<Stream*>(s)->flags & cudaStreamNonBlocking) == 0;
}

namespace {

bool valid_event(cudaEvent_t e) {
  std::lock_guard<std::mutex> lock(handle_mutex);
  return events.count(e) != 0;
}

// ---- launch configuration stack of the launch syntax -----------------------------------------

struct CallConfiguration {
  dim3 grid, block;
  size_t shared;
  void* stream;
};
thread_local std::vector<CallConfiguration> call_configurations;

// ---- error names ---------------------------------------------------------------------------------

struct ErrorName {
  cudaError_t code;
  const char* name;
  const char* text;
};
const ErrorName error_names[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorIllegalState, "cudaErrorIllegalState", "the operation cannot be performed in the present state"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorMisalignedAddress, "cudaErrorMisalignedAddress", "misaligned address"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorStreamCaptureUnsupported, "cudaErrorStreamCaptureUnsupported",
     "operation not permitted when stream is capturing"},
    {cudaErrorStreamCaptureInvalidated, "cudaErrorStreamCaptureInvalidated",
     "operation failed due to a previous error during capture"},
    {cudaErrorStreamCaptureImplicit, "cudaErrorStreamCaptureImplicit",
     "operation would make the legacy stream depend on a capturing blocking stream"},
    {cudaErrorStreamCaptureWrongThread, "cudaErrorStreamCaptureWrongThread",
     "attempt to terminate a thread-local capture sequence from another thread"},
    {cudaErrorStreamCaptureMerge, "cudaErrorStreamCaptureMerge",
     "operation would result in a merge of separate capture sequences"},
    {cudaErrorStreamCaptureUnmatched, "cudaErrorStreamCaptureUnmatched",
     "capture was not ended in the same stream as it began"},
    {cudaErrorStreamCaptureUnjoined, "cudaErrorStreamCaptureUnjoined",
     "capturing stream has unjoined work"},
    {cudaErrorStreamCaptureIsolation, "cudaErrorStreamCaptureIsolation",
     "dependency created on uncaptured work in another stream"},
    {cudaErrorCapturedEvent, "cudaErrorCapturedEvent",
     "operation not permitted on an event last recorded in a capturing stream"},
};

const ErrorName* error_name(cudaError_t e) {
  for (const ErrorName& n : error_names) {
    if (n.code == e) return &n;
  }
  return nullptr;
}

}  // namespace

// ---- the test-facing interface -------------------------------------------------------------

std::vector<Launch> launches() {
  std::lock_guard<std::mutex> lock(launch_log_mutex);
  std::vector<Launch> log;
  for (const LoggedLaunch& l : launch_log) {
    Launch entry{l.kernel ? l.kernel->name : "?", l.grid, l.block, l.shared_bytes, l.stream, {}, l.status, l.captured};
    size_t at = l.first_arg;
    if (l.kernel && l.kernel->twin) {
      for (const size_t size : l.kernel->twin->arg_sizes) {
        entry.args.emplace_back(&launch_arg_bytes[at], &launch_arg_bytes[at] + size);
        at += size;
      }
    }
    log.push_back(std::move(entry));
  }
  return log;
}

std::vector<std::string> calls() {
  const size_t length = trace_length.load();
  std::vector<std::string> names(call_trace, call_trace + std::min(length, TRACE_CAPACITY));
  if (length > TRACE_CAPACITY) names.emplace_back("(trace full)");
  return names;
}

void clear_trace() {
  std::lock_guard<std::mutex> lock(launch_log_mutex);
  trace_length = 0;
  launch_log.clear();
  launch_arg_bytes.clear();
}

void set_execution(bool run) { execution_on = run; }

}  // namespace standin

using namespace standin;

// ---- the launch log and call trace for tests in other languages ------------------------------

STANDIN_API size_t standin_log_launches(standin_launch* entries, size_t capacity) {
  std::lock_guard<std::mutex> lock(launch_log_mutex);
  for (size_t i = 0; i < launch_log.size() && i < capacity; ++i) {
    const LoggedLaunch& l = launch_log[i];
    entries[i] = {l.kernel ? l.kernel->name.c_str() : "?",
                  {l.grid.x, l.grid.y, l.grid.z},
                  {l.block.x, l.block.y, l.block.z},
                  l.shared_bytes,
                  l.stream,
                  l.status};
  }
  return launch_log.size();
}

STANDIN_API size_t standin_log_calls(const char** names, size_t capacity) {
  const size_t length = std::min(trace_length.load(), TRACE_CAPACITY);
  for (size_t i = 0; i < length && i < capacity; ++i) names[i] = call_trace[i];
  return length;
}

STANDIN_API void standin_log_clear() { clear_trace(); }

STANDIN_API unsigned __cudaPushCallConfiguration(dim3 grid, dim3 block, size_t shared, void* stream) {
  trace("__cudaPushCallConfiguration");
  call_configurations.push_back({grid, block, shared, stream});
  return 0;
}

STANDIN_API cudaError_t __cudaPopCallConfiguration(dim3* grid, dim3* block, size_t* shared, void* stream) {
  trace("__cudaPopCallConfiguration");
  if (call_configurations.empty()) return cudaErrorInvalidConfiguration;
  const CallConfiguration c = call_configurations.back();
  call_configurations.pop_back();
  *grid = c.grid;
  *block = c.block;
  *shared = c.shared;
  *static_cast<void**>(stream) = c.stream;
  return cudaSuccess;
}

namespace standin {

cudaError_t run_kernel(const Kernel* kernel, dim3 grid, dim3 block, void** args) {
  if (!execution_on) return cudaSuccess;
  LaunchRun run;
  run.kernel = kernel;
  run.args = args;
  run.grid = grid;
  run.block = block;
  run.total_blocks = size_t(grid.x) * grid.y * grid.z;
  run_launch(run);
  if (run.failed.load()) {
    // A divergence is no address fault: the launch failed as a whole.
    cudaError_t none = cudaSuccess;
    sticky_error.compare_exchange_strong(none, cudaErrorLaunchFailure);
  }
  return cudaSuccess;
}

namespace {

// A launch as a graph node: its arguments copied, each aligned as any argument type needs.
std::function<cudaError_t()> kernel_node(const Kernel* kernel, dim3 grid, dim3 block, void** args) {
  std::vector<std::vector<std::max_align_t>> values;
  for (size_t i = 0; kernel->twin && i < kernel->twin->arg_sizes.size(); ++i) {
    const size_t size = kernel->twin->arg_sizes[i];
    values.emplace_back((size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
    std::memcpy(values.back().data(), args[i], size);
  }
  return [kernel, grid, block, values = std::move(values)]() mutable {
    if (kernel->twin == nullptr) return cudaSuccess;  // with execution off: checked and recorded only
    std::vector<void*> pointers;
    for (auto& v : values) pointers.push_back(v.data());
    return run_kernel(kernel, grid, block, pointers.data());
  };
}

}  // namespace
}  // namespace standin

STANDIN_API cudaError_t cudaLaunchKernel(const void* func, dim3 grid, dim3 block, void** args, size_t shared,
                                         cudaStream_t stream) {
  trace("cudaLaunchKernel");
  const Kernel* kernel = find_kernel(func);

  const uint64_t threads = uint64_t(block.x) * block.y * block.z;
  cudaError_t e = cudaSuccess;
  if (kernel == nullptr) {
    e = cudaErrorInvalidDeviceFunction;
  } else if (threads == 0 || threads > MAX_THREADS_PER_BLOCK || block.x > 1024 || block.y > 1024 || block.z > 64 ||
             grid.x == 0 || grid.y == 0 || grid.z == 0 || grid.x > 0x7fffffffu || grid.y > 65535 || grid.z > 65535) {
    e = cudaErrorInvalidConfiguration;
  } else if (shared + kernel->static_shared > SHARED_BYTES_PER_BLOCK) {
    e = cudaErrorInvalidValue;
  } else if (!valid_stream(stream)) {
    e = cudaErrorInvalidResourceHandle;
  } else if (sticky_error.load() != cudaSuccess) {
    e = sticky_error.load();
  } else if (execution_on && kernel->twin == nullptr) {
    e = cudaErrorInvalidDeviceFunction;  // device code that has no host twin cannot run here
  }
  bool captured = false;
  if (e == cudaSuccess && any_capture()) captured = capture_takes(stream, kernel_node(kernel, grid, block, args), &e);
  {
    std::lock_guard<std::mutex> lock(launch_log_mutex);
    launch_log.push_back({kernel, grid, block, shared, stream, e, captured, launch_arg_bytes.size()});
    if (kernel && kernel->twin) {
      for (size_t i = 0; i < kernel->twin->arg_sizes.size(); ++i) {
        const auto* p = static_cast<const unsigned char*>(args[i]);
        launch_arg_bytes.insert(launch_arg_bytes.end(), p, p + kernel->twin->arg_sizes[i]);
      }
    }
  }
  if (e != cudaSuccess) return record(e);
  if (captured) return cudaSuccess;
  return run_kernel(kernel, grid, block, args);
}

// ---- errors --------------------------------------------------------------------------------------

STANDIN_API cudaError_t cudaGetLastError() {
  trace("cudaGetLastError");
  const cudaError_t e = last_error;
  last_error = sticky_error.load();
  return e;
}

STANDIN_API cudaError_t cudaPeekAtLastError() {
  trace("cudaPeekAtLastError");
  return last_error;
}

STANDIN_API const char* cudaGetErrorName(cudaError_t e) {
  const ErrorName* n = error_name(e);
  return n ? n->name : "cudaErrorUnknown";
}

STANDIN_API const char* cudaGetErrorString(cudaError_t e) {
  const ErrorName* n = error_name(e);
  return n ? n->text : "unknown error";
}

// ---- memory ----------------------------------------------------------------------------------

STANDIN_API cudaError_t cudaMalloc(void** p, size_t size) {
  trace("cudaMalloc");
  if (p == nullptr) return record(cudaErrorInvalidValue);
  if (const cudaError_t e = capture_unsafe_call()) return record(e);
  if (const cudaError_t e = sticky()) return e;
  *p = nullptr;
  if (size == 0) return cudaSuccess;
  void* m = nullptr;
  // Like a device, refuse what exceeds its memory before asking the host for it.
  if (size > GLOBAL_MEMORY_BYTES || posix_memalign(&m, 256, size) != 0) return record(cudaErrorMemoryAllocation);
  std::unique_lock<std::shared_mutex> lock(memory_mutex);
  allocations[reinterpret_cast<uintptr_t>(m)] = size;
  memory_generation.fetch_add(1, std::memory_order_release);
  *p = m;
  return cudaSuccess;
}

STANDIN_API cudaError_t cudaFree(void* p) {
  trace("cudaFree");
  if (const cudaError_t e = capture_unsafe_call()) return record(e);
  if (p == nullptr) return cudaSuccess;
  {
    std::unique_lock<std::shared_mutex> lock(memory_mutex);
    auto it = allocations.find(reinterpret_cast<uintptr_t>(p));
    if (it == allocations.end()) return record(cudaErrorInvalidValue);
    allocations.erase(it);
    memory_generation.fetch_add(1, std::memory_order_release);
  }
  std::free(p);
  return cudaSuccess;
}

namespace {

// Why a copy cannot be made, or cudaSuccess.
cudaError_t copy_refusal(void* dst, const void* src, size_t n, cudaMemcpyKind kind) {
  const bool dst_device = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
  const bool src_device = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
  if (kind != cudaMemcpyHostToHost && kind != cudaMemcpyDefault && !dst_device && !src_device) {
    return cudaErrorInvalidMemcpyDirection;
  }
  if (n != 0 && ((dst_device && !inside_allocation(dst, n)) || (src_device && !inside_allocation(src, n)))) {
    return cudaErrorInvalidValue;
  }
  return cudaSuccess;
}

cudaError_t copy(void* dst, const void* src, size_t n, cudaMemcpyKind kind) {
  if (const cudaError_t e = copy_refusal(dst, src, n, kind)) return record(e);
  if (n == 0) return cudaSuccess;
  if (const cudaError_t e = sticky()) return e;
  std::memmove(dst, src, n);
  return cudaSuccess;
}

cudaError_t fill(void* p, int value, size_t n) {
  if (n == 0) return cudaSuccess;
  if (!inside_allocation(p, n)) return record(cudaErrorInvalidValue);
  if (const cudaError_t e = sticky()) return e;
  std::memset(p, value, n);
  return cudaSuccess;
}

// Asynchronous work on `s`: recorded if a capture takes it, run at once otherwise.
template <class Work>
cudaError_t enqueue(cudaStream_t s, Work work) {
  cudaError_t e = cudaSuccess;
  if (any_capture() && capture_takes(s, work, &e)) return record(e);
  return work();
}

}  // namespace

STANDIN_API cudaError_t cudaMemcpy(void* dst, const void* src, size_t n, cudaMemcpyKind kind) {
  trace("cudaMemcpy");
  if (const cudaError_t e = capture_wait(cudaStreamLegacy)) return record(e);
  return copy(dst, src, n, kind);
}

STANDIN_API cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t n, cudaMemcpyKind kind, cudaStream_t s) {
  trace("cudaMemcpyAsync");
  if (!valid_stream(s)) return record(cudaErrorInvalidResourceHandle);
  if (const cudaError_t e = copy_refusal(dst, src, n, kind)) return record(e);
  return enqueue(s, [=] { return copy(dst, src, n, kind); });
}

STANDIN_API cudaError_t cudaMemset(void* p, int value, size_t n) {
  trace("cudaMemset");
  if (const cudaError_t e = capture_wait(cudaStreamLegacy)) return record(e);
  return fill(p, value, n);
}

STANDIN_API cudaError_t cudaMemsetAsync(void* p, int value, size_t n, cudaStream_t s) {
  trace("cudaMemsetAsync");
  if (!valid_stream(s)) return record(cudaErrorInvalidResourceHandle);
  if (n != 0 && !inside_allocation(p, n)) return record(cudaErrorInvalidValue);
  return enqueue(s, [=] { return fill(p, value, n); });
}

// ---- streams, events, synchronisation ---------------------------------------------------------

STANDIN_API cudaError_t cudaStreamCreateWithFlags(cudaStream_t* s, unsigned flags) {
  trace("cudaStreamCreateWithFlags");
  if (s == nullptr) return record(cudaErrorInvalidValue);
  auto* stream = new Stream{flags};
  std::lock_guard<std::mutex> lock(handle_mutex);
  streams.insert(stream);
  *s = reinterpret_cast<cudaStream_t>(stream);
  return cudaSuccess;
}

STANDIN_API cudaError_t cudaStreamCreate(cudaStream_t* s) { return cudaStreamCreateWithFlags(s, cudaStreamDefault); }

STANDIN_API cudaError_t cudaStreamDestroy(cudaStream_t s) {
  trace("cudaStreamDestroy");
  std::lock_guard<std::mutex> lock(handle_mutex);
  if (streams.erase(s) == 0) return record(cudaErrorInvalidResourceHandle);
  delete reinterpret_cast<Stream*>(s);
  return cudaSuccess;
}

STANDIN_API cudaError_t cudaStreamSynchronize(cudaStream_t s) {
  trace("cudaStreamSynchronize");
  if (!valid_stream(s)) return record(cudaErrorInvalidResourceHandle);
  if (const cudaError_t e = capture_wait(s)) return record(e);
  return sticky();
}

STANDIN_API cudaError_t cudaDeviceSynchronize() {
  trace("cudaDeviceSynchronize");
  if (const cudaError_t e = capture_wait_device()) return record(e);
  return sticky();
}

STANDIN_API cudaError_t cudaEventCreate(cudaEvent_t* e) {
  trace("cudaEventCreate");
  if (e == nullptr) return record(cudaErrorInvalidValue);
  auto* event = new Event;
  std::lock_guard<std::mutex> lock(handle_mutex);
  events.insert(event);
  *e = reinterpret_cast<cudaEvent_t>(event);
  return cudaSuccess;
}

STANDIN_API cudaError_t cudaEventCreateWithFlags(cudaEvent_t* e, unsigned) { return cudaEventCreate(e); }

STANDIN_API cudaError_t cudaEventDestroy(cudaEvent_t e) {
  trace("cudaEventDestroy");
  std::lock_guard<std::mutex> lock(handle_mutex);
  if (events.erase(e) == 0) return record(cudaErrorInvalidResourceHandle);
  delete reinterpret_cast<Event*>(e);
  capture_forget_event(e);
  return cudaSuccess;
}

STANDIN_API cudaError_t cudaEventRecord(cudaEvent_t e, cudaStream_t s) {
  trace("cudaEventRecord");
  if (!valid_event(e) || !valid_stream(s)) return record(cudaErrorInvalidResourceHandle);
  cudaError_t status = cudaSuccess;
  if (capture_records(e, s, &status)) return record(status);
  auto* event = reinterpret_cast<Event*>(e);
  event->when = std::chrono::steady_clock::now();
  event->recorded = true;
  return cudaSuccess;
}

// Work runs at once, so every event recorded outside capture has completed: besides its handles,
// the wait is capture's business.
STANDIN_API cudaError_t cudaStreamWaitEvent(cudaStream_t s, cudaEvent_t e, unsigned flags) {
  trace("cudaStreamWaitEvent");
  if (flags != 0 && flags != cudaEventWaitExternal) return record(cudaErrorInvalidValue);
  if (!valid_event(e) || !valid_stream(s)) return record(cudaErrorInvalidResourceHandle);
  return record(capture_waits(s, e, flags));
}

STANDIN_API cudaError_t cudaEventSynchronize(cudaEvent_t e) {
  trace("cudaEventSynchronize");
  if (!valid_event(e)) return record(cudaErrorInvalidResourceHandle);
  if (const cudaError_t c = capture_event_use(e)) return record(c);
  return sticky();
}

STANDIN_API cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  trace("cudaEventElapsedTime");
  if (ms == nullptr) return record(cudaErrorInvalidValue);
  if (!valid_event(start) || !valid_event(end)) return record(cudaErrorInvalidResourceHandle);
  if (const cudaError_t c = capture_event_use(start)) return record(c);
  if (const cudaError_t c = capture_event_use(end)) return record(c);
  const auto* a = reinterpret_cast<Event*>(start);
  const auto* b = reinterpret_cast<Event*>(end);
  if (!a->recorded || !b->recorded) return record(cudaErrorInvalidResourceHandle);
  *ms = std::chrono::duration<float, std::milli>(b->when - a->when).count();
  return cudaSuccess;
}

// ---- the device --------------------------------------------------------------------------------

STANDIN_API cudaError_t cudaGetDeviceCount(int* count) {
  trace("cudaGetDeviceCount");
  if (count == nullptr) return record(cudaErrorInvalidValue);
  *count = 1;
  return cudaSuccess;
}

STANDIN_API cudaError_t cudaGetDevice(int* device) {
  trace("cudaGetDevice");
  if (device == nullptr) return record(cudaErrorInvalidValue);
  *device = 0;
  return cudaSuccess;
}

// Device memory of device 0 inside an allocation; anything else is unregistered host memory, as
// the runtime reports it since CUDA 11.
STANDIN_API cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* p) {
  trace("cudaPointerGetAttributes");
  if (attributes == nullptr) return record(cudaErrorInvalidValue);
  *attributes = cudaPointerAttributes{};
  if (inside_allocation(p, 1)) {
    attributes->type = cudaMemoryTypeDevice;
    attributes->devicePointer = const_cast<void*>(p);
  } else {
    attributes->type = cudaMemoryTypeUnregistered;
    attributes->device = cudaInvalidDeviceId;
    attributes->hostPointer = const_cast<void*>(p);
  }
  return cudaSuccess;
}

STANDIN_API cudaError_t cudaSetDevice(int device) {
  trace("cudaSetDevice");
  return device == 0 ? cudaSuccess : record(cudaErrorInvalidDevice);
}

STANDIN_API cudaError_t cudaDeviceReset() {
  trace("cudaDeviceReset");
  {
    std::unique_lock<std::shared_mutex> lock(memory_mutex);
    for (auto& a : allocations) std::free(reinterpret_cast<void*>(a.first));
    allocations.clear();
    memory_generation.fetch_add(1, std::memory_order_release);
  }
  sticky_error = cudaSuccess;
  last_error = cudaSuccess;
  return cudaSuccess;
}

STANDIN_API cudaError_t cudaGetDeviceProperties_v2(cudaDeviceProp* prop, int device) {
  trace("cudaGetDeviceProperties");
  if (prop == nullptr) return record(cudaErrorInvalidValue);
  if (device != 0) return record(cudaErrorInvalidDevice);
  std::memset(prop, 0, sizeof *prop);
  std::snprintf(prop->name, sizeof prop->name, "CPU stand-in (compute capability 8.7)");
  prop->totalGlobalMem = GLOBAL_MEMORY_BYTES;
  prop->sharedMemPerBlock = SHARED_BYTES_PER_BLOCK;
  prop->sharedMemPerBlockOptin = 163 * 1024;
  prop->sharedMemPerMultiprocessor = 164 * 1024;
  prop->regsPerBlock = 65536;
  prop->regsPerMultiprocessor = 65536;
  prop->warpSize = WARP_SIZE;
  prop->maxThreadsPerBlock = MAX_THREADS_PER_BLOCK;
  prop->maxThreadsPerMultiProcessor = 1536;
  prop->maxBlocksPerMultiProcessor = 16;
  prop->maxThreadsDim[0] = 1024;
  prop->maxThreadsDim[1] = 1024;
  prop->maxThreadsDim[2] = 64;
  prop->maxGridSize[0] = 0x7fffffff;
  prop->maxGridSize[1] = 65535;
  prop->maxGridSize[2] = 65535;
  prop->major = 8;
  prop->minor = 7;
  prop->multiProcessorCount = 16;
  // Jetson AGX Orin: 256-bit LPDDR5 at 3.2 GHz, double data rate, 204.8 GB/s.
  prop->memoryBusWidth = 256;
  prop->memoryClockRate = 3200000;
  prop->l2CacheSize = 4 << 20;
  return cudaSuccess;
}

STANDIN_API cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  trace("cudaDeviceGetAttribute");
  if (value == nullptr) return record(cudaErrorInvalidValue);
  if (device != 0) return record(cudaErrorInvalidDevice);
  cudaDeviceProp p;
  cudaGetDeviceProperties_v2(&p, 0);
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = p.maxThreadsPerBlock; break;
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = static_cast<int>(p.sharedMemPerBlock); break;
    case cudaDevAttrWarpSize: *value = p.warpSize; break;
    case cudaDevAttrMultiProcessorCount: *value = p.multiProcessorCount; break;
    case cudaDevAttrComputeCapabilityMajor: *value = p.major; break;
    case cudaDevAttrComputeCapabilityMinor: *value = p.minor; break;
    case cudaDevAttrMemoryClockRate: *value = p.memoryClockRate; break;
    case cudaDevAttrGlobalMemoryBusWidth: *value = p.memoryBusWidth; break;
    case cudaDevAttrMaxGridDimX: *value = p.maxGridSize[0]; break;
    case cudaDevAttrMaxGridDimY: *value = p.maxGridSize[1]; break;
    case cudaDevAttrMaxGridDimZ: *value = p.maxGridSize[2]; break;
    default: return record(cudaErrorNotSupported);
  }
  return cudaSuccess;
}

STANDIN_API cudaError_t cudaRuntimeGetVersion(int* v) {
  trace("cudaRuntimeGetVersion");
  if (v == nullptr) return record(cudaErrorInvalidValue);
  *v = CUDART_VERSION;
  return cudaSuccess;
}

STANDIN_API cudaError_t cudaDriverGetVersion(int* v) {
  trace("cudaDriverGetVersion");
  if (v == nullptr) return record(cudaErrorInvalidValue);
  *v = CUDART_VERSION;
  return cudaSuccess;
}
