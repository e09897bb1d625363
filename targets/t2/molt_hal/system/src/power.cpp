/*
 * Handles reboots, the counter that vetoes deep sleep, and deep sleep itself. Sleeping moves the
 * chip to the crystal, shuts down the PLLs and ring oscillator, waits on a hardware alarm and then
 * rebuilds the clocks. The sleep function does not look at the insomnia counter, so its caller
 * must ask molt_hal_power_sleep_available first.
 */
#include <molt_hal/power.h>

#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt_hal/clock.h>
#include <platform/rp2350/bootrom.h>
#include <platform/rp2350/clocks.h>
#include <platform/rp2350/timer.h>
#include <platform/rp2350/watchdog.h>

namespace {

constexpr uint32_t kXoscHz = 12'000'000;
constexpr uint32_t kSleepEnable1TimerOnly = 0x000A0000u;
// Clock sources of the slow-clock set-up (the chip's CLK_x_CTRL SRC/AUXSRC values).
constexpr uint32_t kRefSrcXosc = 2;
constexpr uint32_t kSysSrcRef = 0;
constexpr uint32_t kPeriAuxSrcSys = 0;

volatile uint8_t insomnia;

// Gives the alarm back as soon as it fires, which is how the code after the sleep can tell whether
// it still has to clean up.
void wake_alarm(uint alarm_num) {
    hardware_alarm_set_callback(alarm_num, nullptr);
    hardware_alarm_unclaim(alarm_num);
}

}  // namespace

extern "C" void molt_hal_power_reset(void) { watchdog_reboot(0, 0, 0); }

extern "C" void molt_hal_power_enter_bootsel(void) { rom_reset_usb_boot(0, 0); }

extern "C" void molt_hal_power_insomnia_enter(void) {
    // The critical section keeps the check and the update together, so an interrupt cannot change
    // the counter between them.
    molt::CriticalSection critical;
    molt_check(insomnia < UINT8_MAX);
    insomnia = static_cast<uint8_t>(insomnia + 1);
}

extern "C" void molt_hal_power_insomnia_exit(void) {
    molt::CriticalSection critical;
    molt_check(insomnia > 0);
    insomnia = static_cast<uint8_t>(insomnia - 1);
}

extern "C" bool molt_hal_power_sleep_available(void) { return insomnia == 0; }

extern "C" uint32_t molt_hal_power_deep_sleep(uint32_t expected_idle_ticks) {
    const uint64_t start_us = time_us_64();

    // The order matters: clk_ref moves to the crystal and clk_sys to clk_ref before the PLLs and
    // the ring oscillator stop, or the processor could lose its running clock.
    clock_configure_undivided(clk_ref, kRefSrcXosc, 0, kXoscHz);
    clock_configure_undivided(clk_sys, kSysSrcRef, 0, kXoscHz);
    clock_stop(clk_adc);
    clock_stop(clk_usb);
    clock_stop(clk_hstx);
    clock_configure_undivided(clk_peri, 0, kPeriAuxSrcSys, kXoscHz);
    pll_deinit(pll_sys);
    pll_deinit(pll_usb);
    molt_hal_clock_rosc_disable();

    clocks_sleep_hw->sleep_en0 = 0;
    clocks_sleep_hw->sleep_en1 = kSleepEnable1TimerOnly;

    const int alarm = hardware_alarm_claim_unused(false);
    // With no free alarm nothing would end the sleep on time, so the wait is skipped and the
    // clocks are simply restored.
    if (alarm >= 0) {
        const uint alarm_num = static_cast<uint>(alarm);
        hardware_alarm_set_callback(alarm_num, &wake_alarm);
        const uint64_t sleep_us = static_cast<uint64_t>(expected_idle_ticks) * 1000u;
        const bool past = hardware_alarm_set_target(alarm_num, delayed_by_us(start_us, sleep_us));
        // If the target time has already passed, no alarm will fire, so the processor must not
        // wait for one.
        if (!past) {
            m33_hw->scr |= M33_SCR_SLEEPDEEP_BITS;
            __wfi();
            m33_hw->scr &= ~M33_SCR_SLEEPDEEP_BITS;
        }
    }

    molt_hal_clock_rosc_enable();
    clocks_sleep_hw->sleep_en0 = 0xFFFFFFFFu;
    clocks_sleep_hw->sleep_en1 = 0xFFFFFFFFu;
    molt_hal_clock_init();
    // Still claimed means that another interrupt ended the sleep or the target was already past.
    if (alarm >= 0 && hardware_alarm_is_claimed(static_cast<uint>(alarm))) {
        hardware_alarm_cancel(static_cast<uint>(alarm));
        hardware_alarm_set_callback(static_cast<uint>(alarm), nullptr);
        hardware_alarm_unclaim(static_cast<uint>(alarm));
    }

    const uint64_t slept_ms = (time_us_64() - start_us) / 1000u;
    return static_cast<uint32_t>(slept_ms * 1000u / molt_kernel_get_tick_frequency());
}
