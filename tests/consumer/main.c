/* Calls the installed library from C. Neither call needs a GPU: an empty matrix returns success
   and a width that is not a multiple of 8 is refused, both before any runtime call. */
#include <stdio.h>

#include "layernorm_cuda.h"

int main(void) {
  const cudaError_t empty = tovrane_layernorm_bias_cuda(NULL, NULL, NULL, NULL, 0, 1152, 0, NULL, 1e-5);
  const cudaError_t odd = tovrane_layernorm_bias_cuda(NULL, NULL, NULL, NULL, 4, 12, 0, NULL, 1e-5);
  printf("empty matrix: %d, width 12: %d\n", (int)empty, (int)odd);
  return empty == cudaSuccess && odd == cudaErrorInvalidValue ? 0 : 1;
}
