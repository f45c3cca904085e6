// liblayernorm_cuda: layer normalisation with a per-column scale and shift over bf16 rows.
//
// Every kernel makes the same two passes over a row: a statistics pass (16-byte loads of x, one
// float sum and one float sum of squares per thread, then a reduction) and an output pass that
// writes each 16-byte group of out exactly once. The kernels differ only in how a row is spread
// over threads and where the output pass takes x from.

#include "layernorm_cuda.h"

#include <cub/block/block_reduce.cuh>
#include <cuda_bf16.h>

namespace tovrane {
namespace {

constexpr int WARP_SIZE = 32;
constexpr unsigned FULL_MASK = 0xffffffffu;
constexpr int GROUP_ELEMENTS = 8;  // one 16-byte int4 of bf16: the unit of every global access
constexpr int ROWS_PER_BLOCK = 4;  // four-rows kernels: one row per warp

// ---------------------------------------------------------------------------------------------
// Row statistics primitives
// ---------------------------------------------------------------------------------------------

// A thread's partial sums over the elements it has seen.
struct SumSq {
  float sum;
  float sumsq;
};

struct SumSqOp {
  __device__ __forceinline__ SumSq operator()(SumSq a, SumSq b) const {
    return {a.sum + b.sum, a.sumsq + b.sumsq};
  }
};

struct RowStats {
  float mean;
  float inv_std;
};

// Row `row` of a row-major matrix as 16-byte groups; the element offset is formed in 64 bits.
__device__ __forceinline__ const int4* row_groups(const __nv_bfloat16* matrix, int row, int cols) {
  return reinterpret_cast<const int4*>(matrix + static_cast<int64_t>(row) * cols);
}

__device__ __forceinline__ int4* row_groups(__nv_bfloat16* matrix, int row, int cols) {
  return reinterpret_cast<int4*>(matrix + static_cast<int64_t>(row) * cols);
}

// Every write of out: one 16-byte store. A host twin fills in two seams: it defines this,
// checked as its __ldg is, and s_x_vec as a thread_local array.
#if defined(__CUDACC__)
__device__ __forceinline__ void store_group(int4* p, const int4& group) { *p = group; }
#else
void store_group(int4* p, const int4& group);
#endif

__device__ __forceinline__ unsigned group_word(const int4& group, int w) {
  return static_cast<unsigned>(w == 0 ? group.x : w == 1 ? group.y : w == 2 ? group.z : group.w);
}

// Element k sits in word k / 2, even k in the low half: plain memory order on a little-endian GPU.
// A bf16 is the high half of its float, so one instruction makes the float: a shift or a mask of
// its word, straight into a float register.
__device__ __forceinline__ float shifted_element(const int4& group, int k) {
#if defined(__CUDA_ARCH__)
  float f;
  if (k % 2 == 0) {
    asm("shl.b32 %0, %1, 16;" : "=f"(f) : "r"(group_word(group, k / 2)));
  } else {
    asm("and.b32 %0, %1, 0xffff0000;" : "=f"(f) : "r"(group_word(group, k / 2)));
  }
  return f;
#else
  return __builtin_bit_cast(float, k % 2 == 0 ? group_word(group, k / 2) << 16
                                              : group_word(group, k / 2) & 0xffff0000u);
#endif
}

// Below sm_80 the shift or mask, rather than the header's two 16-bit moves, which is what ptxas
// makes of them anyway.
__device__ __forceinline__ float group_element(const int4& group, int k) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ < 800
  return shifted_element(group, k);
#else
  __nv_bfloat16_raw raw;
  raw.x = static_cast<unsigned short>(group_word(group, k / 2) >> (16 * (k % 2)));
  return __bfloat162float(__nv_bfloat16(raw));
#endif
}

// The second read of a group of x, in the kernels that read their row twice: the same 16-byte
// read-only load as the first, typed as two 64-bit halves. The compilers fold identical read-only
// loads of one address, and folding this one into the first read would keep the row live in
// registers across the reduction, which is what reading it twice exists to avoid. The halves become
// a group only where the group is used, so that nothing waits on the load before its neighbours
// have been issued.
//
// From sm_80 the second read also says that it is the row's last use: a streaming load (ld.cs),
// whose lines the L1 replaces first. The L1 holds its blocks' rows between their two reads only if
// the lines of rows read twice make way before those of rows still to be read again; least recently
// used order does the opposite. Below sm_80 the load stays as it is: the compute_52 PTX ran no faster
// with it in the simulator, whose L2 served its rows' second reads either way.
__device__ __forceinline__ longlong2 reload_group(const int4* p) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
  longlong2 halves;
  asm("ld.global.nc.cs.v2.u64 {%0, %1}, [%2];" : "=l"(halves.x), "=l"(halves.y) : "l"(p));
  return halves;
#else
  return __ldg(reinterpret_cast<const longlong2*>(p));
#endif
}

// The halves split into words, one move each.
__device__ __forceinline__ int4 split_halves(const longlong2& halves) {
#if defined(__CUDA_ARCH__)
  int4 group;
  asm("mov.b64 {%0, %1}, %2;" : "=r"(group.x), "=r"(group.y) : "l"(halves.x));
  asm("mov.b64 {%0, %1}, %2;" : "=r"(group.z), "=r"(group.w) : "l"(halves.y));
  return group;
#else
  return make_int4(static_cast<int>(halves.x), static_cast<int>(halves.x >> 32),
                   static_cast<int>(halves.y), static_cast<int>(halves.y >> 32));
#endif
}

// Below sm_80 the halves are split explicitly: left to the compiler, an odd element's extraction
// stays a 64-bit shift, which ptxas cannot fold into the byte permute that widens it.
__device__ __forceinline__ int4 group_of_halves(const longlong2& halves) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ < 800
  return split_halves(halves);
#else
  return make_int4(static_cast<int>(halves.x), static_cast<int>(halves.x >> 32),
                   static_cast<int>(halves.y), static_cast<int>(halves.y >> 32));
#endif
}

// One group's read-only load into a slot, by the slot's type: an int4 for a first read (x, weight,
// bias), two 64-bit halves for a second read of x.
__device__ __forceinline__ void load_group(int4& slot, const int4* p) { slot = __ldg(p); }
__device__ __forceinline__ void load_group(longlong2& slot, const int4* p) { slot = reload_group(p); }

// A lane's next BATCH groups of a row: group first + k * stride into slot k, for every k whose group
// lies below end. The loads are all issued before any slot is read, so they are in flight together
// rather than one per round trip; slots past end are left unset.
template <typename SLOT, int BATCH>
__device__ __forceinline__ void load_groups(SLOT (&slots)[BATCH], const int4* p, int first, int stride,
                                            int end) {
#pragma unroll
  for (int k = 0; k < BATCH; ++k) {
    if (first + k * stride < end) load_group(slots[k], p + first + k * stride);
  }
}

// Round to nearest even below sm_80, which has no cvt.rn.bf16.f32: adding 0x7fff plus bit 16 of a
// float's pattern u carries into the high half exactly when the low half is above half a unit, or is
// half a unit with bit 16 odd, for every finite and infinite float (past the largest finite bf16 the
// carry gives infinity). Bit 16 is the carry out of (u << 15) + 2^31, so one carry chain adds it:
// ptxas makes that a shifted add that only sets the carry and an add that takes it, where isolating
// the bit costs a shift and an extract before the add. One byte permute then packs the two high
// halves of a pair. A group's eight are written as one block, each step for all eight before the
// next, so that a machine that issues the PTX as written (GPGPU-Sim does) seldom waits on the step
// before; only the add that takes a carry follows the one that sets it, as the thread has one carry
// flag. ptxas schedules its SASS itself, with a predicate for each carry. Of the forms tried, this
// one is the shortest after ptxas; the same rounding as a 64-bit add (no carry flag, so nothing to
// wait for) cost the four-rows register kernel at 1152 resident blocks under ptxas for sm_120.
// The host twin runs the same operations in C, so that the exhaustive rounding test proves the bits
// of what the device runs.
#if defined(__CUDA_ARCH__)
// The rounding's steps that both of its forms share, as PTX of an asm block whose operands
// (ROUNDING_OPERANDS) are the four packed words (%0-%3) and the eight patterns u (%4-%11), in
// registers of the constraint given: each u shifted into its low word, and each pair's two high
// halves packed, bytes 2 and 3 of the even element, then of the odd one.
#define ROUNDING_LOW_WORDS                                                                          \
  "shl.b32 low0, %4, 15;\n\t"                                                                       \
  "shl.b32 low1, %5, 15;\n\t"                                                                       \
  "shl.b32 low2, %6, 15;\n\t"                                                                       \
  "shl.b32 low3, %7, 15;\n\t"                                                                       \
  "shl.b32 low4, %8, 15;\n\t"                                                                       \
  "shl.b32 low5, %9, 15;\n\t"                                                                       \
  "shl.b32 low6, %10, 15;\n\t"                                                                      \
  "shl.b32 low7, %11, 15;\n\t"
#define ROUNDING_PACK_PAIRS                                                                         \
  "prmt.b32 %0, high0, high1, 0x7632;\n\t"                                                          \
  "prmt.b32 %1, high2, high3, 0x7632;\n\t"                                                          \
  "prmt.b32 %2, high4, high5, 0x7632;\n\t"                                                          \
  "prmt.b32 %3, high6, high7, 0x7632;\n\t"
#define ROUNDING_OPERANDS(packed, u, c)                                                             \
  : "=r"(packed.x), "=r"(packed.y), "=r"(packed.z), "=r"(packed.w)                                  \
  : c(u[0]), c(u[1]), c(u[2]), c(u[3]), c(u[4]), c(u[5]), c(u[6]), c(u[7])
__device__ __forceinline__ int4 rounded_group(const unsigned (&u)[GROUP_ELEMENTS]) {
  int4 packed;
  asm("{\n\t"
      ".reg .b32 low<8>, high<8>;\n\t"
      ROUNDING_LOW_WORDS
      "add.cc.u32 low0, low0, 0x80000000;\n\t"
      "addc.u32 high0, %4, 0x7fff;\n\t"
      "add.cc.u32 low1, low1, 0x80000000;\n\t"
      "addc.u32 high1, %5, 0x7fff;\n\t"
      "add.cc.u32 low2, low2, 0x80000000;\n\t"
      "addc.u32 high2, %6, 0x7fff;\n\t"
      "add.cc.u32 low3, low3, 0x80000000;\n\t"
      "addc.u32 high3, %7, 0x7fff;\n\t"
      "add.cc.u32 low4, low4, 0x80000000;\n\t"
      "addc.u32 high4, %8, 0x7fff;\n\t"
      "add.cc.u32 low5, low5, 0x80000000;\n\t"
      "addc.u32 high5, %9, 0x7fff;\n\t"
      "add.cc.u32 low6, low6, 0x80000000;\n\t"
      "addc.u32 high6, %10, 0x7fff;\n\t"
      "add.cc.u32 low7, low7, 0x80000000;\n\t"
      "addc.u32 high7, %11, 0x7fff;\n\t"
      ROUNDING_PACK_PAIRS
      "}"
      ROUNDING_OPERANDS(packed, u, "r"));
  return packed;
}
#else
// ROUNDING_PACK_PAIRS: prmt.b32 in its default mode, byte i of the result byte (selector >> 4i) & 7
// of b:a.
__device__ __forceinline__ int4 rounding_pack_pairs(const unsigned (&high)[GROUP_ELEMENTS]) {
  auto prmt = [](unsigned a, unsigned b) {
    const uint64_t bytes = uint64_t{b} << 32 | a;
    const unsigned selector = 0x7632u;
    unsigned packed = 0;
    for (int i = 0; i < 4; ++i) packed |= static_cast<unsigned>(bytes >> 8 * (selector >> 4 * i & 7) & 0xff) << 8 * i;
    return static_cast<int>(packed);
  };
  return make_int4(prmt(high[0], high[1]), prmt(high[2], high[3]), prmt(high[4], high[5]), prmt(high[6], high[7]));
}

__device__ __forceinline__ int4 rounded_group(const unsigned (&u)[GROUP_ELEMENTS]) {
  unsigned high[GROUP_ELEMENTS];
  for (int k = 0; k < GROUP_ELEMENTS; ++k) {
    const unsigned low = u[k] << 15;
    const unsigned carry = low + 0x80000000u < low;  // add.cc: the carry out of the low word
    high[k] = u[k] + 0x7fffu + carry;                // addc
  }
  return rounding_pack_pairs(high);
}
#endif

// rounded_group's carry chain as one 64-bit add of each element's pair of words, (u << 15) low and
// u high: the warp kernel's rounding below sm_80. Each addc waits for the add.cc before it on the
// thread's one carry flag, so a machine that issues the PTX in order (GPGPU-Sim tracks the flag as
// a register) runs a group's rounding as one dependent chain, and a short row's output pass waits
// for that chain in every group; the 64-bit adds of a group are independent of each other. ptxas
// makes the same shifted add and add with carry of each element of it, for sm_52 and for the
// GPUs that compile the PTX; the moves that pair and split the words cost nothing there. Its bit
// operations take the results' float registers as their patterns, where rounded_group's addc needs
// an integer register: a move into one is an instruction that GPGPU-Sim issues and ptxas drops. The
// host twin runs the same operations in C, so that the exhaustive rounding test proves the bits. The
// four-rows kernels keep rounded_group, for their registers (see there).
#if defined(__CUDA_ARCH__)
__device__ __forceinline__ int4 rounded_group_wide(const float (&y)[GROUP_ELEMENTS]) {
  int4 packed;
  asm("{\n\t"
      ".reg .b32 low<8>, high<8>;\n\t"
      ".reg .b64 sum<8>;\n\t"
      ROUNDING_LOW_WORDS
      "mov.b64 sum0, {low0, %4};\n\t"
      "mov.b64 sum1, {low1, %5};\n\t"
      "mov.b64 sum2, {low2, %6};\n\t"
      "mov.b64 sum3, {low3, %7};\n\t"
      "mov.b64 sum4, {low4, %8};\n\t"
      "mov.b64 sum5, {low5, %9};\n\t"
      "mov.b64 sum6, {low6, %10};\n\t"
      "mov.b64 sum7, {low7, %11};\n\t"
      "add.u64 sum0, sum0, 0x7fff80000000;\n\t"
      "add.u64 sum1, sum1, 0x7fff80000000;\n\t"
      "add.u64 sum2, sum2, 0x7fff80000000;\n\t"
      "add.u64 sum3, sum3, 0x7fff80000000;\n\t"
      "add.u64 sum4, sum4, 0x7fff80000000;\n\t"
      "add.u64 sum5, sum5, 0x7fff80000000;\n\t"
      "add.u64 sum6, sum6, 0x7fff80000000;\n\t"
      "add.u64 sum7, sum7, 0x7fff80000000;\n\t"
      "mov.b64 {low0, high0}, sum0;\n\t"
      "mov.b64 {low1, high1}, sum1;\n\t"
      "mov.b64 {low2, high2}, sum2;\n\t"
      "mov.b64 {low3, high3}, sum3;\n\t"
      "mov.b64 {low4, high4}, sum4;\n\t"
      "mov.b64 {low5, high5}, sum5;\n\t"
      "mov.b64 {low6, high6}, sum6;\n\t"
      "mov.b64 {low7, high7}, sum7;\n\t"
      ROUNDING_PACK_PAIRS
      "}"
      ROUNDING_OPERANDS(packed, y, "f"));
  return packed;
}
#else
__device__ __forceinline__ int4 rounded_group_wide(const unsigned (&u)[GROUP_ELEMENTS]) {
  unsigned high[GROUP_ELEMENTS];
  for (int k = 0; k < GROUP_ELEMENTS; ++k) {
    const uint64_t sum = (uint64_t{u[k]} << 32 | (u[k] << 15)) + 0x7fff80000000u;  // mov.b64 {low, u}, add.u64
    high[k] = static_cast<unsigned>(sum >> 32);
  }
  return rounding_pack_pairs(high);
}

// The results themselves, as the device's form takes them (see above): their patterns, rounded.
__device__ __forceinline__ int4 rounded_group_wide(const float (&y)[GROUP_ELEMENTS]) {
  unsigned u[GROUP_ELEMENTS];
  for (int k = 0; k < GROUP_ELEMENTS; ++k) u[k] = __builtin_bit_cast(unsigned, y[k]);
  return rounded_group_wide(u);
}
#endif

// A group that holds a NaN, below sm_80: a NaN becomes 0x7fff whatever its sign and payload, as the
// header's code there makes it, by being replaced with 0x7fff0000, which rounds to itself. The
// rounding is rounded_group's, in plain C: ordinary data never comes here.
__device__ __forceinline__ int4 rounded_group_with_nan(const float (&y)[GROUP_ELEMENTS]) {
  unsigned high[GROUP_ELEMENTS];
#pragma unroll
  for (int k = 0; k < GROUP_ELEMENTS; ++k) {
    const unsigned u = y[k] != y[k] ? 0x7fff0000u : __builtin_bit_cast(unsigned, y[k]);
    high[k] = (u + 0x7fffu + (u >> 16 & 1u)) >> 16;
  }
  return make_int4(static_cast<int>(high[0] | high[1] << 16), static_cast<int>(high[2] | high[3] << 16),
                   static_cast<int>(high[4] | high[5] << 16), static_cast<int>(high[6] | high[7] << 16));
}

#if !defined(__CUDA_ARCH__) || __CUDA_ARCH__ < 800
// Below sm_80, a group's eight results rounded by `round` of the results and their patterns (it
// takes either), and a group that holds a NaN by rounded_group_with_nan.
template <typename ROUND>
__device__ __forceinline__ int4 rounded_unless_nan(const float (&y)[GROUP_ELEMENTS], ROUND round) {
  bool has_nan = false;
  unsigned u[GROUP_ELEMENTS];
#pragma unroll
  for (int k = 0; k < GROUP_ELEMENTS; ++k) {
    has_nan |= y[k] != y[k];
    u[k] = __builtin_bit_cast(unsigned, y[k]);
  }
  if (__builtin_expect(has_nan, false)) return rounded_group_with_nan(y);
  return round(y, u);
}
#endif

// The eight results of a group rounded to bf16 and packed in element order. Below sm_80 one test per
// pair finds whether the group holds a NaN at all, and only such a group takes the path with the
// replacements.
__device__ __forceinline__ int4 bf16_group(const float (&y)[GROUP_ELEMENTS]) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
  unsigned bits[GROUP_ELEMENTS];
#pragma unroll
  for (int k = 0; k < GROUP_ELEMENTS; ++k) bits[k] = static_cast<__nv_bfloat16_raw>(__float2bfloat16_rn(y[k])).x;
  return make_int4(static_cast<int>(bits[0] | bits[1] << 16), static_cast<int>(bits[2] | bits[3] << 16),
                   static_cast<int>(bits[4] | bits[5] << 16), static_cast<int>(bits[6] | bits[7] << 16));
#else
  return rounded_unless_nan(y, [](const float (&)[GROUP_ELEMENTS], const unsigned (&u)[GROUP_ELEMENTS]) {
    return rounded_group(u);
  });
#endif
}

// Plain sequential sums in element order; the square enters the sum of squares unrounded.
__device__ __forceinline__ void accumulate_group(SumSq& acc, const int4& group) {
#pragma unroll
  for (int k = 0; k < GROUP_ELEMENTS; ++k) {
    const float f = group_element(group, k);
    acc.sum = acc.sum + f;
    acc.sumsq = fmaf(f, f, acc.sumsq);
  }
}

// Halving tree over the warp. Only lane 0 ends with the total; callers broadcast from there.
__device__ __forceinline__ float warp_allreduce_sum(float v) {
#pragma unroll
  for (int offset = WARP_SIZE / 2; offset > 0; offset /= 2) {
    v = v + __shfl_down_sync(FULL_MASK, v, offset);
  }
  return v;
}

__device__ __forceinline__ RowStats broadcast_lane0(RowStats stats) {
  stats.mean = __shfl_sync(FULL_MASK, stats.mean, 0);
  stats.inv_std = __shfl_sync(FULL_MASK, stats.inv_std, 0);
  return stats;
}

// True divisions; ex2 - mean^2 rounded once; a negative (cancellation) or NaN variance becomes 0.
__device__ __forceinline__ RowStats row_stats(float sum, float sumsq, float n, float eps) {
  const float mean = sum / n;
  const float ex2 = sumsq / n;
  const float var = fmaxf(fmaf(-mean, mean, ex2), 0.0f);
  return {mean, rsqrtf(var + eps)};
}

// The four-rows kernels at width 2048 round the square of the mean on its own and fold the
// exact scaling of the sum of squares by 2^-11 into the subtraction.
template <int HIDDEN>
__device__ __forceinline__ RowStats fixed_width_row_stats(float sum, float sumsq, float eps) {
  if constexpr (HIDDEN == 2048) {
    const float mean = sum / HIDDEN;
    const float var = fmaxf(fmaf(sumsq, 1.0f / HIDDEN, -(mean * mean)), 0.0f);
    return {mean, rsqrtf(var + eps)};
  } else {
    return row_stats(sum, sumsq, static_cast<float>(HIDDEN), eps);
  }
}

__device__ __forceinline__ int4 normalise_group(const int4& x, const int4& weight, const int4& bias,
                                                RowStats stats) {
  // Each step for all eight elements before the next: the elements are independent, so the steps
  // of one overlap the latency of the others'.
  float y[GROUP_ELEMENTS];
#pragma unroll
  for (int k = 0; k < GROUP_ELEMENTS; ++k) y[k] = group_element(x, k) - stats.mean;
#pragma unroll
  for (int k = 0; k < GROUP_ELEMENTS; ++k) y[k] = y[k] * stats.inv_std;
#pragma unroll
  for (int k = 0; k < GROUP_ELEMENTS; ++k) y[k] = fmaf(y[k], group_element(weight, k), group_element(bias, k));
  return bf16_group(y);
}

// The eight results of a group rounded to bf16 and packed in element order. From sm_80 on,
// cvt.rn.bf16x2.f32 rounds each of a pair as __float2bfloat16_rn does (a NaN becomes 0x7fff) and
// packs them, its first source in the upper half: one instruction a pair, which is what ptxas makes
// of the two conversions and the move that packs them anyway, so that the PTX that GPGPU-Sim issues
// is as long as the SASS. Below sm_80, bf16_group's test for a NaN and rounded_group_wide.
__device__ __forceinline__ int4 bf16_group_in_steps(const float (&y)[GROUP_ELEMENTS]) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
  int4 packed;
  asm("cvt.rn.bf16x2.f32 %0, %5, %4;\n\t"
      "cvt.rn.bf16x2.f32 %1, %7, %6;\n\t"
      "cvt.rn.bf16x2.f32 %2, %9, %8;\n\t"
      "cvt.rn.bf16x2.f32 %3, %11, %10;"
      : "=r"(packed.x), "=r"(packed.y), "=r"(packed.z), "=r"(packed.w)
      : "f"(y[0]), "f"(y[1]), "f"(y[2]), "f"(y[3]), "f"(y[4]), "f"(y[5]), "f"(y[6]), "f"(y[7]));
  return packed;
#else
  return rounded_unless_nan(y, [](const float (&v)[GROUP_ELEMENTS], const unsigned (&)[GROUP_ELEMENTS]) {
    return rounded_group_wide(v);
  });
#endif
}

// normalise_group's arithmetic with every step for all eight elements before the next, the
// conversions of weight and bias first: they do not wait for the second read of x. ROUND rounds and
// packs the eight results.
template <typename X, typename ROUND>
__device__ __forceinline__ int4 normalise_group_in_steps(const X& x_read, const int4& weight, const int4& bias,
                                                         RowStats stats, ROUND round) {
  float w[GROUP_ELEMENTS], b[GROUP_ELEMENTS], y[GROUP_ELEMENTS];
#pragma unroll
  for (int k = 0; k < GROUP_ELEMENTS; ++k) w[k] = shifted_element(weight, k);
#pragma unroll
  for (int k = 0; k < GROUP_ELEMENTS; ++k) b[k] = shifted_element(bias, k);
#pragma unroll
  for (int k = 0; k < GROUP_ELEMENTS; ++k) y[k] = shifted_element(x_read, k);
#pragma unroll
  for (int k = 0; k < GROUP_ELEMENTS; ++k) y[k] = y[k] - stats.mean;
#pragma unroll
  for (int k = 0; k < GROUP_ELEMENTS; ++k) y[k] = y[k] * stats.inv_std;
#pragma unroll
  for (int k = 0; k < GROUP_ELEMENTS; ++k) y[k] = fmaf(y[k], w[k], b[k]);
  return round(y);
}

template <typename X>
__device__ __forceinline__ int4 normalise_group_in_steps(const X& x_read, const int4& weight, const int4& bias,
                                                         RowStats stats) {
  return normalise_group_in_steps(x_read, weight, bias, stats,
                                  [](const float (&y)[GROUP_ELEMENTS]) { return bf16_group_in_steps(y); });
}

// A compile-time count of slots, for code that needs no test per slot.
template <int SLOTS>
struct SlotCount {
  static constexpr int value = SLOTS;
};

// Calls f(SlotCount<n>{}) for the n of [LO, HI] that equals `n`, by halving the range: three
// warp-uniform branches for eight counts. An n below LO takes LO's code.
template <int LO, int HI, typename F>
__device__ __forceinline__ void with_slot_count(int n, F f) {
  if constexpr (LO == HI) {
    f(SlotCount<LO>{});
  } else {
    constexpr int MID = (LO + HI) / 2;
    if (n <= MID) {
      with_slot_count<LO, MID>(n, f);
    } else {
      with_slot_count<MID + 1, HI>(n, f);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Block per row: any width that fits shared memory
// ---------------------------------------------------------------------------------------------

constexpr int BLOCK_STATS_BATCH = 4;  // groups a thread loads together in the statistics pass
// The most rounds of the block that have code of their own. More, held at once with the first group's
// weight and bias, would cost registers, and with them resident blocks. Below sm_80 none: compiled
// from the compute_52 PTX, any whole-round code took ptxas for sm_80 and sm_100 past the registers
// of their resident warps at 128 and 256 threads, whatever it held across the reduction.
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ < 800
constexpr int BLOCK_WHOLE_ROUNDS = 0;
#else
constexpr int BLOCK_WHOLE_ROUNDS = 2;
#endif

// Calls f(SlotCount<rounds>{}) for a row of that many whole rounds, where there is code for it.
template <typename F>
__device__ __forceinline__ void with_whole_rounds(int rounds, F f) {
  if constexpr (BLOCK_WHOLE_ROUNDS > 0) with_slot_count<1, BLOCK_WHOLE_ROUNDS>(rounds, f);
}

// The block's row of x, kept for the output pass; 2 * cols bytes, sized at launch.
extern __shared__ __align__(16) int4 s_x_vec[];

// A group of s_x_vec as one 16-byte shared load. Copied as an int4 whose words are then used one by
// one, it becomes four 4-byte loads, each a four-way bank conflict, and so does a vector load, which
// the compiler splits again; ptxas merges the four in some places and not in others, and GPGPU-Sim
// runs them as written. The clobber keeps the load after the barriers that order it behind the
// thread's own store.
__device__ __forceinline__ int4 shared_group(const int4* p) {
#if defined(__CUDA_ARCH__)
  int4 group;
  asm("ld.shared.v4.u32 {%0, %1, %2, %3}, [%4];"
      : "=r"(group.x), "=r"(group.y), "=r"(group.z), "=r"(group.w)
      : "l"(__cvta_generic_to_shared(p))
      : "memory");
  return group;
#else
  return *p;
#endif
}

// The block kernel's rounding of a group: bf16_group_in_steps from sm_80 on. Below, bf16_group's
// carry chain: compiled from the compute_52 PTX, rounded_group_wide took the block kernels past the
// registers of their resident warps on sm_120.
__device__ __forceinline__ int4 block_bf16_group(const float (&y)[GROUP_ELEMENTS]) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ < 800
  return bf16_group(y);
#else
  return bf16_group_in_steps(y);
#endif
}

// Whether the loop's output pass reads a group of s_x_vec by shared_group. At sm_90a ptxas then
// schedules the statistics loop's first store to s_x_vec ahead of the batch's other loads of x,
// which would wait for the first before issuing them; the loop's rows there keep the plain copy,
// which ptxas merges into one 16-byte load only in a row's first group.
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 900
constexpr bool BLOCK_LOOP_READS_GROUP_WHOLE = false;
#else
constexpr bool BLOCK_LOOP_READS_GROUP_WHOLE = true;
#endif

// accumulate_group's sums, each element made a float by one shift or mask (the conversion that ptxas
// makes of the header's anyway), all eight before the first is summed.
__device__ __forceinline__ void accumulate_group_in_steps(SumSq& acc, const int4& group) {
  float f[GROUP_ELEMENTS];
#pragma unroll
  for (int k = 0; k < GROUP_ELEMENTS; ++k) f[k] = shifted_element(group, k);
#pragma unroll
  for (int k = 0; k < GROUP_ELEMENTS; ++k) {
    acc.sum = acc.sum + f[k];
    acc.sumsq = fmaf(f[k], f[k], acc.sumsq);
  }
}

// A thread owns the groups t, t + THREADS, t + 2 * THREADS, ... below `groups`, in both passes. Its
// first group stays in registers across the reduction, with its weight and bias, loaded before the
// reduction so that their latency passes behind its barriers; only the groups after it go through
// s_x_vec. Where the row is SLOTS whole rounds of the block (every thread owns SLOTS groups; 4096 and
// 8192 columns at 512 threads), the code for that count has no test per group and its addresses are
// offsets of one pointer; any other row takes the loop, BLOCK_STATS_BATCH groups at a time.
template <int THREADS>
__global__ void layernorm_bias_bf16_vec8_kernel(__nv_bfloat16* out, const __nv_bfloat16* x,
                                                const __nv_bfloat16* weight,
                                                const __nv_bfloat16* bias, int cols, float eps) {
  using BlockReduce = cub::BlockReduce<SumSq, THREADS, cub::BLOCK_REDUCE_WARP_REDUCTIONS>;
  __shared__ typename BlockReduce::TempStorage temp_storage;
  __shared__ float s_mean;
  __shared__ float s_inv_std;

  const int row = blockIdx.x;
  const int t = threadIdx.x;
  // cols is positive: an unsigned division is a shift, where a signed one rounds toward zero first.
  const unsigned unsigned_groups = static_cast<unsigned>(cols) / GROUP_ELEMENTS;
  const int groups = static_cast<int>(unsigned_groups);
  const int rounds = static_cast<int>(unsigned_groups / THREADS);
  const bool whole_rounds = unsigned_groups % THREADS == 0 && rounds >= 1 && rounds <= BLOCK_WHOLE_ROUNDS;
  const int4* x_row = row_groups(x, row, cols);
  const int4* weight_groups = reinterpret_cast<const int4*>(weight);
  const int4* bias_groups = reinterpret_cast<const int4*>(bias);

  // Statistics pass: the only global read of x. Consecutive threads take consecutive groups; a
  // thread's groups of a batch are all loaded before the first is summed.
  SumSq acc = {0.0f, 0.0f};
  int4 x_first = {}, w = {}, b = {};
  if (whole_rounds) {
    with_whole_rounds(rounds, [&](auto count) {
      constexpr int SLOTS = decltype(count)::value;
      int4 v[SLOTS];
#pragma unroll
      for (int k = 0; k < SLOTS; ++k) v[k] = __ldg(x_row + t + k * THREADS);
      w = __ldg(weight_groups + t);
      b = __ldg(bias_groups + t);
      x_first = v[0];
#pragma unroll
      for (int k = 0; k < SLOTS; ++k) {
        if (k > 0) s_x_vec[t + k * THREADS] = v[k];
        accumulate_group_in_steps(acc, v[k]);
      }
    });
  } else {
    for (int first = t; first < groups; first += BLOCK_STATS_BATCH * THREADS) {
      int4 v[BLOCK_STATS_BATCH];
      load_groups(v, x_row, first, THREADS, groups);
#pragma unroll
      for (int k = 0; k < BLOCK_STATS_BATCH; ++k) {
        const int g = first + k * THREADS;
        if (g < groups) {
          s_x_vec[g] = v[k];
          accumulate_group_in_steps(acc, v[k]);
        }
      }
    }
    if (t < groups) {
      w = __ldg(weight_groups + t);
      b = __ldg(bias_groups + t);
    }
  }

  // Every thread contributes, including those that own no group; the total is valid in thread 0.
  const SumSq total = BlockReduce(temp_storage).Reduce(acc, SumSqOp());
  if (t == 0) {
    const RowStats stats = row_stats(total.sum, total.sumsq, static_cast<float>(cols), eps);
    s_mean = stats.mean;
    s_inv_std = stats.inv_std;
  }
  __syncthreads();
  const RowStats stats = {s_mean, s_inv_std};

  // Output pass over the same groups: a thread reads back only the slots of s_x_vec it wrote
  // itself, so no barrier is needed between the two passes.
  int4* out_row = row_groups(out, row, cols);
  if (whole_rounds) {
    with_whole_rounds(rounds, [&](auto count) {
      constexpr int SLOTS = decltype(count)::value;
#pragma unroll
      for (int k = 0; k < SLOTS; ++k) {
        const int g = t + k * THREADS;
        if (k > 0) {
          w = __ldg(weight_groups + g);
          b = __ldg(bias_groups + g);
        }
        store_group(out_row + g, normalise_group_in_steps(k == 0 ? x_first : shared_group(s_x_vec + g), w, b, stats,
                                                          block_bf16_group));
      }
    });
    return;
  }
  for (int g = t; g < groups; g += THREADS) {
    if (g != t) {
      w = __ldg(weight_groups + g);
      b = __ldg(bias_groups + g);
    }
    const int4 x_group = BLOCK_LOOP_READS_GROUP_WHOLE ? shared_group(s_x_vec + g) : s_x_vec[g];
    store_group(out_row + g, normalise_group_in_steps(x_group, w, b, stats, block_bf16_group));
  }
}

// ---------------------------------------------------------------------------------------------
// Warp per row: short batches of any width, no shared memory
// ---------------------------------------------------------------------------------------------

// A short batch puts one or two warps on each SM, so nothing but the warp's own instruction stream
// hides a latency: its time is the length of that stream and of its waits. So the kernel keeps a
// batch's loads in flight while it works on the batch before, takes each step of a group for all
// eight elements before the next, and moves a bf16 into or out of a float in one instruction
// (GPGPU-Sim issues the PTX in order, as written; ptxas schedules the SASS itself). The registers
// this takes cost no occupancy.
constexpr int WARP_STATS_BATCH = 16;  // groups of x per lane in one batch: 64 registers
// Of a whole first batch, the groups of x per lane loaded before the sum starts; the others follow
// one at a time as it passes the first. The first loads of every row's whole batch at once arrive
// in DRAM's order, not the lane's, and the sum waits on its second group behind the row's last ones;
// these few cover one fetch latency at the pace of the sum.
constexpr int WARP_FIRST_LOADS = 9;
constexpr int WARP_OUTPUT_BATCH = 8;  // groups of x, weight and bias per lane in one batch: 96 registers
// Whether each output batch of several rows touches its share of the batch after next, and whether
// rows of fewer than 16 touch the second output batch's share later (see the kernel). From sm_80 on a
// batch's output is short enough that the rows reach weight and bias that they fetch themselves
// before DRAM delivers them; below, the longer pass covers that fetch and the touches' traffic costs
// more than it saves. The later touch's test, in the PTX that GPUs below sm_80 compile (which
// GPGPU-Sim issues as written), slows other decode shapes more than it saves at 8 rows of 4096.
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
constexpr bool WARP_TOUCH_AHEAD = true;
constexpr bool WARP_TOUCH_SECOND_LATER = true;
#else
constexpr bool WARP_TOUCH_AHEAD = false;
constexpr bool WARP_TOUCH_SECOND_LATER = false;
#endif

// Slot k of a lane's batch at warp group `base` holds the row's group base + lane + 32k. The slots
// of a batch that some lane owns, at most BATCH: lanes own groups in turn, so a slot that no lane
// owns is followed by none that one does.
template <int BATCH>
__device__ __forceinline__ int warp_slots(int base, int groups) {
  const int owned = (groups - base + WARP_SIZE - 1) / WARP_SIZE;
  return owned < BATCH ? owned : BATCH;
}

// Loads a lane's slots of the batch at `base`: in a whole batch (every lane owns every slot) without
// a test, in any other only the slots that the lane owns. A slot it does not own is left unset and
// never read.
template <typename SLOT, int BATCH>
__device__ __forceinline__ void load_slots(SLOT (&v)[BATCH], const int4* p, int base, int lane, int groups) {
  const int first = base + lane;
  if (base + BATCH * WARP_SIZE <= groups) {
#pragma unroll
    for (int k = 0; k < BATCH; ++k) load_group(v[k], p + first + k * WARP_SIZE);
    return;
  }
  load_groups(v, p, first, WARP_SIZE, groups);
}

// Sums the first `slots` groups of a batch in order (Algorithm 1 of each in turn), converting each
// group's elements while the group before is summed. The lane owns the slots below `owned`; a slot
// it does not own is summed as a group of +0, which leaves both sums as they are: neither starts as
// -0 and neither can become -0 (x + -x rounds to +0, a square is never -0), so s + 0 = s and
// fma(0, 0, s) = s, NaN and infinity included. With `refill`, the start of a whole batch that
// follows, each slot is loaded again from there as soon as it has been converted, so that the next
// batch is in flight while this one is summed. after_slot(k) runs once slot k is summed, and for a
// slot past `slots` where slot k would be: it spreads other loads over the batch, one or two a
// group, where a burst of them would hold the arithmetic up (GPGPU-Sim gives the burst the operand
// collectors while the L1 takes its misses in turn).
template <int BATCH, typename AFTER_SLOT>
__device__ __forceinline__ void accumulate_slots(SumSq& acc, int4 (&v)[BATCH], int slots, int owned,
                                                 const int4* refill, AFTER_SLOT after_slot) {
  auto group = [&](int k) { return k < owned ? v[k] : make_int4(0, 0, 0, 0); };
  float f[GROUP_ELEMENTS];
#pragma unroll
  for (int e = 0; e < GROUP_ELEMENTS; ++e) f[e] = shifted_element(group(0), e);
#pragma unroll
  for (int k = 0; k < BATCH; ++k) {
    if (k < slots) {
      const int4 following = group(k + 1 < BATCH ? k + 1 : k);
      float next[GROUP_ELEMENTS];
#pragma unroll
      for (int e = 0; e < GROUP_ELEMENTS; ++e) {
        acc.sum = acc.sum + f[e];
        acc.sumsq = fmaf(f[e], f[e], acc.sumsq);
        if (k + 1 < BATCH) next[e] = shifted_element(following, e);
      }
      if (refill) v[k] = __ldg(refill + k * WARP_SIZE);
#pragma unroll
      for (int e = 0; e < GROUP_ELEMENTS; ++e) f[e] = next[e];
    }
    after_slot(k);
  }
}

// The warp kernel's second read of a group of x: the same 16-byte read-only load as the first, typed
// as four floats. The compilers fold identical read-only loads of one address, and folding this one
// into the first read would hold the row in registers across the reduction; unlike reload_group's
// two halves, the four words need no moves to split, as a shift or a mask takes a float register.
struct Reread {
  float4 words;
};

__device__ __forceinline__ void load_group(Reread& slot, const int4* p) {
#if defined(__CUDA_ARCH__)
  slot.words = __ldg(reinterpret_cast<const float4*>(p));
#else
  const int4 group = __ldg(p);
  slot.words = make_float4(__builtin_bit_cast(float, group.x), __builtin_bit_cast(float, group.y),
                           __builtin_bit_cast(float, group.z), __builtin_bit_cast(float, group.w));
#endif
}

// Element k of a reread group as a float: the shift or mask on the word's float register.
__device__ __forceinline__ float shifted_element(const Reread& slot, int k) {
  const float word = k / 2 == 0 ? slot.words.x : k / 2 == 1 ? slot.words.y : k / 2 == 2 ? slot.words.z : slot.words.w;
#if defined(__CUDA_ARCH__)
  float f;
  if (k % 2 == 0) {
    asm("shl.b32 %0, %1, 16;" : "=f"(f) : "f"(word));
  } else {
    asm("and.b32 %0, %1, 0xffff0000;" : "=f"(f) : "f"(word));
  }
  return f;
#else
  const unsigned u = __builtin_bit_cast(unsigned, word);
  return __builtin_bit_cast(float, k % 2 == 0 ? u << 16 : u & 0xffff0000u);
#endif
}

// Brings a group's line into the caches: a read-only load whose value is not used (asm, so that the
// compiler keeps it).
__device__ __forceinline__ void touch_group(const int4* p) {
#if defined(__CUDA_ARCH__)
  int4 unused;
  asm volatile("ld.global.nc.v4.u32 {%0, %1, %2, %3}, [%4];"
               : "=r"(unused.x), "=r"(unused.y), "=r"(unused.z), "=r"(unused.w) : "l"(p));
#else
  (void)__ldg(p);
#endif
}

// Normalises and stores the slots of the batch at `base` that some lane owns, each lane only the
// groups it owns. A WHOLE batch needs no test. With ROLL (a whole batch follows) each slot's x,
// weight and bias of the next batch are loaded as soon as the slot has been normalised.
template <bool WHOLE, bool ROLL>
__device__ __forceinline__ void output_slots(int4* out_row, const int4* x_row, const int4* weight,
                                             const int4* bias, int base, int lane, int groups,
                                             Reread (&xv)[WARP_OUTPUT_BATCH],
                                             int4 (&wv)[WARP_OUTPUT_BATCH], int4 (&bv)[WARP_OUTPUT_BATCH],
                                             RowStats stats) {
  constexpr int STEP = WARP_OUTPUT_BATCH * WARP_SIZE;
  const int first = base + lane;
  const int slots = WHOLE ? WARP_OUTPUT_BATCH : warp_slots<WARP_OUTPUT_BATCH>(base, groups);
#pragma unroll
  for (int k = 0; k < WARP_OUTPUT_BATCH; ++k) {
    const int g = first + k * WARP_SIZE;
    if (k < slots && (WHOLE || g < groups)) {
      const int4 y = normalise_group_in_steps(xv[k], wv[k], bv[k], stats);
      if constexpr (ROLL) {
        load_group(xv[k], x_row + g + STEP);
        wv[k] = __ldg(weight + g + STEP);
        bv[k] = __ldg(bias + g + STEP);
      }
      store_group(out_row + g, y);
    }
  }
}

// A row of at most WARP_OUTPUT_BATCH groups per lane is one batch in each pass, and its code is
// compiled for each count of slots, SLOTS, so that no slot costs a test: a lane owns every slot but
// the last, which it owns when `owns_last` (lanes own groups in turn). A short row's time is mostly
// its waits and its tests, and each test of a slot is a branch that GPGPU-Sim's fetch pays for.

// The first SLOTS slots of a lane's only batch, an unowned last slot left zero.
template <int SLOTS, typename SLOT, int BATCH>
__device__ __forceinline__ void load_short_row(SLOT (&v)[BATCH], const int4* p, int lane, bool owns_last) {
  static_assert(SLOTS <= BATCH, "a short row's slots fit its batch");
#pragma unroll
  for (int k = 0; k < SLOTS - 1; ++k) load_group(v[k], p + lane + k * WARP_SIZE);
  v[SLOTS - 1] = SLOT{};
  if (owns_last) load_group(v[SLOTS - 1], p + lane + (SLOTS - 1) * WARP_SIZE);
}

// Slot k of a short row's batch, for k below SLOTS; an unowned last slot is left as it is.
template <int SLOTS, typename SLOT>
__device__ __forceinline__ void load_short_row_slot(SLOT (&v)[WARP_OUTPUT_BATCH], const int4* p, int lane,
                                                    bool owns_last, int k) {
  if (k < SLOTS - 1 || (k == SLOTS - 1 && owns_last)) load_group(v[k], p + lane + k * WARP_SIZE);
}

// Normalises and stores a short row's slots; an unowned last slot is normalised and not stored.
template <int SLOTS>
__device__ __forceinline__ void output_short_row(int4* out_row, int lane, bool owns_last,
                                                 const Reread (&xv)[WARP_OUTPUT_BATCH],
                                                 const int4 (&wv)[WARP_OUTPUT_BATCH],
                                                 const int4 (&bv)[WARP_OUTPUT_BATCH], RowStats stats) {
#pragma unroll
  for (int k = 0; k < SLOTS; ++k) {
    const int4 y = normalise_group_in_steps(xv[k], wv[k], bv[k], stats);
    if (k < SLOTS - 1 || owns_last) store_group(out_row + lane + k * WARP_SIZE, y);
  }
}

template <int THREADS>
__global__ void layernorm_bias_bf16_vec8_warp_kernel(__nv_bfloat16* out, const __nv_bfloat16* x,
                                                     const __nv_bfloat16* weight,
                                                     const __nv_bfloat16* bias, int cols, float eps) {
  static_assert(THREADS == WARP_SIZE, "one warp per row");
  constexpr int STATS_STEP = WARP_STATS_BATCH * THREADS;
  constexpr int OUTPUT_STEP = WARP_OUTPUT_BATCH * THREADS;
  const int row = blockIdx.x;
  const int lane = threadIdx.x & (WARP_SIZE - 1);
  // cols is positive: an unsigned division is one shift, where a signed one rounds toward zero first,
  // and every load of the row waits for it.
  const int groups = static_cast<int>(static_cast<unsigned>(cols) / GROUP_ELEMENTS);
  const int4* x_row = row_groups(x, row, cols);
  const int4* weight_groups = reinterpret_cast<const int4*>(weight);
  const int4* bias_groups = reinterpret_cast<const int4*>(bias);

  // Statistics pass, a batch of slots at a time. While a batch is summed, a whole batch after it is
  // loaded slot by slot into the slots summed; only a last batch that is not whole is loaded on its
  // own. The output pass's first batch (x again, weight and bias) is loaded during the last batch,
  // a slot of it after each slot summed, so that it is in flight across the reduction.
  //
  // Every row's warp reads all of weight and bias, and GPGPU-Sim's L2 holds only a few requests for
  // one line in flight: a line that every row asks for at once reaches them one after another. So
  // with several rows, each first touches its share of the weight and bias that the output pass
  // starts with, right after its first loads of x, and reads them itself only in the second half of
  // its last batch, when they are in L2. A single row, which no other row's touches serve, reads the
  // first output batch's over the first half of its last batch and touches the second's over the
  // second half, so that they neither hold up its x nor make the output pass wait for DRAM.
  // With WARP_TOUCH_AHEAD, each output batch touches the rows' shares of the batch after next in the
  // same way, as the batch before it starts loading that batch. With WARP_TOUCH_SECOND_LATER, rows
  // of fewer than 16, whose share of the two batches is more than a group a lane, touch only the first
  // batch's share with their first loads (where their first batch is whole) and the second's once they
  // have summed a slot: fewer touches share DRAM's first burst with x, and the second batch is read
  // only in the output pass.
  const int rows = gridDim.x;
  const int per_lane = static_cast<int>((static_cast<unsigned>(groups) + WARP_SIZE - 1) / WARP_SIZE);  // the most a lane owns
  const bool short_row = per_lane <= WARP_OUTPUT_BATCH;
  int4 wv[WARP_OUTPUT_BATCH], bv[WARP_OUTPUT_BATCH];
  Reread xv[WARP_OUTPUT_BATCH];
  SumSq acc = {0.0f, 0.0f};
  auto touch_weight_bias_group = [&](int g) {
    touch_group(weight_groups + g);
    touch_group(bias_groups + g);
  };
  // Touches the row's share of the groups of weight and bias in [begin, window_end).
  auto touch_weight_bias = [&](int begin, int window_end) {
    if (rows == 1) return;
    const int window = (window_end < groups ? window_end : groups) - begin;
    const int share = (window + rows - 1) / rows;
    const int end = begin + ((row + 1) * share < window ? (row + 1) * share : window);
    for (int g = begin + row * share + lane; g < end; g += WARP_SIZE) touch_weight_bias_group(g);
  };
  auto touch_shared_weight_bias = [&] { touch_weight_bias(0, 2 * OUTPUT_STEP); };
  const bool touch_second_later = WARP_TOUCH_SECOND_LATER && rows > 1 && 2 * OUTPUT_STEP > rows * WARP_SIZE;
  if (short_row) {
    with_slot_count<1, WARP_OUTPUT_BATCH>(per_lane, [&](auto count) {
      constexpr int SLOTS = decltype(count)::value;
      const bool owns_last = lane + (SLOTS - 1) * WARP_SIZE < groups;
      int4 v[SLOTS];
      load_short_row<SLOTS>(v, x_row, lane, owns_last);
      touch_shared_weight_bias();
      if (rows == 1) {
        load_short_row<SLOTS>(wv, weight_groups, lane, owns_last);
        load_short_row<SLOTS>(bv, bias_groups, lane, owns_last);
      }
      accumulate_slots(acc, v, SLOTS, SLOTS, nullptr, [&](int k) {
        if (rows > 1 && k == (SLOTS - 1) / 2) {
          load_short_row<SLOTS>(wv, weight_groups, lane, owns_last);
          load_short_row<SLOTS>(bv, bias_groups, lane, owns_last);
        }
        load_short_row_slot<SLOTS>(xv, x_row, lane, owns_last, k);
      });
    });
  } else {
    // A long row's first output batch is whole: every lane owns all its slots.
    auto first_output_slot = [&](int k, bool weight_bias) {
      const int g = lane + k * WARP_SIZE;
      if (weight_bias) {
        load_group(wv[k], weight_groups + g);
        load_group(bv[k], bias_groups + g);
      }
      load_group(xv[k], x_row + g);
    };
    int4 v[WARP_STATS_BATCH];
    bool first_batch = STATS_STEP <= groups;  // whole, so loaded in two steps
    auto first_batch_slot = [&](int k) {
      if (first_batch && touch_second_later && k == 0) touch_weight_bias(OUTPUT_STEP, 2 * OUTPUT_STEP);
      if (first_batch && k + WARP_FIRST_LOADS < WARP_STATS_BATCH) {
        load_group(v[k + WARP_FIRST_LOADS], x_row + lane + (k + WARP_FIRST_LOADS) * WARP_SIZE);
      }
    };
    // After slot k of the last batch is summed, with several rows and with one (see above).
    auto last_batch_slot = [&](int k) {
      constexpr int SECOND_HALF = WARP_STATS_BATCH - WARP_OUTPUT_BATCH;
      first_batch_slot(k);
      if (k >= SECOND_HALF) first_output_slot(k - SECOND_HALF, true);
    };
    auto single_row_last_slot = [&](int k) {
      const int g = lane + k * WARP_SIZE;
      first_batch_slot(k);
      if (k < WARP_OUTPUT_BATCH) {
        load_group(wv[k], weight_groups + g);
        load_group(bv[k], bias_groups + g);
      } else if (g < groups) {
        touch_weight_bias_group(g);
      }
    };
    // The last batch: `slots` of them, the lane's own below `owned`.
    auto last_batch = [&](int slots, int owned) __attribute__((always_inline)) {
      if (rows == 1) {
        accumulate_slots(acc, v, slots, owned, nullptr, single_row_last_slot);
      } else {
        accumulate_slots(acc, v, slots, owned, nullptr, last_batch_slot);
      }
    };
    if (first_batch) {
#pragma unroll
      for (int k = 0; k < WARP_FIRST_LOADS; ++k) load_group(v[k], x_row + lane + k * WARP_SIZE);
    } else {
      load_slots(v, x_row, 0, lane, groups);
    }
    if (first_batch && touch_second_later) {
      touch_weight_bias(0, OUTPUT_STEP);
    } else {
      touch_shared_weight_bias();
    }
    for (int base = 0;; base += STATS_STEP) {
      const int next = base + STATS_STEP;
      if (next + STATS_STEP <= groups) {
        accumulate_slots(acc, v, WARP_STATS_BATCH, WARP_STATS_BATCH, x_row + next + lane, first_batch_slot);
        first_batch = false;
        continue;
      }
      if (next == groups) {
        last_batch(WARP_STATS_BATCH, WARP_STATS_BATCH);
        break;
      }
      if (next > groups) {
        last_batch(warp_slots<WARP_STATS_BATCH>(base, groups),
                   (groups - base - lane + WARP_SIZE - 1) / WARP_SIZE);
        break;
      }
      accumulate_slots(acc, v, WARP_STATS_BATCH, WARP_STATS_BATCH, nullptr, first_batch_slot);
      first_batch = false;
      load_slots(v, x_row, next, lane, groups);
    }
    if (rows == 1) load_slots(xv, x_row, 0, lane, groups);
  }

  // Every lane evaluates the statistics from its own reduced sums; lane 0's are the row's.
  const float sum = warp_allreduce_sum(acc.sum);
  const float sumsq = warp_allreduce_sum(acc.sumsq);
  const RowStats stats = broadcast_lane0(row_stats(sum, sumsq, static_cast<float>(cols), eps));

  // Output pass: the row is read from global memory a second time rather than held, a batch at a
  // time, and the batches roll as in the statistics pass.
  int4* out_row = row_groups(out, row, cols);
  if (short_row) {
    with_slot_count<1, WARP_OUTPUT_BATCH>(per_lane, [&](auto count) {
      constexpr int SLOTS = decltype(count)::value;
      output_short_row<SLOTS>(out_row, lane, lane + (SLOTS - 1) * WARP_SIZE < groups, xv, wv, bv, stats);
    });
    return;
  }
  for (int base = 0;; base += OUTPUT_STEP) {
    const int next = base + OUTPUT_STEP;
    const int after = next + OUTPUT_STEP;
    if (WARP_TOUCH_AHEAD && after < groups) touch_weight_bias(after, after + OUTPUT_STEP);
    if (next + OUTPUT_STEP <= groups) {
      output_slots<true, true>(out_row, x_row, weight_groups, bias_groups, base, lane, groups, xv, wv, bv,
                               stats);
      continue;
    }
    if (next <= groups) {
      output_slots<true, false>(out_row, x_row, weight_groups, bias_groups, base, lane, groups, xv, wv, bv,
                                stats);
    } else {
      output_slots<false, false>(out_row, x_row, weight_groups, bias_groups, base, lane, groups, xv, wv, bv,
                                 stats);
    }
    if (next >= groups) break;
    load_slots(xv, x_row, next, lane, groups);
    load_slots(wv, weight_groups, next, lane, groups);
    load_slots(bv, bias_groups, next, lane, groups);
  }
}

// ---------------------------------------------------------------------------------------------
// Four rows per block at a compile-time width, one row per warp
// ---------------------------------------------------------------------------------------------

// How a four-rows lane orders its loads; either way every element's arithmetic and its order are
// the same. ptxas reorders this straight-line code itself, and the source order decides what its
// register allocation makes of it:
// - The statistics pass issues all of a lane's loads of x before it sums the first group, so that
//   the PTX (which GPUs without SASS in the library compile) and sm_87 keep them in flight together.
//   At sm_90a ptxas hoists the plain load-and-sum order's loads nearly as far by itself, and the
//   batched order would cost the register kernel at 1152 a resident block there and the reload
//   kernel at 2048 the registers it exists to save. The register kernel at 2048 batches there too:
//   ptxas makes the same SASS of either order, and GPGPU-Sim, which issues the PTX as written,
//   would otherwise wait for each load of x before issuing the next, as that SASS does not.
// - The output pass issues the weight and bias of two iterations together where x is held. The
//   reload kernels take one group at a time: batched, they lose the registers they exist to save.
// - Below sm_80 at width 2048 both take four iterations at a time. With the order above, the PTX
//   needs so few registers there that more rows reside on an SM than its L1 serves: the reload
//   kernel's second reads of x, and every row's weight and bias, miss it more often. The batch
//   keeps more loads in flight, and the registers it takes keep fewer rows resident.
// docs/performance.md gives the loads in flight and the registers as built; tests/artifact.py
// holds the fewest resident warps that each four-rows kernel may keep.
template <int HIDDEN, bool HOLD_X>
constexpr bool rows4_loads_before_sums() {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 900
  return HOLD_X && HIDDEN == 2048;
#else
  return true;
#endif
}
// From sm_80 the header's conversions cost three PTX instructions an element and the packing of the
// results four a pair. At sm_87 the reload kernels' output pass runs from L1 (Orin's holds the rows
// resident for their second read), and rows that start together reach it together, while the DRAM
// waits for the next rows' first reads: in the PTX, which GPGPU-Sim issues as written, its length is
// that wait. So the reload kernels there normalise as the warp kernel does, one shift or mask an
// element and one move a pair (normalise_group_in_steps); the halves of the second read are split
// with a move each, as a float4 read would cost the kernel at 2048 registers. ptxas makes shorter
// SASS of it and keeps its resident warps. sm_90a keeps the form its figures were measured with.
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800 && __CUDA_ARCH__ < 900
constexpr bool ROWS4_RELOAD_IN_STEPS = true;
#else
constexpr bool ROWS4_RELOAD_IN_STEPS = false;
#endif
// Iterations whose loads a lane issues together in the output pass: weight and bias where x is
// held, x too where it is read again.
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ < 800
constexpr int rows4_output_batch(int hidden, bool hold_x) { return hidden == 2048 ? 4 : hold_x ? 2 : 1; }
#else
constexpr int rows4_output_batch(int, bool hold_x) { return hold_x ? 2 : 1; }
#endif

// The body of both four-rows kernels. HOLD_X keeps a lane's groups of x in registers across the
// reduction; otherwise the output pass reads them again. Both perform the same arithmetic in the
// same order, so they give identical bits.
template <int HIDDEN, bool HOLD_X>
__device__ __forceinline__ void rows4_normalise_row(__nv_bfloat16* out, const __nv_bfloat16* x,
                                                    const __nv_bfloat16* weight,
                                                    const __nv_bfloat16* bias, int rows, float eps) {
  constexpr int GROUPS = HIDDEN / GROUP_ELEMENTS;
  constexpr int GROUPS_PER_LANE = (GROUPS + WARP_SIZE - 1) / WARP_SIZE;
  constexpr int FULL_ITERATIONS = GROUPS / WARP_SIZE;  // iterations in which every lane has a group
  static_assert(HIDDEN % GROUP_ELEMENTS == 0, "width must be whole groups");

  const int lane = threadIdx.x & (WARP_SIZE - 1);
  const int warp = threadIdx.x / WARP_SIZE;
  const int row = static_cast<int>(blockIdx.x) * ROWS_PER_BLOCK + warp;
  // Warp-uniform: a warp past the last row leaves before touching memory or shuffling.
  if (row >= rows) return;

  const int4* x_row = row_groups(x, row, HIDDEN);
  // Iteration k handles group lane + 32k; only the last iteration can run short.
  auto owns = [lane](int k) { return k < FULL_ITERATIONS || lane + k * WARP_SIZE < GROUPS; };

  // Statistics pass. With HOLD_X the groups stay in x_held until the output pass; otherwise they die
  // here.
  int4 x_held[GROUPS_PER_LANE];
  SumSq acc = {0.0f, 0.0f};
  if constexpr (rows4_loads_before_sums<HIDDEN, HOLD_X>()) {
#pragma unroll
    for (int k = 0; k < GROUPS_PER_LANE; ++k) {
      if (owns(k)) x_held[k] = __ldg(x_row + lane + k * WARP_SIZE);
    }
#pragma unroll
    for (int k = 0; k < GROUPS_PER_LANE; ++k) {
      if (owns(k)) accumulate_group(acc, x_held[k]);
    }
  } else {
#pragma unroll
    for (int k = 0; k < GROUPS_PER_LANE; ++k) {
      if (owns(k)) {
        x_held[k] = __ldg(x_row + lane + k * WARP_SIZE);
        accumulate_group(acc, x_held[k]);
      }
    }
  }

  const float sum = warp_allreduce_sum(acc.sum);
  const float sumsq = warp_allreduce_sum(acc.sumsq);
  const RowStats stats = broadcast_lane0(fixed_width_row_stats<HIDDEN>(sum, sumsq, eps));

  // Output pass. Where x is held, or reread in batches, the loads of a batch of iterations are all
  // issued before the first is normalised; otherwise each group's x, weight and bias are loaded as
  // it is normalised.
  const int4* weight_groups = reinterpret_cast<const int4*>(weight);
  const int4* bias_groups = reinterpret_cast<const int4*>(bias);
  int4* out_row = row_groups(out, row, HIDDEN);
  constexpr int BATCH = rows4_output_batch(HIDDEN, HOLD_X);
  if constexpr (BATCH > 1) {
#pragma unroll
    for (int first = 0; first < GROUPS_PER_LANE; first += BATCH) {
      longlong2 xv[BATCH];
      int4 wv[BATCH], bv[BATCH];
#pragma unroll
      for (int j = 0; j < BATCH; ++j) {
        const int k = first + j;
        if (k < GROUPS_PER_LANE && owns(k)) {
          if constexpr (!HOLD_X) xv[j] = reload_group(x_row + lane + k * WARP_SIZE);
          wv[j] = __ldg(weight_groups + lane + k * WARP_SIZE);
          bv[j] = __ldg(bias_groups + lane + k * WARP_SIZE);
        }
      }
#pragma unroll
      for (int j = 0; j < BATCH; ++j) {
        const int k = first + j;
        if (k < GROUPS_PER_LANE && owns(k)) {
          const int4 v = HOLD_X ? x_held[k] : group_of_halves(xv[j]);
          store_group(out_row + lane + k * WARP_SIZE, normalise_group(v, wv[j], bv[j], stats));
        }
      }
    }
  } else if constexpr (ROWS4_RELOAD_IN_STEPS) {
#pragma unroll
    for (int k = 0; k < GROUPS_PER_LANE; ++k) {
      const int g = lane + k * WARP_SIZE;
      if (owns(k)) {
        const int4 v = split_halves(reload_group(x_row + g));
        store_group(out_row + g,
                    normalise_group_in_steps(v, __ldg(weight_groups + g), __ldg(bias_groups + g), stats));
      }
    }
  } else {
#pragma unroll
    for (int k = 0; k < GROUPS_PER_LANE; ++k) {
      const int g = lane + k * WARP_SIZE;
      if (owns(k)) {
        const int4 v = group_of_halves(reload_group(x_row + g));
        store_group(out_row + g, normalise_group(v, __ldg(weight_groups + g), __ldg(bias_groups + g), stats));
      }
    }
  }
}

template <int HIDDEN>
__global__ void layernorm_bias_bf16_vec8_rows4_kernel(__nv_bfloat16* out, const __nv_bfloat16* x,
                                                      const __nv_bfloat16* weight,
                                                      const __nv_bfloat16* bias, int rows, float eps) {
  rows4_normalise_row<HIDDEN, true>(out, x, weight, bias, rows, eps);
}

template <int HIDDEN>
__global__ void layernorm_bias_bf16_vec8_rows4_reloadx_kernel(__nv_bfloat16* out,
                                                              const __nv_bfloat16* x,
                                                              const __nv_bfloat16* weight,
                                                              const __nv_bfloat16* bias, int rows,
                                                              float eps) {
  rows4_normalise_row<HIDDEN, false>(out, x, weight, bias, rows, eps);
}

// ---------------------------------------------------------------------------------------------
// Entry point
// ---------------------------------------------------------------------------------------------

#if defined(__CUDACC__)  // the launch syntax needs the CUDA compiler

using Kernel = void (*)(__nv_bfloat16*, const __nv_bfloat16*, const __nv_bfloat16*,
                        const __nv_bfloat16*, int, float);

// What one call launches: the kernel, its configuration and its integer argument.
struct Launch {
  Kernel kernel;
  unsigned grid;
  unsigned block;
  size_t shared_bytes;
  int n;
};

bool aligned_to_group(const void* p) {
  return reinterpret_cast<uintptr_t>(p) % sizeof(int4) == 0;
}

// Whether [a, a + a_bytes) and [b, b + b_bytes) share a byte; ranges that only touch do not. The
// distance from the lower start is compared with that range's length, so no end is formed and
// nothing can wrap.
bool overlaps(const void* a, uint64_t a_bytes, const void* b, uint64_t b_bytes) {
  const uintptr_t a_start = reinterpret_cast<uintptr_t>(a);
  const uintptr_t b_start = reinterpret_cast<uintptr_t>(b);
  return a_start <= b_start ? b_start - a_start < a_bytes : a_start - b_start < b_bytes;
}

// The routing table, first match wins. rows and cols are positive and fit in 32 bits.
Launch route(int64_t rows, int64_t cols, bool reload_x) {
  const unsigned row_blocks = static_cast<unsigned>(rows);
  const unsigned four_row_blocks = static_cast<unsigned>((rows + ROWS_PER_BLOCK - 1) / ROWS_PER_BLOCK);
  const size_t row_bytes = sizeof(__nv_bfloat16) * static_cast<size_t>(cols);
  const int width = static_cast<int>(cols);
  const int row_count = static_cast<int>(rows);

  //   shape                kernel                                                 grid             block  shared     n
  if (rows <= 32)   return {layernorm_bias_bf16_vec8_warp_kernel<WARP_SIZE>,       row_blocks,      32,    0,         width};
  if (cols == 1152) return {reload_x ? layernorm_bias_bf16_vec8_rows4_reloadx_kernel<1152>
                                     : layernorm_bias_bf16_vec8_rows4_kernel<1152>,  four_row_blocks, 128,   0,         row_count};
  if (cols == 2048) return {reload_x ? layernorm_bias_bf16_vec8_rows4_reloadx_kernel<2048>
                                     : layernorm_bias_bf16_vec8_rows4_kernel<2048>,  four_row_blocks, 128,   0,         row_count};
  if (cols <= 1536) return {layernorm_bias_bf16_vec8_kernel<128>,                  row_blocks,      128,   row_bytes, width};
  if (cols <= 3072) return {layernorm_bias_bf16_vec8_kernel<256>,                  row_blocks,      256,   row_bytes, width};
  return                   {layernorm_bias_bf16_vec8_kernel<512>,                  row_blocks,      512,   row_bytes, width};
}

#endif

}  // namespace
}  // namespace tovrane

#if defined(__CUDACC__)

extern "C" __attribute__((visibility("default"))) cudaError_t tovrane_layernorm_bias_cuda(
    __nv_bfloat16* out, const __nv_bfloat16* x, const __nv_bfloat16* weight,
    const __nv_bfloat16* bias, int64_t rows, int64_t cols, int reload_x, cudaStream_t stream,
    double eps) {
  using namespace tovrane;
  if (rows == 0 || cols == 0) return cudaSuccess;
  // The kernels take 32-bit sizes and move whole 16-byte groups: anything else is refused before
  // it can be truncated or fault.
  if (rows < 0 || rows > INT32_MAX || cols < 0 || cols > INT32_MAX || cols % GROUP_ELEMENTS != 0 ||
      !aligned_to_group(out) || !aligned_to_group(x) || !aligned_to_group(weight) ||
      !aligned_to_group(bias)) {
    return cudaErrorInvalidValue;
  }
  // x, weight and bias are read through the read-only path, which assumes that nothing writes
  // them while the kernel runs. Both sizes are below 2^31, so the byte counts fit in 64 bits.
  const uint64_t vector_bytes = sizeof(__nv_bfloat16) * static_cast<uint64_t>(cols);
  const uint64_t matrix_bytes = vector_bytes * static_cast<uint64_t>(rows);
  if (overlaps(out, matrix_bytes, x, matrix_bytes) ||
      overlaps(out, matrix_bytes, weight, vector_bytes) ||
      overlaps(out, matrix_bytes, bias, vector_bytes)) {
    return cudaErrorInvalidValue;
  }

  const Launch l = route(rows, cols, reload_x != 0);
  l.kernel<<<l.grid, l.block, l.shared_bytes, stream>>>(out, x, weight, bias, l.n,
                                                        static_cast<float>(eps));
  return cudaPeekAtLastError();
}

#endif
