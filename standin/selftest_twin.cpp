// Host twins of the self-test kernels.
#include "selftest_kernels.cu"

namespace {
const bool registered = [] {
  STANDIN_TWIN(lane_sum_kernel);
  STANDIN_TWIN(publish_kernel);
  STANDIN_TWIN(divergent_kernel);
  STANDIN_TWIN(load_kernel);
  STANDIN_TWIN(static_shared_kernel);
  STANDIN_TWIN(scale_kernel);
  return true;
}();
}  // namespace
