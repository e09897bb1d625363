// The kernel's port to ARMv8-M mainline with the floating-point unit (Cortex-M33), secure state.
//
// Tasks run in thread mode on the process stack; PendSV (lowest priority) switches them, saving
// r4-r11, the exception return value and, for tasks that used the FPU, s16-s31 (s0-s15 are
// stacked lazily by the hardware). Each task's stack bottom is loaded into PSPLIM, so an overflow
// faults instead of corrupting its neighbour. SysTick ticks at KRN_TICK_RATE_HZ.
//
// Interrupt priorities (upper bits of the 8-bit field, so they hold for 3 or more priority bits):
//   0x00 .. 0x40  above the syscall ceiling: never masked by the kernel, must not call it;
//   0x60 .. 0xE0  may call the kernel's _from_isr functions;
//   0xF0          PendSV and SysTick.
// Critical sections raise BASEPRI to the ceiling.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KRN_PORT_SYSCALL_CEILING 0x50u
#define KRN_PORT_KERNEL_PRIORITY 0xF0u
#define KRN_PORT_DEFAULT_IRQ_PRIORITY 0xC0u

/* Clock that feeds SysTick (the core clock); set before krn_start_scheduler. */
void krn_port_set_core_clock(uint32_t hz);

/* External interrupt handling: the vector table sends every external interrupt to
 * krn_port_irq_entry, which runs the handler installed for its line and then asks for a switch
 * when a handler made a higher-priority task ready. */
typedef void (*KrnPortIrqHandler)(void* context);
#define KRN_PORT_MAX_IRQS 96u
void krn_port_irq_set_handler(uint32_t irq, KrnPortIrqHandler handler, void* context);
void krn_port_irq_set_priority(uint32_t irq, uint8_t priority);
void krn_port_irq_enable(uint32_t irq);
void krn_port_irq_disable(uint32_t irq);
/* Sets the line pending; with its priority above the current level it runs before this returns. */
void krn_port_irq_pend(uint32_t irq);

/* Exception entries for the board's vector table. */
void krn_port_pendsv_handler(void);
void krn_port_systick_handler(void);
void krn_port_irq_entry(void);

/* The board's end of the line: called by krn_halt with interrupts disabled. A weak default
 * waits for a debugger. */
[[noreturn]] void krn_port_board_halt(const char* reason);

#ifdef __cplusplus
}
#endif
