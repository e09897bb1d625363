// Crash report, fault dump and the hooks of the fatal path (see check.h for the checks).
//
// A crash prints, on the log handlers and whatever the log level: the red "[CRASH]" marker, the
// context ("[ISR <name or exception number>] ", "[<task>] " or "[main] "), the message, the
// registers r0 to r11 and lr, the task's stack watermark (task context only) and the heap
// figures, then "System halted. Connect debugger for more info" and halts the core for good.
//
// Registers: on the chip they are the values at the call of the crash routine (r0 holds the
// message selector). The simulated core has no registers to show: r0 is the selector, lr the
// low 32 bits of the crash call's return address, r1 to r11 read 0.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The message of the crash in progress and the registers saved at its start (r0..r11, lr). */
extern uintptr_t __molt_check_message;
extern uint32_t __molt_check_registers[13];

/* Tells the running exception's number and, when the interrupt table has one, its name (none
 * otherwise). Installed by the interrupt layer; without it the number is printed as "?". */
typedef bool (*MoltCrashInterruptNameLookup)(uint32_t* exception_number, const char** name);
void molt_crash_set_interrupt_name_lookup(MoltCrashInterruptNameLookup lookup);

/* Board hook, asked with whether a debugger is attached: false halts, true would record the
 * message and reboot. This board always halts. */
bool molt_crash_handler(bool debug);

/* The runtime library's abort: crashes with "AbortHandler". */
[[noreturn]] void molt_crash_abort(void);

/* The runtime library's assertion hook: logs the failed assertion, crashes "Assert failed". */
[[noreturn]] void __assert_func(const char* file, int line, const char* function,
                                const char* expression);

/* The kernel's assertion hook (KrnHooks.assert_failed): crashes "FreeRTOS Assert". */
[[noreturn]] void vFreeRTOSAssertFailed(const char* expression, const char* file, int line);

/* The processor fault report: `frame` is the stacked r0, r1, r2, r3, r12, lr, pc, xpsr;
 * `saved_r4_r11` the callee-saved registers pushed on entry. Crashes "HardFault". */
[[noreturn]] void hardfault_handler_c(const uint32_t* frame, uint32_t exc_return,
                                      const uint32_t* saved_r4_r11);

/* The processor fault entry of the simulated core: a host fault (signal number, faulting data
 * address) raised by firmware code, on the faulting context. SIGABRT (the runtime library's
 * abort) crashes "AbortHandler" (the host port first turns the abort of a failed assert into
 * __assert_func's "Assert failed"); the others (SIGSEGV, SIGBUS, SIGILL, SIGFPE) give the
 * hard-fault report with the matching fault status, then crash "HardFault". */
[[noreturn]] void molt_crash_host_fault(int signal_number, void* address);

/* Connects the processor's faults to the fault entry; called by molt_init. On the chip the
 * vector table already does (nothing to do); on the simulated core it registers
 * molt_crash_host_fault with the core. */
void molt_crash_install_fault_entry(void);

#ifdef __cplusplus
}
#endif
