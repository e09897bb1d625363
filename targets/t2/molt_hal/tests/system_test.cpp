// PWM, ADC, clock output and the insomnia counter.
#include <molt_hal/adc.h>
#include <molt_hal/clock.h>
#include <molt_hal/cpu.h>
#include <molt_hal/power.h>
#include <molt_hal/pwm.h>
#include <molt_hal/resources.h>

#include <string>

#include "hal_fixture.h"

namespace {

constexpr uint32_t kSys = 150'000'000;

// The divider is the clock over frequency times 2^bits, rounded to the nearest integer. For the
// backlight, 150000000 / (40000 * 256) is 14.65, which gives 15. The clock is an argument, so no
// simulated chip is needed.
TEST(PwmDivider, FollowsTheClockAndRefusesWhatWouldGiveAWrongFrequency) {
    struct Case {
        uint8_t bits;
        uint32_t freq_hz;
        uint32_t divider;  // 0: refused
    };
    const Case cases[] = {
        {8, 40000, 15},     // the backlight
        {12, 2000, 18},     // the identification output
        {1, 1000000, 75},
        {15, 100, 46},
        {8, 0, 0},          // no frequency
        {0, 1000, 0},       // no resolution
        {16, 100, 0},       // 2^16 does not fit the 16-bit wrap register
        {8, 100, 0},        // divider 5859: more than 8 bits
        {15, 10000, 0},     // divider 0.46 rounds to 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(molt_hal_pwm_divider(kSys, c.bits, c.freq_hz), c.divider)
            << int(c.bits) << " bits at " << c.freq_hz << " Hz";
    }
}

struct SystemTest : HalFixture {};

TEST_F(SystemTest, PwmSetsSliceFrequencyAndClampsTheDuty) {
    const unsigned pin = gpio_display_backlight_pwm.pin;
    const unsigned slice = sim::Pwm::slice_of_pin(pin);
    double half = -1;
    double at_top = -1;
    double above_top = -1;
    run_ok([&] {
        MoltHalPwm* pwm = molt_hal_pwm_init(&gpio_display_backlight_pwm, 8, 40000, false);
        // The top is 2^8, so the counter runs through 257 values, 0 to 256. The frequency below is
        // therefore about 38.9 kHz and not the 40 kHz asked for.
        EXPECT_EQ(pwm->top, 256u);
        EXPECT_EQ(pwm->slice_num, slice);
        // 128 of 257 counts is a duty of about 0.498, hence the tolerance around one half.
        molt_hal_pwm_set_duty_cycle(pwm, 128);
        half = chip->pwm.duty(pin);
        molt_hal_pwm_set_duty_cycle(pwm, 256);
        at_top = chip->pwm.duty(pin);
        molt_hal_pwm_set_duty_cycle(pwm, 5000);
        above_top = chip->pwm.duty(pin);
        EXPECT_EQ(chip->pwm.slice(slice).div_int, 15);
        EXPECT_EQ(chip->pwm.slice(slice).top, 256);
        EXPECT_NEAR(chip->pwm.frequency_hz(slice), 150e6 / 15 / 257, 200.0);
        molt_hal_pwm_deinit(pwm);
        EXPECT_FALSE(chip->pwm.slice(slice).enabled);
    });
    EXPECT_NEAR(half, 0.5, 0.01);
    EXPECT_GT(at_top, 0.99);
    // An exact comparison works because 5000 is cut to the top of 256 and so gives the very same
    // duty.
    EXPECT_EQ(above_top, at_top);
}

TEST_F(SystemTest, PwmKeepsThePolarityOfTheOtherChannel) {
    // GPIO 6 and 7 share slice 3 (channels A and B).
    run_ok([&] {
        MoltHalPwm* a = molt_hal_pwm_init(&gpio_display_backlight_pwm, 8, 40000, true);
        // The second init sets up the slice that the first one already uses, and may change just
        // its own channel's inversion.
        MoltHalPwm* b = molt_hal_pwm_init(&gpio_haptic_en, 8, 40000, false);
        EXPECT_TRUE(chip->pwm.slice(3).invert_a);
        EXPECT_FALSE(chip->pwm.slice(3).invert_b);
        molt_hal_pwm_deinit(b);
        molt_hal_pwm_deinit(a);
    });
}

TEST_F(SystemTest, AdcReadsThePinVoltage) {
    // Pin 42 reads channel 2. Half of the 3.3 V range gives about half of 4096, so 2048.
    chip->adc.set_voltage(2, 1.65);
    static constexpr GpioPin pin42 = {42};
    uint16_t raw = 0;
    float volts = 0;
    run_ok([&] {
        molt_hal_adc_init();
        molt_hal_adc_gpio_init(&pin42);
        raw = molt_hal_adc_read(&pin42);
        volts = molt_hal_adc_read_voltage(&pin42);
    });
    EXPECT_NEAR(raw, 2048, 2);
    EXPECT_NEAR(volts, 1.65f, 0.01f);
}

TEST_F(SystemTest, ClockOutputSplitsTheDivider) {
    run_ok([&] {
        // The divider splits into a whole part and a fraction in units of 1/65536: 2.5 becomes 2
        // and 0.5 * 65536 = 32768.
        molt_hal_clock_out_to_gpio13(MoltHalClockSourceSys, 2.5f);
        EXPECT_EQ(chip->clocks.gpout_source, 8);
        EXPECT_EQ(chip->clocks.gpout_int, 2u);
        EXPECT_EQ(chip->clocks.gpout_frac, 32768u);
    });
}

TEST_F(SystemTest, InsomniaEnteredTwiceNeedsTwoExits) {
    run_ok([] {
        EXPECT_TRUE(molt_hal_power_sleep_available());
        molt_hal_power_insomnia_enter();
        molt_hal_power_insomnia_enter();
        molt_hal_power_insomnia_exit();
        // Two enters and one exit leave the count at 1, which still forbids sleep. A plain flag
        // would already be cleared here.
        EXPECT_FALSE(molt_hal_power_sleep_available());
        molt_hal_power_insomnia_exit();
        EXPECT_TRUE(molt_hal_power_sleep_available());
    });
}

TEST_F(SystemTest, CycleCounterRunsAtTheSystemClock) {
    run_ok([] {
        molt_hal_cortex_init_early();
        EXPECT_EQ(molt_hal_cpu_get_cycles_per_us(), 150u);
        const uint32_t before = molt_hal_cpu_get_cycle_count();
        molt_delay_us(100);
        const uint32_t after = molt_hal_cpu_get_cycle_count();
        // The unsigned difference stays right if the counter wraps between the two reads. It is a
        // lower bound of 15000 cycles, since the calls around the delay add their own.
        EXPECT_GE(after - before, 100u * 150u);
    });
}

struct Misuse {
    const char* name;
    void (*body)();
};

class SystemMisuseTest : public HalFixture, public ::testing::WithParamInterface<Misuse> {};

TEST_P(SystemMisuseTest, FailsItsCheck) { run_crash(GetParam().body, kCheckFailed); }

// The three PWM cases use settings for which the divider table above expects 0, so init must crash
// on a refused divider instead of running at a wrong frequency.
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemMisuseTest,
    ::testing::Values(
        Misuse{"PwmSixteenBits",
               [] { (void)molt_hal_pwm_init(&gpio_display_backlight_pwm, 16, 100, false); }},
        Misuse{"PwmZeroFrequency",
               [] { (void)molt_hal_pwm_init(&gpio_display_backlight_pwm, 8, 0, false); }},
        Misuse{"PwmDividerTooLarge",
               [] { (void)molt_hal_pwm_init(&gpio_display_backlight_pwm, 8, 100, false); }},
        Misuse{"InsomniaExitAtZero", [] { molt_hal_power_insomnia_exit(); }},
        Misuse{"AdcInitTwice",
               [] {
                   molt_hal_adc_init();
                   molt_hal_adc_init();
               }},
        Misuse{"AdcPinWithoutChannel",
               [] {
                   // The ADC is initialised first, here and in the next case, so that the crash is
                   // about the pin and not about the converter.
                   molt_hal_adc_init();
                   molt_hal_adc_gpio_init(&gpio_main_expander_int);  // GPIO 39
               }},
        Misuse{"AdcReadOfUninitialisedChannel",
               [] {
                   // This pin is never passed to molt_hal_adc_gpio_init, the step
                   // AdcReadsThePinVoltage takes before it reads.
                   static constexpr GpioPin pin44 = {44};
                   molt_hal_adc_init();
                   (void)molt_hal_adc_read(&pin44);
               }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
