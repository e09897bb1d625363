// The headphone detection driver against the headset model: detection, the microphone, the keys
// and their resistances, and the sampling of a key line that does not settle.
#include <headphones/headphones.h>

#include <gtest/gtest.h>

#include <molt/core/kernel.h>
#include <molt/core/record.h>
#include <molt/core/thread.h>
#include <molt/core/testing/testing.h>
#include <molt_hal/adc.h>
#include <molt_hal/gpio.h>
#include <molt_hal/resources.h>
#include <kernel/simcore.h>
#include <sim/chip/chip.h>
#include <sim/devices/headset.h>

#include <atomic>
#include <vector>

namespace {

using molt::testing::run_ok;

// Drives the detection driver with a simulated headset and checks what each headphones_update call
// returns and writes. The detect callback only counts connections and removals in these atomics,
// while the status is polled by the tests. Keys and microphone are produced either by the headset
// model or by setting the ADC voltage directly. Simulated time matters, because a measuring update
// sleeps between its samples.
std::atomic<int> g_connected{0}, g_disconnected{0};

void on_detect(void*, bool connected) { (connected ? g_connected : g_disconnected)++; }

// The headset is built on the chip, so the chip has to be declared first. The constructor leaves
// the ADC ready, which the driver needs before its own init.
struct Fixture {
    sim::Chip chip;
    sim::Headset headset{chip};
    Fixture() {
        molt_thread_init();
        molt::testing::spawn("Scrub", 4, [] { molt_thread_scrub(); });
        molt_record_init();
        molt_hal_gpio_interrupt_init();
        molt_hal_adc_init();
    }
    // Kept apart from the constructor so that a test can call it twice.
    void init() { headphones_init(&gpio_audio_hp_detect, &gpio_audio_key, on_detect, nullptr); }
    // The key line takes `volts[0]` now and each next value 25 ms after every further 50 ms, so
    // the driver's samples (now, +50 ms, +100 ms ...) read them in turn.
    void line_sequence(const std::vector<double>& volts) {
        chip.adc.set_voltage(sim::Headset::kKeyAdcChannel, volts[0]);
        for (size_t i = 1; i < volts.size(); i++) {
            const double v = volts[i];
            // The voltage is captured by value because the loop variable is gone when the event
            // fires. The fixture must outlive the last event.
            simcore::schedule_in(25'000 + 50'000 * (i - 1), [this, v] {
                chip.adc.set_voltage(sim::Headset::kKeyAdcChannel, v);
            });
        }
    }
};

// Covers both sides of the exclusive limits, the gap from 360 to 380 ohms, and values no key can
// have, such as -5.
TEST(Headphones, KeyResistanceTable) {
    struct Case {
        float ohms;
        HeadphonesStatus key;
    };
    const Case cases[] = {
        {-5, HeadphonesStatusNone},  {0, HeadphonesStatusNone},
        {1, HeadphonesStatusKeyPressedA},   {99.9f, HeadphonesStatusKeyPressedA},
        {100, HeadphonesStatusNone}, {150, HeadphonesStatusKeyPressedD},
        {200, HeadphonesStatusNone}, {270, HeadphonesStatusKeyPressedB},
        {359, HeadphonesStatusKeyPressedB}, {360, HeadphonesStatusNone},
        {380, HeadphonesStatusNone}, {381, HeadphonesStatusKeyPressedC},
        {799, HeadphonesStatusKeyPressedC}, {800, HeadphonesStatusNone},
        {5000, HeadphonesStatusNone},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(headphones_key_from_resistance(c.ohms), c.key) << c.ohms;
    }
}

TEST(Headphones, InsertMicrophoneKeysAndRemoval) {
    run_ok([] {
        Fixture f;
        f.init();
        HeadphonesStatus s = HeadphonesStatusUnknown;
        // Without a plug the status was None and stays None, so there is no change to report.
        EXPECT_FALSE(headphones_update(&s));
        f.headset.insert();
        molt_delay_ms(10);
        EXPECT_GE(g_connected.load(), 1) << "the detect interrupt reports the plug";
        EXPECT_TRUE(headphones_update(&s));
        EXPECT_EQ(s, HeadphonesStatusPresent);
        // The second update is the first to measure: the microphone's bias exceeds the initial 1.5
        // V and sets the microphone bit.
        EXPECT_TRUE(headphones_update(&s));
        EXPECT_EQ(s, HeadphonesStatusPresent | HeadphonesStatusMicrophonePresent);
        // The same bias is no longer above the learnt maximum, so nothing changes.
        EXPECT_FALSE(headphones_update(&s));
        f.headset.press(2);  // 270 Ohm
        EXPECT_TRUE(headphones_update(&s));
        EXPECT_EQ(s, HeadphonesStatusPresent | HeadphonesStatusMicrophonePresent |
                         HeadphonesStatusKeyPressedB);
        // The keys follow each other without a release, so each update must replace the previous
        // key bit and not add to it.
        for (unsigned key : {1u, 3u, 4u}) {
            f.headset.press(key);
            EXPECT_TRUE(headphones_update(&s));
            // Indexed by the model's key number; entries 0 and 2 are fillers, as the loop does not
            // use them.
            const HeadphonesStatus expected[] = {0, HeadphonesStatusKeyPressedA, 0,
                                                 HeadphonesStatusKeyPressedC,
                                                 HeadphonesStatusKeyPressedD};
            EXPECT_EQ(s & HEADPHONES_KEY_MASK, expected[key]) << key;
        }
        // Key 0 means none pressed: the key bit goes while the microphone bit stays.
        f.headset.press(0);
        EXPECT_TRUE(headphones_update(&s));
        EXPECT_EQ(s, HeadphonesStatusPresent | HeadphonesStatusMicrophonePresent);
        f.headset.remove();
        molt_delay_ms(10);
        EXPECT_GE(g_disconnected.load(), 1);
        EXPECT_TRUE(headphones_update(&s));
        EXPECT_EQ(s, HeadphonesStatusNone);
        EXPECT_FALSE(headphones_update(&s));
        // Without a microphone no key is ever recorded.
        f.headset.insert(false);
        molt_delay_ms(10);
        EXPECT_TRUE(headphones_update(&s));
        EXPECT_EQ(s, HeadphonesStatusPresent);
        f.chip.adc.set_voltage(sim::Headset::kKeyAdcChannel, 0.2);  // a 270 Ohm-looking level
        // The removal put the bias back to 1.5 V, so 0.2 V gives 0.2 / 1.3 * 2200, about 338 ohms.
        // That is in key B's range, but the microphone bit is missing.
        EXPECT_FALSE(headphones_update(&s));
    });
}

TEST(Headphones, SamplingUsesTheFirstStablePairAndKeepsTheStatusWhenNothingSettles) {
    run_ok([] {
        Fixture f;
        f.init();
        f.headset.insert();
        molt_delay_ms(10);
        HeadphonesStatus s = 0;
        // Two updates are needed before keys count: one for the plug, one for the microphone.
        ASSERT_TRUE(headphones_update(&s));
        ASSERT_TRUE(headphones_update(&s));
        ASSERT_EQ(s, HeadphonesStatusPresent | HeadphonesStatusMicrophonePresent);
        // Four unstable pairs use up the budget; the fifth pair is stable at 0.5 V (key C).
        f.line_sequence({0.5, 1.0, 0.5, 1.0, 0.5, 0.5});
        // 0.5 V falls in key C's range for a learnt bias between 1.875 V and about 3.39 V.
        EXPECT_TRUE(headphones_update(&s));
        EXPECT_EQ(s & HEADPHONES_KEY_MASK, HeadphonesStatusKeyPressedC);
        // A line that never settles changes nothing: key C stays.
        f.line_sequence({1.0, 0.5, 1.0, 0.5, 1.0, 0.5, 1.0, 0.5});
        // The update gives up after its sixth sample at 250 ms, before the last two values of the
        // sequence are applied.
        EXPECT_FALSE(headphones_update(&s));
        // Lets those remaining changes, due at 275 ms and 325 ms, pass before the line is fixed at
        // 0.5 V.
        molt_delay_ms(200);
        f.chip.adc.set_voltage(sim::Headset::kKeyAdcChannel, 0.5);
        // A settled line at key C's level gives the status already held, which shows that the
        // failed sampling did not clear it.
        EXPECT_FALSE(headphones_update(&s));
        EXPECT_EQ(s & HEADPHONES_KEY_MASK, HeadphonesStatusKeyPressedC);
    });
}

// The first init has to succeed; the second then finds the global instance set and stops at its
// check.
TEST(Headphones, ASecondInitIsFatal) {
    molt::testing::run_crash(
        [] {
            Fixture f;
            f.init();
            f.init();
        },
        "molt_check failed");
}

}  // namespace
