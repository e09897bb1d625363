// Kernel state, time, delays and critical sections.
#include <molt/core/check.h>
#include <molt/core/kernel.h>

#include <kernel/krn.h>

#include "port.h"
#include "primitives_i.h"

namespace molt::internal {

// Covers scheduler state, tick count, delays and critical sections for callers in threads, in
// interrupts, with interrupts masked or before the scheduler starts. molt_kernel_is_irq_or_masked
// draws that line for the others: it picks the interrupt variant of a kernel call, or makes
// molt_delay_ms busy-wait instead of sleeping. __molt_critical_enter returns the choice it made,
// and that value must go back unchanged to __molt_critical_exit.
void check_thread_mode() { molt_check(!molt_kernel_is_irq_or_masked()); }

}  // namespace molt::internal

extern "C" MOLT_RAM_FUNC bool molt_kernel_is_irq_or_masked(void) {
    if (krn_is_in_isr()) {
        return true;
    }
    // Before the scheduler starts a mask does not count, so start-up code passes for thread mode.
    return krn_get_scheduler_state() != KrnSchedulerNotStarted && krn_interrupts_masked();
}

extern "C" bool molt_kernel_is_running(void) {
    return krn_get_scheduler_state() == KrnSchedulerRunning;
}

extern "C" uint32_t molt_kernel_get_tick_frequency(void) { return KRN_TICK_RATE_HZ; }

extern "C" uint32_t molt_get_tick(void) {
    return molt_kernel_is_irq_or_masked() ? krn_get_tick_count_from_isr() : krn_get_tick_count();
}

// Holds only at 1000 ticks per second.
extern "C" uint32_t molt_ms_to_ticks(uint32_t milliseconds) { return milliseconds; }

extern "C" void molt_delay_tick(uint32_t ticks) {
    molt::internal::check_thread_mode();
    molt_check(krn_task_get_current() != krn_task_get_idle());
    if (ticks == 0) {
        krn_yield();
    } else {
        krn_delay(ticks);
    }
}

extern "C" void molt_delay_ms(uint32_t milliseconds) {
    if (!molt_kernel_is_irq_or_masked() && molt_kernel_is_running()) {
        // 10 becomes 11; 0 stays a plain yield, and the top values are left alone so that none
        // turns into MoltWaitForever or wraps.
        if (milliseconds > 0 && milliseconds < MoltWaitForever - 1) {
            milliseconds += 1;  // the current tick is already partly gone
        }
        molt_delay_tick(milliseconds);
        return;
    }
    if (milliseconds == 0) {
        return;
    }
    // Multiplied in 64 bits, since 5,000,000 ms would wrap to 705,032,704 us in 32.
    molt_check(uint64_t{milliseconds} * 1000u < 0xFFFFFFFFu / molt::port::kCyclesPerUs);
    molt::port::busy_wait_us(milliseconds * 1000u);
}

extern "C" void molt_delay_us(uint32_t microseconds) {
    molt_check(microseconds < 0xFFFFFFFFu / molt::port::kCyclesPerUs);
    molt::port::busy_wait_us(microseconds);
}

extern "C" MOLT_RAM_FUNC __MoltCriticalInfo __molt_critical_enter(void) {
    __MoltCriticalInfo info{};
    info.kernel_running = krn_get_scheduler_state() == KrnSchedulerRunning;
    info.from_isr = molt_kernel_is_irq_or_masked();
    if (info.from_isr) {
        info.isrm = krn_set_interrupt_mask_from_isr();
    } else if (krn_get_scheduler_state() != KrnSchedulerNotStarted) {
        // Also set for a suspended scheduler, so that exit takes the matching branch.
        info.kernel_running = true;
        krn_enter_critical();
    } else {
        krn_disable_interrupts();
    }
    return info;
}

extern "C" MOLT_RAM_FUNC void __molt_critical_exit(__MoltCriticalInfo info) {
    if (info.from_isr) {
        krn_clear_interrupt_mask_from_isr(info.isrm);
    } else if (info.kernel_running) {
        krn_exit_critical();
    } else {
        krn_enable_interrupts();
    }
}
