// Device start-up: the vector table's first words and the reset handler. The reset handler
// copies the initialised data and the code that must run from RAM (.time_critical: interrupt
// paths served while the flash is busy) from their load addresses in flash, clears the bss,
// runs the static constructors and enters the firmware.
#include <cstdint>

extern "C" {
extern uint32_t __data_load[], __data_start[], __data_end[];
extern uint32_t __time_critical_load[], __time_critical_start[], __time_critical_end[];
extern uint32_t __bss_start[], __bss_end[];
extern uint32_t __main_stack_top[];
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);
[[noreturn]] void t2_reset(void);
void molt_firmware_main(void);  // the firmware's entry
void HardFault_Handler(void);
void krn_port_pendsv_handler(void);
void krn_port_systick_handler(void);
}

namespace {

// Word copies and clears by hand: the C library's are not yet usable (its code may need .data).
void copy_words(uint32_t* to, const uint32_t* from, const uint32_t* to_end) {
    while (to < to_end) {
        *to++ = *from++;
    }
}

[[noreturn]] void unexpected_exception() {
    for (;;) {
    }
}

}  // namespace

// The core's exceptions; the peripheral lines go through the platform's vector table in RAM.
__attribute__((section(".vectors"), used)) void* const g_vectors[16] = {
    __main_stack_top,
    reinterpret_cast<void*>(t2_reset),
    reinterpret_cast<void*>(unexpected_exception),  // NMI
    reinterpret_cast<void*>(HardFault_Handler),
    reinterpret_cast<void*>(unexpected_exception),  // MemManage
    reinterpret_cast<void*>(unexpected_exception),  // BusFault
    reinterpret_cast<void*>(unexpected_exception),  // UsageFault
    reinterpret_cast<void*>(unexpected_exception),  // SecureFault
    nullptr, nullptr, nullptr,
    reinterpret_cast<void*>(unexpected_exception),  // SVCall
    reinterpret_cast<void*>(unexpected_exception),  // DebugMonitor
    nullptr,
    reinterpret_cast<void*>(krn_port_pendsv_handler),
    reinterpret_cast<void*>(krn_port_systick_handler),
};

extern "C" [[noreturn]] void t2_reset(void) {
    copy_words(__data_start, __data_load, __data_end);
    copy_words(__time_critical_start, __time_critical_load, __time_critical_end);
    for (uint32_t* p = __bss_start; p < __bss_end; p++) {
        *p = 0;
    }
    for (void (**ctor)(void) = __init_array_start; ctor < __init_array_end; ctor++) {
        (*ctor)();
    }
    molt_firmware_main();
    unexpected_exception();
}
