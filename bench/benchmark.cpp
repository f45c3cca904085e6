// Times the entry point with CUDA events against a straightforward baseline kernel, on whatever
// device the runtime offers: a GPU, or the CPU stand-in for a smoke run.
//
//   benchmark [--rows 1,8,...] [--cols 256,...] [--iterations N] [--warmup N] [--csv]
//
// For every shape and both values of reload_x: median time over the iterations after warm-up,
// effective bandwidth (x read once, out written once, weight and bias once: the floor of 4 bytes
// per element), its percentage of the device's peak DRAM bandwidth from its properties, the
// baseline's median and the ratio, and whether the two outputs agree. Progress goes to stderr,
// the table to stdout.
#include <cuda_runtime_api.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "baseline.h"
#include "harness.h"
#include "reference.h"

namespace {

struct Options {
  std::vector<int> rows = {1, 8, 32, 33, 256, 4096, 16384};
  std::vector<int> cols = {256, 1152, 2048, 4096, 8192, 16384};
  int iterations = 20;
  int warmup = 3;
  bool csv = false;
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

// Largest difference of two bf16 outputs in units of the last place of the larger value, or of
// 1/16 for values nearer zero (where a cancelling bias makes relative error meaningless); NaN equal.
int largest_ulp_difference(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const float fa = reference::bf16_to_float(a[i]), fb = reference::bf16_to_float(b[i]);
    if (std::isnan(fa) && std::isnan(fb)) continue;
    const float ulp = std::ldexp(1.0f, std::ilogb(std::fmax(std::fmax(std::fabs(fa), std::fabs(fb)), 0.0625f)) - 7);
    const float d = std::fabs(fa - fb) / ulp;
    worst = std::max(worst, std::isfinite(d) ? static_cast<int>(std::ceil(d)) : 1 << 30);
  }
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: benchmark [--rows list] [--cols list] [--iterations N] [--warmup N] [--csv]\n");
    return 2;
  }
  cudaDeviceProp prop;
  CUDA_OR_FAIL(cudaGetDeviceProperties(&prop, 0));
  const double peak_gbs = 2.0 * prop.memoryClockRate * 1e3 * (prop.memoryBusWidth / 8) / 1e9;
  std::fprintf(stderr, "device: %s, %d SMs, peak DRAM bandwidth %.1f GB/s\n", prop.name,
               prop.multiProcessorCount, peak_gbs);
  cudaStream_t stream;
  CUDA_OR_FAIL(cudaStreamCreate(&stream));

  const char* header_csv = "rows,cols,reload_x,kernel,median_us,effective_gbs,percent_of_peak,baseline_us,speedup,max_ulp\n";
  if (o.csv) std::printf("%s", header_csv);
  else std::printf("%6s %6s %6s  %-52s %10s %9s %7s %11s %8s %8s\n", "rows", "cols", "reload", "kernel", "median_us",
                   "GB/s", "% peak", "baseline_us", "speedup", "max_ulp");
  std::mt19937 rng(1);
  for (const int cols : o.cols) {
    for (const int rows : o.rows) {
      const harness::Problem p = harness::random_problem(rows, cols, rng);
      const size_t elements = static_cast<size_t>(rows) * cols;
      __nv_bfloat16* x = device_bf16(elements);
      __nv_bfloat16* out = device_bf16(elements);
      __nv_bfloat16* base_out = device_bf16(elements);
      __nv_bfloat16* w = device_bf16(cols);
      __nv_bfloat16* b = device_bf16(cols);
      CUDA_OR_FAIL(cudaMemcpy(x, p.x.data(), elements * 2, cudaMemcpyHostToDevice));
      CUDA_OR_FAIL(cudaMemcpy(w, p.weight.data(), cols * 2, cudaMemcpyHostToDevice));
      CUDA_OR_FAIL(cudaMemcpy(b, p.bias.data(), cols * 2, cudaMemcpyHostToDevice));
      const float eps = 1e-5f;
      const float base_ms = median_ms(o, stream, [&] { return launch_baseline(base_out, x, w, b, rows, cols, eps, stream); });
      std::vector<uint16_t> expected(elements), got(elements);
      CUDA_OR_FAIL(cudaMemcpy(expected.data(), base_out, elements * 2, cudaMemcpyDeviceToHost));
      for (const int reload_x : {0, 1}) {
        std::fprintf(stderr, "  %d x %d, reload_x %d\n", rows, cols, reload_x);
        const float ms = median_ms(o, stream, [&] {
          return tovrane_layernorm_bias_cuda(out, x, w, b, rows, cols, reload_x, stream, eps);
        });
        CUDA_OR_FAIL(cudaMemcpy(got.data(), out, elements * 2, cudaMemcpyDeviceToHost));
        const int ulps = largest_ulp_difference(got, expected);
        const double gbs = (4.0 * elements + 4.0 * cols) / (ms * 1e-3) / 1e9;
        const char* kernel = reference::kernel_name(reference::route(rows, cols, reload_x, true).kernel);
        std::printf(o.csv ? "%d,%d,%d,%s,%.3f,%.1f,%.1f,%.3f,%.2f,%d\n"
                          : "%6d %6d %6d  %-52s %10.3f %9.1f %7.1f %11.3f %8.2f %8d\n",
                    rows, cols, reload_x, kernel, ms * 1e3, gbs, 100.0 * gbs / peak_gbs, base_ms * 1e3, base_ms / ms,
                    ulps);
        // The two formulas differ only in rounding: a few units in the last place.
        if (ulps > 4) {
          std::fprintf(stderr, "output disagrees with the baseline by %d ulp at %d x %d\n", ulps, rows, cols);
          return 1;
        }
      }
      cudaFree(x);
      cudaFree(out);
      cudaFree(base_out);
      cudaFree(w);
      cudaFree(b);
    }
  }
  cudaStreamDestroy(stream);
  return 0;
}
