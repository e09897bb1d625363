// The display backlight PWM.
#include <molt_bsp/display_backlight.h>

#include <molt/core/log.h>
#include <molt_hal/pwm.h>
#include <molt_hal/resources.h>
#include <platform/rp2350/timer.h>

namespace {

// Drives the backlight from a PWM channel that exists only while the brightness is non-zero. The
// first non-zero request creates the channel and runs a fixed start duty before applying the
// requested value. Later requests only change the duty, and zero releases the channel, so the next
// non-zero request goes through the start phase again.
constexpr const char* kTag = "Display Backlight";
constexpr uint8_t kBits = 8;
constexpr uint32_t kFrequencyHz = 40000;
constexpr uint32_t kStartDuty = 140;
constexpr uint32_t kStartWaitUs = 2400;

MoltHalPwm* g_pwm;

}  // namespace

extern "C" void molt_bsp_display_backlight_init(void) {}

extern "C" void molt_bsp_display_backlight_set_brightness(uint8_t brightness) {
    molt_log_print_format(MoltLogLevelDebug, kTag, "Setting backlight brightness to %u",
                          static_cast<unsigned>(brightness));
    if (brightness == 0) {
        if (g_pwm != nullptr) {
            molt_hal_pwm_set_duty_cycle(g_pwm, 0);
            molt_hal_pwm_deinit(g_pwm);
            g_pwm = nullptr;
        }
        return;
    }
    if (g_pwm == nullptr) {
        g_pwm = molt_hal_pwm_init(&gpio_display_backlight_pwm, kBits, kFrequencyHz, false);
        molt_hal_pwm_set_duty_cycle(g_pwm, kStartDuty);
        // At 40 kHz a period is 25 us, so this wait holds the start duty for 96 periods, even when
        // a lower brightness was requested.
        busy_wait_us(kStartWaitUs);
        molt_log_print_format(MoltLogLevelDebug, kTag,
                              "Backlight PWM initialized with resolution %u bits and frequency %u Hz",
                              static_cast<unsigned>(kBits), static_cast<unsigned>(kFrequencyHz));
    }
    molt_hal_pwm_set_duty_cycle(g_pwm, brightness);
}
