// The kernels' float to bf16 rounding below sm_80 (kernel.cu compiled for the host as the stand-in's
// twin is) against the toolkit header's __float2bfloat16_rn. Every float bit pattern goes through
// every path of bf16_group and of the warp kernel's bf16_group_in_steps, eight consecutive patterns
// to a group: rounded_group and rounded_group_wide, which a group without NaN takes (its NaN
// elements are not compared: such a group never comes there), and rounded_group_with_nan. Then
// random groups through bf16_group and bf16_group_in_steps themselves, which choose the path.
//
//     rounding [--stride N]    (N > 1 checks every Nth group only: for slow emulators)
#include "../csrc/layernorm_cuda/kernel.cu"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "check.h"

namespace {

constexpr int GROUP = tovrane::GROUP_ELEMENTS;

float float_of(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

unsigned header_bits(uint32_t u) {
  return static_cast<__nv_bfloat16_raw>(__float2bfloat16_rn(float_of(u))).x;
}

// Element k of a packed group: word k / 2, even k in the low half.
unsigned packed_element(const int4& group, int k) { return tovrane::group_word(group, k / 2) >> 16 * (k % 2) & 0xffffu; }

struct Mismatch {
  const char* path;
  uint32_t pattern;
  int position;
  unsigned got, want;
};

struct Sweep {
  uint64_t groups = 0, wrong = 0;
  std::vector<Mismatch> first;

  void compare(const char* path, const uint32_t (&u)[GROUP], const int4& got, const unsigned (&want)[GROUP],
               bool skip_nan) {
    for (int k = 0; k < GROUP; ++k) {
      if (skip_nan && std::isnan(float_of(u[k]))) continue;
      if (packed_element(got, k) == want[k]) continue;
      ++wrong;
      if (first.size() < 8) first.push_back({path, u[k], k, packed_element(got, k), want[k]});
    }
  }
};

// Groups first, first + step, ... of the 2^29 groups of eight consecutive patterns.
void sweep(uint64_t first, uint64_t step, Sweep* s) {
  for (uint64_t g = first; g < (uint64_t{1} << 32) / GROUP; g += step) {
    uint32_t u[GROUP];
    unsigned want[GROUP];
    float y[GROUP];
    for (int k = 0; k < GROUP; ++k) {
      u[k] = static_cast<uint32_t>(g * GROUP + k);
      want[k] = header_bits(u[k]);
      y[k] = float_of(u[k]);
    }
    s->compare("rounded_group", u, tovrane::rounded_group(u), want, true);
    s->compare("rounded_group_wide", u, tovrane::rounded_group_wide(u), want, true);
    s->compare("rounded_group_with_nan", u, tovrane::rounded_group_with_nan(y), want, false);
    ++s->groups;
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
  std::vector<Sweep> sweeps(threads);
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(sweep, t * stride, threads * stride, &sweeps[t]);
  for (auto& t : pool) t.join();
  uint64_t groups = 0, wrong = 0;
  for (const Sweep& s : sweeps) {
    groups += s.groups;
    wrong += s.wrong;
    for (const Mismatch& m : s.first) {
      CHECK(false, "%s: %08x at position %d gives %04x, the header %04x", m.path, m.pattern, m.position, m.got,
            m.want);
    }
  }
  CHECK(wrong == 0, "%llu elements differ from the header", static_cast<unsigned long long>(wrong));
  const uint64_t all_groups = (uint64_t{1} << 32) / GROUP;
  CHECK(groups == (all_groups + stride - 1) / stride, "checked %llu groups",
        static_cast<unsigned long long>(groups));

  // Random groups through bf16_group: half of them hold a NaN at a random position, so that both
  // paths see unrelated neighbours and the choice between them is checked.
  std::mt19937 rng(20261224);
  int group_failures = 0;
  for (int i = 0; i < (1 << 21); ++i) {
    uint32_t u[GROUP];
    float y[GROUP];
    for (uint32_t& v : u) v = rng();
    if (i % 2) u[rng() % GROUP] = 0x7f800000u | (rng() % 0x7fffffu + 1) | (rng() & 0x80000000u);
    for (int k = 0; k < GROUP; ++k) y[k] = float_of(u[k]);
    const struct {
      const char* path;
      int4 got;
    } paths[] = {{"bf16_group", tovrane::bf16_group(y)}, {"bf16_group_in_steps", tovrane::bf16_group_in_steps(y)}};
    for (const auto& p : paths) {
      for (int k = 0; k < GROUP; ++k) {
        if (packed_element(p.got, k) != header_bits(u[k]) && ++group_failures <= 8) {
          CHECK(false, "%s, random group %d: %08x at position %d gives %04x, the header %04x", p.path, i, u[k], k,
                packed_element(p.got, k), header_bits(u[k]));
        }
      }
    }
  }
  CHECK(group_failures == 0, "%d elements of random groups differ from the header", group_failures);
  return check::summary();
}
