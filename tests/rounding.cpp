// The kernels' float to bf16 rounding below sm_80 (bf16x2_bits in kernel.cu, compiled for the host
// as the stand-in's twin is) against the toolkit header's __float2bfloat16_rn: every float bit
// pattern in both halves of a pair, then random pairs.
//
//     rounding [--stride N]    (N > 1 checks every Nth pattern only: for slow emulators)
#include "../csrc/layernorm_cuda/kernel.cu"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "check.h"

namespace {

float float_of(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

unsigned header_bits(uint32_t u) {
  return static_cast<__nv_bfloat16_raw>(__float2bfloat16_rn(float_of(u))).x;
}

uint32_t rotate16(uint32_t u) { return u << 16 | u >> 16; }

struct Mismatch {
  uint32_t lo, hi;
  unsigned got, want;
};

// Patterns first, first + step, ... below 2^32: each one as the low element of a pair and, through
// the rotation (a bijection), as the high element of another.
void sweep(uint64_t first, uint64_t step, uint64_t* checked, std::vector<Mismatch>* mismatches) {
  for (uint64_t p = first; p < (uint64_t{1} << 32); p += step) {
    const uint32_t lo = static_cast<uint32_t>(p), hi = rotate16(lo);
    const unsigned got = tovrane::bf16x2_bits(float_of(lo), float_of(hi));
    const unsigned want = header_bits(lo) | header_bits(hi) << 16;
    if (got != want && mismatches->size() < 8) mismatches->push_back({lo, hi, got, want});
    if (got != want) ++checked[1];
    ++checked[0];
  }
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t stride = 1;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--stride") stride = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (stride == 0) stride = 1;

  // The header's own tie, overflow and NaN cases first, so that a broken reference cannot pass
  // unnoticed as agreement with a broken helper.
  const struct {
    uint32_t pattern;
    unsigned want;
    const char* what;
  } anchors[] = {
      {0x3f808000u, 0x3f80u, "1 + 2^-8, a tie, goes to even 1.0"},
      {0x3f818000u, 0x3f82u, "1 + 3 * 2^-8, a tie, goes to even 1 + 2^-6"},
      {0x3f808001u, 0x3f81u, "just above a tie goes up"},
      {0x7f7f8000u, 0x7f80u, "largest finite plus half a unit becomes +inf"},
      {0x7f7f7fffu, 0x7f7fu, "just below that stays the largest finite"},
      {0xff7f8000u, 0xff80u, "its negative becomes -inf"},
      {0x00008000u, 0x0000u, "a subnormal tie goes to even +0"},
      {0x7f800000u, 0x7f80u, "+inf"},
      {0x7f800001u, 0x7fffu, "a signalling NaN"},
      {0xffffffffu, 0x7fffu, "a negative NaN with every payload bit set"},
  };
  for (const auto& a : anchors) {
    CHECK(header_bits(a.pattern) == a.want, "header: %s: %08x gives %04x, want %04x", a.what, a.pattern,
          header_bits(a.pattern), a.want);
  }

  const unsigned threads = 4;
  std::vector<std::thread> pool;
  std::vector<uint64_t> counts(2 * threads, 0);
  std::vector<std::vector<Mismatch>> mismatches(threads);
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back(sweep, t * stride, threads * stride, &counts[2 * t], &mismatches[t]);
  }
  for (auto& t : pool) t.join();
  uint64_t checked = 0, wrong = 0;
  for (unsigned t = 0; t < threads; ++t) {
    checked += counts[2 * t];
    wrong += counts[2 * t + 1];
    for (const Mismatch& m : mismatches[t]) {
      CHECK(false, "pair (%08x, %08x) packs to %08x, the header gives %08x", m.lo, m.hi, m.got, m.want);
    }
  }
  CHECK(wrong == 0, "%llu of %llu patterns differ from the header", static_cast<unsigned long long>(wrong),
        static_cast<unsigned long long>(checked));
  CHECK(checked == ((uint64_t{1} << 32) + stride - 1) / stride, "checked %llu patterns",
        static_cast<unsigned long long>(checked));

  // Random pairs: the two halves are rounded independently of each other.
  std::mt19937 rng(20261224);
  int pair_failures = 0;
  for (int i = 0; i < (1 << 22); ++i) {
    const uint32_t lo = rng(), hi = rng();
    const unsigned got = tovrane::bf16x2_bits(float_of(lo), float_of(hi));
    const unsigned want = header_bits(lo) | header_bits(hi) << 16;
    if (got != want && ++pair_failures <= 8) {
      CHECK(false, "random pair (%08x, %08x) packs to %08x, the header gives %08x", lo, hi, got, want);
    }
  }
  CHECK(pair_failures == 0, "%d random pairs differ from the header", pair_failures);
  return check::summary();
}
