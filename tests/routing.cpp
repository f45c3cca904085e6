// Routing of the entry point, read off the stand-in's launch log and runtime call trace: which
// kernel, grid, block, dynamic shared memory, integer argument and epsilon each shape gets, the
// stream passed through, the status, and the inputs that are rejected before any runtime call
// (sizes, alignment, out overlapping an input).
#include <cuda_runtime_api.h>

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "harness.h"
#include "reference.h"
#include "standin.h"

namespace {

using bf16 = layernorm_cuda_bf16;

const std::vector<std::string> LAUNCH_CALLS = {"__cudaPushCallConfiguration", "__cudaPopCallConfiguration",
                                               "cudaLaunchKernel", "cudaPeekAtLastError"};

uint32_t bits_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

struct Call {
  bf16* out;
  const bf16 *x, *weight, *bias;
  int64_t rows, cols;
  int reload_x;
  cudaStream_t stream;
  double eps;
};

cudaError_t call(const Call& c) {
  standin::clear_trace();
  return tovrane_layernorm_bias_cuda(c.out, c.x, c.weight, c.bias, c.rows, c.cols, c.reload_x, c.stream, c.eps);
}

bool aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % 16 == 0; }

// Compares one call's trace and launch with the decision table; returns false on a mismatch.
bool matches_table(const Call& c, cudaError_t status, std::string& why) {
  const bool pointers_valid = aligned(c.out) && aligned(c.x) && aligned(c.weight) && aligned(c.bias) &&
                              !reference::out_overlaps_input(c.out, c.x, c.weight, c.bias, c.rows, c.cols);
  const reference::Route want = reference::route(c.rows, c.cols, c.reload_x, pointers_valid);
  const auto calls = standin::calls();
  const auto log = standin::launches();
  if (!want.launches) {
    if (!calls.empty()) why = "made runtime calls, first " + calls[0];
    else if (static_cast<int>(status) != want.status) why = "status " + std::to_string(status);
    return why.empty();
  }
  if (calls != LAUNCH_CALLS) {
    why = "call sequence";
    for (const std::string& name : calls) why += " " + name;
  }
  else if (log.size() != 1) why = "launches: " + std::to_string(log.size());
  else {
    const standin::Launch& l = log[0];
    if (l.kernel != reference::kernel_name(want.kernel)) why = "kernel " + l.kernel;
    else if (l.grid.x != want.grid || l.grid.y != 1 || l.grid.z != 1) why = "grid " + std::to_string(l.grid.x);
    else if (l.block.x != want.block || l.block.y != 1 || l.block.z != 1) why = "block " + std::to_string(l.block.x);
    else if (l.shared_bytes != want.shared_bytes) why = "shared " + std::to_string(l.shared_bytes);
    else if (l.stream != c.stream) why = "stream changed";
    else if (l.arg<const void*>(0) != c.out || l.arg<const void*>(1) != c.x || l.arg<const void*>(2) != c.weight ||
             l.arg<const void*>(3) != c.bias) why = "pointer arguments";
    else if (l.arg<int>(4) != want.int_arg) why = "integer argument " + std::to_string(l.arg<int>(4));
    else if (bits_of(l.arg<float>(5)) != bits_of(static_cast<float>(c.eps))) why = "epsilon";
    else {
      // Only a block-per-row row wider than 48 KiB of shared memory allows is refused.
      const bool too_wide = want.kernel == reference::Kernel::block512 && c.cols > reference::WIDEST_BLOCK_ROW;
      const cudaError_t expected = too_wide ? cudaErrorInvalidValue : cudaSuccess;
      if (l.status != expected || status != expected) why = std::string("status ") + cudaGetErrorName(status);
    }
  }
  return why.empty();
}

// Aligned addresses for out (1), x (2), weight (3) and bias (4); with execution off nothing reads
// them. No valid shape makes out overlap an input here: weight and bias (at most 4 GiB each) lie
// below out, and x lies above out's largest extent, 2 * (2^31 - 1) * (2^31 - 8) < 2^63 - 2^35 bytes.
bf16* fake(int n) {
  static const uintptr_t at[] = {0, uintptr_t(1) << 34, (uintptr_t(1) << 63) - (uintptr_t(1) << 34), uintptr_t(1) << 20,
                                 uintptr_t(1) << 33};
  return reinterpret_cast<bf16*>(at[n]);
}

// p moved by `bytes`, wrapping around the address space.
bf16* offset_by(const void* p, uint64_t bytes) {
  return reinterpret_cast<bf16*>(reinterpret_cast<uintptr_t>(p) + bytes);
}

void test_table() {
  standin::set_execution(false);
  cudaStream_t stream;
  cudaStreamCreate(&stream);
  struct Case {
    int64_t rows, cols;
    int reload_x;
  };
  const Case cases[] = {
      {1, 8, 0}, {32, 8, 0}, {32, 1152, 1}, {32, 2048, 1}, {32, 1536, 0}, {32, 32768, 0}, {33, 8, 0},
      {33, 1536, 0}, {33, 1544, 0}, {33, 3072, 0}, {33, 3080, 0}, {33, 1144, 0}, {33, 1152, 0}, {33, 1160, 0},
      {33, 2040, 0}, {33, 2048, 0}, {33, 2056, 0}, {36, 1152, 0}, {37, 1152, 0}, {100, 2048, 1}, {33, 1152, 1},
      {33, 1152, -1}, {33, 1152, 256}, {33, 2048, 65536}, {33, 1144, 1}, {33, 3080, 1}, {33, reference::WIDEST_BLOCK_ROW, 0},
      {2147483647, 8, 0}, {2147483647, 1152, 0}, {0, 8, 0}, {8, 0, 0}, {0, 0, 0}, {-1, 8, 0}, {8, -8, 0},
      {2147483648LL, 8, 0}, {8, 2147483656LL, 0}, {33, 1156, 0}, {4, 12, 0}, {33, 4, 0},
  };
  for (const Case& k : cases) {
    for (cudaStream_t s : {static_cast<cudaStream_t>(nullptr), stream, cudaStreamPerThread}) {
      const Call c{fake(1), fake(2), fake(3), fake(4), k.rows, k.cols, k.reload_x, s, 1e-5};
      const cudaError_t status = call(c);
      std::string why;
      CHECK(matches_table(c, status, why), "rows %" PRId64 " cols %" PRId64 " reload_x %d stream %p: %s", k.rows,
            k.cols, k.reload_x, static_cast<void*>(s), why.c_str());
      cudaGetLastError();
    }
  }
  // The empty matrix touches nothing, not even its null pointers.
  const Call empty{nullptr, nullptr, nullptr, nullptr, 0, 1152, 0, nullptr, 1e-5};
  CHECK(call(empty) == cudaSuccess && standin::calls().empty(), "empty matrix with null pointers");
  // Misaligned pointers are rejected beside an aligned neighbour that launches.
  for (int which = 0; which < 4; ++which) {
    bf16* p[4] = {fake(1), fake(2), fake(3), fake(4)};
    p[which] = reinterpret_cast<bf16*>(reinterpret_cast<char*>(p[which]) + 8);
    const Call c{p[0], p[1], p[2], p[3], 40, 1000, 0, nullptr, 1e-5};
    std::string why;
    CHECK(call(c) == cudaErrorInvalidValue && standin::calls().empty(), "pointer %d 8 bytes off: rejected", which);
    p[which] = reinterpret_cast<bf16*>(reinterpret_cast<char*>(p[which]) + 8);
    const Call neighbour{p[0], p[1], p[2], p[3], 40, 1000, 0, nullptr, 1e-5};
    CHECK(matches_table(neighbour, call(neighbour), why), "pointer %d 16 bytes on: launches (%s)", which, why.c_str());
  }
  cudaStreamDestroy(stream);
  standin::set_execution(true);
}

// out is refused where its bytes meet an input's, and accepted where the two only touch.
void test_overlap() {
  standin::set_execution(false);
  constexpr int64_t ROWS = 40, COLS = 1000, MATRIX = 2 * ROWS * COLS, VECTOR = 2 * COLS;
  const uintptr_t TOP = ~uintptr_t(0) - MATRIX + 1;  // a matrix ending at the top of the address space
  struct Case {
    const char* what;
    int input;             // out is placed relative to this input (2 x, 3 weight, 4 bias)
    uintptr_t input_at;    // where that input starts; 0 for its fake address
    int64_t out_offset;    // bytes from the input's start to out's
    bool refused;
  };
  const Case cases[] = {
      {"out == x", 2, 0, 0, true},
      {"out == x + 8 elements", 2, 0, 16, true},
      {"out's last group on x's first", 2, 0, -MATRIX + 16, true},
      {"out ends where x starts", 2, 0, -MATRIX, false},
      {"out starts on x's last group", 2, 0, MATRIX - 16, true},
      {"out starts where x ends", 2, 0, MATRIX, false},
      {"x up to the top of memory, out inside it", 2, TOP, 16, true},
      {"x up to the top of memory, out ends where it starts", 2, TOP, -MATRIX, false},
      {"out up to the top of memory, on x's last group", 2, TOP - MATRIX + 16, MATRIX - 16, true},
      {"out == weight", 3, 0, 0, true},
      {"weight in the middle of out", 3, 0, -MATRIX / 2, true},
      {"out's last group on weight's first", 3, 0, -MATRIX + 16, true},
      {"out ends where weight starts", 3, 0, -MATRIX, false},
      {"out starts on weight's last group", 3, 0, VECTOR - 16, true},
      {"out starts where weight ends", 3, 0, VECTOR, false},
      {"out == bias", 4, 0, 0, true},
      {"bias in the middle of out", 4, 0, -MATRIX / 2, true},
      {"out's last group on bias's first", 4, 0, -MATRIX + 16, true},
      {"out ends where bias starts", 4, 0, -MATRIX, false},
      {"out starts on bias's last group", 4, 0, VECTOR - 16, true},
      {"out starts where bias ends", 4, 0, VECTOR, false},
  };
  for (const Case& k : cases) {
    bf16* p[5] = {nullptr, fake(1), fake(2), fake(3), fake(4)};
    if (k.input_at != 0) p[k.input] = reinterpret_cast<bf16*>(k.input_at);
    p[1] = offset_by(p[k.input], static_cast<uint64_t>(k.out_offset));
    const Call c{p[1], p[2], p[3], p[4], ROWS, COLS, 0, nullptr, 1e-5};
    const cudaError_t status = call(c);
    std::string why;
    if (k.refused) {
      CHECK(status == cudaErrorInvalidValue && standin::calls().empty(), "%s: refused before any runtime call (%s)",
            k.what, cudaGetErrorName(status));
    } else {
      CHECK(matches_table(c, status, why), "%s: launches (%s)", k.what, why.c_str());
    }
  }
  standin::set_execution(true);
}

void test_epsilon() {
  standin::set_execution(false);
  struct Case {
    double eps;
    uint32_t bits;
  };
  const Case cases[] = {
      {1e-5, 0x3727c5ac},
      {1.0 + std::ldexp(1.0, -24), 0x3f800000},      // halfway: ties to even, down
      {1.0 + 3 * std::ldexp(1.0, -24), 0x3f800002},  // halfway: ties to even, up
      {1e300, 0x7f800000},
      {-1e300, 0xff800000},
      {1e-40, 0x000116c2},  // subnormal
      {1e-50, 0x00000000},
      {0.0, 0x00000000},
  };
  for (const Case& e : cases) {
    for (const int64_t rows : {8, 40}) {  // warp kernel and block kernel
      const Call c{fake(1), fake(2), fake(3), fake(4), rows, 1000, 0, nullptr, e.eps};
      call(c);
      const auto log = standin::launches();
      const uint32_t got = log.size() == 1 ? bits_of(log[0].arg<float>(5)) : 0xdeadbeef;
      CHECK(got == e.bits, "eps %.17g with %" PRId64 " rows reaches the kernel as 0x%08x, want 0x%08x", e.eps, rows,
            got, e.bits);
    }
  }
  standin::set_execution(true);
}

// The width limit of the block path, run for real.
void test_width_limit() {
  std::mt19937 rng(5);
  struct Case {
    int rows, cols;
    bool runs;
  };
  constexpr int widest = reference::WIDEST_BLOCK_ROW;
  for (const Case k : {Case{33, widest, true}, Case{33, widest + 8, false}, Case{32, widest + 8, true}}) {
    harness::Problem p = harness::random_problem(k.rows, k.cols, rng);
    const harness::Result r = harness::run(p, 0);
    bool untouched = true;
    for (uint16_t v : r.out) untouched = untouched && v == 0xA5A5;
    if (k.runs) {
      CHECK(r.call == cudaSuccess && r.sync == cudaSuccess && !untouched, "%dx%d runs", k.rows, k.cols);
    } else {
      CHECK(r.call == cudaErrorInvalidValue && untouched, "%dx%d is refused (%s) and out is untouched", k.rows, k.cols,
            cudaGetErrorName(r.call));
      cudaGetLastError();
    }
  }
}

// An error left pending by earlier work.
void test_pending_error() {
  void* p = nullptr;
  CHECK(cudaMalloc(&p, size_t(1) << 62) == cudaErrorMemoryAllocation, "a refused allocation");
  standin::set_execution(false);
  CHECK(call({nullptr, nullptr, nullptr, nullptr, 0, 8, 0, nullptr, 1e-5}) == cudaSuccess, "empty matrix ignores it");
  CHECK(cudaPeekAtLastError() == cudaErrorMemoryAllocation, "and leaves it pending");
  const Call c{fake(1), fake(2), fake(3), fake(4), 40, 1152, 0, nullptr, 1e-5};
  const cudaError_t status = call(c);
  const auto log = standin::launches();
  CHECK(status == cudaErrorMemoryAllocation, "a valid call returns the earlier error: %s", cudaGetErrorName(status));
  CHECK(log.size() == 1 && log[0].status == cudaSuccess, "although its own launch was accepted");
  CHECK(cudaGetLastError() == cudaErrorMemoryAllocation, "the error stays pending for the caller to clear");
  CHECK(cudaGetLastError() == cudaSuccess, "cleared");
  standin::set_execution(true);
}

// Random calls, valid and invalid, against the decision table.
void test_property(unsigned seed, int calls) {
  standin::set_execution(false);
  std::mt19937_64 rng(seed);
  auto pick_size = [&](bool width) -> int64_t {
    switch (rng() % 8) {
      case 0: return 0;
      case 1: return -static_cast<int64_t>(rng() % 100000);
      case 2: return static_cast<int64_t>(2147483647 - rng() % 16 + rng() % 32);  // around INT32_MAX
      case 3: return static_cast<int64_t>(rng() % (int64_t(1) << 40));
      case 4: return width ? int64_t(1152) + 8 * (static_cast<int64_t>(rng() % 3) - 1) : 32 + static_cast<int64_t>(rng() % 3) - 1;
      case 5: return width ? int64_t(2048) + 8 * (static_cast<int64_t>(rng() % 3) - 1) : 1 + static_cast<int64_t>(rng() % 40);
      case 6: return width ? 8 * (1 + static_cast<int64_t>(rng() % 4000)) : static_cast<int64_t>(rng() % 70000);
      default: return 1 + static_cast<int64_t>(rng() % 30000);
    }
  };
  const int reloads[] = {0, 1, -1, 256, 65536};
  for (int i = 0; i < calls; ++i) {
    const int64_t rows = pick_size(false), cols = pick_size(true);
    bf16* p[4];
    for (int j = 0; j < 4; ++j) p[j] = offset_by(fake(j + 1), rng() % 5 == 0 ? 2 * (rng() % 8) : 0);
    if (rng() % 4 == 0) {
      // out near one input: on it, touching either end, or a group either side of touching.
      // Sizes may be anything here: the byte counts wrap, and the decision table says what holds.
      const int input = 1 + static_cast<int>(rng() % 3);
      const uint64_t matrix = 2 * static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
      const uint64_t length = input == 1 ? matrix : 2 * static_cast<uint64_t>(cols);
      const uint64_t starts[] = {0, 0 - matrix, length, 16 * (rng() % 64)};
      const uint64_t start = starts[rng() % 4];
      p[0] = offset_by(p[input], start + 16 * (rng() % 3) - 16);
    }
    const Call c{p[0], p[1], p[2], p[3], rows, cols, reloads[rng() % 5], nullptr,
                 std::ldexp(static_cast<double>(rng() % 1000), -static_cast<int>(rng() % 200))};
    const cudaError_t status = call(c);
    std::string why;
    const bool ok = matches_table(c, status, why);
    cudaGetLastError();  // a refused launch must not leak into the next call's status
    if (!ok) {
      CHECK(false, "seed %u call %d: rows %" PRId64 " cols %" PRId64 " reload_x %d: %s", seed, i, c.rows, c.cols,
            c.reload_x, why.c_str());
      if (check::failed() > 20) break;
    }
  }
  standin::set_execution(true);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned seed = 20261222;
  int calls = 100000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    else if (std::strcmp(argv[i], "--quick") == 0) calls = 2000;
  }
  std::printf("routing: seed %u, %d random calls\n", seed, calls);
  test_table();
  test_overlap();
  test_epsilon();
  test_width_limit();
  test_pending_error();
  test_property(seed, calls);
  return check::summary();
}
