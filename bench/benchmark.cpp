// Times the entry point with CUDA events on whatever device the runtime offers: a GPU, or the CPU
// stand-in for a smoke run.
//
//   benchmark [--rows 1,8,...] [--cols 256,...] [--iterations N] [--warmup N] [--csv] [--list]
//
// For every shape, and both values of reload_x where it picks the kernel: the median time over the
// iterations after warm-up; the median of a device-to-device copy of the same bytes (x to another
// buffer of its size, cudaMemcpyAsync on the same stream) in the same run, and the ratio of the two,
// the yardstick the simulator's figures use too; effective bandwidth (x read once, out written once,
// weight and bias once: the floor of 4 bytes per element) and its percentage of the device's peak
// DRAM bandwidth from its properties; a straightforward baseline kernel's median and the speedup
// over it; and how many outputs lie outside what the kernel can give with the device's rsqrtf
// (reference::within_rsqrt_error), which must be none. The default shapes reach all eight kernels;
// --list prints the shapes and their kernels without running them. Progress goes to stderr, the
// table to stdout.
#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "baseline.h"
#include "harness.h"
#include "reference.h"

namespace {

struct Options {
  std::vector<int> rows = {1, 8, 32, 33, 256, 4096, 16384};
  std::vector<int> cols = {256, 1152, 2048, 3072, 4096, 8192, 16384};
  int iterations = 20;
  int warmup = 3;
  bool csv = false;
  bool list = false;
};

std::vector<int> parse_list(const char* text) {
  std::vector<int> v;
  for (const char* p = text; *p != '\0';) {
    v.push_back(std::atoi(p));
    while (*p != '\0' && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return v;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--csv") o.csv = true;
    else if (a == "--list") o.list = true;
    else if (a == "--rows" && has_value) o.rows = parse_list(argv[++i]);
    else if (a == "--cols" && has_value) o.cols = parse_list(argv[++i]);
    else if (a == "--iterations" && has_value) o.iterations = std::max(1, std::atoi(argv[++i]));
    else if (a == "--warmup" && has_value) o.warmup = std::max(0, std::atoi(argv[++i]));
    else return false;
  }
  return true;
}

#define CUDA_OR_FAIL(call)                                                                       \
  do {                                                                                          \
    const cudaError_t e_ = (call);                                                              \
    if (e_ != cudaSuccess) {                                                                    \
      std::fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, #call, cudaGetErrorString(e_)); \
      std::exit(1);                                                                             \
    }                                                                                           \
  } while (0)

__nv_bfloat16* device_bf16(size_t elements) {
  void* p = nullptr;
  CUDA_OR_FAIL(cudaMalloc(&p, elements * sizeof(__nv_bfloat16)));
  return static_cast<__nv_bfloat16*>(p);
}

// Median milliseconds of `launch` over the iterations, each timed by its own pair of events.
template <class Launch>
float median_ms(const Options& o, cudaStream_t stream, Launch launch) {
  cudaEvent_t start, stop;
  CUDA_OR_FAIL(cudaEventCreate(&start));
  CUDA_OR_FAIL(cudaEventCreate(&stop));
  for (int i = 0; i < o.warmup; ++i) CUDA_OR_FAIL(launch());
  std::vector<float> ms(o.iterations);
  for (float& t : ms) {
    CUDA_OR_FAIL(cudaEventRecord(start, stream));
    CUDA_OR_FAIL(launch());
    CUDA_OR_FAIL(cudaEventRecord(stop, stream));
    CUDA_OR_FAIL(cudaEventSynchronize(stop));
    CUDA_OR_FAIL(cudaEventElapsedTime(&t, start, stop));
  }
  cudaEventDestroy(start);
  cudaEventDestroy(stop);
  std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
  return ms[ms.size() / 2];
}

// The values of reload_x that choose between kernels at this shape: both at the fixed widths with
// more than 32 rows, 0 alone elsewhere.
std::vector<int> reload_values(int rows, int cols) {
  const reference::Kernel held = reference::route(rows, cols, 0, true).kernel;
  if (reference::route(rows, cols, 1, true).kernel == held) return {0};
  return {0, 1};
}

const char* kernel_at(int rows, int cols, int reload_x) {
  return reference::kernel_name(reference::route(rows, cols, reload_x, true).kernel);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: benchmark [--rows list] [--cols list] [--iterations N] [--warmup N] [--csv] [--list]\n");
    return 2;
  }
  std::set<std::string> reached;
  for (const int cols : o.cols) {
    for (const int rows : o.rows) {
      for (const int reload_x : reload_values(rows, cols)) {
        reached.insert(kernel_at(rows, cols, reload_x));
        if (o.list) std::printf("%6d %6d %6d  %s\n", rows, cols, reload_x, kernel_at(rows, cols, reload_x));
      }
    }
  }
  std::fprintf(stderr, "the shapes reach %zu of the 8 kernels\n", reached.size());
  if (o.list) return 0;

  cudaDeviceProp prop;
  CUDA_OR_FAIL(cudaGetDeviceProperties(&prop, 0));
  const double peak_gbs = 2.0 * prop.memoryClockRate * 1e3 * (prop.memoryBusWidth / 8) / 1e9;
  std::fprintf(stderr, "device: %s, %d SMs, peak DRAM bandwidth %.1f GB/s\n", prop.name,
               prop.multiProcessorCount, peak_gbs);
  cudaStream_t stream;
  CUDA_OR_FAIL(cudaStreamCreate(&stream));

  const char* header_csv =
      "rows,cols,reload_x,kernel,median_us,copy_us,ratio_to_copy,effective_gbs,percent_of_peak,baseline_us,speedup,"
      "outside_tolerance\n";
  if (o.csv) std::printf("%s", header_csv);
  else std::printf("%6s %6s %6s  %-52s %10s %10s %7s %9s %7s %11s %8s %8s\n", "rows", "cols", "reload", "kernel",
                   "median_us", "copy_us", "ratio", "GB/s", "% peak", "baseline_us", "speedup", "outside");
  std::mt19937 rng(1);
  int failures = 0;
  for (const int cols : o.cols) {
    for (const int rows : o.rows) {
      const harness::Problem p = harness::random_problem(rows, cols, rng);
      const size_t elements = static_cast<size_t>(rows) * cols;
      __nv_bfloat16* x = device_bf16(elements);
      __nv_bfloat16* out = device_bf16(elements);
      __nv_bfloat16* other = device_bf16(elements);  // the copy's and the baseline's output
      __nv_bfloat16* w = device_bf16(cols);
      __nv_bfloat16* b = device_bf16(cols);
      CUDA_OR_FAIL(cudaMemcpy(x, p.x.data(), elements * 2, cudaMemcpyHostToDevice));
      CUDA_OR_FAIL(cudaMemcpy(w, p.weight.data(), cols * 2, cudaMemcpyHostToDevice));
      CUDA_OR_FAIL(cudaMemcpy(b, p.bias.data(), cols * 2, cudaMemcpyHostToDevice));
      const float eps = 1e-5f;
      const float copy_ms = median_ms(o, stream, [&] {
        return cudaMemcpyAsync(other, x, elements * 2, cudaMemcpyDeviceToDevice, stream);
      });
      const float base_ms = median_ms(o, stream, [&] { return launch_baseline(other, x, w, b, rows, cols, eps, stream); });
      std::vector<uint16_t> got(elements);
      for (const int reload_x : reload_values(rows, cols)) {
        std::fprintf(stderr, "  %d x %d, reload_x %d\n", rows, cols, reload_x);
        const float ms = median_ms(o, stream, [&] {
          return tovrane_layernorm_bias_cuda(out, x, w, b, rows, cols, reload_x, stream, eps);
        });
        CUDA_OR_FAIL(cudaMemcpy(got.data(), out, elements * 2, cudaMemcpyDeviceToHost));
        const reference::Kernel k = reference::route(rows, cols, reload_x, true).kernel;
        const reference::Mismatches m =
            reference::mismatches(got, p.x, p.weight, p.bias, rows, cols, eps, k, reference::Rsqrt::device);
        const double gbs = (4.0 * elements + 4.0 * cols) / (ms * 1e-3) / 1e9;
        std::printf(o.csv ? "%d,%d,%d,%s,%.3f,%.3f,%.3f,%.1f,%.1f,%.3f,%.2f,%zu\n"
                          : "%6d %6d %6d  %-52s %10.3f %10.3f %7.3f %9.1f %7.1f %11.3f %8.2f %8zu\n",
                    rows, cols, reload_x, reference::kernel_name(k), ms * 1e3, copy_ms * 1e3, ms / copy_ms, gbs,
                    100.0 * gbs / peak_gbs, base_ms * 1e3, base_ms / ms, m.count);
        if (m.count != 0) {
          ++failures;
          std::fprintf(stderr, "%d x %d reload_x %d: %zu outputs outside the rsqrtf error; first at row %zu col %zu: "
                       "0x%04x, want 0x%04x\n", rows, cols, reload_x, m.count, m.first / cols, m.first % cols,
                       got[m.first], m.want);
        }
      }
      cudaFree(x);
      cudaFree(out);
      cudaFree(other);
      cudaFree(w);
      cudaFree(b);
    }
  }
  cudaStreamDestroy(stream);
  return failures == 0 ? 0 : 1;
}
