// The single fatal path: crash report, assertion hooks, the hard-fault dump.
//
// Nothing here allocates: the report is written straight to the log handlers with the log's raw
// output calls, interrupts disabled (so the log's mutex is never waited for).
#include <molt/core/check.h>
#include <molt/core/crash.h>

#include "port.h"

#include <stdio.h>

#include <kernel/krn.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt_hal/debug.h>

extern "C" {
// Turns a fatal condition into one printed report and a halted system. The chip entry stores the
// registers in a shared array and branches to molt_crash_report, which resolves the message,
// prints task, registers and heap figures, and ends in krn_halt. Abort, assert and hard-fault
// handlers end in molt_crash; the asserts and the fault handler print their own details first. The
// host variants fill the same records, so that the reporting code is shared with the chip. The
// state is plain globals, which the report uses with interrupts disabled.
uintptr_t __molt_check_message;
uint32_t __molt_check_registers[13];
[[noreturn]] void molt_crash_report(uintptr_t message);
}

namespace {

// Slot 12 follows r0..r11 in the save area: the chip entry's store of twelve words leaves its
// pointer 48 bytes in, exactly where lr then goes.
constexpr uint32_t kRegisterLr = 12;
// Compared in bytes, after the kernel's word count is multiplied by 4: 127 words give 508 and are
// marked low, 128 words give 512 and are not.
constexpr uint32_t kLowStackBytes = 512;
constexpr uint32_t kMaxListedTasks = 32;

MoltCrashInterruptNameLookup interrupt_name_lookup = nullptr;
// Doubles as the re-entry flag: once it is set, a report has begun, and a further crash halts with
// this text instead of printing.
const char* first_crash = nullptr;

// Values 0 to 2 are codes, and anything else is used as the address of a NUL-terminated text.
// Message 2 gives "molt_check failed"; a caller passing its own text must keep it valid until the
// halt.
const char* resolve_message(uintptr_t message) {
    switch (message) {
        case 0:
            return "Fatal Error";
        case 1:
            return "molt_assert failed";
        case 2:
            return "molt_check failed";
        default:
            return reinterpret_cast<const char*>(message);
    }
}

// True only where a current task exists, so that asking the kernel about "the calling task" with a
// null handle has a meaning.
bool in_task() {
    return !krn_is_in_isr() && krn_get_scheduler_state() != KrnSchedulerNotStarted &&
           krn_task_get_current() != nullptr;
}

}  // namespace

#if defined(__arm__)
// Entry on the chip: save r0..r11 and lr before anything touches them (r12 is the scratch
// register used to reach the save area), then report.
extern "C" __attribute__((naked)) void __molt_crash_implementation(uintptr_t) {
    // Interrupts go off first so that no handler runs while the registers are being stored. r0 is
    // only read, and the final branch is a plain jump, so molt_crash_report receives the original
    // message as its argument. The old r12 value is lost, which is why the report stops at r11.
    __asm volatile(
        "cpsid i\n"
        "movw r12, #:lower16:__molt_check_registers\n"
        "movt r12, #:upper16:__molt_check_registers\n"
        "stmia r12!, {r0-r11}\n"
        "str lr, [r12]\n"
        "b molt_crash_report\n");
}
#else
extern "C" void __molt_crash_implementation(uintptr_t message) {
    krn_disable_interrupts();
    // No machine registers are captured on the host: r1 to r11 print as 0, and only r0 (the
    // message) and lr (the caller) are filled in below.
    for (uint32_t& reg : __molt_check_registers) {
        reg = 0;
    }
    // Image offsets, not the host's addresses: a rerun of the same build (a replay) reports
    // the same registers.
    __molt_check_registers[0] = molt::port::image_address(message);
    __molt_check_registers[kRegisterLr] = molt::port::image_address(
        reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
    molt_crash_report(message);
}
#endif

// Also disables interrupts itself, so it does not depend on which entry led here. The message is
// stored before the re-entry test, so after a nested crash __molt_check_message holds the latest
// message while first_crash keeps the first.
extern "C" void molt_crash_report(uintptr_t message) {
    krn_disable_interrupts();
    __molt_check_message = message;
    const char* text = resolve_message(message);
    if (first_crash) {
        // A crash while reporting one (a failing log handler): the first crash stands.
        krn_halt(first_crash);
    }
    // Has to be set before the first log call below: a log handler that crashes comes back into
    // this function and must find it.
    first_crash = text;

    molt_log_puts("\r\n\033[0;31m[CRASH]");
    const bool isr = krn_is_in_isr();
    __molt_print_name(isr);
    molt_log_puts(text);
    for (uint32_t n = 0; n < 12; n++) {
        molt_log_puts("\r\n\tr");
        molt_log_putu32(n);
        molt_log_puts(" : ");
        molt_log_puthex32(__molt_check_registers[n]);
    }
    molt_log_puts("\r\n\tlr : ");
    molt_log_puthex32(__molt_check_registers[kRegisterLr]);
    if (in_task()) {
        molt_log_puts("\r\n\tstack watermark: ");
        // The kernel counts the mark in 4-byte words, so 100 words print as 400 bytes; the null
        // handle means the current task.
        molt_log_putu32(krn_task_get_stack_high_water_mark(nullptr) * 4);
    }
    molt_log_puts("\r\n\t     heap total: ");
    molt_log_putu32(static_cast<uint32_t>(memmgr_get_total_heap()));
    molt_log_puts("\r\n\t      heap free: ");
    molt_log_putu32(static_cast<uint32_t>(memmgr_get_free_heap()));
    molt_log_puts("\r\n\t heap watermark: ");
    molt_log_putu32(static_cast<uint32_t>(memmgr_get_minimum_free_heap()));
    molt_log_puts("\r\n\n");

    // This board's hook never asks for a reboot: every crash halts for a debugger.
    (void)molt_crash_handler(molt_hal_debug_is_gdb_session_active());
    molt_log_puts("\r\nSystem halted. Connect debugger for more info\r\n");
    // Ends the red colour that the first line of the report switched on.
    molt_log_puts("\033[0m\r\n");
    // Comes before krn_halt because nothing after the halt runs, and the message above asks for a
    // debugger to be connected.
    molt_hal_debug_enable();
    krn_halt(text);
}

// Prints the context as a bracketed prefix. In an interrupt the registered lookup decides: a name
// is preferred, a known interrupt without a name shows its number (37 gives "[ISR 37] "), and
// without a lookup or an answer it shows "?". Before the scheduler starts there is no task to
// name, hence "[main] ".
extern "C" void __molt_print_name(bool isr) {
    if (isr) {
        uint32_t number = 0;
        const char* name = nullptr;
        const bool known = interrupt_name_lookup && interrupt_name_lookup(&number, &name);
        molt_log_puts("[ISR ");
        if (known && name) {
            molt_log_puts(name);
        } else if (known) {
            molt_log_putu32(number);
        } else {
            molt_log_puts("?");
        }
        molt_log_puts("] ");
    } else if (krn_get_scheduler_state() != KrnSchedulerNotStarted && krn_task_get_current()) {
        molt_log_puts("[");
        molt_log_puts(krn_task_get_name(nullptr));
        molt_log_puts("] ");
    } else {
        molt_log_puts("[main] ");
    }
}

// The lookup is called from the crash report with interrupts disabled, so it must not wait for
// anything. Passing null brings back the "?" output.
extern "C" void molt_crash_set_interrupt_name_lookup(MoltCrashInterruptNameLookup lookup) {
    interrupt_name_lookup = lookup;
}

extern "C" bool molt_crash_handler(bool debug) {
    (void)debug;
    return false;
}

// Reached from the runtime library's abort on the device and from SIGABRT on the host.
extern "C" void molt_crash_abort(void) { molt_crash("AbortHandler"); }

// The hook the C library calls when an assert fails. Null arguments become empty strings, so that
// no %s is handed a null pointer; without a function name its label is dropped as well.
extern "C" void __assert_func(const char* file, int line, const char* function,
                              const char* expression) {
    molt_log_print_format(MoltLogLevelError, "Assert", " \"%s\" failed: file \"%s\", line %d%s%s\n",
                          expression ? expression : "", file ? file : "", line,
                          function ? ", function: " : "", function ? function : "");
    molt_crash("Assert failed");
}

extern "C" void vFreeRTOSAssertFailed(const char* expression, const char* file, int line) {
    // Static, so the 256 bytes do not come from the stack of the failing task. snprintf cuts
    // longer text to 255 characters plus the NUL.
    static char buffer[256];
    snprintf(buffer, sizeof(buffer), "\r\n[E][MoltHalOs] FreeRTOS assert FAILED: (%s) at %s:%d\r\n",
             expression ? expression : "", file ? file : "", line);
    molt_log_puts(buffer);
    molt_crash("FreeRTOS Assert");
}

// ---- hard fault ----

namespace {

// One copy of the fault state, taken before printing. The zero defaults are what the host reports
// for the stack registers, which it never fills in.
struct FaultRegisters {
    uint32_t cfsr = 0, hfsr = 0, dfsr = 0, mmfar = 0, bfar = 0;
    uint32_t msplim = 0, psplim = 0, psp = 0;
};

// The simulated core's fault status: filled in by the host fault entry before the report.
FaultRegisters host_fault_registers;

FaultRegisters read_fault_registers() {
    FaultRegisters r = host_fault_registers;
#if defined(__arm__)
    // The Cortex-M33 system control block's fault status and address registers.
    r.cfsr = *reinterpret_cast<volatile uint32_t*>(0xE000ED28u);
    r.hfsr = *reinterpret_cast<volatile uint32_t*>(0xE000ED2Cu);
    r.dfsr = *reinterpret_cast<volatile uint32_t*>(0xE000ED30u);
    r.mmfar = *reinterpret_cast<volatile uint32_t*>(0xE000ED34u);
    r.bfar = *reinterpret_cast<volatile uint32_t*>(0xE000ED38u);
    __asm volatile("mrs %0, msplim" : "=r"(r.msplim));
    __asm volatile("mrs %0, psplim" : "=r"(r.psplim));
    __asm volatile("mrs %0, psp" : "=r"(r.psp));
#endif
    return r;
}

// Static, so the task listing needs neither the heap nor room for 32 entries on the handler's
// stack.
KrnTaskStatus task_table[kMaxListedTasks];

}  // namespace

#if defined(__arm__)
// The processor's fault entry: pick the stacked frame by bit 2 of the exception return value,
// push r4..r11 and report.
extern "C" __attribute__((naked)) void HardFault_Handler(void) {
    // The three registers set here are the arguments of hardfault_handler_c: stacked frame,
    // exception return value, saved r4..r11. The push puts r4 at the lowest address, so index 0 is
    // r4 and index 7 is r11, and it must come before any C code reuses those registers.
    __asm volatile(
        "tst lr, #4\n"
        "ite eq\n"
        "mrseq r0, msp\n"
        "mrsne r0, psp\n"
        "mov r1, lr\n"
        "push {r4-r11}\n"
        "mov r2, sp\n"
        "b hardfault_handler_c\n");
}
#endif

#if !defined(__arm__)
#include <signal.h>

// The simulated processor's fault entry: the host signal stands for the fault, its address for
// the faulting data address; there is no stacked frame (r0..r12, lr and pc read 0).
extern "C" void molt_crash_host_fault(int signal_number, void* address) {
    // An abort is no processor fault, so it skips the register dump and goes straight to the abort
    // report.
    if (signal_number == SIGABRT) {
        molt_crash_abort();
    }
    constexpr uint32_t kDaccviol = 1u << 1, kMmarvalid = 1u << 7;     // memory management
    constexpr uint32_t kPreciserr = 1u << 9, kBfarvalid = 1u << 15;   // bus fault
    constexpr uint32_t kUndefinstr = 1u << 16, kDivbyzero = 1u << 25; // usage fault
    constexpr uint32_t kForced = 1u << 30;                            // HFSR: escalated
    // Keeps the low 32 bits of a 64-bit host address: 0x7F0012345678 is reported as 0x12345678.
    const auto low_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
    FaultRegisters& r = host_fault_registers;
    r.hfsr = kForced;
    // Each status pairs a cause with a "valid address" bit where an address is known: SIGSEGV
    // gives 0x82 with MMFAR, SIGBUS gives 0x8200 with BFAR. Illegal instructions and arithmetic
    // faults have no address register to fill.
    switch (signal_number) {
        case SIGSEGV:
            r.cfsr = kDaccviol | kMmarvalid;
            r.mmfar = low_address;
            break;
        case SIGBUS:
            r.cfsr = kPreciserr | kBfarvalid;
            r.bfar = low_address;
            break;
        case SIGILL:
            r.cfsr = kUndefinstr;
            break;
        case SIGFPE:
            r.cfsr = kDivbyzero;
            break;
        default:
            break;
    }
    static const uint32_t frame[8] = {0, 0, 0, 0, 0, 0, 0, 0x01000000u};  // Thumb state
    // Bit 2 of 0xFFFFFFFD is set, so the handler does not look for a task frame through PSP. The
    // null register pointer is replaced by zeros there.
    hardfault_handler_c(frame, 0xFFFFFFFDu /* thread mode, process stack */, nullptr);
}
#endif

// Prints the fault details and then crashes normally. The frame holds r0 to r3, r12, lr, pc and
// psr at indexes 0 to 7. The registers in the crash report that follows are those at the
// molt_crash call, so the values at the fault are found only in the lines printed here.
extern "C" void hardfault_handler_c(const uint32_t* frame, uint32_t exc_return,
                                    const uint32_t* saved_r4_r11) {
    krn_disable_interrupts();
    static const uint32_t no_registers[8] = {};
    frame = frame ? frame : no_registers;
    saved_r4_r11 = saved_r4_r11 ? saved_r4_r11 : no_registers;
    const FaultRegisters regs = read_fault_registers();
    using ul = unsigned long;
    const char* tag = "MoltHalDebug";
    molt_log_print_format(MoltLogLevelError, tag,
                          "HardFault! lr=0x%08lX lr_st=0x%08lX pc=0x%08lX psr=0x%08lX",
                          ul(exc_return), ul(frame[5]), ul(frame[6]), ul(frame[7]));
    molt_log_print_format(MoltLogLevelError, tag, "R0=0x%08lX R1=0x%08lX R2=0x%08lX R3=0x%08lX",
                          ul(frame[0]), ul(frame[1]), ul(frame[2]), ul(frame[3]));
    molt_log_print_format(MoltLogLevelError, tag, "R4=0x%08lX R5=0x%08lX R6=0x%08lX R7=0x%08lX",
                          ul(saved_r4_r11[0]), ul(saved_r4_r11[1]), ul(saved_r4_r11[2]),
                          ul(saved_r4_r11[3]));
    molt_log_print_format(MoltLogLevelError, tag,
                          "R8=0x%08lX R9=0x%08lX R10=0x%08lX R11=0x%08lX R12=0x%08lX",
                          ul(saved_r4_r11[4]), ul(saved_r4_r11[5]), ul(saved_r4_r11[6]),
                          ul(saved_r4_r11[7]), ul(frame[4]));
    molt_log_print_format(MoltLogLevelError, tag,
                          "CFSR=0x%08lX HFSR=0x%08lX DFSR=0x%08lX MMFAR=0x%08lX BFAR=0x%08lX",
                          ul(regs.cfsr), ul(regs.hfsr), ul(regs.dfsr), ul(regs.mmfar),
                          ul(regs.bfar));
    molt_log_print_format(MoltLogLevelError, tag, "MSPLIM=0x%08lX PSPLIM=0x%08lX PSP=0x%08lX",
                          ul(regs.msplim), ul(regs.psplim), ul(regs.psp));
    // With bit 2 clear the faulting code ran on the main stack, as interrupt handlers do, and PSP
    // can still lead to the frame of the interrupted task. The range test comes before the read: a
    // PSP of 0, or one outside the window, is never dereferenced.
    const bool on_main_stack = (exc_return & 4u) == 0;
    if (on_main_stack && regs.psp >= 0x20000001u && regs.psp <= 0x2007FFFFu) {
        const auto* task_frame = reinterpret_cast<const uint32_t*>(uintptr_t(regs.psp));
        molt_log_print_format(MoltLogLevelError, tag,
                              "Task frame (PSP): PC=0x%08lX LR=0x%08lX PSR=0x%08lX",
                              ul(task_frame[6]), ul(task_frame[5]), ul(task_frame[7]));
    }
    if (krn_get_scheduler_state() != KrnSchedulerNotStarted && krn_task_get_current()) {
        molt_log_print_format(MoltLogLevelError, tag, "FreeRTOS task (outgoing): %s",
                              krn_task_get_name(nullptr));
    }
    molt_log_print_format(MoltLogLevelError, tag, "--- Task stack watermarks ---");
    uint32_t total_runtime = 0;
    // The table's capacity is passed along, and only the returned number of entries is read. The
    // total run time is a required output that is not used.
    const uint32_t count = krn_get_system_state(task_table, kMaxListedTasks, &total_runtime);
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t free_bytes = task_table[i].stack_high_water_mark * 4;
        const bool low = free_bytes < kLowStackBytes;
        molt_log_print_format(MoltLogLevelError, tag, "  %s %-20s %4lu bytes free%s",
                              low ? "[!]" : "[ ]", task_table[i].name, ul(free_bytes),
                              low ? "  *** LOW ***" : "");
    }
    molt_log_print_format(MoltLogLevelError, tag, "--- end ---");
    molt_crash("HardFault");
}
