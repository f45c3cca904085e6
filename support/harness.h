// What the end-to-end tests share: a bf16 matrix problem, and running it through the library as a
// host program does (allocate, copy, call, synchronize, copy back), with `out` placed inside a
// sentinel-filled allocation so that any write outside rows 0..rows-1 shows.
#ifndef LAYERNORM_TESTS_HARNESS_H
#define LAYERNORM_TESTS_HARNESS_H

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "layernorm_cuda.h"

namespace harness {

struct Problem {
  int rows = 0, cols = 0;
  std::vector<uint16_t> x, weight, bias;
  double eps = 1e-5;
};

struct Result {
  cudaError_t call = cudaSuccess, sync = cudaSuccess;
  bool sentinels_intact = true;
  std::vector<uint16_t> out;
};

constexpr size_t SLACK_BYTES = 4096;  // sentinel bytes on each side of out
constexpr unsigned char SENTINEL = 0xA5;

template <class T>
T* to_device(const std::vector<T>& host) {
  void* p = nullptr;
  cudaMalloc(&p, host.size() * sizeof(T));
  cudaMemcpy(p, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice);
  return static_cast<T*>(p);
}

inline Result run(const Problem& p, int reload_x, cudaStream_t stream = nullptr) {
  Result r;
  const size_t out_bytes = static_cast<size_t>(p.rows) * p.cols * 2;
  std::vector<unsigned char> framed(out_bytes + 2 * SLACK_BYTES, SENTINEL);
  unsigned char* frame = to_device(framed);
  uint16_t* x = to_device(p.x);
  uint16_t* w = to_device(p.weight);
  uint16_t* b = to_device(p.bias);
  auto* out = reinterpret_cast<layernorm_cuda_bf16*>(frame + SLACK_BYTES);
  r.call = tovrane_layernorm_bias_cuda(out, reinterpret_cast<const layernorm_cuda_bf16*>(x),
                                       reinterpret_cast<const layernorm_cuda_bf16*>(w),
                                       reinterpret_cast<const layernorm_cuda_bf16*>(b), p.rows, p.cols, reload_x,
                                       stream, p.eps);
  r.sync = cudaDeviceSynchronize();
  cudaMemcpy(framed.data(), frame, framed.size(), cudaMemcpyDeviceToHost);
  for (size_t i = 0; i < SLACK_BYTES; ++i) {
    r.sentinels_intact = r.sentinels_intact && framed[i] == SENTINEL && framed[SLACK_BYTES + out_bytes + i] == SENTINEL;
  }
  r.out.resize(out_bytes / 2);
  std::memcpy(r.out.data(), framed.data() + SLACK_BYTES, out_bytes);
  cudaFree(frame);
  cudaFree(x);
  cudaFree(w);
  cudaFree(b);
  return r;
}

// bf16 bits of a float, truncated: test inputs need only be some bf16 values.
inline uint16_t bf16_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return static_cast<uint16_t>(u >> 16);
}

// A problem of normally distributed inputs, weights around 1 and small biases.
inline Problem random_problem(int rows, int cols, std::mt19937& rng, float mean = 0.0f, float spread = 1.0f) {
  Problem p;
  p.rows = rows;
  p.cols = cols;
  std::normal_distribution<float> normal(mean, spread);
  std::normal_distribution<float> near_one(1.0f, 0.25f);
  std::normal_distribution<float> small(0.0f, 0.1f);
  p.x.resize(static_cast<size_t>(rows) * cols);
  for (auto& v : p.x) v = bf16_of(normal(rng));
  p.weight.resize(cols);
  p.bias.resize(cols);
  for (auto& v : p.weight) v = bf16_of(near_one(rng));
  for (auto& v : p.bias) v = bf16_of(small(rng));
  return p;
}

}  // namespace harness

#endif
