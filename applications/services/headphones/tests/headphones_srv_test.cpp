// The headphones service against the headset model: debounce, publications, keys, removal, and
// an insertion and a removal that both arrive before the service looks.
#include <headphones_srv/headphones_srv.h>

#include <gtest/gtest.h>

#include <molt/core/kernel.h>
#include <molt/core/pubsub.h>
#include <molt/core/record.h>
#include <molt/core/thread.h>
#include <molt/core/testing/testing.h>
#include <molt_hal/adc.h>
#include <molt_hal/gpio.h>
#include <kernel/simcore.h>
#include <sim/chip/chip.h>
#include <sim/devices/headset.h>

#include <vector>

namespace {

using molt::testing::plain;
using molt::testing::run_ok;

struct Published {
    uint64_t time_us;
    HeadphonesStatus status;
};

struct Fixture {
    sim::Chip chip;
    sim::Headset headset{chip};
    std::vector<Published> published;
    Fixture() {
        molt_thread_init();
        molt::testing::spawn("Scrub", 4, [] { molt_thread_scrub(); });
        molt_record_init();
        molt_hal_gpio_interrupt_init();
        molt_hal_adc_init();
        MoltThread* t = molt_thread_alloc_service("HeadphonesSrv", 1024, headphones_srv, nullptr);
        molt_thread_start(t);
        auto* channel = static_cast<MoltPubSub*>(molt_record_open(RECORD_HEADPHONES));
        molt_pubsub_subscribe(
            channel,
            [](const void* message, void* context) {
                static_cast<Fixture*>(context)->published.push_back(
                    {simcore::now_us(), static_cast<const HeadphonesEvent*>(message)->hp_status});
            },
            this);
    }
    // Holds the core above the service (priority 17) for `ms` while the world moves.
    void busy(uint32_t ms) { simcore::busy_wait_us(uint64_t{ms} * 1000); }
};

constexpr HeadphonesStatus kMic = HeadphonesStatusPresent | HeadphonesStatusMicrophonePresent;

TEST(HeadphonesService, ShortPlugPublishesNothing) {
    run_ok([] {
        Fixture f;
        f.headset.insert();
        molt_delay_ms(400);
        f.headset.remove();
        molt_delay_ms(3000);
        EXPECT_TRUE(f.published.empty());
    });
}

TEST(HeadphonesService, InsertKeysAndRemoval) {
    const auto run = run_ok([] {
        Fixture f;
        const uint64_t t0 = simcore::now_us();
        f.headset.insert();
        molt_delay_ms(3000);
        ASSERT_GE(f.published.size(), 2u);
        EXPECT_EQ(f.published[0].status, HeadphonesStatusPresent);
        // The first update runs on the eleventh 100 ms tick.
        EXPECT_GE(f.published[0].time_us - t0, 1'050'000u);
        EXPECT_LE(f.published[0].time_us - t0, 1'250'000u);
        EXPECT_EQ(f.published[1].status, kMic);
        f.published.clear();
        f.headset.press(2);
        molt_delay_ms(500);
        ASSERT_EQ(f.published.size(), 1u);
        EXPECT_EQ(f.published[0].status, kMic | HeadphonesStatusKeyPressedB);
        f.headset.press(0);
        molt_delay_ms(500);
        f.published.clear();
        f.headset.remove();
        molt_delay_ms(2000);
        ASSERT_EQ(f.published.size(), 1u);
        EXPECT_EQ(f.published[0].status, HeadphonesStatusNone);
    }, 17);
    EXPECT_NE(plain(run.log).find("[I][HeadphonesSrv] Headphones status changed: 00000011\r\n"),
              std::string::npos);
}

// Removed and plugged in again while the service could not run: the plug is in, so the service
// keeps watching it (a key press still arrives).
TEST(HeadphonesService, BothEdgesTogetherWithThePlugInKeepWatching) {
    run_ok([] {
        Fixture f;
        f.headset.insert();
        molt_delay_ms(3000);
        ASSERT_EQ(f.published.back().status, kMic);
        f.headset.remove();
        f.busy(6);
        f.headset.insert();
        f.busy(6);
        molt_delay_ms(2000);
        f.published.clear();
        f.headset.press(2);
        molt_delay_ms(1500);
        ASSERT_FALSE(f.published.empty());
        EXPECT_EQ(f.published.back().status & HEADPHONES_KEY_MASK, HeadphonesStatusKeyPressedB);
    }, 17);
}

// Plugged in and removed again while the service could not run, after a publication: the plug is
// out, so None is published.
TEST(HeadphonesService, BothEdgesTogetherWithThePlugOutPublishNone) {
    run_ok([] {
        Fixture f;
        f.headset.insert();
        molt_delay_ms(3000);
        ASSERT_EQ(f.published.back().status, kMic);
        f.published.clear();
        f.headset.remove();
        f.busy(6);
        f.headset.insert();
        f.busy(6);
        f.headset.remove();
        f.busy(6);
        molt_delay_ms(2000);
        ASSERT_EQ(f.published.size(), 1u);
        EXPECT_EQ(f.published[0].status, HeadphonesStatusNone);
    }, 17);
}

}  // namespace
