// Stream capture and graphs. Work enqueued on a capturing stream (a launch, an asynchronous copy
// or fill) is recorded as a node of the capture's graph instead of run; a graph, once
// instantiated, replays its nodes in capture order on the stream it is launched on. A call that
// capture forbids fails with the runtime's status and invalidates the captures it concerns:
// waiting for a capturing stream or the device, any use of the legacy stream while a blocking
// stream captures, and, as the capture modes prohibit them, cudaMalloc and cudaFree.
#include <cuda_runtime_api.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal.h"

// The runtime's graph handles are opaque pointers to these.
struct CUgraphNode_st {
  std::function<cudaError_t()> work;
};
struct CUgraph_st {
  std::vector<std::unique_ptr<CUgraphNode_st>> nodes;
};
struct CUgraphExec_st {
  std::vector<std::function<cudaError_t()>> work;
};

namespace standin {
namespace {

struct Capture {
  cudaStreamCaptureMode mode;
  std::thread::id thread;  // that began it
  bool blocking;           // of a stream that synchronises with the legacy stream
  bool invalidated = false;
  unsigned long long id;
  cudaGraph_t graph;
  std::vector<cudaGraphNode_t> dependencies;  // what the next node would depend on: the last node
};

std::mutex capture_mutex;  // guards everything below
std::map<const void*, Capture> captures;  // by stream_key
std::atomic<size_t> capture_count{0};    // captures.size(), read without the lock
unsigned long long last_capture_id = 0;
std::set<cudaGraph_t> graphs;
std::set<cudaGraphExec_t> graph_execs;

// The per-thread default stream is one stream per host thread.
const void* stream_key(cudaStream_t s) {
  thread_local const char per_thread = 0;
  return s == cudaStreamPerThread ? static_cast<const void*>(&per_thread) : s;
}

bool legacy(cudaStream_t s) { return s == nullptr || s == cudaStreamLegacy; }

Capture* capture_of(cudaStream_t s) {
  auto it = captures.find(stream_key(s));
  return it == captures.end() ? nullptr : &it->second;
}

// The legacy stream waits for every blocking stream: using it while one captures would make the
// capture depend on it. Invalidates those captures and says whether there were any.
bool invalidate_blocking() {
  bool any = false;
  for (auto& [key, c] : captures) {
    if (c.blocking) c.invalidated = any = true;
  }
  return any;
}

}  // namespace

bool any_capture() { return capture_count.load(std::memory_order_acquire) != 0; }

bool capture_takes(cudaStream_t stream, std::function<cudaError_t()>&& work, cudaError_t* status) {
  if (!any_capture()) return false;
  std::lock_guard<std::mutex> lock(capture_mutex);
  if (legacy(stream)) {
    if (!invalidate_blocking()) return false;
    *status = cudaErrorStreamCaptureImplicit;
    return true;
  }
  Capture* c = capture_of(stream);
  if (c == nullptr) return false;
  if (c->invalidated) {
    *status = cudaErrorStreamCaptureInvalidated;
    return true;
  }
  c->graph->nodes.push_back(std::make_unique<CUgraphNode_st>(CUgraphNode_st{std::move(work)}));
  c->dependencies = {c->graph->nodes.back().get()};
  *status = cudaSuccess;
  return true;
}

cudaError_t capture_wait(cudaStream_t stream) {
  if (!any_capture()) return cudaSuccess;
  std::lock_guard<std::mutex> lock(capture_mutex);
  if (legacy(stream)) return invalidate_blocking() ? cudaErrorStreamCaptureImplicit : cudaSuccess;
  Capture* c = capture_of(stream);
  if (c == nullptr) return cudaSuccess;
  c->invalidated = true;
  return cudaErrorStreamCaptureUnsupported;
}

cudaError_t capture_wait_device() {
  if (!any_capture()) return cudaSuccess;
  std::lock_guard<std::mutex> lock(capture_mutex);
  if (captures.empty()) return cudaSuccess;
  for (auto& [key, c] : captures) c.invalidated = true;
  return cudaErrorStreamCaptureUnsupported;
}

cudaError_t capture_unsafe_call() {
  if (!any_capture()) return cudaSuccess;
  std::lock_guard<std::mutex> lock(capture_mutex);
  bool prohibited = false;
  for (auto& [key, c] : captures) {
    // A global capture prohibits it on every thread; a thread-local one on its own thread.
    const bool prohibits = c.mode == cudaStreamCaptureModeGlobal ||
                           (c.mode == cudaStreamCaptureModeThreadLocal && c.thread == std::this_thread::get_id());
    if (prohibits) c.invalidated = prohibited = true;
  }
  return prohibited ? cudaErrorStreamCaptureUnsupported : cudaSuccess;
}

}  // namespace standin

using namespace standin;

// ---- capture -----------------------------------------------------------------------------------

STANDIN_API cudaError_t cudaStreamBeginCapture(cudaStream_t stream, cudaStreamCaptureMode mode) {
  trace("cudaStreamBeginCapture");
  if (mode != cudaStreamCaptureModeGlobal && mode != cudaStreamCaptureModeThreadLocal &&
      mode != cudaStreamCaptureModeRelaxed) {
    return record(cudaErrorInvalidValue);
  }
  if (!valid_stream(stream)) return record(cudaErrorInvalidResourceHandle);
  if (legacy(stream)) return record(cudaErrorStreamCaptureUnsupported);
  std::lock_guard<std::mutex> lock(capture_mutex);
  if (capture_of(stream) != nullptr) return record(cudaErrorIllegalState);
  Capture c{mode, std::this_thread::get_id(), blocking_stream(stream), false, ++last_capture_id, new CUgraph_st, {}};
  captures.emplace(stream_key(stream), std::move(c));
  capture_count.store(captures.size(), std::memory_order_release);
  return cudaSuccess;
}

STANDIN_API cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t* graph) {
  trace("cudaStreamEndCapture");
  if (graph == nullptr) return record(cudaErrorInvalidValue);
  if (!valid_stream(stream)) return record(cudaErrorInvalidResourceHandle);
  std::lock_guard<std::mutex> lock(capture_mutex);
  auto it = captures.find(stream_key(stream));
  if (it == captures.end()) return record(cudaErrorIllegalState);
  Capture& c = it->second;
  if (c.mode != cudaStreamCaptureModeRelaxed && c.thread != std::this_thread::get_id()) {
    return record(cudaErrorStreamCaptureWrongThread);
  }
  const bool invalidated = c.invalidated;
  *graph = invalidated ? nullptr : c.graph;
  if (invalidated) {
    delete c.graph;
  } else {
    graphs.insert(c.graph);
  }
  captures.erase(it);
  capture_count.store(captures.size(), std::memory_order_release);
  return invalidated ? record(cudaErrorStreamCaptureInvalidated) : cudaSuccess;
}

STANDIN_API cudaError_t cudaStreamGetCaptureInfo_v2(cudaStream_t stream, cudaStreamCaptureStatus* status,
                                                    unsigned long long* id, cudaGraph_t* graph,
                                                    const cudaGraphNode_t** dependencies, size_t* count) {
  trace("cudaStreamGetCaptureInfo");
  if (status == nullptr) return record(cudaErrorInvalidValue);
  if (!valid_stream(stream)) return record(cudaErrorInvalidResourceHandle);
  std::lock_guard<std::mutex> lock(capture_mutex);
  if (legacy(stream)) {
    for (auto& [key, c] : captures) {
      if (c.blocking) return record(cudaErrorStreamCaptureImplicit);  // leaves the capture valid
    }
  }
  const Capture* c = capture_of(stream);
  *status = c == nullptr ? cudaStreamCaptureStatusNone
            : c->invalidated ? cudaStreamCaptureStatusInvalidated
                             : cudaStreamCaptureStatusActive;
  if (*status != cudaStreamCaptureStatusActive) return cudaSuccess;
  if (id) *id = c->id;
  if (graph) *graph = c->graph;
  if (dependencies) *dependencies = c->dependencies.data();
  if (count) *count = c->dependencies.size();
  return cudaSuccess;
}

STANDIN_API cudaError_t cudaStreamIsCapturing(cudaStream_t stream, cudaStreamCaptureStatus* status) {
  trace("cudaStreamIsCapturing");
  return cudaStreamGetCaptureInfo_v2(stream, status, nullptr, nullptr, nullptr, nullptr);
}

// ---- graphs ------------------------------------------------------------------------------------

STANDIN_API cudaError_t cudaGraphInstantiate(cudaGraphExec_t* exec, cudaGraph_t graph, unsigned long long flags) {
  trace("cudaGraphInstantiate");
  if (exec == nullptr || flags != 0) return record(cudaErrorInvalidValue);
  std::lock_guard<std::mutex> lock(capture_mutex);
  if (graphs.count(graph) == 0) return record(cudaErrorInvalidValue);
  auto* e = new CUgraphExec_st;
  for (const auto& node : graph->nodes) e->work.push_back(node->work);
  graph_execs.insert(e);
  *exec = e;
  return cudaSuccess;
}

STANDIN_API cudaError_t cudaGraphLaunch(cudaGraphExec_t exec, cudaStream_t stream) {
  trace("cudaGraphLaunch");
  std::vector<std::function<cudaError_t()>> work;
  {
    std::lock_guard<std::mutex> lock(capture_mutex);
    if (graph_execs.count(exec) == 0) return record(cudaErrorInvalidValue);
    work = exec->work;
  }
  if (!valid_stream(stream)) return record(cudaErrorInvalidResourceHandle);
  if (const cudaError_t e = sticky_error.load()) return record(e);
  auto replay = [work] {
    for (const auto& w : work) {
      if (const cudaError_t e = w()) return e;
    }
    return cudaSuccess;
  };
  cudaError_t e = cudaSuccess;
  if (capture_takes(stream, replay, &e)) return record(e);
  return record(replay());
}

namespace {

// A graph or executable graph leaves its set and is freed; a handle not in the set is refused.
template <typename HANDLE>
cudaError_t destroy_handle(std::set<HANDLE>& handles, HANDLE handle) {
  std::lock_guard<std::mutex> lock(capture_mutex);
  if (handles.erase(handle) == 0) return record(cudaErrorInvalidValue);
  delete handle;
  return cudaSuccess;
}

}  // namespace

STANDIN_API cudaError_t cudaGraphExecDestroy(cudaGraphExec_t exec) {
  trace("cudaGraphExecDestroy");
  return destroy_handle(graph_execs, exec);
}

STANDIN_API cudaError_t cudaGraphDestroy(cudaGraph_t graph) {
  trace("cudaGraphDestroy");
  return destroy_handle(graphs, graph);
}
