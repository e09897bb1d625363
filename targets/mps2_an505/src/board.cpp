// Start-up, vector table, console and exit of the emulated MPS2 AN505 board.
#include <an505/board.h>

#include <string.h>

#include <kernel/krn_port_armv8m.h>

extern "C" {
// Takes the processor from reset to an505_main and provides the console and the exit. an505_reset
// prepares memory, FPU, console and clock, runs the static constructors and passes the result of
// an505_main to an505_exit. Output from puts, newlib's _write and the fault handlers goes through
// one polled UART routine that needs no interrupts. Halts and unexpected exceptions print a line,
// then leave through an505_exit with their own status.
extern uint32_t __data_load, __data_start, __data_end, __bss_start, __bss_end;
extern uint32_t __main_stack_bottom, __main_stack_top;
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);
[[noreturn]] void an505_reset(void);
void HardFault_Handler(void);
}

namespace {

// Volatile makes each access reach the device; without it the wait on the UART state could be
// compiled into an endless loop.
volatile uint32_t& reg(uintptr_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }

// CMSDK APB UART0.
constexpr uintptr_t kUart = 0x40200000;
constexpr uintptr_t kUartData = kUart + 0x00;
constexpr uintptr_t kUartState = kUart + 0x04;
constexpr uintptr_t kUartCtrl = kUart + 0x08;
constexpr uintptr_t kUartBauddiv = kUart + 0x10;
constexpr uint32_t kStateTxFull = 1u << 0;
constexpr uint32_t kCtrlTxEnable = 1u << 0;

constexpr uintptr_t kCpacr = 0xE000ED88;
constexpr uintptr_t kShcsr = 0xE000ED24;
constexpr uint32_t kShcsrUsgFaultEna = 1u << 18, kShcsrBusFaultEna = 1u << 17,
                   kShcsrMemFaultEna = 1u << 16;

// Status 70 is shared with HardFault_Handler and differs from the 3 of a kernel halt.
[[noreturn]] void unexpected_exception() {
    an505_console_puts("\r\nunexpected exception\r\n");
    an505_exit(70);
}

}  // namespace

// The core runtime's fault report replaces this one where it is linked.
extern "C" __attribute__((weak)) void HardFault_Handler(void) {
    an505_console_puts("\r\nHardFault\r\n");
    an505_exit(70);
}

// Faults stay escalated to HardFault, whose handler writes the report.
__attribute__((section(".vectors"), used)) void (*const an505_vectors[16 + KRN_PORT_MAX_IRQS])(
    void) = {
    reinterpret_cast<void (*)(void)>(&__main_stack_top),
    an505_reset,
    unexpected_exception,  // NMI
    HardFault_Handler,
    HardFault_Handler,  // MemManage
    HardFault_Handler,  // BusFault
    HardFault_Handler,  // UsageFault (a task's stack overflow: STKOF)
    HardFault_Handler,  // SecureFault
    nullptr,
    nullptr,
    nullptr,
    unexpected_exception,  // SVCall
    unexpected_exception,  // DebugMonitor
    nullptr,
    krn_port_pendsv_handler,
    krn_port_systick_handler,
#define AN505_IRQ8 krn_port_irq_entry, krn_port_irq_entry, krn_port_irq_entry, krn_port_irq_entry, \
                   krn_port_irq_entry, krn_port_irq_entry, krn_port_irq_entry, krn_port_irq_entry
    AN505_IRQ8, AN505_IRQ8, AN505_IRQ8, AN505_IRQ8, AN505_IRQ8, AN505_IRQ8,
    AN505_IRQ8, AN505_IRQ8, AN505_IRQ8, AN505_IRQ8, AN505_IRQ8, AN505_IRQ8,
#undef AN505_IRQ8
};

// Entered on the main stack, whose top the processor loads from the first vector. Static variables
// have no defined contents until the copy and the clearing below are done.
extern "C" void an505_reset(void) {
    // Set first, so that an overflow of the main stack faults during start-up too.
    __asm volatile("msr msplim, %0" ::"r"(&__main_stack_bottom));
    // Initialised data moves from its load address to its run address. The casts give the length
    // in bytes, where subtracting the pointers would count words.
    memcpy(&__data_start, &__data_load,
           reinterpret_cast<uintptr_t>(&__data_end) - reinterpret_cast<uintptr_t>(&__data_start));
    memset(&__bss_start, 0,
           reinterpret_cast<uintptr_t>(&__bss_end) - reinterpret_cast<uintptr_t>(&__bss_start));
    reg(kCpacr) |= 0xFu << 20;  // CP10 and CP11: the FPU, full access
    // The barriers make the new access rights hold for the next instructions; a floating-point
    // instruction before this point would fault.
    __asm volatile("dsb\n isb");
    reg(kShcsr) &= ~(kShcsrUsgFaultEna | kShcsrBusFaultEna | kShcsrMemFaultEna);
    an505_console_init();
    krn_port_set_core_clock(AN505_CORE_CLOCK_HZ);
    // Constructors run last, with data, FPU, console and clock ready, but before an505_main has
    // started anything.
    for (auto* fn = __init_array_start; fn < __init_array_end; fn++) {
        (*fn)();
    }
    an505_exit(an505_main());
}

extern "C" void an505_console_init(void) {
    reg(kUartBauddiv) = 16;
    // Writes the whole register, so only the transmitter is on.
    reg(kUartCtrl) = kCtrlTxEnable;
}

// Blocks until the UART has taken the last byte, and works with interrupts masked. Line ends are
// not translated, so callers send \r\n themselves.
extern "C" void an505_console_write(const char* data, size_t size) {
    for (size_t i = 0; i < size; i++) {
        while (reg(kUartState) & kStateTxFull) {
        }
        reg(kUartData) = static_cast<uint8_t>(data[i]);
    }
}

extern "C" void an505_console_puts(const char* text) { an505_console_write(text, strlen(text)); }

extern "C" void an505_exit(int code) {
    // Semihosting SYS_EXIT_EXTENDED: application exit with a status.
    static uint32_t block[2];
    block[0] = 0x20026;  // ADP_Stopped_ApplicationExit
    block[1] = static_cast<uint32_t>(code);
    // Semihosting takes the operation in r0 and the argument block in r1. The memory clobber
    // forces both words of the block to be stored before the breakpoint; exit code 2 sends 0x20026
    // and 2.
    register uint32_t op __asm("r0") = 0x20;
    register uint32_t* arg __asm("r1") = block;
    __asm volatile("bkpt #0xab" : "+r"(op) : "r"(arg) : "memory");
    // Keeps the function from returning if the host lets the core run on.
    for (;;) {
        __asm volatile("wfi");
    }
}

// The kernel's halt on this board: say why and stop the emulation.
extern "C" void krn_port_board_halt(const char* reason) {
    an505_console_puts("\r\nhalted: ");
    an505_console_puts(reason ? reason : "?");
    an505_console_puts("\r\n");
    an505_exit(3);
}

// newlib's few system calls, for the formatting functions.
extern "C" {
// The descriptor is ignored, so stdout and stderr both reach the console. Reporting the full size
// leaves newlib nothing to retry.
int _write(int, const char* data, int size) {
    an505_console_write(data, static_cast<size_t>(size));
    return size;
}
// Refuses each request, so newlib's allocator gets no memory through this call.
void* _sbrk(ptrdiff_t) { return reinterpret_cast<void*>(-1); }
int _close(int) { return -1; }
int _fstat(int, void*) { return -1; }
// Presents each descriptor as a terminal.
int _isatty(int) { return 1; }
int _lseek(int, int, int) { return -1; }
// Zero bytes read means end of file, so input functions return at once.
int _read(int, char*, int) { return 0; }
void _exit(int code) { an505_exit(code); }
int _kill(int, int) { return -1; }
int _getpid(void) { return 1; }
}
