// The program that GPGPU-Sim runs: the library as built, called as a user calls it, plus a copy
// kernel that moves the same bytes as the yardstick of the timing runs. sim/run serves the PTX.
//
//   sim_driver check exact|tolerance [--cases NAME,...] [--expect-differ]
//       the functional cases, compared with the reference model: bit for bit (the simulator's rsqrt
//       set to the reference's correctly rounded model), or within the device's documented rsqrtf
//       error (the simulator's own rsqrt, reference::within_rsqrt_error). --expect-differ inverts the verdict: at least one output must
//       differ, which is how a test shows the fault that a fix of the simulator removes.
//   sim_driver instructions [--cases NAME,...]
//       the simulator's own integer instructions that code below sm_80 may use (carry chains, byte
//       permutes, full-width immediates), each PTX sequence against the same arithmetic on the host.
//   sim_driver chain carry|plain
//       one warp's 128-bit additions chained through the carry flag, or the same instructions
//       without it, against the host's sums: timed, the two show the carry flag as a dependency.
//   sim_driver latency fadd|load|shfl|div|rsqrt|store
//       one warp's chain of dependent single-precision additions, of dependent 16-byte loads from
//       DRAM, of shuffles, divisions or reciprocal square roots, at two lengths: timed, their
//       difference over the steps between them is the configuration's latency of one step, without
//       what the launch and the exit cost. store: a kernel that ends with one 16-byte store per lane
//       against one that stores nothing, so the one step is how long a last store delays the end.
//   sim_driver evict
//       what a streaming load (ld.global.nc.cs) leaves in the L1: timed, one warp's second read of
//       a region comes from the L1 after a streamed region and from the L2 after an ordinary one.
//   sim_driver time layernorm|COPY ROWS COLS RELOAD_X
//       one launch of the library or of one of the copy kernels below, timed by the simulator.
#include <cuda_runtime_api.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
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
// of the four-rows kernels with fewer than four rows, the last iteration of rows4<1152> in which
// only half the lanes hold a group (144 groups = 4 * 32 + 16), and the warp kernel's rows of whole
// batches (a single row of one, and rows of several, whose first is loaded in two steps), a single
// row whose last batch is one group after a whole batch, and the block kernel's rows of whole rounds
// (every thread one group, or two). The cases draw their data from one stream in this order, so a
// new case goes last, where it changes no other case's data.
const Case CASES[] = {
    {"warp_one_group", 3, 8, 0},            {"warp_two_groups_per_lane", 32, 520, 0},
    {"rows4_1152", 33, 1152, 0},            {"rows4_reloadx_1152", 33, 1152, 1},
    {"rows4_2048", 34, 2048, 0},            {"rows4_reloadx_2048", 34, 2048, 1},
    {"block128_narrow", 33, 16, 0},         {"block128_below_1152", 33, 1144, 0},
    {"block128_edge_1536", 33, 1536, 0},    {"block256_above_1536", 33, 1544, 0},
    {"block256_edge_3072", 33, 3072, 0},    {"block512_above_3072", 33, 3080, 0},
    {"special_values_rows4", 33, 1152, 0, true}, {"special_values_block", 33, 1144, 0, true},
    {"special_values_warp", 4, 1152, 0, true},
    {"warp_single_whole_batch", 1, 4096, 0}, {"warp_whole_batches", 2, 8192, 0},
    {"warp_single_row_last_group", 1, 8200, 0},
    {"block128_one_round_1024", 33, 1024, 0}, {"block512_one_round_4096", 33, 4096, 0},
    {"block512_two_rounds_8192", 33, 8192, 0}, {"special_values_rounds", 33, 4096, 0, true},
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

// Two 64-bit words: the inputs of an instruction case, or its results.
struct Words {
  uint64_t lo, hi;
};

#ifndef __CUDA_ARCH__  // the host's side of the cases below
enum class Permute { DEFAULT, F4E, B4E, RC8, ECL, ECR, RC16 };

// prmt.b32 as the PTX ISA defines it: byte k of d is a byte of {b, a} (a is bytes 0-3), chosen by
// the k-th nibble of c in the default mode (its msb replicates the byte's sign over the byte), or
// by c[1:0] and k in the other modes.
uint32_t permute(uint32_t a, uint32_t b, uint32_t c, Permute mode) {
  const uint64_t bytes = static_cast<uint64_t>(b) << 32 | a;
  const unsigned m = c & 3;
  uint32_t d = 0;
  for (unsigned k = 0; k < 4; ++k) {
    const unsigned selector = c >> 4 * k & 0xf;
    unsigned byte = 0;
    switch (mode) {
      case Permute::DEFAULT: byte = selector & 7; break;
      case Permute::F4E: byte = m + k; break;
      case Permute::B4E: byte = (m - k) & 7; break;
      case Permute::RC8: byte = m; break;
      case Permute::ECL: byte = std::max(k, m); break;
      case Permute::ECR: byte = std::min(k, m); break;
      case Permute::RC16: byte = (m & 1) * 2 + (k & 1); break;
    }
    uint32_t value = bytes >> 8 * byte & 0xff;
    if (mode == Permute::DEFAULT && (selector & 8)) value = (value & 0x80) ? 0xff : 0;
    d |= value << 8 * k;
  }
  return d;
}
#endif

// The instruction cases, by name; case k of instruction_case below.
const char* const INSTRUCTION_CASES[] = {
    "add.cc.u32+addc.u32",       "add.cc+addc.cc.u32_chain", "add.cc.u64_carry_out",
    "add.cc.u64+addc.u64",       "add.cc.u32_2^31_rounding", "add.cc.u32_imm_4294967295",
    "sub.cc.u32+subc.cc.u32",    "sub.cc.u64+subc.u64",      "u64_imm_32_bit",
    "b64_imm_64_bit",            "u64_imm_64_bit",           "b32_imm_bit_31",
    "prmt_imm_selectors",        "prmt_sign_replicate",      "prmt_register_selector",
    "prmt.f4e+b4e",              "prmt.rc8+ecl",             "prmt.ecr+rc16",
};
constexpr int INSTRUCTION_CASE_COUNT = sizeof(INSTRUCTION_CASES) / sizeof(INSTRUCTION_CASES[0]);

// Case k on the inputs (a, b): its PTX on the device, the same arithmetic on the host. The
// immediates are literals of the PTX, which is what the simulator has to read at their width.
__host__ __device__ Words instruction_case(int k, uint64_t a, uint64_t b) {
  const uint32_t a0 = static_cast<uint32_t>(a), a1 = static_cast<uint32_t>(a >> 32);
  const uint32_t b0 = static_cast<uint32_t>(b), b1 = static_cast<uint32_t>(b >> 32);
  uint32_t r0 = 0, r1 = 0, r2 = 0, r3 = 0;
  uint64_t w0 = 0, w1 = 0;
#ifdef __CUDA_ARCH__
  switch (k) {
    case 0:
      asm("add.cc.u32 %0, %2, %3;\n\taddc.u32 %1, %4, %5;" : "=&r"(r0), "=&r"(r1) : "r"(a0), "r"(b0), "r"(a1), "r"(b1));
      break;
    case 1:  // three words and the carry out of the third
      asm("add.cc.u32 %0, %4, %7;\n\taddc.cc.u32 %1, %5, %6;\n\taddc.cc.u32 %2, %6, %5;\n\taddc.u32 %3, 0, 0;"
          : "=&r"(r0), "=&r"(r1), "=&r"(r2), "=&r"(r3) : "r"(a0), "r"(a1), "r"(b0), "r"(b1));
      break;
    case 2:
      asm("add.cc.u64 %0, %2, %3;\n\taddc.u32 %1, 0, 0;" : "=&l"(w0), "=&r"(r2) : "l"(a), "l"(b));
      break;
    case 3:
      asm("add.cc.u64 %0, %2, %3;\n\taddc.u64 %1, %3, %2;" : "=&l"(w0), "=&l"(w1) : "l"(a), "l"(b));
      break;
    case 4:  // bit 16 as the carry out of (u << 15) + 2^31: the rounding to bf16 of u
      asm("shl.b32 %1, %2, 15;\n\tadd.cc.u32 %1, %1, 0x80000000;\n\taddc.u32 %0, %2, 0x7fff;"
          : "=&r"(r0), "=&r"(r2) : "r"(a0));
      break;
    case 5:
      asm("add.cc.u32 %0, %2, 4294967295;\n\taddc.u32 %1, %3, 0;" : "=&r"(r0), "=&r"(r1) : "r"(a0), "r"(a1));
      break;
    case 6:  // and the borrow out, as subc's 0 - (0 + CC.CF)
      asm("sub.cc.u32 %0, %3, %5;\n\tsubc.cc.u32 %1, %4, %6;\n\tsubc.u32 %2, 0, 0;"
          : "=&r"(r0), "=&r"(r1), "=&r"(r2) : "r"(a0), "r"(a1), "r"(b0), "r"(b1));
      break;
    case 7:
      asm("sub.cc.u64 %0, %2, %3;\n\tsubc.u64 %1, %3, %2;" : "=&l"(w0), "=&l"(w1) : "l"(a), "l"(b));
      break;
    case 8:
      asm("add.u64 %0, %2, 4294967295;\n\tadd.s64 %1, %2, 2147483648;" : "=&l"(w0), "=&l"(w1) : "l"(a));
      break;
    case 9:
      asm("and.b64 %0, %2, 0xffffffff00000000;\n\txor.b64 %1, %2, 0x8000000100000001;" : "=&l"(w0), "=&l"(w1) : "l"(a));
      break;
    case 10:
      asm("add.u64 %0, %2, 0xfedcba9876543210;\n\tsub.s64 %1, %2, 9223372036854775807;" : "=&l"(w0), "=&l"(w1) : "l"(a));
      break;
    case 11:
      asm("{\n\t.reg .pred bit31;\n\tor.b32 %0, %4, 0x80000001;\n\tadd.u32 %1, %5, 2147483648;\n\t"
          "and.b32 %2, %6, -65536;\n\tsetp.ge.u32 bit31, %4, 0x80000000;\n\tselp.u32 %3, 1, 0, bit31;\n\t}"
          : "=&r"(r0), "=&r"(r1), "=&r"(r2), "=&r"(r3) : "r"(a0), "r"(a1), "r"(b0));
      break;
    case 12:
      asm("prmt.b32 %0, %2, %3, 0x7654;\n\tprmt.b32 %1, %2, %3, 0x1357;" : "=&r"(r0), "=&r"(r1) : "r"(a0), "r"(a1));
      break;
    case 13:
      asm("prmt.b32 %0, %2, %3, 0xf9b8;\n\tprmt.b32 %1, %2, %3, 0x3c1e;" : "=&r"(r0), "=&r"(r1) : "r"(a0), "r"(a1));
      break;
    case 14:
      asm("prmt.b32 %0, %2, %3, %4;\n\tprmt.b32 %1, %3, %2, %5;" : "=&r"(r0), "=&r"(r1) : "r"(a0), "r"(a1), "r"(b0), "r"(b1));
      break;
    case 15:
      asm("prmt.b32.f4e %0, %2, %3, %4;\n\tprmt.b32.b4e %1, %2, %3, %4;" : "=&r"(r0), "=&r"(r1) : "r"(a0), "r"(a1), "r"(b0));
      break;
    case 16:
      asm("prmt.b32.rc8 %0, %2, %3, %4;\n\tprmt.b32.ecl %1, %2, %3, %4;" : "=&r"(r0), "=&r"(r1) : "r"(a0), "r"(a1), "r"(b0));
      break;
    case 17:
      asm("prmt.b32.ecr %0, %2, %3, %4;\n\tprmt.b32.rc16 %1, %2, %3, %4;" : "=&r"(r0), "=&r"(r1) : "r"(a0), "r"(a1), "r"(b0));
      break;
  }
#else
  using u128 = unsigned __int128;
  switch (k) {
    case 0: w0 = a + b; break;
    case 1: {
      const u128 x = a | static_cast<u128>(b0) << 64, y = (b1 | static_cast<uint64_t>(b0) << 32) | static_cast<u128>(a1) << 64;
      const u128 sum = x + y;
      w0 = static_cast<uint64_t>(sum);
      w1 = static_cast<uint64_t>(sum >> 64);
      return {w0, w1};
    }
    case 2: w0 = a + b; r2 = a + b < a; break;
    case 3: w0 = a + b; w1 = a + b + (a + b < a); break;
    case 4: r0 = a0 + 0x7fffu + (a0 >> 16 & 1); r2 = (a0 << 15) + 0x80000000u; break;
    case 5: w0 = a + 0xffffffffu; break;
    case 6: w0 = a - b; r2 = a < b ? 0xffffffffu : 0; break;
    case 7: w0 = a - b; w1 = b - a - (a < b); break;
    case 8: w0 = a + 0xffffffffu; w1 = a + 0x80000000u; break;
    case 9: w0 = a & 0xffffffff00000000u; w1 = a ^ 0x8000000100000001u; break;
    case 10: w0 = a + 0xfedcba9876543210u; w1 = a - 0x7fffffffffffffffu; break;
    case 11: r0 = a0 | 0x80000001u; r1 = a1 + 0x80000000u; r2 = b0 & 0xffff0000u; r3 = a0 >= 0x80000000u; break;
    case 12: r0 = permute(a0, a1, 0x7654, Permute::DEFAULT); r1 = permute(a0, a1, 0x1357, Permute::DEFAULT); break;
    case 13: r0 = permute(a0, a1, 0xf9b8, Permute::DEFAULT); r1 = permute(a0, a1, 0x3c1e, Permute::DEFAULT); break;
    case 14: r0 = permute(a0, a1, b0, Permute::DEFAULT); r1 = permute(a1, a0, b1, Permute::DEFAULT); break;
    case 15: r0 = permute(a0, a1, b0, Permute::F4E); r1 = permute(a0, a1, b0, Permute::B4E); break;
    case 16: r0 = permute(a0, a1, b0, Permute::RC8); r1 = permute(a0, a1, b0, Permute::ECL); break;
    case 17: r0 = permute(a0, a1, b0, Permute::ECR); r1 = permute(a0, a1, b0, Permute::RC16); break;
  }
#endif
  // 32-bit results are packed in pairs, r0 and r2 low
  return {w0 | r0 | static_cast<uint64_t>(r1) << 32, w1 | r2 | static_cast<uint64_t>(r3) << 32};
}

// Thread i runs every selected case on pair i: the lanes of a warp step through each sequence
// together, with carries that differ from lane to lane.
__global__ void instruction_cases_kernel(Words* out, const Words* pairs, int count, unsigned selected) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= count) return;
  for (int k = 0; k < INSTRUCTION_CASE_COUNT; ++k) {
    if (selected >> k & 1) out[i * INSTRUCTION_CASE_COUNT + k] = instruction_case(k, pairs[i].lo, pairs[i].hi);
  }
}

// Carries into and out of each 32-bit word and out of 64 bits, borrows, the halfway cases of the
// rounding to bf16, words with bit 31 set, and permute selectors with and without the sign bit;
// random pairs fill two warps.
std::vector<Words> instruction_inputs() {
  std::vector<Words> pairs = {
      {0, 0},
      {0xffffffffu, 1},
      {1, 0xffffffffu},
      {0xffffffffffffffffu, 1},
      {0xffffffffffffffffu, 0xffffffffffffffffu},
      {0x00000000ffffffffu, 0x00000000ffffffffu},
      {0xffffffff00000000u, 0x0000000100000000u},
      {0x8000000080000000u, 0x8000000080000000u},
      {0x7fffffffffffffffu, 1},
      {0, 1},
      {1, 2},
      {0x0000000100000000u, 0x00000000ffffffffu},
      {0x000000003f808000u, 0},  // halfway, even: stays
      {0x000000003f818000u, 0},  // halfway, odd: rounds up
      {0x000000007f7fffffu, 0},  // rounds up into the exponent
      {0x00000000ffff7fffu, 0},
      {0x8081828384858687u, 0x00000000000098ceu},
      {0x7f80ff0180ff7f00u, 0x0000000000008888u},
      {0xfedcba9876543210u, 0x00000000fedcba98u},
      {0x0123456789abcdefu, 0x0000000300000002u},
  };
  std::mt19937_64 rng(20261224);
  while (pairs.size() < 64) pairs.push_back({rng(), rng()});
  return pairs;
}

int run_instruction_checks(const std::string& cases) {
  unsigned selected = 0;
  for (int k = 0; k < INSTRUCTION_CASE_COUNT; ++k)
    if (listed(cases, INSTRUCTION_CASES[k])) selected |= 1u << k;
  CHECK(selected != 0, "no instruction case named in %s", cases.c_str());
  const std::vector<Words> pairs = instruction_inputs();
  const int count = static_cast<int>(pairs.size());
  std::vector<Words> got(pairs.size() * INSTRUCTION_CASE_COUNT);
  Words* d_pairs = harness::to_device(pairs);
  Words* d_out = nullptr;
  cudaMalloc(&d_out, got.size() * sizeof(Words));
  instruction_cases_kernel<<<(count + 31) / 32, 32>>>(d_out, d_pairs, count, selected);
  const cudaError_t launch = cudaPeekAtLastError();
  const cudaError_t sync = cudaDeviceSynchronize();
  cudaMemcpy(got.data(), d_out, got.size() * sizeof(Words), cudaMemcpyDeviceToHost);
  CHECK(launch == cudaSuccess && sync == cudaSuccess, "instruction cases: launch %d, sync %d", launch, sync);
  for (int k = 0; k < INSTRUCTION_CASE_COUNT; ++k) {
    if (!(selected >> k & 1)) continue;
    int differing = 0, first = -1;
    for (int i = 0; i < count; ++i) {
      const Words want = instruction_case(k, pairs[i].lo, pairs[i].hi), g = got[i * INSTRUCTION_CASE_COUNT + k];
      if (g.lo != want.lo || g.hi != want.hi) {
        if (differing++ == 0) first = i;
      }
    }
    std::printf("%-26s %d of %d pairs differ\n", INSTRUCTION_CASES[k], differing, count);
    if (first < 0) first = 0;
    const Words want = instruction_case(k, pairs[first].lo, pairs[first].hi), g = got[first * INSTRUCTION_CASE_COUNT + k];
    CHECK(differing == 0,
          "%s: %d of %d pairs differ; first a 0x%016llx b 0x%016llx: got 0x%016llx 0x%016llx, want 0x%016llx 0x%016llx",
          INSTRUCTION_CASES[k], differing, count, static_cast<unsigned long long>(pairs[first].lo),
          static_cast<unsigned long long>(pairs[first].hi), static_cast<unsigned long long>(g.lo),
          static_cast<unsigned long long>(g.hi), static_cast<unsigned long long>(want.lo),
          static_cast<unsigned long long>(want.hi));
  }
  cudaFree(d_pairs);
  cudaFree(d_out);
  return check::summary();
}

// A chain that the timing model must order through the carry flag alone: each lane adds its
// addend to a 128-bit sum CHAIN_ROUNDS times, the four words of each addition linked only by
// CC.CF (add.cc, addc.cc, addc.cc, addc). The plain twin adds each word on its own (four add), the
// same number of instructions on the same registers, so that what the scheduler does differently
// between the two is the carry flag's doing. One warp on the whole GPU, so that nothing hides it.
constexpr int CHAIN_ROUNDS = 64;

template <bool CARRY>
__global__ void chain_kernel(Words* sums, const Words* addends) {
  const Words b = addends[threadIdx.x];
  const Words a = sums[threadIdx.x];
  uint32_t s0 = static_cast<uint32_t>(a.lo), s1 = static_cast<uint32_t>(a.lo >> 32);
  uint32_t s2 = static_cast<uint32_t>(a.hi), s3 = static_cast<uint32_t>(a.hi >> 32);
  const uint32_t b0 = static_cast<uint32_t>(b.lo), b1 = static_cast<uint32_t>(b.lo >> 32);
  const uint32_t b2 = static_cast<uint32_t>(b.hi), b3 = static_cast<uint32_t>(b.hi >> 32);
  for (int r = 0; r < CHAIN_ROUNDS; ++r) {
    if (CARRY)
      asm volatile("add.cc.u32 %0, %0, %4;\n\taddc.cc.u32 %1, %1, %5;\n\taddc.cc.u32 %2, %2, %6;\n\taddc.u32 %3, %3, %7;"
                   : "+r"(s0), "+r"(s1), "+r"(s2), "+r"(s3) : "r"(b0), "r"(b1), "r"(b2), "r"(b3));
    else
      asm volatile("add.u32 %0, %0, %4;\n\tadd.u32 %1, %1, %5;\n\tadd.u32 %2, %2, %6;\n\tadd.u32 %3, %3, %7;"
                   : "+r"(s0), "+r"(s1), "+r"(s2), "+r"(s3) : "r"(b0), "r"(b1), "r"(b2), "r"(b3));
  }
  sums[threadIdx.x] = {s0 | static_cast<uint64_t>(s1) << 32, s2 | static_cast<uint64_t>(s3) << 32};
}

// One launch of the chain or its twin, timed by the simulator, and its sums against the host's:
// carries that cross all four words, none at all, and random words.
int run_chain(bool carry) {
  std::vector<Words> sums = {{~0ull, ~0ull}, {~0ull, 0}, {0, 0}, {0xffffffffu, 0xffffffff00000000u}};
  std::vector<Words> addends = {{1, 0}, {1, 0}, {0, 0}, {0x0000000100000000u, 0xffffffffu}};
  std::mt19937_64 rng(20261224);
  while (sums.size() < 32) {
    sums.push_back({rng(), rng()});
    addends.push_back({rng(), rng()});
  }
  Words* d_sums = harness::to_device(sums);
  Words* d_addends = harness::to_device(addends);
  (carry ? chain_kernel<true> : chain_kernel<false>)<<<1, 32>>>(d_sums, d_addends);
  const cudaError_t launch = cudaPeekAtLastError();
  const cudaError_t sync = cudaDeviceSynchronize();
  std::vector<Words> got(sums.size());
  cudaMemcpy(got.data(), d_sums, got.size() * sizeof(Words), cudaMemcpyDeviceToHost);
  CHECK(launch == cudaSuccess && sync == cudaSuccess, "chain: launch %d, sync %d", launch, sync);
  const char* name = carry ? "chain_carry" : "chain_plain";
  int differing = 0, first = 0;
  Words first_want{};
  for (size_t i = 0; i < sums.size(); ++i) {
    using u128 = unsigned __int128;
    Words want;
    if (carry) {
      const u128 sum = (sums[i].lo | static_cast<u128>(sums[i].hi) << 64) +
                       CHAIN_ROUNDS * (addends[i].lo | static_cast<u128>(addends[i].hi) << 64);
      want = {static_cast<uint64_t>(sum), static_cast<uint64_t>(sum >> 64)};
    } else {
      uint32_t w[4];
      for (int k = 0; k < 4; ++k) {
        const uint64_t s = k < 2 ? sums[i].lo : sums[i].hi, b = k < 2 ? addends[i].lo : addends[i].hi;
        w[k] = static_cast<uint32_t>(s >> 32 * (k % 2)) + CHAIN_ROUNDS * static_cast<uint32_t>(b >> 32 * (k % 2));
      }
      want = {w[0] | static_cast<uint64_t>(w[1]) << 32, w[2] | static_cast<uint64_t>(w[3]) << 32};
    }
    if (got[i].lo != want.lo || got[i].hi != want.hi) {
      if (differing++ == 0) first = static_cast<int>(i), first_want = want;
    }
  }
  std::printf("%-26s %d of %zu pairs differ\n", name, differing, sums.size());
  CHECK(differing == 0, "%s: %d of %zu lanes differ; first lane %d: got 0x%016llx%016llx, want 0x%016llx%016llx", name,
        differing, sums.size(), first, static_cast<unsigned long long>(got[first].hi),
        static_cast<unsigned long long>(got[first].lo), static_cast<unsigned long long>(first_want.hi),
        static_cast<unsigned long long>(first_want.lo));
  cudaFree(d_sums);
  cudaFree(d_addends);
  return check::summary();
}

// The chains of `sim_driver latency`. fadd: each addition takes the sum of the one before, as a
// lane's running sum does. load: each lane's load reads the address of its next, 64 KiB further on,
// so that every step waits for DRAM (the L2 starts cold); the warp's 32 loads of a step cover 512
// contiguous bytes, as a group load of the warp-per-row kernel does.
constexpr int LATENCY_STEPS[] = {64, 576};       // additions
constexpr int LOAD_STEPS[] = {8, 40};            // loads
constexpr long long LOAD_STRIDE_GROUPS = 4096;   // 64 KiB

// One step of a register chain: an instruction that takes the result of the one before, and the
// operand the kernel is given. A chain starts from the lane's index, or from the operand where
// FROM_LANE is false. The reduction's and the statistics' instructions are timed the same way: a
// shuffle down by one lane leaves lane l with lane min(l + steps, 31)'s index; dividing by one and
// the reciprocal square root of one leave the value as it is.
struct FaddStep {
  static constexpr bool FROM_LANE = true;
  __device__ static void apply(float& v, float a) { asm volatile("add.rn.f32 %0, %0, %1;" : "+f"(v) : "f"(a)); }
};
struct ShflStep {
  static constexpr bool FROM_LANE = true;
  __device__ static void apply(float& v, float) { asm volatile("shfl.sync.down.b32 %0, %0, 1, 31, -1;" : "+f"(v)); }
};
struct DivStep {
  static constexpr bool FROM_LANE = true;
  __device__ static void apply(float& v, float a) { asm volatile("div.rn.f32 %0, %0, %1;" : "+f"(v) : "f"(a)); }
};
struct RsqrtStep {
  static constexpr bool FROM_LANE = false;
  __device__ static void apply(float& v, float) { asm volatile("rsqrt.approx.f32 %0, %0;" : "+f"(v)); }
};

template <typename STEP, int STEPS>
__global__ void register_chain_kernel(float* out, float operand) {
  float v = STEP::FROM_LANE ? static_cast<float>(threadIdx.x) : operand;
#pragma unroll
  for (int i = 0; i < STEPS; ++i) STEP::apply(v, operand);
  out[threadIdx.x] = v;
}

// STORES (0 or 1) 16-byte stores per lane, as the last thing the kernel does.
template <int STORES>
__global__ void store_drain_kernel(int4* out) {
  if (STORES > 0) out[threadIdx.x] = make_int4(1, 2, 3, static_cast<int>(threadIdx.x));
}

template <int STEPS>
__global__ void load_chain_kernel(int4* out, const int4* chain) {
  int4 v = __ldg(chain + threadIdx.x);
#pragma unroll
  for (int i = 1; i < STEPS; ++i) {
    const int4* next;
    asm("mov.b64 %0, {%1, %2};" : "=l"(next) : "r"(v.x), "r"(v.y));
    v = __ldg(next);
  }
  out[threadIdx.x] = v;
}

int run_latency(const std::string& chain) {
  using RegisterChain = void (*)(float*, float);
  struct Register {
    const char* name;
    RegisterChain short_chain, long_chain;
    float operand;
    float (*want)(int lane);
  };
  const Register registers[] = {
      {"fadd", register_chain_kernel<FaddStep, LATENCY_STEPS[0]>, register_chain_kernel<FaddStep, LATENCY_STEPS[1]>,
       1.0f, [](int lane) { return static_cast<float>(lane + LATENCY_STEPS[1]); }},
      {"shfl", register_chain_kernel<ShflStep, LATENCY_STEPS[0]>, register_chain_kernel<ShflStep, LATENCY_STEPS[1]>,
       0.0f, [](int) { return 31.0f; }},
      {"div", register_chain_kernel<DivStep, LATENCY_STEPS[0]>, register_chain_kernel<DivStep, LATENCY_STEPS[1]>,
       1.0f, [](int lane) { return static_cast<float>(lane); }},
      {"rsqrt", register_chain_kernel<RsqrtStep, LATENCY_STEPS[0]>,
       register_chain_kernel<RsqrtStep, LATENCY_STEPS[1]>, 1.0f, [](int) { return 1.0f; }},
  };
  for (const Register& r : registers) {
    if (chain != r.name) continue;
    float* out = nullptr;
    cudaMalloc(&out, 32 * sizeof(float));
    r.short_chain<<<1, 32>>>(out, r.operand);
    r.long_chain<<<1, 32>>>(out, r.operand);
    const cudaError_t sync = cudaDeviceSynchronize();
    std::vector<float> got(32);
    cudaMemcpy(got.data(), out, got.size() * sizeof(float), cudaMemcpyDeviceToHost);
    CHECK(sync == cudaSuccess, "%s chain: sync %d", r.name, sync);
    for (int l = 0; l < 32; ++l) CHECK(got[l] == r.want(l), "%s chain: lane %d ends with %g", r.name, l, got[l]);
    std::printf("latency %s %d and %d steps\n", r.name, LATENCY_STEPS[0], LATENCY_STEPS[1]);
    cudaFree(out);
    return check::summary();
  }
  if (chain == "store") {
    int4* out = nullptr;
    cudaMalloc(&out, 32 * sizeof(int4));
    cudaMemset(out, 0, 32 * sizeof(int4));
    store_drain_kernel<0><<<1, 32>>>(out);
    store_drain_kernel<1><<<1, 32>>>(out);
    const cudaError_t sync = cudaDeviceSynchronize();
    std::vector<int4> got(32);
    cudaMemcpy(got.data(), out, got.size() * sizeof(int4), cudaMemcpyDeviceToHost);
    CHECK(sync == cudaSuccess, "store: sync %d", sync);
    for (int l = 0; l < 32; ++l) CHECK(got[l].x == 1 && got[l].w == l, "store: lane %d not written", l);
    std::printf("latency store 0 and 1 stores\n");
    cudaFree(out);
    return check::summary();
  }
  if (chain != "load") {
    std::fprintf(stderr, "latency: no chain named %s\n", chain.c_str());
    return 2;
  }
  const long long groups = LOAD_STEPS[1] * LOAD_STRIDE_GROUPS + 32;
  int4* d_chain = nullptr;
  int4* d_out = nullptr;
  cudaMalloc(&d_chain, groups * sizeof(int4));
  cudaMalloc(&d_out, 32 * sizeof(int4));
  std::vector<int4> chain_groups(groups);
  for (long long step = 0; step < LOAD_STEPS[1]; ++step) {
    for (int l = 0; l < 32; ++l) {
      const long long g = step * LOAD_STRIDE_GROUPS + l;
      const uint64_t next = reinterpret_cast<uint64_t>(d_chain + g + LOAD_STRIDE_GROUPS);
      chain_groups[g] = make_int4(static_cast<int>(next), static_cast<int>(next >> 32), static_cast<int>(step), l);
    }
  }
  cudaMemcpy(d_chain, chain_groups.data(), groups * sizeof(int4), cudaMemcpyHostToDevice);
  bool walked = true;
  for (const int steps : LOAD_STEPS) {
    (steps == LOAD_STEPS[0] ? load_chain_kernel<LOAD_STEPS[0]> : load_chain_kernel<LOAD_STEPS[1]>)<<<1, 32>>>(d_out, d_chain);
    const cudaError_t sync = cudaDeviceSynchronize();
    std::vector<int4> got(32);
    cudaMemcpy(got.data(), d_out, got.size() * sizeof(int4), cudaMemcpyDeviceToHost);
    CHECK(sync == cudaSuccess, "load chain: sync %d", sync);
    for (int l = 0; l < 32; ++l) walked &= got[l].z == steps - 1 && got[l].w == l;
  }
  CHECK(walked, "load chain: a lane did not end at its last step");
  std::printf("latency load %d and %d steps\n", LOAD_STEPS[0], LOAD_STEPS[1]);
  return check::summary();
}

// The regions of `sim_driver evict`, in groups: A and B fill most of Orin's L1 (192 KiB when no
// shared memory is taken), and C needs more room than is left, so some of A's or B's lines make way.
constexpr int EVICT_GROUPS_A = 2048;  // 32 KiB
constexpr int EVICT_GROUPS_B = 8192;  // 128 KiB
constexpr int EVICT_GROUPS_C = 4096;  // 64 KiB

// One warp's read of `groups` groups, 512 contiguous bytes a step, each step's address taken from
// the step before (through `chain`, which stays 0), so that the reads reach the L1 in this order and
// a clock around them times their round trips one after another.
template <bool STREAMING>
__device__ void read_in_turn(const int4* p, int groups, unsigned& chain) {
  for (int g = threadIdx.x; g < groups; g += 32) {
    int4 v;
    if (STREAMING)
      asm volatile("ld.global.nc.cs.v4.u32 {%0, %1, %2, %3}, [%4];"
                   : "=r"(v.x), "=r"(v.y), "=r"(v.z), "=r"(v.w) : "l"(p + g + chain));
    else
      asm volatile("ld.global.nc.v4.u32 {%0, %1, %2, %3}, [%4];"
                   : "=r"(v.x), "=r"(v.y), "=r"(v.z), "=r"(v.w) : "l"(p + g + chain));
    asm volatile("and.b32 %0, %1, 0;" : "=r"(chain) : "r"(v.x ^ v.w));
  }
}

__device__ unsigned clock_after(unsigned chain) {
  unsigned t;
  asm volatile("mov.u32 %0, %%clock;\n\tadd.u32 %0, %0, %1;" : "=r"(t) : "r"(chain));
  return t;
}

// Reads A twice (the second read from the L1: the yardstick), then B, streaming or not, then C, then
// A again, and clocks both second reads of A.
template <bool STREAMING_B>
__global__ void evict_kernel(unsigned* cycles, const int4* a, const int4* b, const int4* c) {
  unsigned chain = 0;
  read_in_turn<false>(a, EVICT_GROUPS_A, chain);
  const unsigned t0 = clock_after(chain);
  read_in_turn<false>(a, EVICT_GROUPS_A, chain);
  const unsigned t1 = clock_after(chain);
  read_in_turn<STREAMING_B>(b, EVICT_GROUPS_B, chain);
  read_in_turn<false>(c, EVICT_GROUPS_C, chain);
  const unsigned t2 = clock_after(chain);
  read_in_turn<false>(a, EVICT_GROUPS_A, chain);
  const unsigned t3 = clock_after(chain);
  if (threadIdx.x == 0) {
    cycles[0] = t1 - t0;
    cycles[1] = t3 - t2;
  }
}

// A's second read after B and C against its read straight after the first: about as fast after a
// streamed B (its lines, not A's, made way for C), and much slower after an ordinary B (A's lines
// were the least recently used). Each kernel starts with an empty L1 (the configuration flushes it
// at the end of a kernel).
int run_evict() {
  const int groups = EVICT_GROUPS_A + EVICT_GROUPS_B + EVICT_GROUPS_C;
  int4* regions = nullptr;
  unsigned* d_cycles = nullptr;
  cudaMalloc(&regions, groups * sizeof(int4));
  cudaMemset(regions, 0, groups * sizeof(int4));
  cudaMalloc(&d_cycles, 2 * sizeof(unsigned));
  const int4* a = regions;
  const int4* b = a + EVICT_GROUPS_A;
  const int4* c = b + EVICT_GROUPS_B;
  unsigned got[2][2] = {};
  for (const bool streaming : {false, true}) {
    (streaming ? evict_kernel<true> : evict_kernel<false>)<<<1, 32>>>(d_cycles, a, b, c);
    const cudaError_t sync = cudaDeviceSynchronize();
    CHECK(sync == cudaSuccess, "evict: sync %d", sync);
    cudaMemcpy(got[streaming], d_cycles, sizeof(got[streaming]), cudaMemcpyDeviceToHost);
    std::printf("evict: B %s, A's second read after it %u cycles, straight after the first %u\n",
                streaming ? "streamed" : "ordinary", got[streaming][1], got[streaming][0]);
  }
  CHECK(got[true][1] < got[true][0] * 3 / 2, "evict: after a streamed B, A came from beyond the L1");
  CHECK(got[false][1] > got[false][0] * 2, "evict: after an ordinary B, A was still in the L1");
  cudaFree(regions);
  cudaFree(d_cycles);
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
  if (mode == "instructions") {
    std::string cases;
    for (int i = 2; i + 1 < argc; ++i)
      if (!std::strcmp(argv[i], "--cases")) cases = argv[++i];
    return run_instruction_checks(cases);
  }
  if (mode == "chain" && argc == 3 && (!std::strcmp(argv[2], "carry") || !std::strcmp(argv[2], "plain")))
    return run_chain(!std::strcmp(argv[2], "carry"));
  if (mode == "latency" && argc == 3) return run_latency(argv[2]);
  if (mode == "evict" && argc == 2) return run_evict();
  if (mode == "time" && argc == 6) return time_one(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  std::fprintf(stderr, "usage: %s check exact|tolerance [--cases A,B] [--expect-differ]\n"
                       "       %s instructions [--cases A,B]\n"
                       "       %s chain carry|plain\n"
                       "       %s latency fadd|load|shfl|div|rsqrt|store\n"
                       "       %s evict\n"
                       "       %s time layernorm|copy|copy_unrestricted|copy_plain|copy_two|copy_four|copy_grid_stride"
                       " ROWS COLS RELOAD_X\n", argv[0], argv[0], argv[0], argv[0], argv[0], argv[0]);
  return 2;
}
