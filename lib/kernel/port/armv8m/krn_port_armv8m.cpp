// The kernel's port to ARMv8-M mainline (Cortex-M33) with the FPU. See krn_port_armv8m.h.
#include <kernel/krn_port_armv8m.h>

#include <string.h>

#include "krn_internal.h"

extern "C" bool krn_port_yield_pending(void);

namespace {

// ---- system control space ----
volatile uint32_t& reg(uintptr_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }

constexpr uintptr_t kIcsr = 0xE000ED04;
constexpr uint32_t kIcsrPendsvSet = 1u << 28;
constexpr uint32_t kIcsrPendstSet = 1u << 26;
constexpr uintptr_t kShpr3 = 0xE000ED20;  // [23:16] PendSV, [31:24] SysTick
constexpr uintptr_t kSystCsr = 0xE000E010;
constexpr uintptr_t kSystRvr = 0xE000E014;
constexpr uintptr_t kSystCvr = 0xE000E018;
constexpr uint32_t kSystEnable = 1u << 0, kSystTickInt = 1u << 1, kSystClkSource = 1u << 2;
constexpr uintptr_t kFpccr = 0xE000EF34;
constexpr uint32_t kFpccrAspen = 1u << 31, kFpccrLspen = 1u << 30;  // FP context: kept, lazily
constexpr uintptr_t kNvicIser = 0xE000E100;
constexpr uintptr_t kNvicIcer = 0xE000E180;
constexpr uintptr_t kNvicIspr = 0xE000E200;
constexpr uintptr_t kNvicIpr = 0xE000E400;
constexpr uint32_t kPendSvException = 14;
constexpr uint32_t kFirstExternalException = 16;

constexpr uint32_t kStackFill = 0xA5A5A5A5u;
constexpr uint32_t kInitialXpsr = 1u << 24;  // Thumb
// Return to thread mode on the process stack, secure state, basic frame (no FP context).
constexpr uint32_t kInitialExcReturn = 0xFFFFFFFDu;
// Hardware frame (8 words) and the words PendSV saves below it (r4-r11, exception return).
constexpr uint32_t kHardwareFrameWords = 8;
constexpr uint32_t kSoftwareFrameWords = 9;

uint32_t core_clock_hz = 150'000'000;
// The ceiling as BASEPRI holds it (the bits the processor implements); set at start.
uint32_t ceiling = KRN_PORT_SYSCALL_CEILING;
uint32_t nesting;          // critical-section depth of the running task
volatile bool switching;   // PendSV is choosing the next task
uint64_t port_ticks;       // SysTick interrupts since start
uint64_t switched_in_us;   // run-time clock when the running task got the core

struct IrqSlot {
    KrnPortIrqHandler handler;
    void* context;
};
IrqSlot irq_slots[KRN_PORT_MAX_IRQS];

inline uint32_t read_ipsr() {
    uint32_t v;
    __asm volatile("mrs %0, ipsr" : "=r"(v));
    return v & 0x1FFu;
}
inline uint32_t read_basepri() {
    uint32_t v;
    __asm volatile("mrs %0, basepri" : "=r"(v));
    return v;
}
inline void write_basepri(uint32_t v) {
    __asm volatile("msr basepri, %0\n isb" ::"r"(v) : "memory");
}
inline uint32_t read_primask() {
    uint32_t v;
    __asm volatile("mrs %0, primask" : "=r"(v));
    return v;
}

// A task entry that returned instead of deleting its task.
[[noreturn]] void task_returned() { krn_port_halt("task entry returned"); }

void pend_switch() {
    reg(kIcsr) = kIcsrPendsvSet;
    __asm volatile("dsb\n isb" ::: "memory");
}

}  // namespace

// The task whose context is on the core: PendSV saves into it and loads k.current. None while
// the start-up context runs or after a task deleted itself (nothing to save).
extern "C" {
KrnTcb* krn_port_running;
}

// ---- the switch ----

// Chooses the next task, from PendSV, with the running task's context already saved: handles a
// switch asked for by an interrupt (or a time slice), then accounts run time.
extern "C" KrnTcb* krn_port_select_next(void) {
    switching = true;
    krn_port_yield_from_interrupt();
    switching = false;
    const uint64_t now = krn_port_runtime_now();
    if (krn_port_running) {
        krn_port_running->runtime += now - switched_in_us;
    }
    switched_in_us = now;
    krn_port_running = krn::k.current;
    return krn::k.current;
}

extern "C" __attribute__((naked)) void krn_port_pendsv_handler(void) {
    __asm volatile(
        "ldr r3, =krn_port_running\n"
        "ldr r2, [r3]\n"
        "cbz r2, 1f\n"  // nothing to save
        "mrs r0, psp\n"
        "tst lr, #0x10\n"  // the task used the FPU: save the callee-saved FP registers
        "it eq\n"
        "vstmdbeq r0!, {s16-s31}\n"
        "stmdb r0!, {r4-r11, lr}\n"
        "str r0, [r2, %[port]]\n"
        "1:\n"
        "mov r0, %[ceiling]\n"
        "msr basepri, r0\n"
        "isb\n"
        "bl krn_port_select_next\n"  // r0: the next task
        "mov r1, #0\n"
        "msr basepri, r1\n"
        "ldr r1, [r0, %[stack]]\n"  // its stack bottom, rounded up to the limit register's
        "add r1, r1, #7\n"          // 8 bytes, becomes the process stack's limit
        "bic r1, r1, #7\n"
        "ldr r0, [r0, %[port]]\n"
        "ldmia r0!, {r4-r11, lr}\n"
        "tst lr, #0x10\n"
        "it eq\n"
        "vldmiaeq r0!, {s16-s31}\n"
        "msr psplim, r1\n"
        "msr psp, r0\n"
        "isb\n"
        "bx lr\n"
        ".ltorg\n" ::[port] "i"(offsetof(KrnTcb, port)),
        [stack] "i"(offsetof(KrnTcb, stack)), [ceiling] "i"(KRN_PORT_SYSCALL_CEILING));
}

extern "C" void krn_port_systick_handler(void) {
    const uint32_t saved = krn_port_save_mask();
    port_ticks++;
    const bool switch_needed = krn_port_tick(1);
    krn_port_restore_mask(saved);
    if (switch_needed) {
        pend_switch();
    }
}

static uint32_t irq_priority(uint32_t irq) {
    return reinterpret_cast<const volatile uint8_t*>(kNvicIpr)[irq];
}

extern "C" void krn_port_irq_entry(void) {
    const uint32_t irq = read_ipsr() - kFirstExternalException;
    if (irq < KRN_PORT_MAX_IRQS && irq_slots[irq].handler) {
        irq_slots[irq].handler(irq_slots[irq].context);
    } else {
        krn_port_halt("interrupt without a handler");
    }
    if (irq_priority(irq) < ceiling) {
        return;  // above the ceiling: it cannot have called the kernel
    }
    const uint32_t saved = krn_port_save_mask();
    const bool yield = krn_port_yield_pending();
    krn_port_restore_mask(saved);
    if (yield) {
        pend_switch();
    }
}

// ---- the kernel's port interface ----

extern "C" void krn_port_task_init(KrnTcb* tcb) {
    uint32_t* bottom = tcb->stack;
    uint32_t* top = bottom + tcb->stack_words;
    top = reinterpret_cast<uint32_t*>(reinterpret_cast<uintptr_t>(top) & ~uintptr_t(7));
    KRN_ASSERT(top - bottom > static_cast<ptrdiff_t>(kHardwareFrameWords + kSoftwareFrameWords));
    for (uint32_t* p = bottom; p < top; p++) {
        *p = kStackFill;
    }
    uint32_t* frame = top - kHardwareFrameWords;
    memset(frame, 0, kHardwareFrameWords * 4);
    frame[0] = reinterpret_cast<uintptr_t>(tcb->param);               // r0
    frame[5] = reinterpret_cast<uintptr_t>(&task_returned);          // lr
    frame[6] = reinterpret_cast<uintptr_t>(tcb->entry) & ~uintptr_t(1);  // pc
    frame[7] = kInitialXpsr;
    uint32_t* soft = frame - kSoftwareFrameWords;
    memset(soft, 0, (kSoftwareFrameWords - 1) * 4);
    soft[kSoftwareFrameWords - 1] = kInitialExcReturn;
    tcb->port = soft;
}

extern "C" void krn_port_account_runtime(void) {
    const uint32_t saved = krn_port_save_mask();
    const uint64_t now = krn_port_runtime_now();
    if (krn_port_running) {
        krn_port_running->runtime += now - switched_in_us;
    }
    switched_in_us = now;
    krn_port_restore_mask(saved);
}

// Called with k.current already `next`, inside a critical section: PendSV is let in for the
// switch, and this task continues here when it gets the core back, its section restored.
extern "C" void krn_port_switch(KrnTcb* from, KrnTcb* next) {
    (void)from;
    (void)next;
    if (switching) {
        return;  // chosen from PendSV, which loads k.current itself
    }
    KRN_ASSERT(!krn_port_in_isr() && read_primask() == 0);
    const uint32_t depth = nesting;
    nesting = 0;
    reg(kIcsr) = kIcsrPendsvSet;
    write_basepri(0);
    __asm volatile("dsb\n isb" ::: "memory");
    write_basepri(KRN_PORT_SYSCALL_CEILING);
    nesting = depth;
}

extern "C" void krn_port_start_first(KrnTcb* first) {
    (void)first;
    __asm volatile("cpsid i" ::: "memory");
    reg(kShpr3) = (reg(kShpr3) & 0x0000FFFFu) | (KRN_PORT_KERNEL_PRIORITY << 16) |
                  (KRN_PORT_KERNEL_PRIORITY << 24);
    reg(kFpccr) |= kFpccrAspen | kFpccrLspen;
    write_basepri(KRN_PORT_SYSCALL_CEILING);
    ceiling = read_basepri();
    reg(kSystCsr) = 0;
    reg(kSystRvr) = core_clock_hz / KRN_TICK_RATE_HZ - 1;
    reg(kSystCvr) = 0;
    reg(kSystCsr) = kSystEnable | kSystTickInt | kSystClkSource;
    krn_port_running = nullptr;  // the start-up context is left for good
    nesting = 0;
    write_basepri(0);
    reg(kIcsr) = kIcsrPendsvSet;
    __asm volatile("dsb\n cpsie i\n isb" ::: "memory");
    for (;;) {
        __asm volatile("wfi");
    }
}

extern "C" void krn_port_task_deleted(KrnTcb* tcb) { tcb->port = nullptr; }

extern "C" void krn_port_exit_current(KrnTcb* from, KrnTcb* next) {
    (void)next;
    krn_port_running = nullptr;  // its stack is the owner's again: save nothing
    from->port = nullptr;
    nesting = 0;
    reg(kIcsr) = kIcsrPendsvSet;
    write_basepri(0);
    __asm volatile("dsb\n isb" ::: "memory");
    krn_port_halt("deleted task resumed");
}

extern "C" KRN_RAM_FUNC void krn_port_mask_interrupts(void) {
    write_basepri(KRN_PORT_SYSCALL_CEILING);
    nesting++;
}

extern "C" KRN_RAM_FUNC void krn_port_unmask_interrupts(void) {
    KRN_ASSERT(nesting > 0);
    if (--nesting == 0) {
        write_basepri(0);
    }
}

extern "C" KRN_RAM_FUNC uint32_t krn_port_save_mask(void) {
    const uint32_t saved = read_basepri();
    __asm volatile("msr basepri_max, %0\n isb" ::"r"(KRN_PORT_SYSCALL_CEILING) : "memory");
    const uint32_t ipsr = read_ipsr();
    if (ipsr >= kFirstExternalException) {
        // An interrupt above the ceiling would run inside the kernel's critical sections.
        KRN_ASSERT(irq_priority(ipsr - kFirstExternalException) >= ceiling &&
                   "kernel call from an interrupt above the syscall ceiling");
    }
    return saved;
}

extern "C" KRN_RAM_FUNC void krn_port_restore_mask(uint32_t saved) { write_basepri(saved); }

extern "C" KRN_RAM_FUNC bool krn_port_in_isr(void) {
    const uint32_t ipsr = read_ipsr();
    return ipsr != 0 && !(ipsr == kPendSvException && switching);
}

extern "C" KRN_RAM_FUNC bool krn_port_masked(void) {
    return read_basepri() != 0 || read_primask() != 0;
}

extern "C" KRN_RAM_FUNC void krn_disable_interrupts(void) {
    __asm volatile("cpsid i" ::: "memory");
}
extern "C" KRN_RAM_FUNC void krn_enable_interrupts(void) {
    __asm volatile("cpsie i\n isb" ::: "memory");
}

extern "C" KRN_RAM_FUNC void krn_port_switch_point(void) {}

extern "C" void krn_port_idle(void) {
    __asm volatile("dsb\n wfi\n isb" ::: "memory");
}

extern "C" uint64_t krn_port_runtime_now(void) {
    // Whole ticks plus the part of the current one SysTick has counted down.
    const uint32_t saved = krn_port_save_mask();
    const uint32_t reload = reg(kSystRvr) + 1;
    // Masked, the tick handler cannot run: a wrap it has not counted yet shows as its pending
    // bit, and the counter is read again so that it belongs to the new tick.
    uint64_t ticks = port_ticks;
    uint32_t left = reg(kSystCvr);
    if (reg(kIcsr) & kIcsrPendstSet) {
        left = reg(kSystCvr);
        ticks++;
    }
    krn_port_restore_mask(saved);
    const uint64_t per_us = core_clock_hz / 1'000'000u ? core_clock_hz / 1'000'000u : 1;
    return ticks * (1'000'000u / KRN_TICK_RATE_HZ) + (reload - left) / per_us;
}

extern "C" uint32_t krn_port_stack_high_water_words(const KrnTcb* tcb) {
    uint32_t words = 0;
    while (words < tcb->stack_words && tcb->stack[words] == kStackFill) {
        words++;
    }
    return words;
}

extern "C" void krn_port_halt(const char* reason) {
    __asm volatile("cpsid i" ::: "memory");
    krn_port_board_halt(reason);
}

extern "C" __attribute__((weak, noreturn)) void krn_port_board_halt(const char* reason) {
    (void)reason;
    for (;;) {
        __asm volatile("bkpt #0\n wfi");
    }
}

// ---- configuration and interrupt lines ----

extern "C" void krn_port_set_core_clock(uint32_t hz) { core_clock_hz = hz; }

extern "C" void krn_port_irq_set_handler(uint32_t irq, KrnPortIrqHandler handler, void* context) {
    KRN_ASSERT(irq < KRN_PORT_MAX_IRQS);
    const uint32_t saved = krn_port_save_mask();
    irq_slots[irq] = {handler, context};
    krn_port_restore_mask(saved);
}

extern "C" void krn_port_irq_set_priority(uint32_t irq, uint8_t priority) {
    KRN_ASSERT(irq < KRN_PORT_MAX_IRQS);
    volatile uint8_t* ipr = reinterpret_cast<volatile uint8_t*>(kNvicIpr);
    ipr[irq] = priority;
}

extern "C" void krn_port_irq_enable(uint32_t irq) {
    KRN_ASSERT(irq < KRN_PORT_MAX_IRQS);
    reg(kNvicIser + 4 * (irq / 32)) = 1u << (irq % 32);
}

extern "C" void krn_port_irq_disable(uint32_t irq) {
    KRN_ASSERT(irq < KRN_PORT_MAX_IRQS);
    reg(kNvicIcer + 4 * (irq / 32)) = 1u << (irq % 32);
    __asm volatile("dsb\n isb" ::: "memory");
}

extern "C" void krn_port_irq_pend(uint32_t irq) {
    KRN_ASSERT(irq < KRN_PORT_MAX_IRQS);
    reg(kNvicIspr + 4 * (irq / 32)) = 1u << (irq % 32);
    __asm volatile("dsb\n isb" ::: "memory");
}
