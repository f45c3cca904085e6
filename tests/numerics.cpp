// End-to-end numerics: every kernel, through the real library, bit for bit against the reference.
//
// On a GPU the same program runs against the real runtime. There the kernels' rsqrtf is the
// hardware approximation, which may differ from the reference's correctly rounded model by its
// documented error; pass --gpu to accept every output that an inv_std within that error gives
// (reference::within_rsqrt_error) instead of identical bits. Every structural check (sentinels,
// repeatability, twins agreeing) stays exact either way.
#include <cuda_runtime_api.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "harness.h"
#include "reference.h"

namespace {

using harness::Problem;
using reference::Kernel;

bool on_gpu = false;  // --gpu
bool quick = false;   // --quick: the representative subset (AArch64 under qemu)

// FNV-1a over every output compared with the reference, in order: --digest FILE writes it, so that
// two platforms can show that they produced the same bits.
uint64_t digest = 1469598103934665603ull;

void add_to_digest(const std::vector<uint16_t>& out) {
  for (const uint16_t v : out) {
    for (const int byte : {v & 0xff, v >> 8}) digest = (digest ^ static_cast<uint64_t>(byte)) * 1099511628211ull;
  }
}

int ulp_distance(uint16_t a, uint16_t b) {
  auto key = [](uint16_t v) { return (v & 0x8000) ? 0x8000 - (v & 0x7fff) : 0x8000 + v; };
  return std::abs(key(a) - key(b));
}

Kernel kernel_of(const Problem& p, int reload_x) { return reference::route(p.rows, p.cols, reload_x, true).kernel; }

// Runs the problem and compares it with the reference; returns the library's output.
std::vector<uint16_t> expect_reference(const Problem& p, int reload_x, const std::string& what) {
  const harness::Result r = harness::run(p, reload_x);
  const Kernel k = kernel_of(p, reload_x);
  add_to_digest(r.out);
  CHECK(r.call == cudaSuccess && r.sync == cudaSuccess, "%s: call %d, sync %d", what.c_str(), r.call, r.sync);
  CHECK(r.sentinels_intact, "%s: a write outside rows 0..%d", what.c_str(), p.rows - 1);
  const reference::Mismatches m =
      reference::mismatches(r.out, p.x, p.weight, p.bias, p.rows, p.cols, static_cast<float>(p.eps), k,
                            on_gpu ? reference::Rsqrt::device : reference::Rsqrt::model);
  CHECK(m.count == 0, "%s (%s, %dx%d, reload_x %d): %zu of %zu differ; first at row %zu col %zu: 0x%04x, want 0x%04x",
        what.c_str(), reference::kernel_name(k), p.rows, p.cols, reload_x, m.count, p.x.size(), m.first / p.cols,
        m.first % p.cols, r.out.empty() ? 0 : r.out[m.first], m.want);
  return r.out;
}

// ---- the reference against the stated semantics -------------------------------------------------

void test_reference_rounding() {
  using reference::float_to_bf16;
  auto f = [](uint32_t bits) {
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
  };
  CHECK(float_to_bf16(1.0f + 1.0f / 256) == 0x3f80, "1 + 2^-8 ties to 1.0");
  CHECK(float_to_bf16(1.0f + 3.0f / 256) == 0x3f82, "1 + 3*2^-8 ties to 1 + 2^-6");
  CHECK(float_to_bf16(f(0x3f808001)) == 0x3f81, "just above halfway goes up");
  CHECK(float_to_bf16(f(0x7f7f8000)) == 0x7f80, "max finite + half an ulp becomes +inf");
  CHECK(float_to_bf16(f(0x7f7f7fff)) == 0x7f7f, "below the halfway point stays max finite");
  CHECK(float_to_bf16(f(0xff7f8000)) == 0xff80, "and -inf for the negative side");
  CHECK(float_to_bf16(f(0xffc01234)) == 0x7fff && float_to_bf16(f(0x7f800001)) == 0x7fff, "NaN of any sign and payload");
  CHECK(float_to_bf16(f(0x00018000)) == 0x0002 && float_to_bf16(f(0x00008000)) == 0x0000, "subnormals round alike");
  // Element order: word 0 holding 1.0 low and 2.0 high is elements 0 and 1 in memory order.
  const uint32_t word = 0x40003f80u;
  uint16_t e[2];
  std::memcpy(e, &word, 4);
  CHECK(reference::bf16_to_float(e[0]) == 1.0f && reference::bf16_to_float(e[1]) == 2.0f, "element order");
}

// ---- random rows at several widths per kernel ---------------------------------------------------

struct Shape {
  int rows, cols, reload_x;
};

void test_random_rows() {
  const std::vector<Shape> shapes = quick ? std::vector<Shape>{
      {1, 8, 0}, {32, 2048, 1}, {33, 1152, 0}, {37, 1152, 1}, {36, 2048, 0}, {41, 2048, 1},
      {33, 1536, 0}, {34, 3072, 0}, {33, 4096, 0}, {33, 8192, 0}}
                                          : std::vector<Shape>{
      // warp per row: any width, up to 32 rows
      {1, 8, 0}, {1, 4096, 0}, {7, 256, 0}, {32, 1152, 1}, {32, 2048, 0}, {5, 1536, 0}, {3, reference::WIDEST_BLOCK_ROW + 8, 0}, {2, 65536, 0},
      {1, 8200, 0},  // a single row whose last batch, after a whole one, is a single group
      // four rows per block, both variants, partial and full last blocks
      {33, 1152, 0}, {36, 1152, 1}, {37, 1152, 0}, {100, 1152, 1},
      {33, 2048, 0}, {36, 2048, 1}, {39, 2048, 0}, {100, 2048, 1},
      // block per row, the three block sizes and the bounds of their bands
      {33, 8, 0}, {40, 1144, 1}, {33, 1160, 0}, {35, 1536, 0},
      {33, 1544, 0}, {34, 2040, 0}, {33, 2056, 1}, {33, 3072, 0},
      {33, 3080, 0}, {40, 4096, 0}, {33, reference::WIDEST_BLOCK_ROW, 0},
      // block per row, rows of whole rounds of the block: one and two groups per thread, which have
      // code of their own, and three, which takes the general loop
      {33, 1024, 0}, {35, 8192, 0}, {33, 12288, 0}};
  std::mt19937 rng(12345);
  for (const Shape& s : shapes) {
    Problem p = harness::random_problem(s.rows, s.cols, rng, 0.5f, 2.0f);
    expect_reference(p, s.reload_x, "random rows");
  }
}

// ---- special rows --------------------------------------------------------------------------------

// One matrix whose rows each hold a case that the arithmetic must get right.
Problem special_rows(int rows, int cols, std::mt19937& rng) {
  Problem p = harness::random_problem(rows, cols, rng);
  std::uniform_int_distribution<int> column(0, cols - 1);
  std::uniform_int_distribution<int> subnormal(1, 0x7f);
  for (int c = 0; c < cols; c += 7) p.bias[c] = 0x8000;              // -0 bias
  for (int c = 3; c < cols; c += 11) p.weight[c] = 0x0000;           // zero weight
  for (int c = 5; c < cols; c += 13) p.weight[c] = 0x7f7f;           // largest finite: overflows
  for (int c = 6; c < cols; c += 17) p.weight[c] = harness::bf16_of(-2.0f);
  for (int r = 0; r < rows; ++r) {
    uint16_t* row = &p.x[static_cast<size_t>(r) * cols];
    switch (r % 10) {
      case 0: break;                                                                       // random
      case 1: std::fill(row, row + cols, 0); break;                                        // zeros
      case 2: std::fill(row, row + cols, harness::bf16_of(3.25f)); break;                  // all equal
      case 3: row[column(rng)] = 0x7fc0; break;                                            // a NaN
      case 4: row[column(rng)] = 0x7f80; break;                                            // one +inf
      case 5: row[0] = 0x7f80; row[cols - 1] = 0xff80; break;                              // +inf and -inf
      case 6: for (int c = 0; c < cols; ++c) row[c] = harness::bf16_of(4096.0f + (c % 3) * 32); break;  // cancellation
      case 7: for (int c = 0; c < cols; ++c) row[c] = static_cast<uint16_t>(subnormal(rng) | (c & 1) << 15); break;
      case 8: for (int c = 0; c < cols; ++c) row[c] = harness::bf16_of(c % 2 ? 3e38f : -3e38f); break;  // huge
      case 9: for (int c = 0; c < cols; ++c) row[c] = harness::bf16_of(c % 2 ? 1.0f : -1.0f); break;   // unit spread
    }
  }
  return p;
}

void test_special_rows() {
  const std::vector<Shape> shapes = quick ? std::vector<Shape>{{20, 1152, 0}, {40, 1152, 1}, {40, 2048, 0}, {40, 3080, 0}}
                                          : std::vector<Shape>{{20, 1152, 0}, {30, 520, 0}, {40, 1152, 0}, {40, 1152, 1},
                                                               {40, 2048, 0}, {40, 2048, 1}, {40, 1000, 0}, {40, 2000, 0},
                                                               {40, 3080, 0}};
  std::mt19937 rng(777);
  for (const Shape& s : shapes) {
    for (const double eps : {1e-5, 0.0}) {
      Problem p = special_rows(s.rows, s.cols, rng);
      p.eps = eps;
      const std::string what = "special rows, eps " + std::to_string(eps);
      const std::vector<uint16_t> out = expect_reference(p, s.reload_x, what);
      // The stated outcomes, independently of the reference model.
      for (int r = 1; r < s.rows && !out.empty(); r += 10) {
        bool zeros_give_bias = true, nan_row = true, equal_row = true;
        for (int c = 0; c < s.cols; ++c) {
          const uint16_t b = p.bias[c];
          const bool negative_weight = (p.weight[c] & 0x8000) != 0;
          const uint16_t bias_out = (b == 0x8000 && !negative_weight) ? 0x0000 : b;
          if (eps > 0) zeros_give_bias = zeros_give_bias && out[static_cast<size_t>(r) * s.cols + c] == bias_out;
          if (r + 2 < s.rows) nan_row = nan_row && out[static_cast<size_t>(r + 2) * s.cols + c] == 0x7fff;
          if (eps == 0) equal_row = equal_row && out[static_cast<size_t>(r + 1) * s.cols + c] == 0x7fff;
          else equal_row = equal_row && out[static_cast<size_t>(r + 1) * s.cols + c] == bias_out;
        }
        CHECK(zeros_give_bias, "%s %dx%d row %d: a row of zeros gives the bias", what.c_str(), s.rows, s.cols, r);
        CHECK(nan_row, "%s %dx%d row %d: a row with a NaN is all 0x7FFF", what.c_str(), s.rows, s.cols, r + 2);
        CHECK(equal_row, "%s %dx%d row %d: equal values give the bias (eps > 0) or NaN (eps 0)", what.c_str(), s.rows,
              s.cols, r + 1);
      }
    }
  }
}

// ---- output specials through every kernel -------------------------------------------------------

// Rows whose output the arithmetic fixes exactly, run with eps 1e-40, a subnormal float:
//   ties      x = +1, -1, +1, ...: mean 0, variance 1, inv_std 1, so out is bias + weight * x exactly,
//             and each column's weight and bias put that sum on a bf16 rounding tie or beside one;
//   equal     every x 3.25: variance 0, so rsqrtf sees the subnormal eps alone; x - mean = 0 gives the bias;
//   outlier   every x 1 but the first 1 + 2^-7: the variance rounds to 0 while x - mean is not 0, so the
//             output carries rsqrtf(eps) itself (about 1e20); a zero weight still gives the bias;
//   huge      every x +3e38 or -3e38 (the sum overflows at its first addition) or +1e36 (the partial
//             sums are finite, their total is not): mean +-inf, variance NaN and so 0, x - mean
//             infinite, and out an infinity whose sign is the weight's against the row's, NaN for a
//             zero weight.
enum class SpecialRow { ties, equal, outlier, huge_positive, huge_negative, huge_in_total, count };

const char* special_row_name(SpecialRow k) {
  switch (k) {
    case SpecialRow::ties: return "ties";
    case SpecialRow::equal: return "equal";
    case SpecialRow::outlier: return "outlier";
    case SpecialRow::huge_positive: return "+3e38";
    case SpecialRow::huge_negative: return "-3e38";
    case SpecialRow::huge_in_total: return "+1e36";
    case SpecialRow::count: break;
  }
  return "?";
}

// Column kinds, taken in pairs of columns so that each meets x = +1 and x = -1. The weight is
// step * x, so the ties row gives bias + step.
struct SpecialColumn {
  uint16_t bias, step, tie_out;
  const char* what;
};
const SpecialColumn SPECIAL_COLUMNS[] = {
    {0x3f80, 0x3b80, 0x3f80, "1 + 2^-8: a tie, down to even"},
    {0x3f81, 0x3b80, 0x3f82, "1 + 3 * 2^-8: a tie, up to even"},
    {0x3f80, 0x3bc0, 0x3f81, "1 + 3 * 2^-9: above the tie, up"},
    {0xbf80, 0xbb80, 0xbf80, "-1 - 2^-8: a tie, to even"},
    {0x7f7f, 0x7b00, 0x7f80, "largest finite + half an ulp: +inf"},
    {0x7f7f, 0x7a80, 0x7f7f, "largest finite + a quarter ulp: itself"},
    {0xff7f, 0xfb00, 0xff80, "-largest finite - half an ulp: -inf"},
    {0x3f80, 0x0000, 0x3f80, "zero weight"},
};
constexpr int SPECIAL_COLUMN_KINDS = sizeof(SPECIAL_COLUMNS) / sizeof(SPECIAL_COLUMNS[0]);

const SpecialColumn& special_column(int c) { return SPECIAL_COLUMNS[(c / 2) % SPECIAL_COLUMN_KINDS]; }

Problem output_specials(int rows, int cols) {
  Problem p;
  p.rows = rows;
  p.cols = cols;
  p.eps = 1e-40;
  p.weight.resize(cols);
  p.bias.resize(cols);
  for (int c = 0; c < cols; ++c) {
    p.bias[c] = special_column(c).bias;
    p.weight[c] = special_column(c).step ^ (c % 2 ? 0x8000 : 0);  // step * x of the ties row
  }
  p.x.resize(static_cast<size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r) {
    uint16_t* row = &p.x[static_cast<size_t>(r) * cols];
    switch (static_cast<SpecialRow>(r % static_cast<int>(SpecialRow::count))) {
      case SpecialRow::ties: for (int c = 0; c < cols; ++c) row[c] = c % 2 ? 0xbf80 : 0x3f80; break;
      case SpecialRow::equal: std::fill(row, row + cols, harness::bf16_of(3.25f)); break;
      case SpecialRow::outlier: std::fill(row, row + cols, 0x3f80); row[0] = 0x3f81; break;
      case SpecialRow::huge_positive: std::fill(row, row + cols, harness::bf16_of(3e38f)); break;
      case SpecialRow::huge_negative: std::fill(row, row + cols, harness::bf16_of(-3e38f)); break;
      case SpecialRow::huge_in_total: std::fill(row, row + cols, harness::bf16_of(1e36f)); break;
      case SpecialRow::count: break;
    }
  }
  return p;
}

// What the row kind fixes for column c, or -1 where only the reference says.
int stated_output(SpecialRow kind, const Problem& p, int c) {
  const uint16_t w = p.weight[c], b = p.bias[c];
  const bool zero_weight = (w & 0x7fff) == 0;
  const bool negative_weight = (w & 0x8000) != 0;
  switch (kind) {
    case SpecialRow::ties: return special_column(c).tie_out;
    case SpecialRow::equal: return b;
    case SpecialRow::outlier: return zero_weight ? b : -1;
    case SpecialRow::huge_positive:
    case SpecialRow::huge_in_total: return zero_weight ? 0x7fff : negative_weight ? 0x7f80 : 0xff80;
    case SpecialRow::huge_negative: return zero_weight ? 0x7fff : negative_weight ? 0xff80 : 0x7f80;
    case SpecialRow::count: break;
  }
  return -1;
}

void test_output_specials() {
  CHECK(std::fpclassify(static_cast<float>(1e-40)) == FP_SUBNORMAL, "eps 1e-40 is a subnormal float");
  const Shape shapes[] = {{20, 2048, 0}, {40, 1152, 0}, {40, 1152, 1}, {40, 2048, 0},
                          {40, 2048, 1}, {40, 1000, 0}, {40, 2000, 0}, {40, 4096, 0}};
  for (const Shape& s : shapes) {
    const Problem p = output_specials(s.rows, s.cols);
    const Kernel k = kernel_of(p, s.reload_x);
    const std::vector<uint16_t> out = expect_reference(p, s.reload_x, "output specials");
    if (out.size() != p.x.size()) continue;
    for (int r = 0; r < s.rows; ++r) {
      const SpecialRow kind = static_cast<SpecialRow>(r % static_cast<int>(SpecialRow::count));
      const uint16_t* row = &p.x[static_cast<size_t>(r) * s.cols];
      if (kind == SpecialRow::equal || kind == SpecialRow::outlier) {
        // The case holds only if the variance is 0 as this kernel sums, leaving rsqrtf the eps.
        const float eps = static_cast<float>(p.eps);
        const reference::Stats st = reference::row_stats(reference::row_totals(row, s.cols, k), s.cols, eps, k);
        CHECK(st.inv_std == reference::rsqrt_model(eps), "%s %dx%d row %d (%s): variance 0, inv_std %g",
              reference::kernel_name(k), s.rows, s.cols, r, special_row_name(kind), st.inv_std);
      }
      // rsqrt.approx.f32 of 1 need not be 1: on a GPU the ties row rests on the reference comparison.
      if (on_gpu && kind == SpecialRow::ties) continue;
      int wrong = -1, want = 0;
      for (int c = 0; c < s.cols && wrong < 0; ++c) {
        want = stated_output(kind, p, c);
        if (want >= 0 && out[static_cast<size_t>(r) * s.cols + c] != want) wrong = c;
      }
      CHECK(wrong < 0, "%s %dx%d reload_x %d row %d (%s) col %d (%s): 0x%04x, want 0x%04x", reference::kernel_name(k),
            s.rows, s.cols, s.reload_x, r, special_row_name(kind), wrong, wrong < 0 ? "" : special_column(wrong).what,
            wrong < 0 ? 0 : out[static_cast<size_t>(r) * s.cols + wrong], want);
    }
  }
}

// ---- structure -----------------------------------------------------------------------------------

void test_structure() {
  std::mt19937 rng(99);
  for (const Shape& s : std::vector<Shape>{{33, 1152, 0}, {33, 2048, 1}, {40, 1000, 0}, {12, 4096, 0}, {45, 6000, 0}}) {
    Problem p = harness::random_problem(s.rows, s.cols, rng);
    const std::vector<uint16_t> first = harness::run(p, s.reload_x).out;
    CHECK(harness::run(p, s.reload_x).out == first, "%dx%d: repeated launches give identical bits", s.rows, s.cols);
    // Rows do not influence each other.
    Problem changed = p;
    const int r = s.rows / 2;
    for (int c = 0; c < s.cols; ++c) changed.x[static_cast<size_t>(r) * s.cols + c] ^= 0x0041;
    const std::vector<uint16_t> after = harness::run(changed, s.reload_x).out;
    size_t other_rows_changed = 0, own_row_changed = 0;
    for (size_t i = 0; i < after.size(); ++i) {
      const bool in_row = i / s.cols == static_cast<size_t>(r);
      (in_row ? own_row_changed : other_rows_changed) += after[i] != first[i];
    }
    CHECK(other_rows_changed == 0 && own_row_changed > 0, "%dx%d: changing row %d changed %zu elements elsewhere",
          s.rows, s.cols, r, other_rows_changed);
  }
  // The reload-x twin gives the register variant's bits; at 1152 the warp-per-row kernel does too.
  for (const int cols : {1152, 2048}) {
    Problem p = harness::random_problem(quick ? 37 : 101, cols, rng, 1.0f, 3.0f);
    const std::vector<uint16_t> held = harness::run(p, 0).out;
    CHECK(harness::run(p, 1).out == held, "width %d: reload-x twin identical to the register variant", cols);
    if (cols == 1152) {
      Problem first32 = p;
      first32.rows = 32;
      first32.x.resize(32 * cols);
      const std::vector<uint16_t> warp = harness::run(first32, 0).out;
      CHECK(std::equal(warp.begin(), warp.end(), held.begin()), "width 1152: warp kernel identical to four-rows kernel");
    }
  }
}

// ---- the --gpu tolerance ---------------------------------------------------------------------------

// The output of a device whose rsqrtf, or whose kernel, is off in the way a case names: the model's
// arithmetic with each row's inv_std moved by `inv_std_ulps` floats, the bias of column c taken from
// column c + bias_shift, and y rounded to bf16 toward zero when `truncate`.
struct Device {
  const char* what;
  int inv_std_ulps, bias_shift;
  bool truncate, accepted;
};

std::vector<uint16_t> device_output(const Problem& p, Kernel k, const Device& d) {
  std::vector<uint16_t> out(p.x.size());
  for (int r = 0; r < p.rows; ++r) {
    const uint16_t* row = &p.x[static_cast<size_t>(r) * p.cols];
    reference::Stats s = reference::row_stats(reference::row_totals(row, p.cols, k), p.cols, static_cast<float>(p.eps), k);
    for (int i = 0; i < std::abs(d.inv_std_ulps); ++i) s.inv_std = std::nextafter(s.inv_std, d.inv_std_ulps * INFINITY);
    for (int c = 0; c < p.cols; ++c) {
      const uint16_t b = p.bias[(c + d.bias_shift) % p.cols];
      const float y = std::fma((reference::bf16_to_float(row[c]) - s.mean) * s.inv_std,
                               reference::bf16_to_float(p.weight[c]), reference::bf16_to_float(b));
      out[static_cast<size_t>(r) * p.cols + c] =
          d.truncate ? static_cast<uint16_t>(reference::float_bits(y) >> 16) : reference::float_to_bf16(y);
    }
  }
  return out;
}

// The documented rsqrtf error of a GPU must pass the --gpu check and real faults must not. Row 0
// alternates +1 and -1 (mean 0, variance 1) and columns 0 to 7 have weight 1 and bias -1, so that
// there y = inv_std - 1, about -eps / 2: two float ulps of inv_std are several bf16 ulps of y, which
// a tolerance of one bf16 ulp would reject.
void test_gpu_tolerance() {
  std::mt19937 rng(4242);
  for (const Shape& shape : {Shape{33, 1152, 0}, Shape{40, 1000, 0}, Shape{8, 4096, 0}}) {
    Problem p = harness::random_problem(shape.rows, shape.cols, rng, 0.5f, 2.0f);
    for (int c = 0; c < p.cols; ++c) p.x[c] = c % 2 ? 0xbf80 : 0x3f80;
    for (int c = 0; c < 8; ++c) {
      p.weight[c] = 0x3f80;
      p.bias[c] = 0xbf80;
    }
    const Kernel k = kernel_of(p, 0);
    const std::vector<uint16_t> model = reference::layernorm(p.x, p.weight, p.bias, p.rows, p.cols, static_cast<float>(p.eps), k);
    const Device devices[] = {
        {"inv_std 2 ulps below the model's", -2, 0, false, true},
        {"inv_std 2 ulps above the model's", 2, 0, false, true},
        {"inv_std 8 ulps above the model's", 8, 0, false, false},
        {"the next column's bias", 0, 1, false, false},
        {"y rounded toward zero", 0, 0, true, false},
    };
    for (const Device& d : devices) {
      const std::vector<uint16_t> out = device_output(p, k, d);
      const reference::Mismatches m = reference::mismatches(out, p.x, p.weight, p.bias, p.rows, p.cols,
                                                            static_cast<float>(p.eps), k, reference::Rsqrt::device);
      CHECK((m.count == 0) == d.accepted, "%s, %dx%d: %zu elements outside the tolerance, want %s", d.what, p.rows,
            p.cols, m.count, d.accepted ? "none" : "some");
      if (d.accepted && d.inv_std_ulps != 0) {
        int widest = 0;
        for (int c = 0; c < 8; ++c) widest = std::max(widest, ulp_distance(out[c], model[c]));
        CHECK(widest > 1, "%s, %dx%d: the cancelling columns move by %d bf16 ulps, want more than 1", d.what, p.rows,
              p.cols, widest);
      }
    }
  }
}

// ---- many random shapes ----------------------------------------------------------------------------

void test_random_shapes(unsigned seed, int cases) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> rows_of(1, 48), groups_of(1, 400), reload(0, 1), fixed(0, 9);
  for (int i = 0; i < cases; ++i) {
    const int rows = rows_of(rng);
    const int f = fixed(rng);
    const int cols = f == 0 ? 1152 : f == 1 ? 2048 : 8 * groups_of(rng);
    Problem p = harness::random_problem(rows, cols, rng, 0.0f, 4.0f);
    p.eps = std::ldexp(1.0, -static_cast<int>(rng() % 30));
    expect_reference(p, reload(rng), "random shape, seed " + std::to_string(seed) + " case " + std::to_string(i));
    if (check::failed() > 20) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned seed = 20261222;
  const char* digest_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gpu") == 0) on_gpu = true;
    else if (std::strcmp(argv[i], "--digest") == 0 && i + 1 < argc) digest_path = argv[++i];
    else if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
  }
  std::printf("numerics: seed %u%s%s\n", seed, quick ? ", quick" : "", on_gpu ? ", GPU tolerance" : "");
  test_reference_rounding();
  test_random_rows();
  test_special_rows();
  test_output_specials();
  test_structure();
  test_gpu_tolerance();
  test_random_shapes(seed, quick ? 30 : 1000);
  if (digest_path != nullptr) {
    FILE* f = std::fopen(digest_path, "w");
    CHECK(f != nullptr, "cannot write %s", digest_path);
    if (f != nullptr) {
      std::fprintf(f, "%016" PRIx64 "\n", digest);
      std::fclose(f);
    }
  }
  return check::summary();
}
