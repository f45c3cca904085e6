// Host twins of the library's kernels: kernel.cu itself, compiled for the CPU against device.h.
#include "../csrc/layernorm_cuda/kernel.cu"

namespace tovrane {
namespace {

// The block's dynamic shared memory: as much as a block may have without opt-in.
thread_local __align__(16) int4 s_x_vec[48 * 1024 / sizeof(int4)];

// Every write of out, checked as __ldg checks every read.
void store_group(int4* p, const int4& group) {
  standin::check_global_access(p, sizeof(int4), "store");
  *p = group;
}

const bool registered = [] {
  STANDIN_TWIN(layernorm_bias_bf16_vec8_kernel<128>);
  STANDIN_TWIN(layernorm_bias_bf16_vec8_kernel<256>);
  STANDIN_TWIN(layernorm_bias_bf16_vec8_kernel<512>);
  STANDIN_TWIN(layernorm_bias_bf16_vec8_warp_kernel<32>);
  STANDIN_TWIN(layernorm_bias_bf16_vec8_rows4_kernel<1152>);
  STANDIN_TWIN(layernorm_bias_bf16_vec8_rows4_kernel<2048>);
  STANDIN_TWIN(layernorm_bias_bf16_vec8_rows4_reloadx_kernel<1152>);
  STANDIN_TWIN(layernorm_bias_bf16_vec8_rows4_reloadx_kernel<2048>);
  return true;
}();

}  // namespace
}  // namespace tovrane
