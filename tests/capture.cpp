// The entry point under CUDA graph capture, as inference engines use it: each kernel's call is
// captured on a stream, makes no runtime call but the launch and cudaPeekAtLastError, runs nothing
// while captured, and its graph replays it bit for bit, on new contents of the same buffers too.
// A call that the library refuses during the capture leaves the capture valid.
#include <cuda_runtime_api.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "harness.h"
#include "reference.h"
#include "standin.h"

namespace {

using bf16 = layernorm_cuda_bf16;

// Compared as a whole vector, so an additional, missing or reordered runtime call fails the test.
// The push and pop calls are part of what an ordinary kernel launch expands to.
const std::vector<std::string> LAUNCH_CALLS = {"__cudaPushCallConfiguration", "__cudaPopCallConfiguration",
                                               "cudaLaunchKernel", "cudaPeekAtLastError"};

// Holds device pointers without freeing them; main does that. out() points inside frame, so it is
// frame that must be passed to cudaFree.
struct Buffers {
  uint16_t *x, *weight, *bias;
  unsigned char* frame;  // out, with harness::SLACK_BYTES of sentinel on each side
  size_t out_bytes;
  bf16* out() const { return reinterpret_cast<bf16*>(frame + harness::SLACK_BYTES); }
};

// Copies the inputs to the device and sets up the guarded output. The sentinel fills the whole
// frame, out included, so an output that was never written can be recognised later. For 5x256 the
// output takes 5 * 256 * 2 = 2560 bytes.
Buffers upload(const harness::Problem& p) {
  Buffers b{harness::to_device(p.x), harness::to_device(p.weight), harness::to_device(p.bias), nullptr,
            static_cast<size_t>(p.rows) * p.cols * 2};
  b.frame = harness::to_device(std::vector<unsigned char>(b.out_bytes + 2 * harness::SLACK_BYTES, harness::SENTINEL));
  return b;
}

// The frame as it is now: out, and whether the sentinels around it are intact.
std::vector<uint16_t> read_out(const Buffers& b, bool& sentinels_intact) {
  // This is a synchronous copy, which may invalidate a capture in progress, so read_out is called
  // only outside one.
  std::vector<unsigned char> framed(b.out_bytes + 2 * harness::SLACK_BYTES);
  cudaMemcpy(framed.data(), b.frame, framed.size(), cudaMemcpyDeviceToHost);
  sentinels_intact = true;
  for (size_t i = 0; i < harness::SLACK_BYTES; ++i) {
    sentinels_intact = sentinels_intact && framed[i] == harness::SENTINEL &&
                       framed[harness::SLACK_BYTES + b.out_bytes + i] == harness::SENTINEL;
  }
  std::vector<uint16_t> out(b.out_bytes / 2);
  std::memcpy(out.data(), framed.data() + harness::SLACK_BYTES, b.out_bytes);
  return out;
}

// Gives the index of the first differing element, or the common size when the vectors are equal,
// so a result equal to the size means a match.
size_t first_difference(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) return i;
  }
  return a.size() == b.size() ? a.size() : std::min(a.size(), b.size());
}

// A call the library refuses without a runtime call, made on the capturing stream.
struct Refusal {
  const char* name;
  // rows_delta is added to the case's rows: -36 on 36 rows gives none, -1000 on 40 gives -960.
  // Since a cols of 0 already means the case's own width, a negative value stands for a width of
  // 0.
  int64_t rows_delta, cols;  // cols 0: the case's own
  size_t x_offset_bytes;     // misaligns x
  // An empty problem is expected to succeed without a runtime call, so success appears here beside
  // real errors.
  cudaError_t expected;
};

}  // namespace

int main() {
  struct Case {
    int rows, cols, reload_x;
    cudaStreamCaptureMode mode;
    unsigned stream_flags;
    Refusal refusal;
  };
  const Case cases[] = {
      {5, 256, 0, cudaStreamCaptureModeGlobal, cudaStreamDefault, {"width not a multiple of 8", 0, 260, 0, cudaErrorInvalidValue}},
      {40, 1000, 0, cudaStreamCaptureModeThreadLocal, cudaStreamNonBlocking, {"x misaligned", 0, 0, 2, cudaErrorInvalidValue}},
      {40, 2000, 1, cudaStreamCaptureModeRelaxed, cudaStreamDefault, {"negative rows", -1000, 0, 0, cudaErrorInvalidValue}},
      {36, 4096, 0, cudaStreamCaptureModeGlobal, cudaStreamNonBlocking, {"no rows", -36, 0, 0, cudaSuccess}},
      {37, 1152, 0, cudaStreamCaptureModeThreadLocal, cudaStreamDefault, {"x misaligned", 0, 0, 8, cudaErrorInvalidValue}},
      {37, 1152, 1, cudaStreamCaptureModeRelaxed, cudaStreamNonBlocking, {"width not a multiple of 8", 0, 1151, 0, cudaErrorInvalidValue}},
      {33, 2048, 0, cudaStreamCaptureModeGlobal, cudaStreamDefault, {"no columns", 0, -1, 0, cudaSuccess}},
      {33, 2048, 1, cudaStreamCaptureModeThreadLocal, cudaStreamNonBlocking, {"negative rows", -34, 0, 0, cudaErrorInvalidValue}},
  };
  // The fixed seed repeats the same data on every run. All cases draw from this one generator, so
  // adding or moving a case changes the data of those after it.
  std::mt19937 rng(2027);
  for (const Case& c : cases) {
    harness::Problem p = harness::random_problem(c.rows, c.cols, rng);
    // The routed kernel serves twice: its name must appear in the launch log, and the reference
    // computes the expected output the way that kernel does.
    const reference::Kernel kernel = reference::route(c.rows, c.cols, c.reload_x, true).kernel;
    char name[160];
    std::snprintf(name, sizeof name, "%s %dx%d reload_x %d, capture mode %d%s", reference::kernel_name(kernel), c.rows,
                  c.cols, c.reload_x, c.mode, c.stream_flags == cudaStreamNonBlocking ? ", non-blocking stream" : "");
    // Allocations and synchronous copies can be forbidden during a capture, so all uploads happen
    // before it begins.
    Buffers b = upload(p);
    cudaStream_t stream;
    cudaStreamCreateWithFlags(&stream, c.stream_flags);

    CHECK(cudaStreamBeginCapture(stream, c.mode) == cudaSuccess, "%s: begin capture", name);
    // Cleared after the capture has begun, so that the trace holds only what the library call
    // itself does.
    standin::clear_trace();
    const cudaError_t status = tovrane_layernorm_bias_cuda(
        b.out(), reinterpret_cast<const bf16*>(b.x), reinterpret_cast<const bf16*>(b.weight),
        reinterpret_cast<const bf16*>(b.bias), p.rows, p.cols, c.reload_x, stream, p.eps);
    CHECK(status == cudaSuccess, "%s: captured call returns %s", name, cudaGetErrorName(status));
    CHECK(standin::calls() == LAUNCH_CALLS, "%s: the call makes %zu runtime calls, not the launch and "
          "cudaPeekAtLastError", name, standin::calls().size());
    const auto log = standin::launches();
    CHECK(log.size() == 1 && log[0].captured && log[0].kernel == reference::kernel_name(kernel),
          "%s: one launch, recorded by the capture", name);

    const Refusal& r = c.refusal;
    standin::clear_trace();
    const cudaError_t refused = tovrane_layernorm_bias_cuda(
        b.out(), reinterpret_cast<const bf16*>(reinterpret_cast<const char*>(b.x) + r.x_offset_bytes),
        reinterpret_cast<const bf16*>(b.weight), reinterpret_cast<const bf16*>(b.bias), p.rows + r.rows_delta,
        r.cols < 0 ? 0 : r.cols == 0 ? p.cols : r.cols, c.reload_x, stream, p.eps);
    // An empty trace shows that the arguments were judged before any runtime call, which is why
    // the refusal cannot disturb the capture.
    CHECK(refused == r.expected && standin::calls().empty(), "%s, %s: returns %s after %zu runtime calls", name,
          r.name, cudaGetErrorName(refused), standin::calls().size());
    cudaStreamCaptureStatus capture = cudaStreamCaptureStatusNone;
    CHECK(cudaStreamIsCapturing(stream, &capture) == cudaSuccess && capture == cudaStreamCaptureStatusActive,
          "%s, %s: the capture stays valid (status %d)", name, r.name, capture);

    cudaGraph_t graph = nullptr;
    CHECK(cudaStreamEndCapture(stream, &graph) == cudaSuccess && graph != nullptr, "%s: end capture", name);
    bool intact = false;
    // Read only after the capture has ended, because the copy uses the legacy stream. Each element
    // is compared with two sentinel bytes side by side; as both are the same, byte order does not
    // matter.
    const std::vector<uint16_t> untouched = read_out(b, intact);
    bool all_sentinel = intact;
    for (uint16_t v : untouched) all_sentinel = all_sentinel && v == (harness::SENTINEL << 8 | harness::SENTINEL);
    CHECK(all_sentinel, "%s: out was written while captured", name);

    cudaGraphExec_t exec = nullptr;
    CHECK(cudaGraphInstantiate(&exec, graph, 0) == cudaSuccess, "%s: instantiate", name);
    // The first two replays use the same input, so the second shows that the graph can be run
    // again. The third keeps the buffers, weight and bias but changes x, so a graph that had
    // stored data instead of pointers would fail.
    for (int replay = 0; replay < 3; ++replay) {
      // The last replay runs on new contents of the same buffers, as a captured engine step does.
      if (replay == 2) {
        p.x = harness::random_problem(c.rows, c.cols, rng, 3.0f, 0.5f).x;
        cudaMemcpy(b.x, p.x.data(), p.x.size() * 2, cudaMemcpyHostToDevice);
      }
      // Recomputed from the host copy in every round, so it follows the new x of the last replay.
      const std::vector<uint16_t> want =
          reference::layernorm(p.x, p.weight, p.bias, p.rows, p.cols, static_cast<float>(p.eps), kernel);
      // Clears out alone, leaving the sentinels on both sides in place, so neither an earlier
      // result nor a lost guard can go unnoticed.
      cudaMemset(b.frame + harness::SLACK_BYTES, 0, b.out_bytes);
      standin::clear_trace();
      const cudaError_t launched = cudaGraphLaunch(exec, stream);
      // The replay is asynchronous, so its output may be read only after this wait.
      const cudaError_t synced = cudaStreamSynchronize(stream);
      CHECK(launched == cudaSuccess && synced == cudaSuccess, "%s: replay %d gives %s, %s", name, replay,
            cudaGetErrorName(launched), cudaGetErrorName(synced));
      CHECK(standin::launches().empty(), "%s: replay %d goes through cudaLaunchKernel", name, replay);
      const std::vector<uint16_t> got = read_out(b, intact);
      const size_t at = first_difference(got, want);
      // Requires both equal contents and untouched sentinels: a kernel that computes correctly but
      // writes beyond out still fails.
      CHECK(at == want.size() && intact, "%s: replay %d differs from the reference at element %zu of %zu%s", name,
            replay, at, want.size(), intact ? "" : ", and wrote outside out");
    }
    CHECK(cudaGraphExecDestroy(exec) == cudaSuccess && cudaGraphDestroy(graph) == cudaSuccess, "%s: destroy", name);
    cudaStreamDestroy(stream);
    cudaFree(b.x);
    cudaFree(b.weight);
    cudaFree(b.bias);
    cudaFree(b.frame);
  }
  return check::summary();
}
