// Two benchmarks that only make sense on the CPU stand-in.
//
// Host cost: the entry point against a direct cudaLaunchKernel of a kernel with the same six
// arguments, both with kernel execution switched off, so that each iteration is the host work of
// one call: routing, argument packing and the runtime's launch path. Target: at most 1.05 times
// the bare launch.
//
// Throughput: elements per second per host core for each of the eight kernels as the stand-in
// runs them (run it with STANDIN_THREADS=1 for one core). Target: at least 10 million.
#include <cuda_runtime_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "baseline.h"
#include "harness.h"
#include "reference.h"
#include "standin.h"

// What the CUDA compiler's launch syntax calls around cudaLaunchKernel.
extern "C" unsigned __cudaPushCallConfiguration(dim3 grid, dim3 block, size_t shared, void* stream);
extern "C" cudaError_t __cudaPopCallConfiguration(dim3* grid, dim3* block, size_t* shared, void* stream);

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Nanoseconds per call, best of several rounds; the launch log is cleared between rounds.
template <class Call>
double ns_per_call(int calls, Call call) {
  double best = 1e30;
  for (int round = 0; round < 7; ++round) {
    standin::clear_trace();
    const auto t = Clock::now();
    for (int i = 0; i < calls; ++i) call();
    best = std::min(best, seconds_since(t) * 1e9 / calls);
  }
  return best;
}

// False if the entry point's call was refused, which would make its figure the cost of a refusal.
bool host_cost(int calls) {
  standin::set_execution(false);
  // Apart far enough that the 64 MiB of out overlap no input: the entry point refuses that call.
  auto* out = reinterpret_cast<__nv_bfloat16*>(uintptr_t(1) << 32);
  auto* x = reinterpret_cast<const __nv_bfloat16*>(uintptr_t(1) << 33);
  auto* w = reinterpret_cast<const __nv_bfloat16*>(0x100000);
  auto* b = reinterpret_cast<const __nv_bfloat16*>(0x200000);
  int n = 4096;
  float eps = 1e-5f;
  const void* kernel = empty_kernel_with_entry_arguments();
  void* args[] = {&out, &x, &w, &b, &n, &eps};
  // The same launch as the compiled launch syntax makes it: configuration pushed and popped, the
  // launch, and the entry point's closing cudaPeekAtLastError.
  auto launch_syntax = [&] {
    dim3 grid, block;
    size_t shared;
    cudaStream_t stream;
    __cudaPushCallConfiguration(dim3(4096), dim3(128), 0, nullptr);
    __cudaPopCallConfiguration(&grid, &block, &shared, &stream);
    cudaLaunchKernel(kernel, grid, block, args, shared, stream);
    cudaPeekAtLastError();
  };
  // Interleaved, so that drift in the machine's speed hits all alike.
  double direct = 1e30, syntax = 1e30, entry = 1e30;
  for (int repeat = 0; repeat < 3; ++repeat) {
    direct = std::min(direct, ns_per_call(calls, [&] { cudaLaunchKernel(kernel, dim3(4096), dim3(128), args, 0, nullptr); }));
    syntax = std::min(syntax, ns_per_call(calls, launch_syntax));
    entry = std::min(entry, ns_per_call(calls, [&] { tovrane_layernorm_bias_cuda(out, x, w, b, 16384, 2048, 0, nullptr, 1e-5); }));
  }
  standin::clear_trace();
  tovrane_layernorm_bias_cuda(out, x, w, b, 16384, 2048, 0, nullptr, 1e-5);
  const bool launched = standin::launches().size() == 1;
  standin::set_execution(true);
  if (!launched) {
    std::printf("host cost: the entry point launched nothing for its call\n");
    return false;
  }
  std::printf("host cost of one call (execution off):\n"
              "  entry point                          %6.1f ns\n"
              "  direct cudaLaunchKernel              %6.1f ns   ratio %.3f (target <= 1.05)\n"
              "  the same four runtime calls directly %6.1f ns   ratio %.3f\n",
              entry, direct, entry / direct, syntax, entry / syntax);
  return true;
}

void throughput(double min_seconds) {
  struct Shape {
    int rows, cols, reload_x;
  };
  const Shape shapes[] = {{512, 1000, 0}, {512, 2000, 0}, {256, 6000, 0}, {32, 4096, 0},
                          {512, 1152, 0}, {512, 2048, 0}, {512, 1152, 1}, {512, 2048, 1}};
  std::mt19937 rng(3);
  const char* threads = std::getenv("STANDIN_THREADS");
  std::printf("stand-in throughput, %s host threads:\n", threads ? threads : "all");
  for (const Shape& s : shapes) {
    const harness::Problem p = harness::random_problem(s.rows, s.cols, rng);
    const size_t elements = static_cast<size_t>(s.rows) * s.cols;
    uint16_t* x = harness::to_device(p.x);
    uint16_t* w = harness::to_device(p.weight);
    uint16_t* b = harness::to_device(p.bias);
    void* out = nullptr;
    cudaMalloc(&out, elements * 2);
    long done = 0;
    const auto t = Clock::now();
    do {
      tovrane_layernorm_bias_cuda(static_cast<layernorm_cuda_bf16*>(out), reinterpret_cast<layernorm_cuda_bf16*>(x),
                                  reinterpret_cast<layernorm_cuda_bf16*>(w), reinterpret_cast<layernorm_cuda_bf16*>(b),
                                  s.rows, s.cols, s.reload_x, nullptr, 1e-5);
      cudaDeviceSynchronize();
      standin::clear_trace();
      done += static_cast<long>(elements);
    } while (seconds_since(t) < min_seconds);
    const double rate = done / seconds_since(t);
    const int cores = static_cast<int>(standin::block_threads());
    const char* kernel = reference::kernel_name(reference::route(s.rows, s.cols, s.reload_x, true).kernel);
    std::printf("  %-52s %5d x %-5d %8.1f M elements/s per core\n", kernel, s.rows, s.cols, rate / cores / 1e6);
    cudaFree(x);
    cudaFree(w);
    cudaFree(b);
    cudaFree(out);
  }
}

}  // namespace

// standin_bench [--quick] [host-cost | throughput]: both by default.
int main(int argc, char** argv) {
  bool quick = false, cost = true, rate = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") quick = true;
    else if (a == "host-cost") rate = false;
    else if (a == "throughput") cost = false;
  }
  if (cost && !host_cost(quick ? 2000 : 200000)) return 1;
  if (rate) throughput(quick ? 0.05 : 1.0);
  return 0;
}
