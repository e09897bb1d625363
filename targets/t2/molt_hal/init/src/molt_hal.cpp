/*
 * Runs the board's start-up in two stages, one before the scheduler and one on the Init thread,
 * and gives the crash handler a way to name the active interrupt.
 */
#include <molt_hal/molt_hal.h>

#include <molt/core/crash.h>
#include <platform/rp2350/irq.h>

#include <molt_hal/nvm.h>
#include <molt_hal/otp.h>

namespace {

// Crash reports name the interrupt they came from.
bool interrupt_name_lookup(uint32_t* exception_number, const char** name) {
    // Zero means thread mode: the outputs stay untouched and the report names no interrupt.
    const uint exception = __get_current_exception();
    if (exception == 0) {
        // The name lookup takes a uint8_t, so a number above 255 is reported with a null name
        // instead of being cut to a wrong one.
        return false;
    }
    *exception_number = exception;
    *name = exception <= UINT8_MAX ? molt_hal_interrupt_get_name(static_cast<uint8_t>(exception))
                                   : nullptr;
    return true;
}

}  // namespace

extern "C" void molt_hal_init_early(void) {
    molt_hal_cortex_init_early();
    // Registered before the remaining steps, so a crash in one of them can already name its
    // interrupt.
    molt_crash_set_interrupt_name_lookup(&interrupt_name_lookup);
    molt_hal_nvm_init();
    molt_hal_os_init();
    molt_hal_i2c_init_control();
    molt_hal_i2c_init_main();
    molt_hal_i2c_init_cpu();
}

extern "C" void molt_hal_init(void) {
    molt_hal_gpio_interrupt_init();
    molt_hal_adc_init();
    molt_hal_otp_init();
}
