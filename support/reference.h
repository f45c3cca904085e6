// An independent model of what each kernel computes, bit for bit, and of how the entry point
// routes a call. Plain C++ from the algorithms: bf16 conversions, each kernel's order of
// accumulation and reduction, the statistics (with the width-2048 variance of the four-rows
// kernels) and the output formula. The stand-in's rsqrtf is rsqrt_model below, so that it and
// every reference agree on the one operation the GPU only approximates.
#ifndef LAYERNORM_TESTS_REFERENCE_H
#define LAYERNORM_TESTS_REFERENCE_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace reference {

// The model of the GPU's approximate rsqrtf (its error on a GPU: the device's rsqrtf, below):
// 1/sqrt(x) evaluated in double and rounded to float, which is the correctly rounded value unless
// 1/sqrt(x) lies within the double evaluation's error of a float rounding boundary.
inline float rsqrt_model(float x) {
  return static_cast<float>(1.0 / std::sqrt(static_cast<double>(x)));
}

// ---- bf16 --------------------------------------------------------------------------------------

inline float bf16_to_float(uint16_t b) {
  const uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

inline uint32_t float_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Round to nearest, ties to even; every NaN becomes 0x7FFF.
inline uint16_t float_to_bf16(float f) {
  const uint32_t u = float_bits(f);
  if ((u & 0x7fffffffu) > 0x7f800000u) return 0x7fff;
  uint32_t upper = u >> 16;
  const uint32_t lower = u & 0xffffu;
  if (lower > 0x8000u || (lower == 0x8000u && (upper & 1u))) ++upper;
  return static_cast<uint16_t>(upper);
}

// ---- the kernels -------------------------------------------------------------------------------

enum class Kernel { block128, block256, block512, warp, rows4_1152, rows4_2048, rows4_reloadx_1152, rows4_reloadx_2048 };

inline const char* kernel_name(Kernel k) {
  switch (k) {
    case Kernel::block128: return "layernorm_bias_bf16_vec8_kernel<128>";
    case Kernel::block256: return "layernorm_bias_bf16_vec8_kernel<256>";
    case Kernel::block512: return "layernorm_bias_bf16_vec8_kernel<512>";
    case Kernel::warp: return "layernorm_bias_bf16_vec8_warp_kernel<32>";
    case Kernel::rows4_1152: return "layernorm_bias_bf16_vec8_rows4_kernel<1152>";
    case Kernel::rows4_2048: return "layernorm_bias_bf16_vec8_rows4_kernel<2048>";
    case Kernel::rows4_reloadx_1152: return "layernorm_bias_bf16_vec8_rows4_reloadx_kernel<1152>";
    case Kernel::rows4_reloadx_2048: return "layernorm_bias_bf16_vec8_rows4_reloadx_kernel<2048>";
  }
  return "?";
}

// ---- the routing decision ----------------------------------------------------------------------

struct Route {
  bool launches;          // false: the call returns `status` without any runtime call
  int status;             // 0 or cudaErrorInvalidValue (1) when nothing is launched
  Kernel kernel;
  unsigned grid, block;
  uint64_t shared_bytes;
  int int_arg;
};

// Whether out (rows x cols elements) shares a byte with x (rows x cols), weight or bias (cols each),
// in exact arithmetic. Sizes that are not positive cover nothing.
inline bool out_overlaps_input(const void* out, const void* x, const void* weight, const void* bias, int64_t rows,
                               int64_t cols) {
  if (rows <= 0 || cols <= 0) return false;
  using Wide = unsigned __int128;
  const Wide vector = Wide(2) * static_cast<uint64_t>(cols), matrix = vector * static_cast<uint64_t>(rows);
  auto meet = [](const void* a, Wide a_bytes, const void* b, Wide b_bytes) {
    const Wide a_start = reinterpret_cast<uintptr_t>(a), b_start = reinterpret_cast<uintptr_t>(b);
    return a_start < b_start + b_bytes && b_start < a_start + a_bytes;
  };
  return meet(out, matrix, x, matrix) || meet(out, matrix, weight, vector) || meet(out, matrix, bias, vector);
}

// The widest row the block-per-row kernel takes with more than 32 rows: its 2 * cols bytes of
// dynamic shared memory and the 160 bytes of static shared memory it has at 512 threads must fit
// the 48 KiB that a block gets without opt-in. A wider launch is refused.
constexpr int WIDEST_BLOCK_ROW = (48 * 1024 - 160) / 2;

// pointers_valid: all four 16-byte aligned, and out overlapping no input.
inline Route route(int64_t rows, int64_t cols, int reload_x, bool pointers_valid) {
  Route r{false, 0, Kernel::warp, 0, 0, 0, 0};
  if (rows == 0 || cols == 0) return r;
  if (rows < 0 || cols < 0 || rows > 2147483647 || cols > 2147483647 || cols % 8 != 0 || !pointers_valid) {
    r.status = 1;
    return r;
  }
  r.launches = true;
  if (rows <= 32) {
    r = {true, 0, Kernel::warp, static_cast<unsigned>(rows), 32, 0, static_cast<int>(cols)};
  } else if (cols == 1152 || cols == 2048) {
    const Kernel k = cols == 1152 ? (reload_x ? Kernel::rows4_reloadx_1152 : Kernel::rows4_1152)
                                  : (reload_x ? Kernel::rows4_reloadx_2048 : Kernel::rows4_2048);
    r = {true, 0, k, static_cast<unsigned>((rows + 3) / 4), 128, 0, static_cast<int>(rows)};
  } else {
    const Kernel k = cols <= 1536 ? Kernel::block128 : cols <= 3072 ? Kernel::block256 : Kernel::block512;
    const unsigned threads = cols <= 1536 ? 128 : cols <= 3072 ? 256 : 512;
    r = {true, 0, k, static_cast<unsigned>(rows), threads, static_cast<uint64_t>(2 * cols), static_cast<int>(cols)};
  }
  return r;
}

// ---- one row -----------------------------------------------------------------------------------

struct Sums {
  float sum = 0.0f;
  float sumsq = 0.0f;
};

inline void accumulate(Sums& s, float f) {
  s.sum = s.sum + f;
  s.sumsq = std::fma(f, f, s.sumsq);
}

inline Sums operator+(Sums a, Sums b) { return {a.sum + b.sum, a.sumsq + b.sumsq}; }

// Partial sums of `lanes` workers that take groups lane, lane + lanes, ... in increasing order.
inline std::vector<Sums> strided_sums(const uint16_t* row, int cols, int lanes) {
  std::vector<Sums> s(lanes);
  const int groups = cols / 8;
  for (int l = 0; l < lanes; ++l) {
    for (int g = l; g < groups; g += lanes) {
      for (int k = 0; k < 8; ++k) accumulate(s[l], bf16_to_float(row[8 * g + k]));
    }
  }
  return s;
}

// One step of a shuffle-down tree over 32 lanes: every lane adds (own value on the left) the old
// value of lane + offset, or, where CUB leaves out-of-range lanes alone, keeps its own.
inline void tree_step(Sums* lane, int offset, bool beyond_adds_self) {
  Sums old[32];
  for (int l = 0; l < 32; ++l) old[l] = lane[l];
  for (int l = 0; l < 32; ++l) {
    if (l + offset < 32) lane[l] = old[l] + old[l + offset];
    else if (beyond_adds_self) lane[l] = old[l] + old[l];
  }
}

// Row totals in the order the kernel forms them.
inline Sums row_totals(const uint16_t* row, int cols, Kernel k) {
  if (k == Kernel::block128 || k == Kernel::block256 || k == Kernel::block512) {
    const int threads = k == Kernel::block128 ? 128 : k == Kernel::block256 ? 256 : 512;
    std::vector<Sums> s = strided_sums(row, cols, threads);
    // Per warp: shuffle tree with offsets 1..16; thread 0 folds the warp totals from the left.
    Sums total;
    for (int w = 0; w < threads / 32; ++w) {
      for (int offset = 1; offset < 32; offset *= 2) tree_step(&s[32 * w], offset, false);
      total = w == 0 ? s[0] : total + s[32 * w];
    }
    return total;
  }
  // Warp per row and four rows: one warp, halving tree with offsets 16..1, lane 0's value.
  std::vector<Sums> s = strided_sums(row, cols, 32);
  for (int offset = 16; offset > 0; offset /= 2) tree_step(s.data(), offset, true);
  return s[0];
}

struct Stats {
  float mean, inv_std;
};

inline Stats row_stats(Sums t, int cols, float eps, Kernel k) {
  const float n = static_cast<float>(cols);
  const float mean = t.sum / n;
  float var;
  if (k == Kernel::rows4_2048 || k == Kernel::rows4_reloadx_2048) {
    var = std::fma(t.sumsq, 1.0f / 2048.0f, -(mean * mean));
  } else {
    var = std::fma(-mean, mean, t.sumsq / n);
  }
  var = std::fmax(var, 0.0f);
  return {mean, rsqrt_model(var + eps)};
}

inline uint16_t output_element(uint16_t x, uint16_t w, uint16_t b, Stats s) {
  const float d = bf16_to_float(x) - s.mean;
  const float u = d * s.inv_std;
  return float_to_bf16(std::fma(u, bf16_to_float(w), bf16_to_float(b)));
}

// The kernel's output for a whole matrix.
inline std::vector<uint16_t> layernorm(const std::vector<uint16_t>& x, const std::vector<uint16_t>& w,
                                       const std::vector<uint16_t>& b, int rows, int cols, float eps, Kernel k) {
  std::vector<uint16_t> out(static_cast<size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r) {
    const uint16_t* row = &x[static_cast<size_t>(r) * cols];
    const Stats s = row_stats(row_totals(row, cols, k), cols, eps, k);
    for (int c = 0; c < cols; ++c) out[static_cast<size_t>(r) * cols + c] = output_element(row[c], w[c], b[c], s);
  }
  return out;
}

// ---- the device's rsqrtf -------------------------------------------------------------------------

// On a GPU, rsqrtf is rsqrt.approx.f32, which the CUDA C++ Programming Guide's table of
// single-precision mathematical functions gives a maximum error of 2 ulp over the full range. Two ulp of a normal
// float r are at most 2^-22 r, and the model is within half an ulp, 2^-24 r, of 1/sqrt(x): the
// device's inv_std is within 2^-22 + 2^-24 of the model's, relative, plus second-order terms far
// below 2^-40. The simulator's own rsqrt, 1.0f / sqrtf(x) rounded twice, lies within it too.
constexpr double RSQRT_RELATIVE_ERROR = 0x1p-22 + 0x1p-24 + 0x1p-40;

// The float nearest v in the given direction (-1 down, +1 up) that v does not pass.
inline float float_toward(double v, int direction) {
  const float f = static_cast<float>(v);
  if (direction < 0 && f > v) return std::nextafter(f, -INFINITY);
  if (direction > 0 && f < v) return std::nextafter(f, INFINITY);
  return f;
}

// Whether got is an output the kernel can give for element x of a row with statistics s, when the
// device's inv_std may be anywhere within RSQRT_RELATIVE_ERROR of s.inv_std. Mean and variance
// are the same on the device; only rsqrtf differs. The output formula is monotone in inv_std for
// a given element (d * inv_std, then fma with w, then rounding to bf16, each monotone), so every
// output within the error lies between the outputs at its two ends, both included.
inline bool within_rsqrt_error(uint16_t got, uint16_t x, uint16_t w, uint16_t b, Stats s) {
  const Stats low{s.mean, float_toward(s.inv_std * (1.0 - RSQRT_RELATIVE_ERROR), -1)};
  const Stats high{s.mean, float_toward(s.inv_std * (1.0 + RSQRT_RELATIVE_ERROR), +1)};
  const uint16_t at_low = output_element(x, w, b, low), at_high = output_element(x, w, b, high);
  if (got == at_low || got == at_high) return true;
  const float g = bf16_to_float(got), a = bf16_to_float(at_low), c = bf16_to_float(at_high);
  return std::fmin(a, c) < g && g < std::fmax(a, c);  // false for a NaN at either end or in got
}

// The elements of a whole matrix of library output that the kernel cannot give: those whose bits
// differ from the model's (Rsqrt::model), or those outside the device's rsqrtf error (Rsqrt::device).
enum class Rsqrt { model, device };

struct Mismatches {
  size_t count = 0;
  size_t first = 0;      // index of the first one
  uint16_t want = 0;     // the model's output there
};

inline Mismatches mismatches(const std::vector<uint16_t>& got, const std::vector<uint16_t>& x,
                             const std::vector<uint16_t>& w, const std::vector<uint16_t>& b, int rows, int cols,
                             float eps, Kernel k, Rsqrt rsqrt) {
  Mismatches m;
  if (got.size() != static_cast<size_t>(rows) * cols) return {static_cast<size_t>(rows) * cols, 0, 0};
  for (int r = 0; r < rows; ++r) {
    const size_t row_offset = static_cast<size_t>(r) * cols;
    const Stats s = row_stats(row_totals(&x[row_offset], cols, k), cols, eps, k);
    for (int c = 0; c < cols; ++c) {
      const size_t i = row_offset + c;
      const uint16_t want = output_element(x[i], w[c], b[c], s);
      const bool ok = got[i] == want || (rsqrt == Rsqrt::device && within_rsqrt_error(got[i], x[i], w[c], b[c], s));
      if (!ok && m.count++ == 0) {
        m.first = i;
        m.want = want;
      }
    }
  }
  return m;
}

}  // namespace reference

#endif
