// The kernel's scheduling scenarios on the Cortex-M33: all of them in one boot, each result on
// the console; the exit status counts the failures.
#include <stdio.h>

#include <an505/board.h>
#include <kernel/krn.h>
#include <kernel/krn_port_armv8m.h>

#include "scenarios/krn_scenarios.h"

// Runs the kernel scenarios, then a task switch timing and a check of the syscall ceiling, all
// from one runner task created before the scheduler starts. The krnscen functions install and
// raise test interrupts on free lines and busy-wait on the runtime clock. The runner adds up the
// failures and hands them to an505_exit, which makes them the exit status. With
// KRN_SELFTEST_ABOVE_CEILING set, the runner does the misuse case alone and exits before the
// scenarios.
extern "C" uint64_t krn_port_runtime_now(void);

namespace krnscen {

namespace {
void (*irq_handlers[4])();
// The context pointer is the handler itself, cast back here, so one trampoline serves each test
// line.
void irq_trampoline(void* context) { reinterpret_cast<void (*)()>(context)(); }
}  // namespace

void platform_irq_install(unsigned line, void (*handler)()) {
    if (line >= 4) {
        krn_halt("test interrupt line out of range");
    }
    irq_handlers[line] = handler;
    const uint32_t irq = AN505_FIRST_FREE_IRQ + line;
    krn_port_irq_set_handler(irq, irq_trampoline, reinterpret_cast<void*>(handler));
    krn_port_irq_set_priority(irq, KRN_PORT_DEFAULT_IRQ_PRIORITY);
    krn_port_irq_enable(irq);
}

void platform_irq_raise(unsigned line) { krn_port_irq_pend(AN505_FIRST_FREE_IRQ + line); }

// A tick is 1000 units of the runtime clock, so 2 ticks wait 2500 units; the ull suffix keeps the
// product from wrapping at 32 bits. The loop neither blocks nor yields, so the calling task stays
// ready throughout.
void platform_spin_ticks_and_half(uint32_t ticks) {
    const uint64_t end = krn_port_runtime_now() + ticks * 1000ull + 500;
    while (krn_port_runtime_now() < end) {
    }
}

}  // namespace krnscen

#ifndef KRN_SELFTEST_ABOVE_CEILING
#define KRN_SELFTEST_ABOVE_CEILING 0
#endif

namespace {

KrnTcb runner_tcb;
// The depth given at creation is this element count, 1024, not the size in bytes. The ARM calling
// convention needs the 8-byte alignment.
alignas(8) uint32_t runner_stack[1024];

KrnSemaphore misuse_sem;

void above_ceiling_handler(void*) {
    bool woken = false;
    krn_semaphore_give_from_isr(&misuse_sem, &woken);  // misuse: fatal
    // Reached only if the kernel lets the call return.
    printf("kernel call above the ceiling returned\r\n");
}

// Only on the processor: critical sections mask up to the syscall ceiling and no further.
volatile int urgent_runs, kernel_level_runs;

// Pends one interrupt above the ceiling and one exactly at it inside a critical section. The first
// must run at once and the second only after the exit, so the counts go from 1 and 0 to 1 and 1.
// The counters are not reset, so the check works once per boot.
bool ceiling_holds() {
    const uint32_t urgent = AN505_FIRST_FREE_IRQ + 9, kernel_level = AN505_FIRST_FREE_IRQ + 10;
    // A lower number is more urgent, so 0x20 stays unmasked; its handler therefore only counts and
    // makes no kernel call.
    krn_port_irq_set_handler(urgent, [](void*) { urgent_runs = urgent_runs + 1; }, nullptr);
    krn_port_irq_set_priority(urgent, 0x20);
    krn_port_irq_enable(urgent);
    krn_port_irq_set_handler(kernel_level, [](void*) { kernel_level_runs = kernel_level_runs + 1; }, nullptr);
    krn_port_irq_set_priority(kernel_level, KRN_PORT_SYSCALL_CEILING);
    krn_port_irq_enable(kernel_level);
    krn_enter_critical();
    krn_port_irq_pend(urgent);
    krn_port_irq_pend(kernel_level);
    const bool inside = urgent_runs == 1 && kernel_level_runs == 0;
    krn_exit_critical();
    return inside && kernel_level_runs == 1;
}

// A figure, not a check: the time of one task switch by krn_yield between two tasks of one
// priority, in batches; under the emulator's fixed instruction count it reads as instructions.
KrnTcb ping_tcb;
alignas(8) uint32_t ping_stack[256];
volatile bool ping_stop;

void switch_cost() {
    ping_stop = false;
    // The runner takes ping's priority, so that each yield hands the processor to the other task.
    krn_task_priority_set(nullptr, 10);
    krn_task_create_static(
        [](void*) {
            while (!ping_stop) {
                krn_yield();
            }
            krn_task_delete(nullptr);
        },
        "ping", 256, nullptr, 10, ping_stack, &ping_tcb);
    constexpr int kBatches = 7, kYields = 200;
    uint32_t ns[kBatches];
    for (int b = 0; b < kBatches; b++) {
        const uint64_t start = krn_port_runtime_now();
        for (int i = 0; i < kYields; i++) {
            krn_yield();  // two switches: away and back
        }
        // The clock counts microseconds: a batch of 800 gives 800 * 1000 / 400 = 2000 ns per
        // switch. Multiplying before dividing keeps the fraction of a microsecond.
        ns[b] = static_cast<uint32_t>((krn_port_runtime_now() - start) * 1000 / (2 * kYields));
    }
    ping_stop = true;
    krn_task_priority_set(nullptr, krnscen::kRunnerPriority);
    // Insertion sort in place; afterwards ns[0] is the minimum, ns[3] the median and ns[6] the
    // maximum.
    for (int i = 1; i < kBatches; i++) {  // sort
        for (int j = i; j > 0 && ns[j - 1] > ns[j]; j--) {
            const uint32_t t = ns[j];
            ns[j] = ns[j - 1];
            ns[j - 1] = t;
        }
    }
    printf("task switch by yield: min %lu ns, median %lu ns, max %lu ns (%d batches of %d)\r\n",
           static_cast<unsigned long>(ns[0]), static_cast<unsigned long>(ns[kBatches / 2]),
           static_cast<unsigned long>(ns[kBatches - 1]), kBatches, 2 * kYields);
}

void runner(void*) {
    if (KRN_SELFTEST_ABOVE_CEILING) {
        // Built as a second image: an interrupt above the syscall ceiling calls the kernel.
        krn_semaphore_create_binary_static(&misuse_sem);
        const uint32_t irq = AN505_FIRST_FREE_IRQ + 8;
        krn_port_irq_set_handler(irq, above_ceiling_handler, nullptr);
        krn_port_irq_set_priority(irq, 0x20);
        krn_port_irq_enable(irq);
        krn_port_irq_pend(irq);
        // Status 1 means that the misuse did not stop the system.
        an505_exit(1);
    }
    size_t count = 0;
    const krnscen::Scenario* all = krnscen::scenarios(&count);
    int failed = 0;
    for (size_t i = 0; i < count; i++) {
        const bool ok = krnscen::run_one(all[i]);
        printf("scenario %s: %s\r\n", all[i].name, ok ? "ok" : "FAIL");
        if (!ok) {
            printf("  got:      %s\r\n  expected: %s\r\n", krnscen::trace(), all[i].expected);
            failed++;
        }
    }
    switch_cost();
    const bool ceiling = ceiling_holds();
    printf("syscall ceiling: %s\r\n", ceiling ? "ok" : "FAIL");
    failed += ceiling ? 0 : 1;
    // The ceiling check counts as one more scenario: 20 scenarios with one failure print 20
    // passed, 1 failed.
    printf("kernel scenarios: %d passed, %d failed\r\n", static_cast<int>(count) + 1 - failed, failed);
    fflush(stdout);
    an505_exit(failed);
}

void report_assert(const char* expression, const char*, int) {
    printf("\r\nkernel assertion: %s\r\n", expression);
}

}  // namespace

extern "C" int an505_main(void) {
    KrnHooks hooks{};
    hooks.assert_failed = report_assert;
    krn_set_hooks(&hooks);
    // Without buffering, text printed before a halt has already reached the console.
    setvbuf(stdout, nullptr, _IONBF, 0);
    printf("kernel self-test on the Cortex-M33\r\n");
    krn_task_create_static(runner, "runner", 1024, nullptr, krnscen::kRunnerPriority,
                           runner_stack, &runner_tcb);
    krn_start_scheduler();
    return 100;  // the scheduler does not return
}
