// The stack switch between fibers, in assembly for x86-64 and AArch64, and the fresh frame from
// which a fiber's first switch calls its entry function.
#include "internal.h"

namespace standin {
namespace {

extern "C" void standin_fiber_start();

#if defined(__x86_64__)
// Saves the callee-saved registers on the current stack, switches stacks, restores and returns.
// A fresh fiber's stack holds r15 r14 r13 r12=entry rbx=argument rbp, then standin_fiber_start.
asm(R"(
  .text
  .globl standin_switch
  .hidden standin_switch
  .type standin_switch,@function
standin_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size standin_switch, .-standin_switch
  .globl standin_fiber_start
  .hidden standin_fiber_start
  .type standin_fiber_start,@function
standin_fiber_start:
  movq %rbx, %rdi
  callq *%r12
  ud2
  .size standin_fiber_start, .-standin_fiber_start
)");
void init_frame(void** frame, void (*entry)(void*), void* arg) {
  frame[3] = reinterpret_cast<void*>(entry);
  frame[4] = arg;
  frame[5] = nullptr;
  frame[6] = reinterpret_cast<void*>(&standin_fiber_start);
}
constexpr size_t FRAME_OFFSET = 72;  // sp + 56 is 16-byte aligned when the entry is called
#elif defined(__aarch64__)
// The same for AArch64: x19-x30 and d8-d15. A fresh frame holds x19=argument, x20=entry and
// x30=standin_fiber_start.
asm(R"(
  .text
  .globl standin_switch
  .hidden standin_switch
  .type standin_switch,%function
standin_switch:
  sub sp, sp, #160
  stp x19, x20, [sp, #0]
  stp x21, x22, [sp, #16]
  stp x23, x24, [sp, #32]
  stp x25, x26, [sp, #48]
  stp x27, x28, [sp, #64]
  stp x29, x30, [sp, #80]
  stp d8, d9, [sp, #96]
  stp d10, d11, [sp, #112]
  stp d12, d13, [sp, #128]
  stp d14, d15, [sp, #144]
  mov x9, sp
  str x9, [x0]
  mov sp, x1
  ldp x19, x20, [sp, #0]
  ldp x21, x22, [sp, #16]
  ldp x23, x24, [sp, #32]
  ldp x25, x26, [sp, #48]
  ldp x27, x28, [sp, #64]
  ldp x29, x30, [sp, #80]
  ldp d8, d9, [sp, #96]
  ldp d10, d11, [sp, #112]
  ldp d12, d13, [sp, #128]
  ldp d14, d15, [sp, #144]
  add sp, sp, #160
  ret
  .size standin_switch, .-standin_switch
  .globl standin_fiber_start
  .hidden standin_fiber_start
  .type standin_fiber_start,%function
standin_fiber_start:
  mov x0, x19
  blr x20
  brk #0
  .size standin_fiber_start, .-standin_fiber_start
)");
constexpr size_t FRAME_WORDS = 20;
void init_frame(void** frame, void (*entry)(void*), void* arg) {
  for (size_t i = 0; i < FRAME_WORDS; ++i) frame[i] = nullptr;
  frame[0] = arg;
  frame[1] = reinterpret_cast<void*>(entry);
  frame[11] = reinterpret_cast<void*>(&standin_fiber_start);
}
constexpr size_t FRAME_OFFSET = 160;
#else
#error "the stand-in's fibers support x86-64 and AArch64"
#endif

}  // namespace

void* fresh_frame(char* stack, size_t stack_bytes, void (*entry)(void*), void* arg) {
  void** frame = reinterpret_cast<void**>(stack + stack_bytes - FRAME_OFFSET);
  init_frame(frame, entry, arg);
  return frame;
}

}  // namespace standin
