/*
 * Sets up PWM outputs and changes their duty cycle. Initialisation checks the parameters, routes
 * the pin, allocates the descriptor and starts the slice; the caller keeps the descriptor until
 * molt_hal_pwm_deinit frees it. Two channels share a slice, and with it the divider, wrap value
 * and enable bit.
 */
#include <molt_hal/pwm.h>

#include <molt/core/check.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <platform/rp2350/clocks.h>
#include <platform/rp2350/pwm.h>

namespace {

constexpr const char* kTag = "MoltHalPwm";
// The wrap register is 16 bits wide and holds top = 2^bits, so 15 bits is the most it can take.
constexpr uint8_t kMaxBits = 15;
constexpr uint32_t kMaxDivider = 255;

// Output polarity of both channels of each slice (one register holds both).
bool slice_invert[NUM_PWM_SLICES][2];

// Pins below 32 use slices 0 to 7 and the higher pins slices 8 to 11, both repeating: pin 31 gives
// 7, pins 32 and 40 give 8, and pin 47 gives 11.
uint32_t slice_of(uint32_t pin) { return pin < 32 ? (pin / 2) % 8 : ((pin / 2) % 4) + 8; }

}  // namespace

extern "C" uint32_t molt_hal_pwm_divider(uint32_t clk_sys_hz, uint8_t bits, uint32_t freq_hz) {
    if (bits < 1 || bits > kMaxBits || freq_hz == 0) {
        return 0;
    }
    // Adding half a step rate rounds to the nearest divider. At 150 MHz, 8 bits and 10 kHz, the
    // step rate is 2560000 and the divider 59, so the real frequency is about 9.93 kHz. The 64-bit
    // type keeps the shift from overflowing.
    const uint64_t step_hz = static_cast<uint64_t>(freq_hz) << bits;
    const uint64_t divider = (static_cast<uint64_t>(clk_sys_hz) + step_hz / 2) / step_hz;
    if (divider < 1 || divider > kMaxDivider) {
        return 0;
    }
    return static_cast<uint32_t>(divider);
}

extern "C" MoltHalPwm* molt_hal_pwm_init(const GpioPin* gpio, uint8_t bits, uint32_t freq_hz,
                                         bool invert) {
    molt_check(gpio);
    molt_check(gpio->pin < GPIO_PIN_COUNT);
    molt_check(bits >= 1 && bits <= kMaxBits);
    molt_check(freq_hz > 0);
    const uint32_t sys_hz = clock_get_hz(clk_sys);
    const uint32_t divider = molt_hal_pwm_divider(sys_hz, bits, freq_hz);
    molt_check(divider != 0);

    molt_hal_gpio_init_ex(gpio, GpioModeOutputPushPull, GpioPullNo, GpioSpeedLow, GpioAltFn4Pwm);
    molt_hal_gpio_set_drive_strength(gpio, GpioDriveStrengthMedium);

    auto* pwm = static_cast<MoltHalPwm*>(molt_malloc(sizeof(MoltHalPwm)));
    pwm->gpio = gpio;
    pwm->slice_num = slice_of(gpio->pin);
    pwm->channel_num = gpio->pin % 2;
    pwm->top = 1u << bits;
    pwm->invert = invert;

    MOLT_LOG_D(kTag, "PWM %d: slice_num: %ld, channel_num: %ld, frequency: %.2f kHz, div: %u",
               static_cast<int>(gpio->pin), static_cast<long>(pwm->slice_num),
               static_cast<long>(pwm->channel_num),
               static_cast<double>(sys_hz) / divider / pwm->top / 1000.0,
               static_cast<unsigned>(divider));

    pwm_set_clkdiv_int_frac4(pwm->slice_num, static_cast<uint8_t>(divider), 0);
    pwm_set_wrap(pwm->slice_num, static_cast<uint16_t>(pwm->top));
    // The polarity call sets both channels, so the other channel's stored setting is passed along
    // to keep it unchanged.
    slice_invert[pwm->slice_num][pwm->channel_num] = invert;
    pwm_set_output_polarity(pwm->slice_num, slice_invert[pwm->slice_num][PWM_CHAN_A],
                            slice_invert[pwm->slice_num][PWM_CHAN_B]);
    pwm_set_enabled(pwm->slice_num, true);
    return pwm;
}

extern "C" void molt_hal_pwm_set_duty_cycle(MoltHalPwm* pwm, uint32_t value) {
    molt_check(pwm);
    // Clamping before the 16-bit cast matters: 65536 would otherwise become 0 and switch the
    // output to the opposite extreme.
    if (value > pwm->top) {
        value = pwm->top;
    }
    pwm_set_chan_level(pwm->slice_num, pwm->channel_num, static_cast<uint16_t>(value));
}

extern "C" void molt_hal_pwm_deinit(MoltHalPwm* pwm) {
    molt_check(pwm);
    molt_hal_gpio_init_ex(pwm->gpio, GpioModeInput, GpioPullNo, GpioSpeedLow, GpioAltFnUnused);
    pwm_set_enabled(pwm->slice_num, false);
    molt_free(pwm);
}
