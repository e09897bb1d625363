// Pins, edge callbacks, interrupt lines and their names.
#include <molt_hal/gpio.h>
#include <molt_hal/interrupt.h>
#include <molt_hal/resources.h>

#include <molt/core/kernel.h>
#include <platform/rp2350/irq.h>

#include <string>

#include "hal_fixture.h"

namespace {

// In the level and edge tests pin 39 is the input and pin 40 the output.
constexpr GpioPin kPin39 = {39};
constexpr GpioPin kPin40 = {40};

struct GpioTest : HalFixture {
    sim::Net& net(unsigned pin) { return chip->gpio.net(pin); }
};

int g_calls;
// Counts through the context pointer, so each registration can have its own counter and a test can
// tell which one ran.
void count_call(void* context) {
    g_calls++;
    *static_cast<int*>(context) += 1;
}

TEST_F(GpioTest, OpenDrainReadsTheBusNotTheLatch) {
    // An open-drain output can only pull low, so the net needs this pull-up to read high once
    // released.
    net(40).set_external_pull(sim::Pull::Up);
    const auto finger = net(40).add_driver("finger");
    run_ok([&] {
        molt_hal_gpio_init_simple(&kPin40, GpioModeOutputOpenDrain);
        EXPECT_TRUE(molt_hal_gpio_read(&kPin40));  // starts released
        molt_hal_gpio_write_open_drain(&kPin40, false);
        EXPECT_FALSE(molt_hal_gpio_read(&kPin40));
        EXPECT_FALSE(net(40).level());
        molt_hal_gpio_write_open_drain(&kPin40, true);
        EXPECT_TRUE(net(40).level());
        // Released by us, held low by someone else on the bus: the read shows the bus.
        net(40).drive(finger, sim::Drive::Low);
        EXPECT_FALSE(molt_hal_gpio_read(&kPin40));
        // The released pin does not drive high, so the other driver's low meets no opposing
        // driver.
        EXPECT_FALSE(net(40).contention());
    });
}

TEST_F(GpioTest, PushPullDrivesTheLineAndInputFollowsIt) {
    const auto finger = net(39).add_driver("finger");
    run_ok([&] {
        molt_hal_gpio_init_simple(&kPin40, GpioModeOutputPushPull);
        molt_hal_gpio_write(&kPin40, true);
        EXPECT_TRUE(net(40).level());
        molt_hal_gpio_write(&kPin40, false);
        EXPECT_FALSE(net(40).level());
        molt_hal_gpio_init(&kPin39, GpioModeInput, GpioPullUp, GpioSpeedLow);
        // Nothing drives the net yet; the high level comes from the pull-up alone.
        EXPECT_TRUE(molt_hal_gpio_read(&kPin39));
        net(39).drive(finger, sim::Drive::Low);
        EXPECT_FALSE(molt_hal_gpio_read(&kPin39));
    });
}

// Covers the whole life of a callback: a fall is counted, removal silences the pin, and a new
// callback for the other edge is accepted. The separate counters show that the old registration
// stays dead.
TEST_F(GpioTest, EdgeCallbackFiresAndPinCanBeRegisteredAgainAfterRemoval) {
    const auto finger = net(39).add_driver("finger");
    int falls = 0;
    int rises = 0;
    run_ok([&] {
        molt_hal_gpio_interrupt_init();
        molt_hal_gpio_init(&kPin39, GpioModeInput, GpioPullUp, GpioSpeedLow);
        molt_hal_gpio_add_int_callback(&kPin39, GpioConditionFall, &count_call, &falls);
        net(39).drive(finger, sim::Drive::Low);
        molt_delay_ms(1);
        // Releasing lets the pull-up raise the line. This rising edge must not be counted, so
        // falls stays at 1.
        net(39).drive(finger, sim::Drive::Release);
        molt_delay_ms(1);
        EXPECT_EQ(falls, 1);

        molt_hal_gpio_remove_int_callback(&kPin39);
        // The line stays low from here, so the release further down gives the new callback its
        // rising edge.
        net(39).drive(finger, sim::Drive::Low);
        molt_delay_ms(1);
        EXPECT_EQ(falls, 1);

        molt_hal_gpio_add_int_callback(&kPin39, GpioConditionRise, &count_call, &rises);
        net(39).drive(finger, sim::Drive::Release);
        molt_delay_ms(1);
        EXPECT_EQ(rises, 1);
        EXPECT_EQ(falls, 1);
    });
}

// The callback is registered once only. After disabling and enabling, it must still react to rises
// and ignore falls, without being given the condition again.
TEST_F(GpioTest, DisableAndEnableKeepTheCondition) {
    const auto finger = net(39).add_driver("finger");
    int rises = 0;
    run_ok([&] {
        molt_hal_gpio_interrupt_init();
        molt_hal_gpio_init(&kPin39, GpioModeInput, GpioPullUp, GpioSpeedLow);
        molt_hal_gpio_add_int_callback(&kPin39, GpioConditionRise, &count_call, &rises);
        molt_hal_gpio_disable_int_callback(&kPin39);
        // This pair contains a full rising edge, which would be counted if the callback were still
        // enabled. The later check that rises is still 0 also shows that the edge was not kept and
        // delivered on enabling.
        net(39).drive(finger, sim::Drive::Low);
        net(39).drive(finger, sim::Drive::Release);
        molt_delay_ms(1);
        EXPECT_EQ(rises, 0);
        molt_hal_gpio_enable_int_callback(&kPin39);
        net(39).drive(finger, sim::Drive::Low);  // a fall: not asked for
        molt_delay_ms(1);
        EXPECT_EQ(rises, 0);
        net(39).drive(finger, sim::Drive::Release);
        molt_delay_ms(1);
        EXPECT_EQ(rises, 1);
    });
}

int g_isr_calls;
// Adds the context value instead of 1, so a right total also proves that the context pointer
// reached the handler.
void isr(void* context) { g_isr_calls += *static_cast<int*>(context); }

TEST_F(GpioTest, InterruptLineRunsItsHandlerAndRemovalDisablesIt) {
    int weight = 3;
    run_ok([&] {
        // Never registered: removal leaves the line disabled and does not crash.
        molt_hal_interrupt_set_isr(MoltHalInterruptIdSpareIrq0, nullptr, nullptr);
        EXPECT_FALSE(irq_is_enabled(SPARE_IRQ_0));

        molt_hal_interrupt_set_isr(MoltHalInterruptIdSpareIrq0, &isr, &weight);
        EXPECT_TRUE(irq_is_enabled(SPARE_IRQ_0));
        EXPECT_EQ(irq_get_priority(SPARE_IRQ_0), 0xA0u);  // the scheduler runs
        // Raises the line from software, so no peripheral is needed; the delay after it gives the
        // handler time to run.
        irq_set_pending(SPARE_IRQ_0);
        molt_delay_ms(1);
        EXPECT_EQ(g_isr_calls, 3);

        molt_hal_interrupt_set_isr(MoltHalInterruptIdSpareIrq0, nullptr, nullptr);
        EXPECT_FALSE(irq_is_enabled(SPARE_IRQ_0));
        // The line may be registered again.
        molt_hal_interrupt_set_isr(MoltHalInterruptIdSpareIrq0, &isr, &weight);
        irq_set_pending(SPARE_IRQ_0);
        molt_delay_ms(1);
        // The total carries on from the first registration: 3 + 3 = 6.
        EXPECT_EQ(g_isr_calls, 6);
    });
}

TEST(InterruptNames, ExceptionNumbersMapToTheirNames) {
    struct Case {
        uint8_t number;
        const char* name;  // null: none
    };
    const Case cases[] = {
        {0, nullptr},          {1, "Reset"},          {3, "HardFault"},
        {8, nullptr},          {13, nullptr},         {15, "SysTick"},
        {16, "TIMER0_IRQ_0"},  {37, "IO_IRQ_BANK0"},  {49, "UART0_IRQ"},
        {55, "TRNG_IRQ"},      {56, nullptr},         {57, nullptr},
        {58, "PLL_SYS_IRQ"},   {61, "POWMAN_IRQ_TIMER"}, {62, nullptr},
        {255, nullptr},
    };
    for (const Case& c : cases) {
        const char* got = molt_hal_interrupt_get_name(c.number);
        if (c.name == nullptr) {
            // The cast makes a failure print the number, as a uint8_t would be printed as a
            // character.
            EXPECT_EQ(got, nullptr) << int(c.number);
        } else {
            // A missing name ends the test here, before the string comparison.
            ASSERT_NE(got, nullptr) << int(c.number);
            EXPECT_STREQ(got, c.name) << int(c.number);
        }
    }
    EXPECT_EQ(molt_hal_interrupt_get_time_in_isr_total(), 0u);
}

// Pins down board constants that other code relies on, so a change to the pin table has to be made
// here as well.
TEST(PinTable, NamedPinsAndKeysMatchTheBoard) {
    EXPECT_EQ(gpio_debug_tx.pin, 41u);
    // Two names for one pin: using gpio_m41 takes the debug output's pin.
    EXPECT_EQ(gpio_m41.pin, gpio_debug_tx.pin);
    EXPECT_EQ(gpio_cpu_int.pin, 35u);
    EXPECT_EQ(gpio_expander_int.pin, 46u);
    ASSERT_EQ(input_pins_count, 13u);
    EXPECT_STREQ(input_pins[0].name, "Key1");
    EXPECT_EQ(input_pins[0].key, 2u);
    EXPECT_STREQ(input_pins[6].name, "Up");
    EXPECT_EQ(input_pins[6].key, 2048u);
    uint32_t all = 0;
    for (size_t i = 0; i < input_pins_count; i++) {
        EXPECT_TRUE(input_pins[i].inverted);
        all |= input_pins[i].key;
    }
    EXPECT_EQ(all, 8191u);  // each key one distinct bit of 0..12
}

// One wrong call and the crash message it must produce. The body is a plain function pointer, so
// the lambdas below cannot capture anything.
struct Misuse {
    const char* name;
    void (*body)();
    const char* message;
};

// A valid callback for the cases in which something other than the function pointer must be
// refused.
void noop(void*) {}

class GpioMisuseTest : public HalFixture, public ::testing::WithParamInterface<Misuse> {};

// Each case passes only if its body ends in a crash with the given message.
TEST_P(GpioMisuseTest, IsFatal) { run_crash(GetParam().body, GetParam().message); }

INSTANTIATE_TEST_SUITE_P(
    Cases, GpioMisuseTest,
    ::testing::Values(
        Misuse{"BadMode",
               [] { molt_hal_gpio_init_simple(&kPin40, static_cast<GpioMode>(4)); },
               "Incorrect GpioMode"},
        Misuse{"BadPull",
               [] {
                   molt_hal_gpio_init(&kPin40, GpioModeInput, static_cast<GpioPull>(3),
                                      GpioSpeedLow);
               },
               "Incorrect GpioPull"},
        Misuse{"BadSpeed",
               [] {
                   molt_hal_gpio_init(&kPin40, GpioModeInput, GpioPullNo,
                                      static_cast<GpioSpeed>(2));
               },
               "Incorrect GpioSpeed"},
        Misuse{"PinOutOfRange",
               [] {
                   // Pin 48 is the first one past the last valid pin, 47. Being static, it can be
                   // used by address and outlives the call.
                   static constexpr GpioPin pin48 = {48};
                   molt_hal_gpio_set_drive_strength(&pin48, GpioDriveStrengthLow);
               },
               kCheckFailed},
        Misuse{"CallbackOnPinOutOfRange",
               [] {
                   static constexpr GpioPin pin48 = {48};
                   molt_hal_gpio_add_int_callback(&pin48, GpioConditionRise, &noop, nullptr);
               },
               kCheckFailed},
        Misuse{"NullCallback",
               [] { molt_hal_gpio_add_int_callback(&kPin39, GpioConditionRise, nullptr, nullptr); },
               kCheckFailed},
        Misuse{"SecondCallbackOnAPin",
               [] {
                   molt_hal_gpio_add_int_callback(&kPin39, GpioConditionRise, &noop, nullptr);
                   // The second registration asks for the other edge and is refused all the same:
                   // a pin holds one callback, not one for each edge.
                   molt_hal_gpio_add_int_callback(&kPin39, GpioConditionFall, &noop, nullptr);
               },
               kCheckFailed},
        Misuse{"LineOutOfRange",
               [] {
                   molt_hal_interrupt_set_isr(MoltHalInterruptIdMax, &noop, nullptr);
               },
               kCheckFailed},
        Misuse{"SecondHandlerOnALine",
               [] {
                   molt_hal_interrupt_set_isr(MoltHalInterruptIdSpareIrq1, &noop, nullptr);
                   // Registering the identical handler again is also refused; a line must first be
                   // cleared with a null handler, as the interrupt test above does.
                   molt_hal_interrupt_set_isr(MoltHalInterruptIdSpareIrq1, &noop, nullptr);
               },
               kCheckFailed}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
