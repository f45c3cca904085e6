// Stream capture and graphs. Work enqueued on a capturing stream (a launch, an asynchronous copy or
// fill) is recorded as a node of the capture's graph instead of run; a graph, once instantiated,
// replays its nodes in capture order on the stream it is launched on. A call that capture forbids
// fails with the runtime's status and invalidates the captures it concerns: waiting for a capturing
// stream or the device, any use of the legacy stream while a blocking stream captures, and, as the
// capture modes prohibit them, cudaMalloc and cudaFree.
//
// Events follow the runtime's rules for cross-stream dependencies. An event recorded on a
// capturing stream stands for the capture's nodes so far, not for work done. A stream that waits
// for such an event joins the capture (a fork) or, if it captures already, takes those nodes as
// dependencies (a join); waiting for it from another capture would merge two captures, and a
// capturing stream may wait for an event recorded outside the capture only as an external wait.
// Ending a capture on the stream that began it ends it on every stream that joined, and fails if
// some node is not ordered before the end (a fork not joined back). Synchronising on a captured
// event, or using it after its capture ended, is refused.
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
  std::vector<cudaGraphNode_t> dependencies;  // the nodes it is ordered after
};
struct CUgraph_st {
  std::vector<std::unique_ptr<CUgraphNode_st>> nodes;
};
struct CUgraphExec_st {
  std::vector<std::function<cudaError_t()>> work;
};

namespace standin {
namespace {

// One capture, from cudaStreamBeginCapture on its origin stream to cudaStreamEndCapture there.
struct Sequence {
  cudaStreamCaptureMode mode;
  std::thread::id thread;  // that began it
  unsigned long long id;
  cudaGraph_t graph;
  const void* origin;  // the stream_key of the stream that began it
  bool invalidated = false;
  bool ended = false;
};

// A stream's part in a capture: the origin's, or that of a stream that joined it.
struct Capture {
  std::shared_ptr<Sequence> sequence;
  bool blocking;  // of a stream that synchronises with the legacy stream
  std::vector<cudaGraphNode_t> dependencies;  // what the stream's next node depends on
};

// An event last recorded on a capturing stream: the nodes it stands for.
struct CapturedEvent {
  std::shared_ptr<Sequence> sequence;
  std::vector<cudaGraphNode_t> nodes;
};

std::mutex capture_mutex;  // guards everything below
std::map<const void*, Capture> captures;  // by stream_key
std::atomic<size_t> capture_count{0};    // captures.size(), read without the lock
unsigned long long last_capture_id = 0;
std::set<cudaGraph_t> graphs;
std::set<cudaGraphExec_t> graph_execs;
std::map<cudaEvent_t, CapturedEvent> captured_events;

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

void joined_set(std::vector<cudaGraphNode_t>& into, const std::vector<cudaGraphNode_t>& nodes) {
  for (cudaGraphNode_t n : nodes) {
    bool known = false;
    for (cudaGraphNode_t m : into) known = known || m == n;
    if (!known) into.push_back(n);
  }
}

// The legacy stream waits for every blocking stream: using it while one captures would make the
// capture depend on it. Invalidates those captures and says whether there were any.
bool invalidate_blocking() {
  bool any = false;
  for (auto& [key, c] : captures) {
    if (c.blocking) c.sequence->invalidated = any = true;
  }
  return any;
}

// Whether every node of the sequence's graph is ordered before the origin's next node.
bool all_joined(const Sequence& q) {
  std::set<cudaGraphNode_t> reached;
  std::vector<cudaGraphNode_t> open = captures.at(q.origin).dependencies;
  while (!open.empty()) {
    cudaGraphNode_t n = open.back();
    open.pop_back();
    if (reached.insert(n).second) open.insert(open.end(), n->dependencies.begin(), n->dependencies.end());
  }
  return reached.size() == q.graph->nodes.size();
}

}  // namespace

bool any_capture() { return capture_count.load(std::memory_order_acquire) != 0; }

namespace {

// With the lock held: whether capture concerns work enqueued on `stream`. If it does, *c is the
// stream's capture and *status cudaSuccess, or *c is null and *status why the work is refused.
bool concerns_capture(cudaStream_t stream, Capture** c, cudaError_t* status) {
  *c = nullptr;
  if (legacy(stream)) {
    if (!invalidate_blocking()) return false;
    *status = cudaErrorStreamCaptureImplicit;
    return true;
  }
  Capture* found = capture_of(stream);
  if (found == nullptr) return false;
  *status = found->sequence->invalidated ? cudaErrorStreamCaptureInvalidated : cudaSuccess;
  if (*status == cudaSuccess) *c = found;
  return true;
}

}  // namespace

bool capture_takes(cudaStream_t stream, std::function<cudaError_t()>&& work, cudaError_t* status) {
  if (!any_capture()) return false;
  std::lock_guard<std::mutex> lock(capture_mutex);
  Capture* c;
  if (!concerns_capture(stream, &c, status)) return false;
  if (c == nullptr) return true;
  auto& nodes = c->sequence->graph->nodes;
  nodes.push_back(std::make_unique<CUgraphNode_st>(CUgraphNode_st{std::move(work), c->dependencies}));
  c->dependencies = {nodes.back().get()};
  return true;
}

cudaError_t capture_wait(cudaStream_t stream) {
  if (!any_capture()) return cudaSuccess;
  std::lock_guard<std::mutex> lock(capture_mutex);
  if (legacy(stream)) return invalidate_blocking() ? cudaErrorStreamCaptureImplicit : cudaSuccess;
  Capture* c = capture_of(stream);
  if (c == nullptr) return cudaSuccess;
  c->sequence->invalidated = true;
  return cudaErrorStreamCaptureUnsupported;
}

cudaError_t capture_wait_device() {
  if (!any_capture()) return cudaSuccess;
  std::lock_guard<std::mutex> lock(capture_mutex);
  if (captures.empty()) return cudaSuccess;
  for (auto& [key, c] : captures) c.sequence->invalidated = true;
  return cudaErrorStreamCaptureUnsupported;
}

cudaError_t capture_unsafe_call() {
  if (!any_capture()) return cudaSuccess;
  std::lock_guard<std::mutex> lock(capture_mutex);
  bool prohibited = false;
  for (auto& [key, c] : captures) {
    Sequence& q = *c.sequence;
    // A global capture prohibits it on every thread; a thread-local one on its own thread.
    const bool prohibits = q.mode == cudaStreamCaptureModeGlobal ||
                           (q.mode == cudaStreamCaptureModeThreadLocal && q.thread == std::this_thread::get_id());
    if (prohibits) q.invalidated = prohibited = true;
  }
  return prohibited ? cudaErrorStreamCaptureUnsupported : cudaSuccess;
}

bool capture_records(cudaEvent_t event, cudaStream_t stream, cudaError_t* status) {
  std::lock_guard<std::mutex> lock(capture_mutex);
  captured_events.erase(event);  // a record replaces what the event stood for
  Capture* c;
  if (!concerns_capture(stream, &c, status)) return false;
  if (c != nullptr) captured_events[event] = {c->sequence, c->dependencies};
  return true;
}

cudaError_t capture_waits(cudaStream_t stream, cudaEvent_t event, unsigned flags) {
  std::lock_guard<std::mutex> lock(capture_mutex);
  auto it = captured_events.find(event);
  const CapturedEvent* e = it == captured_events.end() ? nullptr : &it->second;
  if (legacy(stream) && invalidate_blocking()) return cudaErrorStreamCaptureImplicit;
  Capture* c = legacy(stream) ? nullptr : capture_of(stream);
  if (flags == cudaEventWaitExternal && c == nullptr) return cudaErrorInvalidValue;  // an option of capture only
  if (c != nullptr && c->sequence->invalidated) return cudaErrorStreamCaptureInvalidated;
  if (e == nullptr) {
    // Outside capture, or the external wait that capture allows: work ran at once, so nothing is
    // left to wait for. A capturing stream may not otherwise depend on work outside its capture.
    if (c == nullptr || flags == cudaEventWaitExternal) return cudaSuccess;
    c->sequence->invalidated = true;
    return cudaErrorStreamCaptureIsolation;
  }
  if (e->sequence->ended) {
    if (c != nullptr) c->sequence->invalidated = true;
    return cudaErrorCapturedEvent;
  }
  if (c == nullptr) {
    if (legacy(stream)) {
      e->sequence->invalidated = true;  // the legacy stream cannot capture
      return cudaErrorStreamCaptureUnsupported;
    }
    captures[stream_key(stream)] = Capture{e->sequence, blocking_stream(stream), e->nodes};  // a fork
    capture_count.store(captures.size(), std::memory_order_release);
    return cudaSuccess;
  }
  if (c->sequence != e->sequence) {
    c->sequence->invalidated = e->sequence->invalidated = true;
    return cudaErrorStreamCaptureMerge;
  }
  joined_set(c->dependencies, e->nodes);  // a join
  return cudaSuccess;
}

cudaError_t capture_event_use(cudaEvent_t event) {
  std::lock_guard<std::mutex> lock(capture_mutex);
  auto it = captured_events.find(event);
  if (it == captured_events.end()) return cudaSuccess;
  it->second.sequence->invalidated = true;  // an invalid operation invalidates the capture it concerns
  return cudaErrorCapturedEvent;
}

void capture_forget_event(cudaEvent_t event) {
  std::lock_guard<std::mutex> lock(capture_mutex);
  captured_events.erase(event);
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
  auto q = std::make_shared<Sequence>(
      Sequence{mode, std::this_thread::get_id(), ++last_capture_id, new CUgraph_st, stream_key(stream)});
  captures.emplace(stream_key(stream), Capture{std::move(q), blocking_stream(stream), {}});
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
  const std::shared_ptr<Sequence> q = it->second.sequence;
  if (q->origin != it->first) return record(cudaErrorStreamCaptureUnmatched);  // a stream that joined
  if (q->mode != cudaStreamCaptureModeRelaxed && q->thread != std::this_thread::get_id()) {
    return record(cudaErrorStreamCaptureWrongThread);
  }
  const cudaError_t status = q->invalidated ? cudaErrorStreamCaptureInvalidated
                             : !all_joined(*q)  ? cudaErrorStreamCaptureUnjoined
                                                : cudaSuccess;
  *graph = status == cudaSuccess ? q->graph : nullptr;
  if (status == cudaSuccess) {
    graphs.insert(q->graph);
  } else {
    delete q->graph;
  }
  q->ended = true;
  for (auto c = captures.begin(); c != captures.end();) c = c->second.sequence == q ? captures.erase(c) : std::next(c);
  capture_count.store(captures.size(), std::memory_order_release);
  return record(status);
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
            : c->sequence->invalidated ? cudaStreamCaptureStatusInvalidated
                                       : cudaStreamCaptureStatusActive;
  if (*status != cudaStreamCaptureStatusActive) return cudaSuccess;
  if (id) *id = c->sequence->id;
  if (graph) *graph = c->sequence->graph;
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
