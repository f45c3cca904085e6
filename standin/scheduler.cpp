// Running a launch. Its blocks are spread over a pool of host threads, the launching thread
// working alongside; a host thread runs one block at a time, every GPU thread of it a fiber.
// Fibers switch only at barriers and shuffles, which is where the scheduler verifies that the
// whole block (warp) takes part. A divergence, or a global access that is misaligned or outside
// every allocation, is the launch's fault: the launch stops and the fault becomes the context's
// sticky error, as on a GPU.
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"

#if defined(__SANITIZE_ADDRESS__)
#define STANDIN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STANDIN_ASAN 1
#endif
#endif
#if defined(STANDIN_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#define STANDIN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define STANDIN_TSAN 1
#endif
#endif
#if defined(STANDIN_TSAN)
#include <sanitizer/tsan_interface.h>
// ThreadSanitizer keeps a call stack per fiber. A frame that a stack switch leaves for good (the
// end of a GPU thread; a fresh frame is laid for its next block) must not be entered on it, or
// that stack grows with every block until it overflows.
#define STANDIN_UNTRACKED_FRAME __attribute__((disable_sanitizer_instrumentation))
#else
#define STANDIN_UNTRACKED_FRAME
#endif

// Of the calling GPU thread; set by the scheduler each time it resumes a fiber.
thread_local uint3 threadIdx;
thread_local uint3 blockIdx;
thread_local dim3 blockDim;
thread_local dim3 gridDim;

namespace standin {
namespace {

std::mutex fault_mutex;
std::string fault_message;  // the last kernel fault, naming the kernel

#if defined(STANDIN_ASAN)
constexpr size_t FIBER_STACK_BYTES = 256 * 1024;
#else
constexpr size_t FIBER_STACK_BYTES = 64 * 1024;
#endif

enum class Wait { running, barrier, warp, done };

struct Fiber {
  void* sp = nullptr;
  char* stack = nullptr;
  Wait wait = Wait::running;
  uint3 thread_idx{};
  // Warp exchange: what this lane offers and asks for, and what it receives.
  unsigned char offer[16];
  unsigned char received[16];
  size_t bytes = 0;
  int kind = 0, arg = 0;
  unsigned mask = 0;
#if defined(STANDIN_ASAN)
  void* fake_stack = nullptr;
#endif
#if defined(STANDIN_TSAN)
  void* tsan_fiber = nullptr;  // ThreadSanitizer's state of this GPU thread, kept with its stack
#endif
};

struct BlockRun;

// Per host thread: the fibers that run one block at a time, kept across blocks and launches.
struct Worker {
  std::vector<Fiber> fibers;
  void* scheduler_sp = nullptr;
  BlockRun* block = nullptr;
  Fiber* current = nullptr;
#if defined(STANDIN_ASAN)
  void* scheduler_fake_stack = nullptr;
  const void* scheduler_stack = nullptr;
  size_t scheduler_stack_size = 0;
#endif
#if defined(STANDIN_TSAN)
  void* scheduler_tsan_fiber = nullptr;
#endif
  ~Worker() {
    for (Fiber& f : fibers) {
      munmap(f.stack, FIBER_STACK_BYTES);
#if defined(STANDIN_TSAN)
      if (f.tsan_fiber != nullptr) __tsan_destroy_fiber(f.tsan_fiber);
#endif
    }
  }
};
thread_local Worker worker;

struct BlockRun {
  LaunchRun* launch;
  bool faulted = false;
};

void fail_launch(LaunchRun& launch, const std::string& why) {
  bool expected = false;
  if (launch.failed.compare_exchange_strong(expected, true)) {
    std::lock_guard<std::mutex> lock(fault_mutex);
    fault_message = launch.kernel->name + ": " + why;
    std::fprintf(stderr, "standin: kernel fault: %s\n", fault_message.c_str());
  }
}

// AddressSanitizer and ThreadSanitizer are told of every stack switch, so that they track the
// fiber stacks. For ThreadSanitizer each fiber is a thread of its own, and every switch orders
// what the fiber left did before what the fiber entered does, as the one host thread runs them.
#if defined(STANDIN_ASAN)
void entered_fiber(Fiber& self) {
  __sanitizer_finish_switch_fiber(self.fake_stack, &worker.scheduler_stack, &worker.scheduler_stack_size);
}
#else
void entered_fiber(Fiber&) {}
#endif

STANDIN_UNTRACKED_FRAME void switch_to_scheduler(Fiber& self) {
#if defined(STANDIN_TSAN)
  __tsan_switch_to_fiber(worker.scheduler_tsan_fiber, 0);
#endif
#if defined(STANDIN_ASAN)
  __sanitizer_start_switch_fiber(self.wait == Wait::done ? nullptr : &self.fake_stack, worker.scheduler_stack,
                                 worker.scheduler_stack_size);
#endif
  standin_switch(&self.sp, worker.scheduler_sp);
  entered_fiber(self);
}

STANDIN_UNTRACKED_FRAME void fiber_main(void* arg) {
  Fiber& self = *static_cast<Fiber*>(arg);
  entered_fiber(self);
  worker.block->launch->kernel->twin->entry(worker.block->launch->args);
  self.wait = Wait::done;
  switch_to_scheduler(self);
  __builtin_trap();  // a finished fiber is never resumed
}

void resume(Fiber& f) {
  worker.current = &f;
  threadIdx = f.thread_idx;
#if defined(STANDIN_TSAN)
  worker.scheduler_tsan_fiber = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(f.tsan_fiber, 0);
#endif
#if defined(STANDIN_ASAN)
  __sanitizer_start_switch_fiber(&worker.scheduler_fake_stack, f.stack, FIBER_STACK_BYTES);
#endif
  standin_switch(&worker.scheduler_sp, f.sp);
#if defined(STANDIN_ASAN)
  __sanitizer_finish_switch_fiber(worker.scheduler_fake_stack, nullptr, nullptr);
#endif
  worker.current = nullptr;
}

const char* exchange_name(int kind) { return kind == SHFL_DOWN ? "__shfl_down_sync" : "__shfl_sync"; }

// All 32 lanes of the warp wait at a shuffle: deliver each lane its source's value.
bool complete_warp(Fiber* lanes, std::string& why) {
  const Fiber& first = lanes[0];
  for (int l = 0; l < WARP_SIZE; ++l) {
    const Fiber& f = lanes[l];
    if (f.mask != 0xffffffffu) {
      why = std::string(exchange_name(f.kind)) + " with a mask other than 0xffffffff";
      return false;
    }
    if (f.kind != first.kind || f.bytes != first.bytes) {
      why = "lanes of a warp met at different shuffles";
      return false;
    }
  }
  for (int l = 0; l < WARP_SIZE; ++l) {
    Fiber& f = lanes[l];
    int source = f.kind == SHFL_DOWN ? l + f.arg : (f.arg & (WARP_SIZE - 1));
    if (source >= WARP_SIZE) source = l;
    std::memcpy(f.received, lanes[source].offer, f.bytes);
    f.wait = Wait::running;
  }
  return true;
}

// Lays a fresh fiber for each thread of the block, mapping each stack the first time it is needed.
void start_fibers(std::vector<Fiber>& fibers, dim3 b, int threads) {
  if (fibers.size() < static_cast<size_t>(threads)) fibers.resize(threads);
  for (int t = 0; t < threads; ++t) {
    Fiber& f = fibers[t];
    if (f.stack == nullptr) {
      void* m = mmap(nullptr, FIBER_STACK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (m == MAP_FAILED) std::abort();
      f.stack = static_cast<char*>(m);
#if defined(STANDIN_TSAN)
      f.tsan_fiber = __tsan_create_fiber(0);
#endif
    }
#if defined(STANDIN_ASAN)
    __asan_unpoison_memory_region(f.stack, FIBER_STACK_BYTES);
#endif
    f.sp = fresh_frame(f.stack, FIBER_STACK_BYTES, &fiber_main, &f);
    f.wait = Wait::running;
#if defined(STANDIN_ASAN)
    f.fake_stack = nullptr;
#endif
    f.thread_idx = {static_cast<unsigned>(t % b.x), static_cast<unsigned>(t / b.x % b.y),
                    static_cast<unsigned>(t / (b.x * b.y))};
  }
}

// Every thread of the block waits at __syncthreads: release them all.
bool release_barrier(Fiber* fibers, int threads) {
  for (int t = 0; t < threads; ++t) {
    if (fibers[t].wait != Wait::barrier) return false;
  }
  for (int t = 0; t < threads; ++t) fibers[t].wait = Wait::running;
  return true;
}

// Delivers the shuffles of every warp whose 32 lanes all wait at one. Returns whether any warp was
// released; a warp whose lanes cannot be matched sets `why` and `failed_warp`.
bool release_warps(Fiber* fibers, int threads, std::string& why, int& failed_warp) {
  bool released = false;
  for (int w = 0; w * WARP_SIZE < threads; ++w) {
    Fiber* lanes = &fibers[w * WARP_SIZE];
    const int lanes_in_warp = std::min(WARP_SIZE, threads - w * WARP_SIZE);
    int waiting = 0;
    for (int l = 0; l < lanes_in_warp; ++l) waiting += lanes[l].wait == Wait::warp;
    if (waiting == 0) continue;
    if (waiting == WARP_SIZE && complete_warp(lanes, why)) {
      released = true;
    } else if (!why.empty()) {
      failed_warp = w;
      return released;
    }
  }
  return released;
}

// Nothing can proceed: names the first thread that waits for others that exited or wait elsewhere.
std::string deadlock(const Fiber* fibers, int threads) {
  for (int t = 0; t < threads; ++t) {
    const Fiber& f = fibers[t];
    if (f.wait == Wait::barrier) {
      return "thread " + std::to_string(t) + " waits at __syncthreads, which not every thread of the block reaches";
    }
    if (f.wait == Wait::warp) {
      return "lane " + std::to_string(t % WARP_SIZE) + " of warp " + std::to_string(t / WARP_SIZE) + " waits at " +
             exchange_name(f.kind) + ", which not all 32 lanes of the warp reach";
    }
  }
  return "";
}

// Runs one block to completion. Runnable fibers are resumed from the highest thread index down,
// so that a read of shared data that lacks its barrier sees the value from before the write.
void run_block(LaunchRun& launch, size_t linear_block) {
  const int threads = static_cast<int>(launch.block.x * launch.block.y * launch.block.z);
  BlockRun block{&launch};
  worker.block = &block;
  blockIdx = {static_cast<unsigned>(linear_block % launch.grid.x),
              static_cast<unsigned>(linear_block / launch.grid.x % launch.grid.y),
              static_cast<unsigned>(linear_block / (size_t(launch.grid.x) * launch.grid.y))};
  blockDim = launch.block;
  gridDim = launch.grid;
  start_fibers(worker.fibers, launch.block, threads);
  Fiber* fibers = worker.fibers.data();

  for (;;) {
    for (int t = threads - 1; t >= 0; --t) {
      if (fibers[t].wait == Wait::running) resume(fibers[t]);
      if (block.faulted || launch.failed.load(std::memory_order_relaxed)) return;
    }
    // Every fiber now waits or is done: release what is complete.
    if (std::all_of(fibers, fibers + threads, [](const Fiber& f) { return f.wait == Wait::done; })) return;
    if (release_barrier(fibers, threads)) continue;
    std::string why;
    int warp = 0;
    const bool released = release_warps(fibers, threads, why, warp);
    if (released && why.empty()) continue;
    const std::string block_name = "block " + std::to_string(linear_block);
    if (!why.empty()) return fail_launch(launch, why + " (" + block_name + ", warp " + std::to_string(warp) + ")");
    return fail_launch(launch, deadlock(fibers, threads) + " (" + block_name + ")");
  }
}

void run_blocks(LaunchRun& launch) {
  for (;;) {
    const size_t b = launch.next_block.fetch_add(1);
    if (b >= launch.total_blocks || launch.failed.load()) break;
    run_block(launch, b);
  }
  worker.block = nullptr;
}

// The CPUs this process may run on (taskset, a container's cpuset), not those the machine has.
unsigned usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

// Host threads that run blocks; the launching thread works alongside them.
class Pool {
 public:
  Pool() {
    unsigned n = usable_cpus();
    if (const char* env = std::getenv("STANDIN_THREADS")) n = static_cast<unsigned>(std::atoi(env));
    n = std::max(1u, std::min(n, 64u));
    for (unsigned i = 1; i < n; ++i) threads_.emplace_back([this] { serve(); });
  }
  unsigned size() const { return static_cast<unsigned>(threads_.size()) + 1; }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  void run(LaunchRun& launch) {
    std::lock_guard<std::mutex> one_launch_at_a_time(launch_mutex_);
    const size_t helpers = std::min(threads_.size(), launch.total_blocks - 1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      launch_ = &launch;
      wanted_ = helpers;
      busy_ = helpers;
      ++epoch_;
    }
    wake_.notify_all();
    run_blocks(launch);
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return busy_ == 0; });
    launch_ = nullptr;
  }

 private:
  void serve() {
    unsigned long seen = 0;
    for (;;) {
      LaunchRun* launch;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || (epoch_ != seen && wanted_ > 0); });
        if (stop_) return;
        seen = epoch_;
        --wanted_;
        launch = launch_;
      }
      run_blocks(*launch);
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) idle_.notify_all();
    }
  }
  std::vector<std::thread> threads_;
  std::mutex launch_mutex_, mutex_;
  std::condition_variable wake_, idle_;
  LaunchRun* launch_ = nullptr;
  size_t wanted_ = 0, busy_ = 0;
  unsigned long epoch_ = 0;
  bool stop_ = false;
};

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

void run_launch(LaunchRun& launch) { pool().run(launch); }

unsigned block_threads() { return pool().size(); }

std::string last_fault() {
  std::lock_guard<std::mutex> lock(fault_mutex);
  return fault_message;
}

// ---- called from the kernel twins ---------------------------------------------------------------

void sync_block() {
  Fiber& self = *worker.current;
  self.wait = Wait::barrier;
  switch_to_scheduler(self);
}

void warp_exchange(const void* value, void* result, size_t bytes, int kind, unsigned mask, int arg) {
  Fiber& self = *worker.current;
  std::memcpy(self.offer, value, bytes);
  self.bytes = bytes;
  self.kind = kind;
  self.mask = mask;
  self.arg = arg;
  self.wait = Wait::warp;
  switch_to_scheduler(self);
  std::memcpy(result, self.received, bytes);
}

void check_global_access(const void* p, size_t bytes, const char* what) {
  cudaError_t e = cudaSuccess;
  if (reinterpret_cast<uintptr_t>(p) % bytes != 0) {
    e = cudaErrorMisalignedAddress;
  } else if (!inside_allocation(p, bytes)) {
    e = cudaErrorIllegalAddress;
  }
  if (e == cudaSuccess) return;
  char where[128];
  std::snprintf(where, sizeof where, "%s of %zu bytes at %p: %s", what, bytes, p,
                e == cudaErrorMisalignedAddress ? "misaligned address" : "outside every allocation");
  cudaError_t none = cudaSuccess;
  sticky_error.compare_exchange_strong(none, e);
  fail_launch(*worker.block->launch, where);
  worker.block->faulted = true;
  // The thread stops here: the scheduler abandons the block.
  Fiber& self = *worker.current;
  self.wait = Wait::done;
  switch_to_scheduler(self);
  __builtin_trap();
}

}  // namespace standin
