// Self-test of the CPU stand-in: warp and block semantics, faults, launch refusals, error state,
// the memory API, stream capture, and a plain CUDA host program that would run the same on a GPU.
#include <cuda_runtime_api.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "selftest_kernels.h"
#include "standin.h"

namespace {

template <class T>
T* device_alloc(size_t count) {
  void* p = nullptr;
  if (cudaMalloc(&p, count * sizeof(T)) != cudaSuccess) return nullptr;
  return static_cast<T*>(p);
}

void test_shuffles() {
  float* d = device_alloc<float>(32);
  launch_lane_sum(d);
  float out[32];
  CHECK(cudaMemcpy(out, d, sizeof out, cudaMemcpyDeviceToHost) == cudaSuccess, "copy back");
  // After the halving tree lane 0 holds the total; a lane whose source lies beyond lane 31 adds
  // its own value to itself.
  CHECK(out[0] == 496.0f, "lane 0 = %g", out[0]);
  CHECK(out[1] == 512.0f, "lane 1 = %g", out[1]);
  CHECK(out[31] == 992.0f, "lane 31 = %g", out[31]);
  cudaFree(d);
}

void test_barrier_order() {
  const int blocks = 8, threads = 128;
  int* d = device_alloc<int>(blocks * threads);
  std::vector<int> out(blocks * threads);
  for (int with_barrier = 1; with_barrier >= 0; --with_barrier) {
    const int tag = 1000 * (with_barrier + 1);
    launch_publish(d, blocks, threads, tag, with_barrier);
    CHECK(cudaDeviceSynchronize() == cudaSuccess, "publish with_barrier=%d", with_barrier);
    cudaMemcpy(out.data(), d, out.size() * sizeof(int), cudaMemcpyDeviceToHost);
    int stale = 0;
    for (int b = 0; b < blocks; ++b) {
      for (int t = 0; t < threads; ++t) stale += out[b * threads + t] != tag + b;
    }
    if (with_barrier) {
      CHECK(stale == 0, "with the barrier every thread sees thread 0's value; %d did not", stale);
    } else {
      // Threads run from the highest index down, so without the barrier the read comes first.
      CHECK(stale == blocks * (threads - 1), "without the barrier %d stale reads", stale);
    }
  }
  cudaFree(d);
}

// A kernel fault is sticky: every later synchronising call and the last error report it, until
// the device is reset.
void test_faults() {
  float* f = device_alloc<float>(32);
  int4* in = device_alloc<int4>(33);
  int4* out = device_alloc<int4>(32);
  int4 host_groups[32] = {};
  struct Case {
    const char* name;
    std::function<void()> launch;
    cudaError_t expected;
    const char* kernel;
    const char* message_part;
  };
  const Case cases[] = {
      {"barrier reached by half the block", [&] { launch_divergent(f, false); }, cudaErrorLaunchFailure,
       "divergent_kernel", "__syncthreads"},
      {"shuffle reached by half the warp", [&] { launch_divergent(f, true); }, cudaErrorLaunchFailure,
       "divergent_kernel", "__shfl_down_sync"},
      {"__ldg 8 bytes off alignment",
       [&] { launch_load(out, reinterpret_cast<const int4*>(reinterpret_cast<const char*>(in) + 8), 32); },
       cudaErrorMisalignedAddress, "load_kernel", "misaligned"},
      {"__ldg past the end of its allocation", [&] { launch_load(out, in + 2, 32); }, cudaErrorIllegalAddress,
       "load_kernel", "outside every allocation"},
      {"__ldg of host memory", [&] { launch_load(out, host_groups, 32); }, cudaErrorIllegalAddress, "load_kernel",
       "outside every allocation"},
  };
  for (const Case& c : cases) {
    c.launch();
    CHECK(cudaPeekAtLastError() == cudaSuccess, "%s: the launch itself is accepted", c.name);
    const cudaError_t sync = cudaDeviceSynchronize();
    CHECK(sync == c.expected, "%s: synchronize gives %s", c.name, cudaGetErrorName(sync));
    CHECK(standin::last_fault().find(c.message_part) != std::string::npos, "%s: fault '%s'", c.name,
          standin::last_fault().c_str());
    CHECK(standin::last_fault().find(c.kernel) == 0, "%s: the fault names the kernel: '%s'", c.name,
          standin::last_fault().c_str());
    CHECK(cudaGetLastError() == c.expected, "%s: last error", c.name);
    CHECK(cudaGetLastError() == c.expected, "%s: cannot be cleared", c.name);
    float x = 0;
    CHECK(cudaMemcpy(&x, f, sizeof x, cudaMemcpyDeviceToHost) == c.expected, "%s: a copy reports it", c.name);
    cudaDeviceReset();  // frees every allocation
    f = device_alloc<float>(32);
    in = device_alloc<int4>(33);
    out = device_alloc<int4>(32);
  }
  // The in-bounds neighbours of the faulting cases run.
  launch_load(out, in, 32);
  CHECK(cudaDeviceSynchronize() == cudaSuccess, "aligned, in-bounds __ldg");
  launch_load(out, in + 1, 32);
  CHECK(cudaDeviceSynchronize() == cudaSuccess, "__ldg of the last group of an allocation");
  cudaFree(f);
  cudaFree(in);
  cudaFree(out);
}

void test_launch_refusals() {
  float* d = device_alloc<float>(1024);
  const long static_bytes = standin::static_shared_bytes(static_shared_kernel_stub);
  CHECK(static_bytes >= 4096, "static shared memory of static_shared_kernel as built: %ld", static_bytes);
  const size_t fits = 48 * 1024 - static_bytes;
  cudaStream_t destroyed;
  cudaStreamCreate(&destroyed);
  cudaStreamDestroy(destroyed);
  struct Case {
    const char* name;
    dim3 grid, block;
    size_t dynamic_bytes;
    cudaStream_t stream;
    cudaError_t expected;
  };
  const Case cases[] = {
      {"1024 threads", {1}, {1024}, 0, nullptr, cudaSuccess},
      {"1025 threads", {1}, {1025}, 0, nullptr, cudaErrorInvalidConfiguration},
      {"block 32x32x2", {1}, {32, 32, 2}, 0, nullptr, cudaErrorInvalidConfiguration},
      {"block z of 65", {1}, {1, 1, 65}, 0, nullptr, cudaErrorInvalidConfiguration},
      {"grid x of 0", {0}, {1024}, 0, nullptr, cudaErrorInvalidConfiguration},
      {"grid y of 65536", {1, 65536}, {1024}, 0, nullptr, cudaErrorInvalidConfiguration},
      {"block of 0 threads", {1}, {0}, 0, nullptr, cudaErrorInvalidConfiguration},
      {"shared memory at the limit", {1}, {1024}, fits, nullptr, cudaSuccess},
      {"one byte beyond the limit", {1}, {1024}, fits + 1, nullptr, cudaErrorInvalidValue},
      {"destroyed stream", {1}, {1024}, 0, destroyed, cudaErrorInvalidResourceHandle},
      {"legacy stream", {1}, {1024}, 0, cudaStreamLegacy, cudaSuccess},
  };
  for (const Case& c : cases) {
    standin::clear_trace();
    const cudaError_t e = launch_config(c.grid, c.block, c.dynamic_bytes, c.stream, d);
    CHECK(e == c.expected, "%s: %s", c.name, cudaGetErrorName(e));
    const auto log = standin::launches();
    CHECK(log.size() == 1 && log[0].status == c.expected, "%s: logged once with its status", c.name);
  }
  // A refused launch runs nothing.
  cudaMemset(d, 0, 1024 * sizeof(float));
  launch_config({1}, {1025}, 0, nullptr, d);
  float first = 1;
  cudaMemcpy(&first, d, sizeof first, cudaMemcpyDeviceToHost);
  CHECK(first == 0.0f, "refused launch wrote %g", first);
  cudaFree(d);
}

// The last error is per host thread: peek leaves it, get clears it.
void test_error_state() {
  float* d = device_alloc<float>(1024);
  launch_static_shared(d, 64 * 1024);
  CHECK(cudaPeekAtLastError() == cudaErrorInvalidValue, "peek after a refused launch");
  CHECK(cudaPeekAtLastError() == cudaErrorInvalidValue, "peek leaves it");
  cudaError_t other_thread = cudaErrorUnknown;
  std::thread([&] { other_thread = cudaPeekAtLastError(); }).join();
  CHECK(other_thread == cudaSuccess, "another host thread sees %s", cudaGetErrorName(other_thread));
  launch_static_shared(d, 0);
  CHECK(cudaPeekAtLastError() == cudaErrorInvalidValue, "an accepted launch leaves the earlier error");
  CHECK(cudaGetLastError() == cudaErrorInvalidValue, "get returns it");
  CHECK(cudaGetLastError() == cudaSuccess, "and clears it");
  CHECK(std::string(cudaGetErrorName(cudaErrorInvalidValue)) == "cudaErrorInvalidValue", "error name");
  CHECK(std::string(cudaGetErrorString(cudaErrorInvalidValue)) == "invalid argument", "error string");
  cudaFree(d);
}

void test_memory_and_handles() {
  void* p = nullptr;
  CHECK(cudaMalloc(&p, 100) == cudaSuccess && p != nullptr, "cudaMalloc");
  unsigned char host[100], back[100];
  for (int i = 0; i < 100; ++i) host[i] = static_cast<unsigned char>(i);
  CHECK(cudaMemcpy(p, host, 100, cudaMemcpyHostToDevice) == cudaSuccess, "host to device");
  void* q = nullptr;
  cudaMalloc(&q, 100);
  CHECK(cudaMemcpy(q, p, 100, cudaMemcpyDeviceToDevice) == cudaSuccess, "device to device");
  CHECK(cudaMemcpy(back, q, 100, cudaMemcpyDeviceToHost) == cudaSuccess, "device to host");
  CHECK(std::memcmp(host, back, 100) == 0, "round trip");
  CHECK(cudaMemcpy(back, q, 101, cudaMemcpyDeviceToHost) == cudaErrorInvalidValue, "copy past the allocation");
  cudaGetLastError();
  CHECK(cudaMemcpy(back, q, 100, cudaMemcpyDefault) == cudaSuccess, "default kind");
  CHECK(cudaMemset(q, 7, 100) == cudaSuccess, "memset");
  cudaStream_t s;
  CHECK(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking) == cudaSuccess, "stream with flags");
  CHECK(cudaMemsetAsync(q, 9, 50, s) == cudaSuccess, "memset async");
  CHECK(cudaMemcpyAsync(back, q, 100, cudaMemcpyDeviceToHost, s) == cudaSuccess, "copy async");
  CHECK(cudaStreamSynchronize(s) == cudaSuccess, "stream synchronize");
  CHECK(back[0] == 9 && back[49] == 9 && back[50] == 7, "memset contents %d %d %d", back[0], back[49], back[50]);
  CHECK(cudaStreamDestroy(s) == cudaSuccess, "stream destroy");
  CHECK(cudaStreamDestroy(s) == cudaErrorInvalidResourceHandle, "stream destroyed twice");
  CHECK(cudaFree(p) == cudaSuccess && cudaFree(q) == cudaSuccess, "free");
  CHECK(cudaFree(p) == cudaErrorInvalidValue, "double free");
  cudaGetLastError();

  cudaEvent_t a = nullptr, b = nullptr;
  CHECK(cudaEventCreate(&a) == cudaSuccess && cudaEventCreate(&b) == cudaSuccess, "events");
  cudaEventRecord(a, 0);
  cudaEventRecord(b, 0);
  float ms = -1;
  CHECK(cudaEventSynchronize(b) == cudaSuccess, "event synchronize");
  CHECK(cudaEventElapsedTime(&ms, a, b) == cudaSuccess && ms >= 0, "elapsed %g ms", ms);
  cudaEventDestroy(a);
  cudaEventDestroy(b);

  int count = 0, device = -1;
  CHECK(cudaGetDeviceCount(&count) == cudaSuccess && count == 1, "one device");
  CHECK(cudaSetDevice(0) == cudaSuccess && cudaGetDevice(&device) == cudaSuccess && device == 0, "device 0");
  cudaDeviceProp prop;
  CHECK(cudaGetDeviceProperties(&prop, 0) == cudaSuccess, "properties");
  CHECK(prop.sharedMemPerBlock == 48 * 1024 && prop.maxThreadsPerBlock == 1024 && prop.warpSize == 32,
        "limits %zu %d", prop.sharedMemPerBlock, prop.maxThreadsPerBlock);
  cudaGraph_t graph;
  CHECK(cudaGraphCreate(&graph, 0) == cudaErrorNotSupported, "a function the stand-in lacks");
}

// Stream capture: a launch on a capturing stream is recorded, not run, and its graph replays it.
// Each case does one more thing during the capture; a call that capture forbids fails with the
// runtime's status and invalidates the capture. The kernel's output is read straight from device
// memory, which is host memory here: a copy would itself be a use of the legacy stream.
void test_capture() {
  const int n = 256;
  float* x = device_alloc<float>(n);
  float* y = device_alloc<float>(n);
  std::vector<float> host(n);
  for (int i = 0; i < n; ++i) host[i] = static_cast<float>(i);
  cudaMemcpy(x, host.data(), n * sizeof(float), cudaMemcpyHostToDevice);
  auto on_other_thread = [](const std::function<cudaError_t()>& call) {
    cudaError_t e = cudaErrorUnknown;
    std::thread([&] { e = call(); }).join();
    return e;
  };
  auto allocate_and_free = [] {
    void* p = nullptr;
    cudaError_t e = cudaMalloc(&p, 64);
    if (e == cudaSuccess) e = cudaFree(p);
    return e;
  };
  auto legacy_launch = [&] {
    launch_scale(y, x, 5.0f, n, nullptr);
    return cudaGetLastError();
  };
  using Action = std::function<cudaError_t(cudaStream_t)>;
  // Events: `outside` recorded before any capture, `inside` recorded by the case.
  cudaStream_t other;
  cudaStreamCreateWithFlags(&other, cudaStreamNonBlocking);
  cudaEvent_t outside, inside;
  cudaEventCreate(&outside);
  cudaEventCreate(&inside);
  cudaEventRecord(outside, other);
  auto fork_and_join = [&](cudaStream_t s) {
    cudaEventRecord(inside, s);
    cudaError_t e = cudaStreamWaitEvent(other, inside, 0);  // other joins the capture
    launch_scale(y, x, 2.0f, n, other);
    if (e == cudaSuccess) e = cudaGetLastError();
    cudaEventRecord(inside, other);
    return e != cudaSuccess ? e : cudaStreamWaitEvent(s, inside, 0);  // and s waits for its work
  };
  auto wait_for_another_capture = [&](cudaStream_t s) {
    cudaStreamBeginCapture(other, cudaStreamCaptureModeRelaxed);
    cudaEventRecord(inside, other);
    const cudaError_t e = cudaStreamWaitEvent(s, inside, 0);
    cudaGraph_t g = nullptr;
    return cudaStreamEndCapture(other, &g) == cudaErrorStreamCaptureInvalidated ? e : cudaErrorUnknown;
  };
  constexpr auto global = cudaStreamCaptureModeGlobal, thread_local_mode = cudaStreamCaptureModeThreadLocal,
                 relaxed = cudaStreamCaptureModeRelaxed;
  constexpr unsigned blocking = cudaStreamDefault, non_blocking = cudaStreamNonBlocking;
  struct Case {
    const char* name;
    cudaStreamCaptureMode mode;
    unsigned stream_flags;
    Action action;
    cudaError_t expected;
    bool stays_valid;
  };
  const Case cases[] = {
      {"nothing more", global, blocking, [](cudaStream_t) { return cudaSuccess; }, cudaSuccess, true},
      {"synchronize the capturing stream", relaxed, non_blocking, [](cudaStream_t s) { return cudaStreamSynchronize(s); },
       cudaErrorStreamCaptureUnsupported, false},
      {"synchronize the device", relaxed, non_blocking, [](cudaStream_t) { return cudaDeviceSynchronize(); },
       cudaErrorStreamCaptureUnsupported, false},
      {"launch on the legacy stream", global, blocking, [&](cudaStream_t) { return legacy_launch(); },
       cudaErrorStreamCaptureImplicit, false},
      {"launch on the legacy stream, capturing stream non-blocking", global, non_blocking,
       [&](cudaStream_t) { return legacy_launch(); }, cudaSuccess, true},
      {"synchronous copy", thread_local_mode, blocking,
       [&](cudaStream_t) { return cudaMemcpy(host.data(), x, sizeof(float), cudaMemcpyDeviceToHost); },
       cudaErrorStreamCaptureImplicit, false},
      {"query of the legacy stream", global, blocking,
       [](cudaStream_t) {
         cudaStreamCaptureStatus status;
         return cudaStreamIsCapturing(cudaStreamLegacy, &status);
       },
       cudaErrorStreamCaptureImplicit, true},
      {"cudaMalloc, global", global, non_blocking, [&](cudaStream_t) { return allocate_and_free(); },
       cudaErrorStreamCaptureUnsupported, false},
      {"cudaMalloc on another thread, global", global, non_blocking,
       [&](cudaStream_t) { return on_other_thread(allocate_and_free); }, cudaErrorStreamCaptureUnsupported, false},
      {"cudaMalloc, thread-local", thread_local_mode, non_blocking, [&](cudaStream_t) { return allocate_and_free(); },
       cudaErrorStreamCaptureUnsupported, false},
      {"cudaMalloc on another thread, thread-local", thread_local_mode, non_blocking,
       [&](cudaStream_t) { return on_other_thread(allocate_and_free); }, cudaSuccess, true},
      {"cudaMalloc, relaxed", relaxed, non_blocking, [&](cudaStream_t) { return allocate_and_free(); }, cudaSuccess,
       true},
      {"begin a second capture", global, blocking,
       [](cudaStream_t s) { return cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal); }, cudaErrorIllegalState,
       true},
      {"end it on another thread, global", global, non_blocking,
       [&](cudaStream_t s) {
         cudaGraph_t g = nullptr;
         return on_other_thread([&] { return cudaStreamEndCapture(s, &g); });
       },
       cudaErrorStreamCaptureWrongThread, true},
      {"wait for an event recorded on the capturing stream", global, blocking,
       [&](cudaStream_t s) {
         cudaEventRecord(inside, s);
         return cudaStreamWaitEvent(s, inside, 0);
       },
       cudaSuccess, true},
      {"wait for an event recorded outside the capture", global, blocking,
       [&](cudaStream_t s) { return cudaStreamWaitEvent(s, outside, 0); }, cudaErrorStreamCaptureIsolation, false},
      {"the same, as an external wait", global, blocking,
       [&](cudaStream_t s) { return cudaStreamWaitEvent(s, outside, cudaEventWaitExternal); }, cudaSuccess, true},
      {"fork to another stream and join back", global, blocking, fork_and_join, cudaSuccess, true},
      {"wait for an event of another capture", relaxed, non_blocking, wait_for_another_capture,
       cudaErrorStreamCaptureMerge, false},
      {"synchronize on an event recorded in the capture", relaxed, non_blocking,
       [&](cudaStream_t s) {
         cudaEventRecord(inside, s);
         return cudaEventSynchronize(inside);
       },
       cudaErrorCapturedEvent, false},
  };
  for (const Case& c : cases) {
    cudaStream_t s;
    cudaStreamCreateWithFlags(&s, c.stream_flags);
    cudaMemset(y, 0, n * sizeof(float));
    CHECK(cudaStreamBeginCapture(s, c.mode) == cudaSuccess, "%s: begin", c.name);
    cudaMemsetAsync(y, 0, n * sizeof(float), s);
    launch_scale(y, x, 2.0f, n, s);
    CHECK(cudaGetLastError() == cudaSuccess, "%s: the launch is recorded", c.name);
    const float before = y[n - 1];
    const cudaError_t e = c.action(s);
    CHECK(e == c.expected, "%s: %s", c.name, cudaGetErrorName(e));
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
    cudaStreamIsCapturing(s, &status);
    const auto want = c.stays_valid ? cudaStreamCaptureStatusActive : cudaStreamCaptureStatusInvalidated;
    CHECK(status == want, "%s: capture status %d", c.name, status);
    if (!c.stays_valid) {
      launch_scale(y, x, 2.0f, n, s);
      const cudaError_t later = cudaGetLastError();
      CHECK(later == cudaErrorStreamCaptureInvalidated, "%s: a later launch gives %s", c.name, cudaGetErrorName(later));
    }
    cudaGraph_t graph = nullptr;
    const cudaError_t end = cudaStreamEndCapture(s, &graph);
    CHECK(end == (c.stays_valid ? cudaSuccess : cudaErrorStreamCaptureInvalidated) && (graph != nullptr) == c.stays_valid,
          "%s: end of capture gives %s", c.name, cudaGetErrorName(end));
    CHECK(before == 0.0f, "%s: the recorded launch ran during the capture (y[%d] = %g)", c.name, n - 1, before);
    if (graph != nullptr) {
      cudaGraphExec_t exec = nullptr;
      CHECK(cudaGraphInstantiate(&exec, graph, 0) == cudaSuccess, "%s: instantiate", c.name);
      for (int replay = 0; replay < 2; ++replay) {
        cudaMemset(y, 0, n * sizeof(float));
        CHECK(cudaGraphLaunch(exec, s) == cudaSuccess && cudaStreamSynchronize(s) == cudaSuccess, "%s: replay %d",
              c.name, replay);
        CHECK(y[0] == 0.0f && y[n - 1] == 2.0f * (n - 1), "%s: replay %d gives y[%d] = %g", c.name, replay, n - 1,
              y[n - 1]);
      }
      CHECK(cudaGraphExecDestroy(exec) == cudaSuccess && cudaGraphDestroy(graph) == cudaSuccess, "%s: destroy",
            c.name);
    }
    cudaGetLastError();
    cudaStreamDestroy(s);
  }

  // A fork that is not joined back fails the end of the capture, which ends it on both streams;
  // only the stream that began it can end it; an event keeps its capture's state until recorded
  // again; an external wait is capture's alone.
  {
    cudaStream_t s;
    cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
    cudaStreamBeginCapture(s, cudaStreamCaptureModeRelaxed);
    cudaEventRecord(inside, s);
    CHECK(cudaStreamWaitEvent(other, inside, 0) == cudaSuccess, "fork");
    launch_scale(y, x, 2.0f, n, other);
    cudaGraph_t graph = nullptr;
    CHECK(cudaStreamEndCapture(other, &graph) == cudaErrorStreamCaptureUnmatched, "end on the forked stream");
    const cudaError_t end = cudaStreamEndCapture(s, &graph);
    CHECK(end == cudaErrorStreamCaptureUnjoined && graph == nullptr, "end with a fork not joined: %s",
          cudaGetErrorName(end));
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusActive;
    cudaStreamIsCapturing(other, &status);
    CHECK(status == cudaStreamCaptureStatusNone, "the forked stream captures no more: %d", status);
    CHECK(cudaStreamWaitEvent(other, inside, 0) == cudaErrorCapturedEvent, "wait for the event of an ended capture");
    cudaEventRecord(inside, other);
    CHECK(cudaStreamWaitEvent(s, inside, 0) == cudaSuccess, "the event recorded again");
    CHECK(cudaStreamWaitEvent(s, inside, cudaEventWaitExternal) == cudaErrorInvalidValue,
          "external wait outside capture");
    cudaGetLastError();
    cudaStreamDestroy(s);
  }
  cudaEventDestroy(inside);
  cudaEventDestroy(outside);
  cudaStreamDestroy(other);

  // What a capture reports of itself: a new id per capture, its graph, the last node as the
  // dependency of the next; and the legacy stream, which cannot capture.
  cudaStream_t s;
  cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
  unsigned long long ids[2] = {};
  for (unsigned long long& id : ids) {
    cudaStreamBeginCapture(s, cudaStreamCaptureModeRelaxed);
    cudaStreamCaptureStatus status;
    cudaGraph_t graph = nullptr, ended = nullptr;
    const cudaGraphNode_t* dependencies = nullptr;
    size_t count = 1;
    cudaStreamGetCaptureInfo(s, &status, &id, &graph, &dependencies, &count);
    CHECK(status == cudaStreamCaptureStatusActive && graph != nullptr && count == 0, "info at the start: %zu", count);
    launch_scale(y, x, 2.0f, n, s);
    cudaStreamGetCaptureInfo(s, &status, nullptr, nullptr, &dependencies, &count);
    CHECK(count == 1 && dependencies != nullptr, "info after a launch: %zu dependencies", count);
    cudaStreamEndCapture(s, &ended);
    CHECK(ended == graph, "the graph of the capture is the one ended");
    cudaGraphDestroy(ended);
  }
  CHECK(ids[0] != 0 && ids[1] != ids[0], "capture ids %llu %llu", ids[0], ids[1]);
  CHECK(cudaStreamBeginCapture(cudaStreamLegacy, cudaStreamCaptureModeGlobal) == cudaErrorStreamCaptureUnsupported,
        "the legacy stream cannot capture");
  cudaGraph_t none = nullptr;
  CHECK(cudaStreamEndCapture(s, &none) == cudaErrorIllegalState, "end without a capture");
  cudaGetLastError();
  cudaStreamDestroy(s);
  cudaFree(x);
  cudaFree(y);
}

// An ordinary host program: allocate, copy, launch, synchronize, copy back.
void test_host_program() {
  const int n = 1000;
  std::vector<float> x(n), y(n);
  for (int i = 0; i < n; ++i) x[i] = static_cast<float>(i) * 0.5f;
  float *dx = nullptr, *dy = nullptr;
  cudaStream_t stream;
  CHECK(cudaStreamCreate(&stream) == cudaSuccess, "stream");
  CHECK((dx = device_alloc<float>(n)) != nullptr && (dy = device_alloc<float>(n)) != nullptr,
        "allocate");
  cudaMemcpyAsync(dx, x.data(), n * sizeof(float), cudaMemcpyHostToDevice, stream);
  launch_scale(dy, dx, 3.0f, n, stream);
  CHECK(cudaGetLastError() == cudaSuccess, "launch");
  CHECK(cudaStreamSynchronize(stream) == cudaSuccess, "synchronize");
  cudaMemcpy(y.data(), dy, n * sizeof(float), cudaMemcpyDeviceToHost);
  int wrong = 0;
  for (int i = 0; i < n; ++i) wrong += y[i] != 3.0f * x[i];
  CHECK(wrong == 0, "%d of %d elements wrong", wrong, n);
  cudaFree(dx);
  cudaFree(dy);
  cudaStreamDestroy(stream);
}

}  // namespace

int main() {
  test_shuffles();
  test_barrier_order();
  test_faults();
  test_launch_refusals();
  test_error_state();
  test_memory_and_handles();
  test_capture();
  test_host_program();
  return check::summary();
}
