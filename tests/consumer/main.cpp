// The same from C++: the header's declaration has C linkage and bf16 is __nv_bfloat16.
#include <cstdio>
#include <type_traits>

#include "layernorm_cuda.h"

static_assert(std::is_same<layernorm_cuda_bf16, __nv_bfloat16>::value, "C++ sees the toolkit's bf16 type");

int main() {
  const cudaError_t empty = tovrane_layernorm_bias_cuda(nullptr, nullptr, nullptr, nullptr, 8, 0, 1, nullptr, 1e-5);
  const cudaError_t negative = tovrane_layernorm_bias_cuda(nullptr, nullptr, nullptr, nullptr, -1, 8, 0, nullptr, 1e-5);
  std::printf("empty matrix: %d, rows -1: %d\n", static_cast<int>(empty), static_cast<int>(negative));
  return empty == cudaSuccess && negative == cudaErrorInvalidValue ? 0 : 1;
}
