// Normalises a sample matrix through liblayernorm_cuda as an inference engine would, and compares
// the result with layer normalisation computed in double precision.
//
//   demo [rows [cols [reload_x]]]      (default 64 x 1152)
//
// Runs unchanged on a GPU. On the CPU stand-in the launch log also tells which kernel ran.
#include <cuda_runtime_api.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "layernorm_cuda.h"
#include "reference.h"
#include "standin.h"

namespace standin {
std::vector<Launch> launches() __attribute__((weak));  // absent from the real runtime
}

namespace {

bool ok(cudaError_t e, const char* what) {
  if (e != cudaSuccess) std::printf("%s: %s\n", what, cudaGetErrorString(e));
  return e == cudaSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 64;
  const int cols = argc > 2 ? std::atoi(argv[2]) : 1152;
  const int reload_x = argc > 3 ? std::atoi(argv[3]) : 0;
  const double eps = 1e-5;
  if (rows <= 0 || cols <= 0) {
    std::printf("usage: demo [rows [cols [reload_x]]] with positive sizes\n");
    return 2;
  }

  // Activations whose rows differ in offset and spread, a scale near 1 and a small shift.
  std::vector<uint16_t> x(static_cast<size_t>(rows) * cols), weight(cols), bias(cols), out(x.size());
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      x[static_cast<size_t>(r) * cols + c] = reference::float_to_bf16(static_cast<float>(0.5 * (r % 8) - 2 + (1 + r % 5) * std::sin(0.37 * c + r)));
    }
  }
  for (int c = 0; c < cols; ++c) {
    weight[c] = reference::float_to_bf16(static_cast<float>(1.0 + 0.01 * (c % 7)));
    bias[c] = reference::float_to_bf16(static_cast<float>(0.02 * (c % 11 - 5)));
  }

  void *d_x = nullptr, *d_weight = nullptr, *d_bias = nullptr, *d_out = nullptr;
  const size_t bytes = x.size() * 2;
  if (!ok(cudaMalloc(&d_x, bytes), "cudaMalloc") || !ok(cudaMalloc(&d_out, bytes), "cudaMalloc") ||
      !ok(cudaMalloc(&d_weight, cols * 2), "cudaMalloc") || !ok(cudaMalloc(&d_bias, cols * 2), "cudaMalloc")) {
    return 1;
  }
  cudaMemcpy(d_x, x.data(), bytes, cudaMemcpyHostToDevice);
  cudaMemcpy(d_weight, weight.data(), cols * 2, cudaMemcpyHostToDevice);
  cudaMemcpy(d_bias, bias.data(), cols * 2, cudaMemcpyHostToDevice);

  std::printf("shape: %d x %d bf16, reload_x %d, eps %g\n", rows, cols, reload_x, eps);
  const cudaError_t status = tovrane_layernorm_bias_cuda(
      static_cast<layernorm_cuda_bf16*>(d_out), static_cast<const layernorm_cuda_bf16*>(d_x),
      static_cast<const layernorm_cuda_bf16*>(d_weight), static_cast<const layernorm_cuda_bf16*>(d_bias), rows, cols,
      reload_x, nullptr, eps);
  if (standin::launches) {
    const auto log = standin::launches();
    std::printf("kernel: %s\n", log.empty() ? "(none)" : log.back().kernel.c_str());
  } else {
    std::printf("kernel: see the routing table in layernorm_cuda.h (no launch log on a real GPU)\n");
  }
  if (!ok(status, "tovrane_layernorm_bias_cuda") || !ok(cudaDeviceSynchronize(), "cudaDeviceSynchronize")) return 1;
  cudaMemcpy(out.data(), d_out, bytes, cudaMemcpyDeviceToHost);

  // Reference in double from the same bf16 inputs.
  double largest = 0.0, largest_relative = 0.0;
  for (int r = 0; r < rows; ++r) {
    const uint16_t* row = &x[static_cast<size_t>(r) * cols];
    double mean = 0.0, var = 0.0;
    for (int c = 0; c < cols; ++c) mean += reference::bf16_to_float(row[c]);
    mean /= cols;
    for (int c = 0; c < cols; ++c) var += (reference::bf16_to_float(row[c]) - mean) * (reference::bf16_to_float(row[c]) - mean);
    var /= cols;
    for (int c = 0; c < cols; ++c) {
      const double want = (reference::bf16_to_float(row[c]) - mean) / std::sqrt(var + eps) * reference::bf16_to_float(weight[c]) + reference::bf16_to_float(bias[c]);
      const double diff = std::fabs(reference::bf16_to_float(out[static_cast<size_t>(r) * cols + c]) - want);
      largest = std::fmax(largest, diff);
      largest_relative = std::fmax(largest_relative, diff / std::fmax(std::fabs(want), 1e-3));
    }
  }
  std::printf("largest difference from the double-precision reference: %.3g (relative %.3g; bf16 keeps 8 bits)\n",
              largest, largest_relative);
  cudaFree(d_x);
  cudaFree(d_out);
  cudaFree(d_weight);
  cudaFree(d_bias);
  return largest_relative <= 1.0 / 128 ? 0 : 1;
}
