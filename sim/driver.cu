// The program that GPGPU-Sim runs: the library as built, called as a user calls it, plus a copy
// kernel that moves the same bytes as the yardstick of the timing runs. sim/run serves the PTX.
//
//   sim_driver check exact|tolerance [--cases NAME,...] [--expect-differ]
//       the functional cases, compared with the reference model: bit for bit (the simulator's rsqrt
//       set to the reference's correctly rounded model), or within the device's documented rsqrtf
//       error (the simulator's own rsqrt, reference::within_rsqrt_error). --expect-differ inverts the verdict: at least one output must
//       differ, which is how a test shows the fault that a fix of the simulator removes.
//   sim_driver time layernorm|COPY ROWS COLS RELOAD_X
//       one launch of the library or of one of the copy kernels below, timed by the simulator.
#include <cuda_runtime_api.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "harness.h"
#include "reference.h"

namespace {

constexpr int COPY_THREADS = 256;

// The yardstick of the timing runs: one 16-byte load through the read-only path and one 16-byte
// store per thread, the least a kernel over these bytes can do. sim/run times it only while its
// PTX is exactly one ld.global.nc.v4 and one st.global.v4.
__global__ void copy_kernel(int4* __restrict__ out, const int4* __restrict__ in, long long groups) {
  const long long g = static_cast<long long>(blockIdx.x) * COPY_THREADS + threadIdx.x;
  if (g < groups) out[g] = __ldg(&in[g]);
}

// The copies measured against it, once, to show that none is faster.
// The first yardstick: without __restrict__ the compiler splits the copy into two 8-byte loads,
// each followed by its store, and may not lift the second load above the first store.
__global__ void copy_unrestricted_kernel(int4* out, const int4* in, long long groups) {
  const long long g = static_cast<long long>(blockIdx.x) * COPY_THREADS + threadIdx.x;
  if (g < groups) out[g] = in[g];
}

// One 16-byte load through the ordinary data path (ld.global.v4, not the read-only one).
__global__ void copy_plain_kernel(int4* __restrict__ out, const int4* __restrict__ in, long long groups) {
  const long long g = static_cast<long long>(blockIdx.x) * COPY_THREADS + threadIdx.x;
  if (g >= groups) return;
  int4 v;
  asm volatile("ld.global.v4.u32 {%0, %1, %2, %3}, [%4];"
               : "=r"(v.x), "=r"(v.y), "=r"(v.z), "=r"(v.w) : "l"(in + g));
  out[g] = v;
}

// GROUPS loads in flight per thread before its first store; a block covers GROUPS * COPY_THREADS
// consecutive groups, each load coalesced across the block.
template <int GROUPS>
__global__ void copy_batch_kernel(int4* __restrict__ out, const int4* __restrict__ in, long long groups) {
  const long long first = static_cast<long long>(blockIdx.x) * GROUPS * COPY_THREADS + threadIdx.x;
  int4 v[GROUPS];
  for (int i = 0; i < GROUPS; ++i) {
    const long long g = first + i * COPY_THREADS;
    if (g < groups) v[i] = __ldg(&in[g]);
  }
  for (int i = 0; i < GROUPS; ++i) {
    const long long g = first + i * COPY_THREADS;
    if (g < groups) out[g] = v[i];
  }
}

// As many blocks as the GPU holds at once, each thread striding over the whole matrix.
__global__ void copy_grid_stride_kernel(int4* __restrict__ out, const int4* __restrict__ in, long long groups) {
  const long long stride = static_cast<long long>(gridDim.x) * COPY_THREADS;
  for (long long g = static_cast<long long>(blockIdx.x) * COPY_THREADS + threadIdx.x; g < groups; g += stride)
    out[g] = __ldg(&in[g]);
}

using CopyKernel = void (*)(int4*, const int4*, long long);

struct Copy {
  const char* name;  // the driver's name for it: "time NAME ..."
  CopyKernel kernel;
  int groups_per_thread;  // 0: one block for each block the GPU holds at once
};

const Copy COPIES[] = {
    {"copy", copy_kernel, 1},
    {"copy_unrestricted", copy_unrestricted_kernel, 1},
    {"copy_plain", copy_plain_kernel, 1},
    {"copy_two", copy_batch_kernel<2>, 2},
    {"copy_four", copy_batch_kernel<4>, 4},
    {"copy_grid_stride", copy_grid_stride_kernel, 0},
};

cudaError_t launch_copy(const Copy& copy, int4* out, const int4* in, long long groups) {
  unsigned blocks;
  if (copy.groups_per_thread == 0) {
    int sms = 0, threads_per_sm = 0;
    cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, 0);
    if (const cudaError_t e = cudaDeviceGetAttribute(&threads_per_sm, cudaDevAttrMaxThreadsPerMultiProcessor, 0);
        e != cudaSuccess)
      return e;
    blocks = static_cast<unsigned>(sms * (threads_per_sm / COPY_THREADS));
  } else {
    const long long per_block = static_cast<long long>(copy.groups_per_thread) * COPY_THREADS;
    blocks = static_cast<unsigned>((groups + per_block - 1) / per_block);
  }
  copy.kernel<<<blocks, COPY_THREADS>>>(out, in, groups);
  return cudaPeekAtLastError();
}

struct Case {
  const char* name;
  int rows, cols, reload_x;
  bool special = false;  // rows and a column of values that the rounding to bf16 must get right
};

// Row 0 holds a NaN, row 1 an infinity (both rows become NaN); row 2 is constant (zero variance,
// the row becomes its bias). Column 0's weight is the largest bf16, so that y overflows to infinity,
// and column 1's is zero, so that y is exactly the bias.
// Row 3 alternates +1 and -1: its mean is 0 and, with eps = 3, its inverse standard deviation is
// exactly 1/2, so that from column 8 on y = +-w/2 + b lands where the rounding to bf16 is decided:
// ties of either sign going to even, just above a tie, the largest finite value plus half a unit
// (infinity of its sign), subnormal ties, and NaNs of either sign with payloads (0x7fff).
void make_special(harness::Problem& p) {
  p.x[3] = 0x7fc0;
  p.x[p.cols + 5] = 0x7f80;
  for (int c = 0; c < p.cols; ++c) p.x[2 * p.cols + c] = 0x3fa0;
  p.weight[0] = 0x7f7f;
  p.weight[1] = 0x0000;
  if (p.rows < 4) return;
  p.eps = 3.0;
  for (int c = 0; c < p.cols; ++c) p.x[3 * p.cols + c] = c % 2 ? 0xbf80 : 0x3f80;
  const struct {
    int col;  // even: y = w/2 + b; odd: y = -w/2 + b
    uint16_t weight, bias;
  } rounding[] = {
      {8, 0x4000, 0x3b80},   // 1 + 2^-8, a tie: 1
      {10, 0x4000, 0x3c40},  // 1 + 3 * 2^-8, a tie: 1 + 2^-6
      {9, 0x4000, 0xbb80},   // -1 - 2^-8, a tie: -1
      {12, 0x4000, 0x3b81},  // just above 1 + 2^-8: 1 + 2^-7
      {14, 0x7f7f, 0x7f00},  // largest finite plus half a unit: +inf
      {15, 0x7f7f, 0xff00},  // and its negative: -inf
      {18, 0x0001, 0x0000},  // half the smallest subnormal, a tie: +0
      {20, 0x0001, 0x0001},  // 1.5 subnormal units, a tie: 2 units
      {19, 0x0003, 0x0000},  // -1.5 subnormal units, a tie: -2 units
      {22, 0x0001, 0x0002},  // 2.5 subnormal units, a tie: 2 units
      {24, 0x3f80, 0xffc1},  // a negative quiet NaN with a payload
      {25, 0x3f80, 0x7f81},  // a signalling NaN
      {27, 0x3f80, 0xff81},  // a negative signalling NaN
  };
  for (const auto& r : rounding) {
    p.weight[r.col] = r.weight;
    p.bias[r.col] = r.bias;
  }
}

// Each routing band, the widths at its edges, the rows threshold of the warp kernel, a last block
// of the four-rows kernels with fewer than four rows, and the last iteration of rows4<1152> in
// which only half the lanes hold a group (144 groups = 4 * 32 + 16).
const Case CASES[] = {
    {"warp_one_group", 3, 8, 0},            {"warp_two_groups_per_lane", 32, 520, 0},
    {"rows4_1152", 33, 1152, 0},            {"rows4_reloadx_1152", 33, 1152, 1},
    {"rows4_2048", 34, 2048, 0},            {"rows4_reloadx_2048", 34, 2048, 1},
    {"block128_narrow", 33, 16, 0},         {"block128_below_1152", 33, 1144, 0},
    {"block128_edge_1536", 33, 1536, 0},    {"block256_above_1536", 33, 1544, 0},
    {"block256_edge_3072", 33, 3072, 0},    {"block512_above_3072", 33, 3080, 0},
    {"special_values_rows4", 33, 1152, 0, true}, {"special_values_block", 33, 1144, 0, true},
    {"special_values_warp", 4, 1152, 0, true},
};

bool listed(const std::string& list, const char* name) {
  if (list.empty()) return true;
  const std::string padded = "," + list + ",";
  return padded.find("," + std::string(name) + ",") != std::string::npos;
}

int run_checks(bool exact, const std::string& cases, bool expect_differ) {
  std::mt19937 rng(20261223);
  int differing_cases = 0;
  for (const Case& c : CASES) {
    harness::Problem p = harness::random_problem(c.rows, c.cols, rng, 0.5f, 2.0f);
    if (c.special) make_special(p);
    if (!listed(cases, c.name)) continue;
    const harness::Result r = harness::run(p, c.reload_x);
    const reference::Kernel k = reference::route(p.rows, p.cols, c.reload_x, true).kernel;
    CHECK(r.call == cudaSuccess && r.sync == cudaSuccess, "%s: call %d, sync %d", c.name, r.call, r.sync);
    CHECK(r.sentinels_intact, "%s: a write outside rows 0..%d", c.name, p.rows - 1);
    // The simulator's own rsqrt, 1.0f / sqrtf(x), is held to the device's documented rsqrtf error.
    const reference::Mismatches m =
        reference::mismatches(r.out, p.x, p.weight, p.bias, p.rows, p.cols, static_cast<float>(p.eps), k,
                              exact ? reference::Rsqrt::model : reference::Rsqrt::device);
    if (m.count != 0) ++differing_cases;
    std::printf("%-26s %-52s %4dx%-5d reload_x %d: %zu of %zu differ\n", c.name, reference::kernel_name(k), p.rows,
                p.cols, c.reload_x, m.count, p.x.size());
    if (!expect_differ) {
      CHECK(m.count == 0, "%s (%s, %dx%d, reload_x %d): %zu of %zu differ%s; first at row %zu col %zu: 0x%04x, want 0x%04x",
            c.name, reference::kernel_name(k), p.rows, p.cols, c.reload_x, m.count, p.x.size(),
            exact ? "" : " beyond the rsqrtf error", m.first / p.cols, m.first % p.cols,
            r.out.empty() ? 0 : r.out[m.first], m.want);
    }
  }
  if (expect_differ) CHECK(differing_cases > 0, "no case differs from the reference: cases %s", cases.c_str());
  return check::summary();
}

int time_one(const std::string& what, int rows, int cols, int reload_x) {
  std::mt19937 rng(1);
  const harness::Problem p = harness::random_problem(rows, cols, rng);
  uint16_t* x = harness::to_device(p.x);
  uint16_t* w = harness::to_device(p.weight);
  uint16_t* b = harness::to_device(p.bias);
  void* out = nullptr;
  cudaMalloc(&out, p.x.size() * 2);
  cudaError_t status;
  const Copy* copy = nullptr;
  for (const Copy& c : COPIES)
    if (what == c.name) copy = &c;
  if (copy) {
    status = launch_copy(*copy, static_cast<int4*>(out), reinterpret_cast<const int4*>(x),
                         static_cast<long long>(rows) * cols / 8);
  } else if (what != "layernorm") {
    std::fprintf(stderr, "time: no kernel named %s\n", what.c_str());
    return 2;
  } else {
    status = tovrane_layernorm_bias_cuda(static_cast<layernorm_cuda_bf16*>(out),
                                         reinterpret_cast<const layernorm_cuda_bf16*>(x),
                                         reinterpret_cast<const layernorm_cuda_bf16*>(w),
                                         reinterpret_cast<const layernorm_cuda_bf16*>(b), rows, cols, reload_x,
                                         nullptr, p.eps);
  }
  const cudaError_t sync = cudaDeviceSynchronize();
  // A yardstick that does not copy is no yardstick: the copy's output must be its input.
  bool copied = true;
  if (copy && sync == cudaSuccess) {
    std::vector<uint16_t> back(p.x.size());
    copied = cudaMemcpy(back.data(), out, back.size() * 2, cudaMemcpyDeviceToHost) == cudaSuccess && back == p.x;
  }
  std::printf("%s %dx%d reload_x %d: launch %d, sync %d%s\n", what.c_str(), rows, cols, reload_x, status, sync,
              copied ? "" : ", output differs from the input");
  return status == cudaSuccess && sync == cudaSuccess && copied ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "check" && argc >= 3) {
    std::string cases;
    bool expect_differ = false;
    for (int i = 3; i < argc; ++i) {
      if (!std::strcmp(argv[i], "--cases") && i + 1 < argc) cases = argv[++i];
      else if (!std::strcmp(argv[i], "--expect-differ")) expect_differ = true;
    }
    return run_checks(!std::strcmp(argv[2], "exact"), cases, expect_differ);
  }
  if (mode == "time" && argc == 6) return time_one(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  std::fprintf(stderr, "usage: %s check exact|tolerance [--cases A,B] [--expect-differ]\n"
                       "       %s time layernorm|copy|copy_unrestricted|copy_plain|copy_two|copy_four|copy_grid_stride"
                       " ROWS COLS RELOAD_X\n", argv[0], argv[0]);
  return 2;
}
