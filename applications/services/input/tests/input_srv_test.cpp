// The key input service against the control expander model, in virtual time: what a key press
// of a given length publishes and when, contact bounce, several keys in one reading, a key held
// at start-up, a missing expander, and a subscriber that blocks.
#include <gtest/gtest.h>

#include <molt/core/semaphore.h>
#include <molt/core/timer.h>

#include "input_fixture.h"

namespace {

using input_test::Board;
using input_test::describe;
using input_test::Seen;
using molt::testing::plain;
using molt::testing::run_ok;

// Reduces the events to their types, in arrival order, so that a test can compare the whole
// sequence in one check that leaves out ticks and counters.
std::vector<uint8_t> types_of(const std::vector<Seen>& events) {
    std::vector<uint8_t> out;
    for (const Seen& e : events) {
        out.push_back(e.type);
    }
    return out;
}

TEST(InputSrv, A200MsPressPublishesPressShortReleaseWithOnePressNumber) {
    run_ok([] {
        Board b;
        b.start();
        // Taken before the line moves, so the tick bounds below include the time the service needs
        // to register the change.
        const uint32_t t0 = molt_get_tick();
        b.key(InputKeyOk, true);
        molt_delay_ms(200);
        b.key(InputKeyOk, false);
        molt_delay_ms(50);
        // ASSERT, not EXPECT: with fewer than three events the indexes 0 and 2 below would run
        // past the end.
        ASSERT_EQ(b.events.size(), 3u) << describe(b.events);
        EXPECT_EQ(types_of(b.events),
                  (std::vector<uint8_t>{InputTypePress, InputTypeShort, InputTypeRelease}));
        for (const Seen& e : b.events) {
            EXPECT_EQ(e.key, InputKeyOk);
            EXPECT_EQ(e.counter, 1u);
            EXPECT_EQ(e.source, 0u);
        }
        // A clean change registers on the second pass after the line moved: within 2 ticks.
        EXPECT_LE(b.events[0].tick - t0, 3u);
        // The hold of 200 ms counts as 200 ticks, so one tick is 1 ms; the Release may lag the
        // line by up to 4 ticks.
        EXPECT_GE(b.events[2].tick - t0, 200u);
        EXPECT_LE(b.events[2].tick - t0, 204u);
    });
}

TEST(InputSrv, AOneSecondHoldPublishesLongAndRepeatsEvery150MsAndNoShort) {
    run_ok([] {
        Board b;
        b.start();
        b.key(InputKeyUp, true);
        // With Long at 300 ms and a Repeat each 150 ms after it, a hold of 1000 ms has room for
        // Repeats at 450, 600, 750 and 900. The next would fall at 1050, after the release, hence
        // exactly four.
        molt_delay_ms(1000);
        b.key(InputKeyUp, false);
        molt_delay_ms(50);
        ASSERT_EQ(types_of(b.events),
                  (std::vector<uint8_t>{InputTypePress, InputTypeLong, InputTypeRepeat,
                                        InputTypeRepeat, InputTypeRepeat, InputTypeRepeat,
                                        InputTypeRelease}))
            << describe(b.events);
        // Offsets are taken from the Press event and not from the line change, which keeps the
        // debounce delay out of them.
        const uint32_t press = b.events[0].tick;
        const uint32_t expected[] = {300, 450, 600, 750, 900};
        // Index 0 stands for the Long in events[1], indexes 1 to 4 for the Repeats in events[2] to
        // events[5]. The Release in events[6] has no time check here.
        for (size_t i = 0; i < 5; i++) {
            EXPECT_NEAR(static_cast<double>(b.events[1 + i].tick - press), expected[i], 1.0)
                << describe(b.events);
        }
        for (const Seen& e : b.events) {
            EXPECT_EQ(e.counter, 1u);
        }
    });
}

TEST(InputSrv, APressOfOneTimerTickStillCountsAsShort) {
    run_ok([] {
        Board b;
        b.start();
        b.key(InputKeyBack, true);
        // 250 ms is past one step of 150 ms but short of the 300 ms at which a hold gets its Long,
        // so the key still ends with Short.
        molt_delay_ms(250);
        b.key(InputKeyBack, false);
        molt_delay_ms(50);
        EXPECT_EQ(types_of(b.events),
                  (std::vector<uint8_t>{InputTypePress, InputTypeShort, InputTypeRelease}))
            << describe(b.events);
    });
}

TEST(InputSrv, ContactBounceShorterThanTheDebounceProducesNothing) {
    run_ok([] {
        Board b;
        b.start();
        // Toggles that reverse every tick never let the count reach its end.
        for (int i = 0; i < 10; i++) {
            b.key(InputKeyDown, true);
            molt_delay_tick(1);
            b.key(InputKeyDown, false);
            molt_delay_tick(1);
        }
        // The last toggle left the key up, as it was at the start. The wait gives a wrongly
        // counted bounce time to be published before the list is checked.
        molt_delay_ms(50);
        EXPECT_TRUE(b.events.empty()) << describe(b.events);
        // A bouncing press that then settles registers once.
        for (int i = 0; i < 3; i++) {
            b.key(InputKeyDown, true);
            molt_delay_tick(1);
            b.key(InputKeyDown, false);
            molt_delay_tick(1);
        }
        b.key(InputKeyDown, true);
        // The settled part stays under 300 ms, so the press has to end as Short; the three bounces
        // before it must add no events.
        molt_delay_ms(100);
        b.key(InputKeyDown, false);
        molt_delay_ms(50);
        EXPECT_EQ(types_of(b.events),
                  (std::vector<uint8_t>{InputTypePress, InputTypeShort, InputTypeRelease}))
            << describe(b.events);
    });
}

TEST(InputSrv, TwoKeysInOnePassGetConsecutivePressNumbersInTableOrder) {
    run_ok([] {
        Board b;
        b.start();
        {
            // Both lines fall before the service reads the port.
            molt::CriticalSection cs;
            // Key2 goes down first on purpose: if events followed the order of the calls, it would
            // get number 1 and the checks below would fail.
            b.key(InputKey2, true);  // bit 0, second in the table
            b.key(InputKey1, true);  // bit 1, first in the table
        }
        molt_delay_ms(50);
        // The releases are not inside a critical section, so the order of the later events is left
        // open; they are matched to their press by key and counter alone.
        b.key(InputKey1, false);
        b.key(InputKey2, false);
        molt_delay_ms(50);
        ASSERT_GE(b.events.size(), 2u) << describe(b.events);
        EXPECT_EQ(b.events[0], (Seen{b.events[0].tick, InputKey1, InputTypePress, 1, 0}));
        // Compared with the tick of events[0], which also requires both presses to be published in
        // the same tick.
        EXPECT_EQ(b.events[1], (Seen{b.events[0].tick, InputKey2, InputTypePress, 2, 0}));
        // Each key's later events carry its own number.
        for (const Seen& e : b.events) {
            EXPECT_EQ(e.counter, e.key == InputKey1 ? 1u : 2u) << describe(b.events);
        }
        // Press, Short and Release for two keys make six.
        EXPECT_EQ(b.events.size(), 6u) << describe(b.events);
    });
}

TEST(InputSrv, AKeyHeldAtStartIsTakenAsHeldAndEndsWithShortAndRelease) {
    run_ok([] {
        Board b;
        // The expander is set up here, ahead of the service, so that the key is already down when
        // the service starts.
        molt_bsp_expander_init();
        b.key(InputKeyPower, true);
        molt_delay_ms(10);
        b.start(false);
        // Longer than the 300 ms that bring a Long in an ordinary hold, so the silence shows that
        // this key gets no hold events either.
        molt_delay_ms(500);
        EXPECT_TRUE(b.events.empty()) << describe(b.events);  // no Press, no Long
        b.key(InputKeyPower, false);
        molt_delay_ms(50);
        ASSERT_EQ(b.events.size(), 2u) << describe(b.events);
        // Counter 0 marks events of a press that was never published and so took no number.
        EXPECT_EQ(b.events[0], (Seen{b.events[0].tick, InputKeyPower, InputTypeShort, 0, 0}));
        EXPECT_EQ(b.events[1], (Seen{b.events[0].tick, InputKeyPower, InputTypeRelease, 0, 0}));
        // The next press is the first numbered one.
        b.key(InputKeyPower, true);
        molt_delay_ms(20);
        b.key(InputKeyPower, false);
        molt_delay_ms(20);
        // Two events from the held key plus Press, Short and Release of the new press; events[2]
        // is that Press.
        ASSERT_EQ(b.events.size(), 5u) << describe(b.events);
        EXPECT_EQ(b.events[2].counter, 1u);
    });
}

TEST(InputSrv, WithoutTheControlExpanderTheRecordStillCarriesInjectedEvents) {
    const auto run = run_ok([] {
        Board b;
        sim::I2cFault absent;
        absent.kind = sim::I2cFault::Kind::Absent;
        // Set before the start, so the service already finds no chip when it comes up.
        b.chip.bus_control.set_fault(0x20, absent);
        b.start();
        b.key(InputKeyOk, true);
        molt_delay_ms(100);
        EXPECT_TRUE(b.events.empty());
        InputEvent injected{};
        injected.key = InputKeyLeft;
        injected.type = InputTypeShort;
        // The count is checked right after this call with no delay between, so the publish has to
        // run the subscriber before it returns.
        molt_pubsub_publish(b.pubsub, &injected);
        ASSERT_EQ(b.events.size(), 1u);
        EXPECT_EQ(b.events[0].key, InputKeyLeft);
    });
    EXPECT_NE(plain(run.log).find(
                  "[E][InputService] Control Expander not initialized, input service cannot run\r\n"),
              std::string::npos)
        << run.log;
}

// A subscriber that blocks for a second on Long (a full queue) delays key input, but the
// kernel's timers keep their pace.
TEST(InputSrv, ASubscriberThatBlocksNeverStallsTheSystemTimers) {
    struct Probe {
        // Volatile because the timer callback changes it while the test thread reads it between
        // delays.
        volatile uint32_t ticks = 0;
        static void tick(void* context) { auto* p = static_cast<Probe*>(context); p->ticks = p->ticks + 1; }
        static void blocking(const void* message, void*) {
            if (static_cast<const InputEvent*>(message)->type == InputTypeLong) {
                molt_delay_ms(1000);
            }
        }
    };
    run_ok([] {
        Board b;
        b.start();
        Probe probe;
        MoltPubSubSubscription* slow = molt_pubsub_subscribe(b.pubsub, &Probe::blocking, nullptr);
        // The timer keeps a pointer to the local probe, so it has to be stopped and freed before
        // this scope ends.
        MoltTimer* timer = molt_timer_alloc(&Probe::tick, MoltTimerTypePeriodic, &probe);
        ASSERT_EQ(molt_timer_start(timer, 10), MoltStatusOk);
        b.key(InputKeyRight, true);
        molt_delay_ms(400);  // Long at 300 ms: the subscriber now blocks
        // Read at about 400 ms, inside the block that lasts from about 300 to 1300 ms.
        const uint32_t before = probe.ticks;
        molt_delay_ms(500);
        // 500 ms at a period of 10 ticks gives 50 calls; 49 allows for one that falls on the edge
        // of the interval.
        EXPECT_GE(probe.ticks - before, 49u);
        b.key(InputKeyRight, false);
        // The key went up at about 900 ms while the subscriber was still blocking; this wait runs
        // well past the end of the block, so the delayed events can come out.
        molt_delay_ms(1500);
        // Every tick of the hold came out, in order, before the Release.
        ASSERT_GE(b.events.size(), 3u) << describe(b.events);
        EXPECT_EQ(b.events.front().type, InputTypePress);
        EXPECT_EQ(b.events[1].type, InputTypeLong);
        EXPECT_EQ(b.events.back().type, InputTypeRelease) << describe(b.events);
        // Starts after Press and Long and stops before the last event, the Release. With exactly
        // three events the loop is empty, so no number of Repeats is required.
        for (size_t i = 2; i + 1 < b.events.size(); i++) {
            EXPECT_EQ(b.events[i].type, InputTypeRepeat) << describe(b.events);
        }
        molt_timer_stop(timer);
        molt_timer_free(timer);
        molt_pubsub_unsubscribe(b.pubsub, slow);
    });
}

TEST(InputNames, KeysByExactValueTypesByNumber) {
    EXPECT_STREQ(input_get_key_name(InputKey1), "Key1");
    EXPECT_STREQ(input_get_key_name(InputKey2), "Key2");
    EXPECT_STREQ(input_get_key_name(InputKeyOk), "OK");
    EXPECT_STREQ(input_get_key_name(InputKeySw), "Sw");
    // A value that equals no single key gets "Unknown", and so does the mask below; names are not
    // put together from bits.
    EXPECT_STREQ(input_get_key_name(static_cast<InputKey>(3)), "Unknown");
    EXPECT_STREQ(input_get_key_name(InputKeyMask), "Unknown");
    EXPECT_STREQ(input_get_type_name(InputTypeRepeat), "Repeat");
    EXPECT_STREQ(input_get_type_name(InputTypeMAX), "Unknown");
    EXPECT_EQ(sizeof(InputEvent), 8u);
    InputEvent e{};
    // The sequence shares its storage with the two fields: the low two bits are the source, the
    // rest the counter. So 1 gives source 1 and counter 0, and 30 gives 30 % 4 = 2 and 30 / 4 = 7.
    e.sequence = 1;
    EXPECT_EQ(e.sequence_source, 1u);
    EXPECT_EQ(e.sequence_counter, 0u);
    e.sequence = 4 * 7 + 2;
    EXPECT_EQ(e.sequence_source, 2u);
    EXPECT_EQ(e.sequence_counter, 7u);
}

}  // namespace
