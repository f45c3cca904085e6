// A matrix past 2^31 elements through the library: `large_matrix block` runs the block-per-row
// kernel, `large_matrix warp` the warp-per-row kernel. A row whose offset is past 2^31 elements
// (or whose elements cross it) is only right if the offset is formed in 64 bits. Each case holds
// about 9 GB of device memory, which the stand-in takes from the host.
//
// The bulk of x is one repeated value, set on the device, so that the host holds only a few rows at
// a time. The first row, the row that holds element 2^31 and the last two rows are random. Every
// row of out is compared bit for bit with the reference, and the guard bytes on either side of out
// must be intact.
//
// A case first checks that the machine has the memory it needs (the smaller of the kernel's
// MemAvailable and what the memory cgroup leaves) and otherwise exits with SKIP_EXIT, which ctest
// reports as skipped, naming the figure needed and the figure found.
#include <cuda_runtime_api.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "harness.h"
#include "reference.h"

namespace {

using reference::Kernel;

constexpr uint64_t ELEMENT_2_31 = uint64_t(1) << 31;
constexpr unsigned char REPEATED_BYTE = 0x3f;  // set on the device over the bulk of x
constexpr uint16_t REPEATED_ELEMENT = 0x3f3f;  // what each element then holds: 0.746
constexpr size_t GUARD_BYTES = harness::SLACK_BYTES;
constexpr size_t READ_BACK_ELEMENTS = size_t(1) << 22;  // host buffer for comparing out, 8 MiB
constexpr size_t PROCESS_BYTES = size_t(256) << 20;     // the program, the stand-in, fiber stacks
constexpr int SKIP_EXIT = 77;                            // ctest's SKIP_RETURN_CODE for these tests

struct Case {
  const char* name;
  int rows, cols;
  Kernel kernel;
};

// block: row 87,667 is the first to start past element 2^31, at the widest block-per-row row.
// warp: the last of 32 rows starts at element 31 * 69,273,672 = 2,147,483,832.
const Case CASES[] = {
    {"block", 87670, reference::WIDEST_BLOCK_ROW, Kernel::block512},
    {"warp", 32, 69273672, Kernel::warp},
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// n bf16 values with random mantissas and signs (unless `positive`) and exponents from 2^low to
// 2^high: quick to make for a hundred million elements, which a normal distribution is not.
std::vector<uint16_t> random_values(uint32_t seed, int n, int low, int high, bool positive = false) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(n);
  for (auto& e : v) {
    const uint32_t r = rng();
    const uint32_t exponent = static_cast<uint32_t>(127 + low) + r % static_cast<uint32_t>(high - low + 1);
    e = static_cast<uint16_t>((positive ? 0 : r >> 31) << 15 | exponent << 7 | (r >> 8 & 0x7f));
  }
  return v;
}

// The random values of row r, the same every time they are asked for.
std::vector<uint16_t> random_row(int r, int cols) { return random_values(1000 + r, cols, -6, 5); }

// What a case holds at its peak: x and out with its guards on the device, and on the host
// weight, bias, their device copies and the rows the reference has in flight (at most eight
// vectors of a row), the read-back buffer and the process itself.
uint64_t bytes_needed(const Case& k) {
  const uint64_t matrix_bytes = 2 * static_cast<uint64_t>(k.rows) * k.cols;
  return 2 * matrix_bytes + 2 * GUARD_BYTES + 8 * 2 * static_cast<uint64_t>(k.cols) + 2 * READ_BACK_ELEMENTS +
         PROCESS_BYTES;
}

// A number from a file of the form "<name> <value>" per line, or the file's only number; -1 if
// it has none (or says "max").
int64_t read_number(const std::string& path, const std::string& name = "") {
  std::ifstream in(path);
  std::string key;
  int64_t value = -1;
  if (name.empty()) return in >> value ? value : -1;
  while (in >> key) {
    if (key == name && in >> value) return value;
    in.ignore(4096, '\n');
  }
  return -1;
}

struct Memory {
  int64_t mem_available;  // /proc/meminfo's MemAvailable
  int64_t cgroup_left;    // the tightest memory cgroup's limit less its usage; -1 without a limit
  int64_t available() const { return cgroup_left < 0 ? mem_available : std::min(mem_available, cgroup_left); }
};

// The memory cgroup's room: cgroup v2 walks from this process's group up to the root, v1 reads
// its memory controller's group.
int64_t cgroup_left() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  int64_t left = -1;
  // cgroup v1 writes "no limit" as the largest page-aligned number, v2 as "max".
  auto tighter = [&](int64_t limit, int64_t usage) {
    if (limit >= 0 && limit < (int64_t(1) << 62) && usage >= 0 && (left < 0 || limit - usage < left)) left = std::max<int64_t>(0, limit - usage);
  };
  while (std::getline(groups, line)) {
    if (line.rfind("0::", 0) == 0) {
      for (std::string path = line.substr(3);; path = path.substr(0, path.rfind('/'))) {
        const std::string dir = "/sys/fs/cgroup" + path;
        tighter(read_number(dir + "/memory.max"), read_number(dir + "/memory.current"));
        if (path.empty() || path == "/") break;
      }
    } else if (line.find(":memory:") != std::string::npos) {
      const std::string dir = "/sys/fs/cgroup/memory" + line.substr(line.find(":memory:") + 8);
      tighter(read_number(dir + "/memory.limit_in_bytes"), read_number(dir + "/memory.usage_in_bytes"));
    }
  }
  return left;
}

Memory memory_found() {
  const int64_t kib = read_number("/proc/meminfo", "MemAvailable:");
  return {kib < 0 ? 0 : kib * 1024, cgroup_left()};
}

void run(const Case& k) {
  const auto start = std::chrono::steady_clock::now();
  const uint64_t elements = static_cast<uint64_t>(k.rows) * k.cols;
  const size_t matrix_bytes = 2 * elements;
  const int crossing_row = static_cast<int>(ELEMENT_2_31 / k.cols);
  const std::set<int> random_rows = {0, crossing_row, k.rows - 2, k.rows - 1};
  std::printf("%s: %d x %d = %" PRIu64 " elements (2^31 + %" PRIu64 "), %s, random rows", k.name, k.rows, k.cols,
              elements, elements - ELEMENT_2_31, reference::kernel_name(k.kernel));
  for (const int r : random_rows) std::printf(" %d", r);
  std::printf("\n");
  CHECK(reference::route(k.rows, k.cols, 0, true).kernel == k.kernel, "%s: the shape routes to %s", k.name,
        reference::kernel_name(k.kernel));
  CHECK(static_cast<uint64_t>(k.rows - 1) * k.cols > ELEMENT_2_31, "%s: the last row starts past element 2^31", k.name);

  const std::vector<uint16_t> weight_values = random_values(1, k.cols, -2, 0, true);
  const std::vector<uint16_t> bias_values = random_values(2, k.cols, -8, -3);
  const double eps = 1e-5;
  void* x = nullptr;
  void* framed = nullptr;
  const bool allocated = cudaMalloc(&x, matrix_bytes) == cudaSuccess &&
                         cudaMalloc(&framed, matrix_bytes + 2 * GUARD_BYTES) == cudaSuccess;
  CHECK(allocated, "%s: allocating x and out, %zu bytes each", k.name, matrix_bytes);
  uint16_t* weight = harness::to_device(weight_values);
  uint16_t* bias = harness::to_device(bias_values);
  if (!allocated || weight == nullptr || bias == nullptr) return;
  auto* out = static_cast<unsigned char*>(framed) + GUARD_BYTES;
  cudaMemset(framed, harness::SENTINEL, matrix_bytes + 2 * GUARD_BYTES);
  cudaMemset(x, REPEATED_BYTE, matrix_bytes);
  for (const int r : random_rows) {
    cudaMemcpy(static_cast<uint16_t*>(x) + static_cast<uint64_t>(r) * k.cols, random_row(r, k.cols).data(),
               2 * static_cast<size_t>(k.cols), cudaMemcpyHostToDevice);
  }

  const auto launched = std::chrono::steady_clock::now();
  const cudaError_t call = tovrane_layernorm_bias_cuda(
      reinterpret_cast<layernorm_cuda_bf16*>(out), static_cast<const layernorm_cuda_bf16*>(x),
      reinterpret_cast<const layernorm_cuda_bf16*>(weight), reinterpret_cast<const layernorm_cuda_bf16*>(bias), k.rows,
      k.cols, 0, nullptr, eps);
  const cudaError_t sync = cudaDeviceSynchronize();
  const double kernel_seconds = seconds_since(launched);
  CHECK(call == cudaSuccess && sync == cudaSuccess, "%s: call %s, sync %s", k.name, cudaGetErrorName(call),
        cudaGetErrorName(sync));

  std::vector<unsigned char> guard(GUARD_BYTES);
  for (const size_t at : {size_t(0), GUARD_BYTES + matrix_bytes}) {
    cudaMemcpy(guard.data(), static_cast<unsigned char*>(framed) + at, GUARD_BYTES, cudaMemcpyDeviceToHost);
    const bool intact = std::all_of(guard.begin(), guard.end(), [](unsigned char b) { return b == harness::SENTINEL; });
    CHECK(intact, "%s: guard bytes %s out intact", k.name, at == 0 ? "before" : "after");
  }

  const float eps_f = static_cast<float>(eps);
  const std::vector<uint16_t> repeated_out = reference::layernorm(
      std::vector<uint16_t>(k.cols, REPEATED_ELEMENT), weight_values, bias_values, 1, k.cols, eps_f,
      k.kernel);
  std::vector<uint16_t> got(std::min<size_t>(READ_BACK_ELEMENTS, k.cols));
  int wrong_rows = 0;
  for (int r = 0; r < k.rows && wrong_rows < 5; ++r) {
    const bool random = random_rows.count(r) != 0;
    const std::vector<uint16_t> random_out =
        random ? reference::layernorm(random_row(r, k.cols), weight_values, bias_values, 1, k.cols, eps_f, k.kernel)
               : std::vector<uint16_t>();
    const uint16_t* want = random ? random_out.data() : repeated_out.data();
    long first_wrong = -1;
    for (int c = 0; c < k.cols && first_wrong < 0; c += static_cast<int>(got.size())) {
      const size_t n = std::min<size_t>(got.size(), static_cast<size_t>(k.cols - c));
      cudaMemcpy(got.data(), out + 2 * (static_cast<uint64_t>(r) * k.cols + c), 2 * n, cudaMemcpyDeviceToHost);
      for (size_t i = 0; i < n && first_wrong < 0; ++i) {
        if (got[i] != want[c + i]) first_wrong = static_cast<long>(c + i);
      }
    }
    if (first_wrong >= 0) {
      ++wrong_rows;
      const uint64_t first_element = static_cast<uint64_t>(r) * k.cols;
      CHECK(false, "%s: row %d (%s, elements %" PRIu64 "..%" PRIu64 ") differs first at col %ld", k.name, r,
            random ? "random" : "repeated", first_element, first_element + k.cols - 1, first_wrong);
    }
  }
  CHECK(wrong_rows == 0, "%s: every row bit for bit", k.name);

  cudaFree(x);
  cudaFree(framed);
  cudaFree(weight);
  cudaFree(bias);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%s: kernel %.1f s, whole case %.1f s, peak memory %.2f GB\n", k.name, kernel_seconds,
              seconds_since(start), usage.ru_maxrss * 1024.0 / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // what was found so far survives a crash
  int ran = 0;
  for (const Case& k : CASES) {
    if (argc == 2 && std::strcmp(argv[1], k.name) == 0) {
      const Memory m = memory_found();
      const uint64_t needed = bytes_needed(k);
      if (static_cast<uint64_t>(m.available()) < needed) {
        char cgroup[64] = "memory cgroup without a limit";
        if (m.cgroup_left >= 0) std::snprintf(cgroup, sizeof cgroup, "memory cgroup %.2f GB left", m.cgroup_left / 1e9);
        std::printf("%s: skipped: needs %.2f GB of memory, %.2f GB available (MemAvailable %.2f GB, %s)\n", k.name,
                    needed / 1e9, m.available() / 1e9, m.mem_available / 1e9, cgroup);
        return SKIP_EXIT;
      }
      std::printf("%s: needs %.2f GB of memory, %.2f GB available\n", k.name, needed / 1e9, m.available() / 1e9);
      run(k);
      ++ran;
    }
  }
  if (ran == 0) {
    std::printf("usage: large_matrix block|warp\n");
    return 2;
  }
  return check::summary();
}
