// Host twins of the benchmark's own kernels, for runs on the CPU stand-in.
#include "baseline.cu"

namespace {
const bool registered = [] {
  STANDIN_TWIN(baseline_layernorm_kernel);
  STANDIN_TWIN(empty_kernel);
  return true;
}();
}  // namespace
