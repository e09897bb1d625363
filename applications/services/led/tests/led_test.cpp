// The LED service on the simulated board: what the WS2812 string models show for each `led`
// command and colour, the brightness groups and their settings, the backlight's time-out
// restarted by key and touch events, and the settings across a restart.
#include <led/led.h>

#include <gtest/gtest.h>

#include <molt/core/kernel.h>
#include <molt/core/pubsub.h>
#include <molt/core/record.h>
#include <molt/core/string.h>
#include <molt/core/testing/testing.h>
#include <molt_hal/nvm.h>
#include <unistd.h>

#include "nvm_internal.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "feedback_fixture.h"

namespace {

using feedback_test::Board;
using molt::testing::plain;
using molt::testing::run_crash;
using molt::testing::run_ok;

// Drives the real service on a simulated board and compares what the LED strings, the backlight
// and the settings store end up with. Each test body runs inside run_ok or run_crash, builds its
// own Board and starts the service through start_led. Since the public calls merely queue a
// message, a test has to wait before it looks at the result; the helpers read the LEDs and the
// store and compute the expected scaled colours. The time-out tests choose their delays to fall
// just before and just after the expiry. The reset test starts this same program again as its
// first boot.
constexpr uint32_t kSettle = 20;  // ms for a message and the string transfer behind it

bool contains(const std::string& log, const std::string& text) {
    return plain(log).find(text) != std::string::npos;
}

// Returns once the record exists, and the service creates that after loading its settings, so
// states and stored defaults can be checked without a further wait.
Led* start_led() {
    feedback_test::start_service("LedSrv", 1280, led_srv, RECORD_LED);
    return static_cast<Led*>(molt_record_open(RECORD_LED));
}

// Runs the command in the test's own thread; the handler uses neither pipe nor context, so both
// may be null. The delay lets the message reach the LEDs.
void command(const char* text) {
    MoltString* args = molt_string_alloc_set_str(text);
    led_cli(nullptr, args, nullptr);
    molt_string_free(args);
    molt_delay_ms(kSettle);
}

// Packs a colour as red, green, blue from the high byte down: (127, 82, 0) becomes 0x7F5200.
uint32_t rgb(unsigned r, unsigned g, unsigned b) { return r << 16 | g << 8 | b; }

// The channel as the LEDs receive it, by the service's formula c x brightness / 255 x 0.5.
unsigned scaled(unsigned c, unsigned brightness) {
    return static_cast<unsigned>(static_cast<float>(c) * static_cast<float>(brightness) / 255.0f *
                                 0.5f);
}

// Takes every position, so a comparison also catches an LED that should not have changed.
std::vector<uint32_t> shown(sim::Feedback& f) {
    std::vector<uint32_t> out;
    for (unsigned p = 0; p < sim::Feedback::kLedCount; p++) {
        out.push_back(f.led_color(p));
    }
    return out;
}

uint32_t stored(const char* key) {
    // Starts from a value no test expects, so a failed read cannot pass for a match.
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(molt_hal_nvm_get_uint32(key, &value), MoltHalNvmStorageOK) << key;
    return value;
}

// With an empty store each of the five settings fails to read, which makes the service log an
// error, use the default and write it back; the stored values are therefore there right after the
// start.
TEST(LedService, StartWithoutSettingsStoresTheDefaultsAndLightsTheBacklightForTenSeconds) {
    const auto run = run_ok([] {
        Board b;
        start_led();
        EXPECT_EQ(stored(MOLT_HAL_NVM_KEY_LED_GROUP_LINK_BRIGHTNESS), 255u);
        EXPECT_EQ(stored(MOLT_HAL_NVM_KEY_LED_GROUP_POWER_BRIGHTNESS), 255u);
        EXPECT_EQ(stored(MOLT_HAL_NVM_KEY_LED_GROUP_WATTMETER_BRIGHTNESS), 255u);
        EXPECT_EQ(stored(MOLT_HAL_NVM_KEY_LED_BACKLIGHT_BRIGHTNESS), 26u);
        EXPECT_EQ(stored(MOLT_HAL_NVM_KEY_LED_BACKLIGHT_TIME), 10000u);
        EXPECT_EQ(b.feedback().backlight_level(), 26u);
        // Every string dark and unpowered.
        for (uint32_t c : shown(b.feedback())) {
            EXPECT_EQ(c, 0u);
        }
        EXPECT_EQ(b.board->led_power_lines(), 0u);
        // 9900 ms and then 200 more put the two checks on either side of the 10000 ms time-out.
        molt_delay_ms(9900);
        EXPECT_EQ(b.feedback().backlight_level(), 26u);
        molt_delay_ms(200);
        EXPECT_EQ(b.feedback().backlight_level(), 0u);
    });
    EXPECT_TRUE(contains(run.log, "[E][Led] Failed to read LedBacklightTime from NVM, defaulting "
                                  "to 10000\r\n"));
    EXPECT_TRUE(contains(run.log, "[E][Led] Failed to read LedBacklightBrightness from NVM, "
                                  "defaulting to 26\r\n"));
}

struct CommandCase {
    const char* args;
    std::vector<unsigned> positions;
    uint32_t color;  // unscaled
};

TEST(LedService, EachLedCommandLightsItsPositionsWithTheScaledColour) {
    // The order matters, as the expected picture builds up from case to case: "17 0" and "18 1"
    // each recolour one half of the outline that "5 5" lit, and "4 6" darkens the Power LED lit by
    // "4 4".
    const std::vector<CommandCase> cases = {
        {"0 0", {0}, rgb(255, 0, 0)},            // Net red
        {"1 1", {1}, rgb(0, 255, 0)},            // WiFi green
        {"2 2", {2}, rgb(0, 0, 255)},            // Eth2 blue
        {"3 3", {3}, rgb(255, 255, 0)},          // Eth1 yellow
        {"4 4", {4}, rgb(255, 165, 0)},          // Power orange
        {"5 5", {5, 6}, rgb(18, 205, 212)},      // BatteryOutline light blue: both LEDs
        {"6 7", {7}, rgb(255, 255, 255)},        // BatteryWatt1 white
        {"7 3", {8}, rgb(255, 255, 0)},          // BatteryWatt2
        {"8 4", {9}, rgb(255, 165, 0)},          // BatteryWatt3
        {"9 0", {10}, rgb(255, 0, 0)},           // BatteryWatt4
        {"10 1", {11}, rgb(0, 255, 0)},          // UsbCharging
        {"11 5", {12}, rgb(18, 205, 212)},       // UsbWatt1
        {"12 7", {13}, rgb(255, 255, 255)},      // UsbWatt2
        {"13 3", {14}, rgb(255, 255, 0)},        // UsbWatt3
        {"14 2", {15}, rgb(0, 0, 255)},          // UsbWatt4
        {"15 7", {16}, rgb(255, 255, 255)},      // BatteryCenter
        {"17 0", {5}, rgb(255, 0, 0)},           // BatteryOutline1 only
        {"18 1", {6}, rgb(0, 255, 0)},           // BatteryOutline2 only
        {"4 6", {4}, 0},                         // Power black
    };
    run_ok([&] {
        Board b;
        start_led();
        std::vector<uint32_t> expected(sim::Feedback::kLedCount, 0);
        for (const CommandCase& c : cases) {
            command(c.args);
            // Takes the packed colour apart and scales each channel at the default brightness of
            // 255: orange gives 255, 165 and 0, then 127, 82 and 0.
            const uint32_t want = rgb(scaled(c.color >> 16, 255), scaled((c.color >> 8) & 0xFF, 255),
                                      scaled(c.color & 0xFF, 255));
            for (unsigned p : c.positions) {
                expected[p] = want;
            }
            // Compares the whole board after each command, so LEDs lit by earlier commands must
            // have kept their colour.
            EXPECT_EQ(shown(b.feedback()), expected) << "led " << c.args;
        }
        // Full red at full brightness reaches the LED as 127.
        EXPECT_EQ(b.feedback().led_color(0), rgb(127, 0, 0));
        // Orange and light blue by the formula: (127, 82, 0) and (9, 102, 106).
        EXPECT_EQ(b.feedback().led_color(9), rgb(127, 82, 0));
        EXPECT_EQ(b.feedback().led_color(12), rgb(9, 102, 106));
        command("16");  // all off, no colour needed
        EXPECT_EQ(shown(b.feedback()), std::vector<uint32_t>(sim::Feedback::kLedCount, 0));
        EXPECT_EQ(b.board->led_power_lines(), 0u);
        // The waveform of all three strings must have been well formed during the whole sequence.
        for (unsigned s = 0; s < 3; s++) {
            EXPECT_EQ(b.feedback().string(s).flags().bad_pulses, 0u);
            EXPECT_EQ(b.feedback().string(s).flags().ambiguous_gaps, 0u);
        }
    });
}

// A string is powered only while something on it is lit; switching its last LED off removes the
// power and sends nothing.
TEST(LedService, AStringIsPoweredOnlyWhileSomethingOnItIsLit) {
    run_ok([] {
        Board b;
        Led* led = start_led();
        sim::Ws2812String& line1 = b.feedback().string(0);
        led_set_color_single(led, MoltBspLedTypeNet, {255, 0, 0});
        molt_delay_ms(kSettle);
        EXPECT_EQ(b.board->led_power_lines(), 0x8000u);
        EXPECT_EQ(line1.flags().frames, 1u);
        led_set_color_single(led, MoltBspLedTypeWiFi, {0, 255, 0});
        // WiFi is lit before Net goes dark, so the string never becomes empty and its power must
        // stay on.
        led_set_color_single(led, MoltBspLedTypeNet, {0, 0, 0});
        molt_delay_ms(kSettle);
        EXPECT_EQ(b.board->led_power_lines(), 0x8000u);
        EXPECT_EQ(b.feedback().led_color(1), rgb(0, 127, 0));
        // Taken before the last LED goes dark, so that any further frame would show as a
        // difference.
        const unsigned frames = line1.flags().frames;
        led_set_color_single(led, MoltBspLedTypeWiFi, {0, 0, 0});
        molt_delay_ms(kSettle);
        EXPECT_EQ(b.board->led_power_lines(), 0u);
        EXPECT_EQ(line1.flags().frames, frames);  // nothing sent: the power is gone
        EXPECT_FALSE(line1.powered());
        EXPECT_EQ(b.feedback().led_color(1), 0u);
        // BatteryOutline1 alone changes position 5 only.
        led_set_color_single(led, MoltBspLedTypeBatteryOutline1, {255, 255, 0});
        molt_delay_ms(kSettle);
        EXPECT_EQ(b.feedback().led_color(5), rgb(127, 127, 0));
        EXPECT_EQ(b.feedback().led_color(6), 0u);
        EXPECT_EQ(b.board->led_power_lines(), 0x4000u);
    });
}

// The board layer refuses all off as a type to colour, which is why the service sends that type to
// molt_bsp_led_all_off instead.
TEST(LedService, SettingAllOffOnTheBoardLayerIsFatal) {
    run_crash(
        [] {
            Board b;
            MoltBspLed* leds = molt_bsp_led_alloc();
            molt_bsp_led_set(leds, MoltBspLedTypeAllOff, 1, 2, 3);
        },
        "molt_check failed");
}

TEST(LedService, CommandWithAMissingOrBadArgumentPrintsTheUsageAndChangesNothing) {
    const auto run = run_ok([] {
        Board b;
        start_led();
        // In order: a colour past the last one, no argument, a type past the last one, a negative
        // type, a missing colour, a word instead of a number, and a negative colour.
        for (const char* args : {"3 8", "", "19 0", "-1 0", "0", "x 1", "4 -1"}) {
            command(args);
        }
        EXPECT_EQ(shown(b.feedback()), std::vector<uint32_t>(sim::Feedback::kLedCount, 0));
    });
    const std::string log = plain(run.log);
    size_t count = 0;
    // Each search resumes one character after the previous match, so every usage heading in the
    // log is counted once.
    for (size_t at = log.find("Usage: led <LED_TYPE> <COLOR>\r\n"); at != std::string::npos;
         at = log.find("Usage: led <LED_TYPE> <COLOR>\r\n", at + 1)) {
        count++;
    }
    // One usage text for each of the seven bad commands.
    EXPECT_EQ(count, 7u);
    // Names are padded to 15 characters with a space before the number, which lines the numbers
    // up.
    EXPECT_NE(log.find("Where <LED_TYPE> is:\r\n\tNet             0\r\n\tWiFi            1\r\n"),
              std::string::npos);
    EXPECT_NE(log.find("\tLineAllOff      16\r\n\tBatteryOutline1 17\r\n\tBatteryOutline2 18\r\n"
                       "Where <COLOR> is:\r\n\tred \t\t0\r\n"),
              std::string::npos);
    EXPECT_NE(log.find("\tlight_blue \t5\r\n\tblack \t\t6\r\n\twhite \t\t7\r\n"), std::string::npos);
}

TEST(LedService, GroupBrightnessScalesAndReappliesRememberedColours) {
    run_ok([] {
        Board b;
        Led* led = start_led();
        led_set_color_batch(led, &led_batch_all_white);
        molt_delay_ms(kSettle);
        EXPECT_EQ(b.feedback().led_color(0), rgb(127, 127, 127));
        // Lowers one group while all LEDs are white; 255 at brightness 26 comes out as 13.
        led_set_brightness(led, LedGroupWattmeter, 26);
        molt_delay_ms(kSettle);
        const unsigned w = scaled(255, 26);
        EXPECT_EQ(w, 13u);
        // BatteryOutline re-applied to both of its LEDs; the link group untouched.
        for (unsigned p : {5u, 6u, 7u, 11u, 16u}) {
            EXPECT_EQ(b.feedback().led_color(p), rgb(w, w, w)) << p;
        }
        EXPECT_EQ(b.feedback().led_color(4), rgb(127, 127, 127));
        EXPECT_EQ(b.feedback().led_color(0), rgb(127, 127, 127));
        // All off forgets nothing: a brightness change relights the group's colours.
        led_set_color_batch_simple(&led_batch_all_off);
        molt_delay_ms(kSettle);
        EXPECT_EQ(shown(b.feedback()), std::vector<uint32_t>(sim::Feedback::kLedCount, 0));
        // 255 is already the link brightness: the group is applied again even though the setting
        // does not change.
        led_set_brightness(led, LedGroupLink, 255);
        molt_delay_ms(kSettle);
        for (unsigned p = 0; p < 4; p++) {
            EXPECT_EQ(b.feedback().led_color(p), rgb(127, 127, 127));
        }
        // Power belongs to another group and stays dark after the all off.
        EXPECT_EQ(b.feedback().led_color(4), 0u);
        // A batch with all off first leaves only the later item lit; an unknown type changes
        // nothing.
        static const LedItem items[] = {{MoltBspLedTypeAllOff, {0, 0, 0}},
                                        {MoltBspLedTypeNet, {0, 0, 255}},
                                        {static_cast<MoltBspLedType>(20), {255, 0, 0}}};
        // Static, because the service reads the batch after the call has returned.
        static const LedBatch batch = {items, 3};
        led_set_color_batch(led, &batch);
        // 20 lies above the last type, 18, so the service drops it both in the batch and as a
        // single colour.
        led_set_color_single(led, static_cast<MoltBspLedType>(20), {255, 255, 255});
        molt_delay_ms(kSettle);
        std::vector<uint32_t> expected(sim::Feedback::kLedCount, 0);
        expected[0] = rgb(0, 0, 127);
        EXPECT_EQ(shown(b.feedback()), expected);
        EXPECT_EQ(b.board->led_power_lines(), 0x8000u);
        uint8_t state = 0;
        molt_state_get(led_get_brightness_state(led, LedGroupWattmeter), &state);
        EXPECT_EQ(state, 26u);
    });
}

// The settings store under a block device that counts every access.
blockdevice_t* g_inner;
// Counts reads, programs and erases. The other operations are forwarded uncounted.
unsigned g_store_accesses;
// Forwards with g_inner instead of the device it was called with, so the real device works on its
// own structure.
int counting_read(blockdevice_t*, void* buffer, size_t address, size_t length) {
    g_store_accesses++;
    return g_inner->read(g_inner, buffer, address, length);
}
int counting_program(blockdevice_t*, const void* buffer, size_t address, size_t length) {
    g_store_accesses++;
    return g_inner->program(g_inner, buffer, address, length);
}
int counting_erase(blockdevice_t*, size_t address, size_t length) {
    g_store_accesses++;
    return g_inner->erase(g_inner, address, length);
}
int counting_init(blockdevice_t*) { return g_inner->init(g_inner); }
int counting_deinit(blockdevice_t*) { return g_inner->deinit(g_inner); }
int counting_sync(blockdevice_t*) { return g_inner->sync(g_inner); }
int counting_trim(blockdevice_t*, size_t address, size_t length) {
    return g_inner->trim(g_inner, address, length);
}
size_t counting_size(blockdevice_t*) { return g_inner->size(g_inner); }

// Brightness and time-out messages that change nothing do not touch the settings store: each
// write costs flash wear and masks interrupts while the application processor may be using the
// bus.
TEST(LedService, SettingsAreWrittenOnlyWhenTheirValueChanges) {
    run_ok([] {
        Board b;
        // Static, since the store is given its address and keeps working through it after
        // molt_hal_nvm_start returns.
        static blockdevice_t counting;
        g_inner = molt_hal_nvm_storage_init();
        // Copies the whole device first, so that fields without a wrapper keep the real values,
        // and then replaces the operations.
        counting = *g_inner;
        counting.init = counting_init;
        counting.deinit = counting_deinit;
        counting.sync = counting_sync;
        counting.read = counting_read;
        counting.program = counting_program;
        counting.erase = counting_erase;
        counting.trim = counting_trim;
        counting.size = counting_size;
        // The copy took over the flag of the real device; clearing it makes the wrapper start out
        // as not yet initialised.
        counting.is_initialized = false;
        // The store is moved onto the wrapper before the service starts, so that all of the
        // service's accesses are counted.
        molt_hal_nvm_stop();
        molt_hal_nvm_start(&counting);
        Led* led = start_led();
        molt_delay_ms(kSettle);
        // Reset after the start has settled, because loading and writing the defaults uses the
        // store too.
        g_store_accesses = 0;
        const uint64_t programs = b.chip->flash->program_count();
        for (int i = 0; i < 3; i++) {
            // These three values equal the defaults the service has just stored, so no message
            // brings a change.
            led_set_brightness(led, LedGroupLink, 255);
            led_set_brightness(led, LedGroupDisplayBacklight, 26);
            EXPECT_TRUE(led_backlight_set_time(led, 10000));
            molt_delay_ms(kSettle);
        }
        EXPECT_EQ(g_store_accesses, 0u);
        // The flash's own counter confirms the result independently of the wrapper.
        EXPECT_EQ(b.chip->flash->program_count(), programs);
        // 100 replaces 255 and 5000 replaces 10000, so both must now reach the flash.
        led_set_brightness(led, LedGroupPower, 100);
        EXPECT_TRUE(led_backlight_set_time(led, 5000));
        molt_delay_ms(kSettle);
        EXPECT_GT(g_store_accesses, 0u);
        EXPECT_GT(b.chip->flash->program_count(), programs);
        EXPECT_EQ(stored(MOLT_HAL_NVM_KEY_LED_GROUP_POWER_BRIGHTNESS), 100u);
        EXPECT_EQ(stored(MOLT_HAL_NVM_KEY_LED_BACKLIGHT_TIME), 5000u);
        // Out of range: refused, nothing posted.
        EXPECT_FALSE(led_backlight_set_time(led, 6553501));
        molt_delay_ms(kSettle);
        EXPECT_EQ(stored(MOLT_HAL_NVM_KEY_LED_BACKLIGHT_TIME), 5000u);
    });
}

TEST(LedService, KeyAndTouchEventsRelightTheBacklightAndRestartItsTimeout) {
    run_ok([] {
        Board b;
        // The input services publish their channels before the LED service starts.
        MoltPubSub* keys = molt_pubsub_alloc();
        MoltPubSub* touch = molt_pubsub_alloc();
        // With both records in place the service subscribes during its start and needs no retry
        // timer.
        molt_record_create("input_events", keys);
        molt_record_create("input_touch_events", touch);
        Led* led = start_led();
        // Zeros are enough, as the service treats any event as activity without reading it.
        const uint8_t event[16] = {};
        molt_delay_ms(6000);
        molt_pubsub_publish(keys, event);  // restarts the 10 s
        // This check comes 15 s after the start, when the first time-out would long have expired;
        // the event at 6 s moved the expiry to 16 s.
        molt_delay_ms(9000);
        EXPECT_EQ(b.feedback().backlight_level(), 26u);
        molt_delay_ms(1100);
        EXPECT_EQ(b.feedback().backlight_level(), 0u);
        // The backlight is dark now, so this shows that a touch lights it again and does not
        // merely extend the time.
        molt_pubsub_publish(touch, event);
        molt_delay_ms(kSettle);
        EXPECT_EQ(b.feedback().backlight_level(), 26u);
        molt_delay_ms(10000);
        EXPECT_EQ(b.feedback().backlight_level(), 0u);
        // Time-out 0: the backlight keeps its present state until the next input.
        EXPECT_TRUE(led_backlight_set_time(led, 0));
        molt_delay_ms(kSettle);
        EXPECT_EQ(b.feedback().backlight_level(), 0u);
        // The event lights the backlight, but with a time-out of 0 no timer starts, so it is still
        // on a minute later.
        molt_pubsub_publish(keys, event);
        molt_delay_ms(60000);
        EXPECT_EQ(b.feedback().backlight_level(), 26u);
        // Always on survives a time-out; switching it off without a ping darkens at once.
        EXPECT_TRUE(led_backlight_set_time(led, 1000));
        // Stops the 1 s timer that the new time-out has just started; 3 s later the backlight must
        // still be lit.
        led_backlight_timeout_control(led, false, true);
        molt_delay_ms(3000);
        EXPECT_EQ(b.feedback().backlight_level(), 26u);
        led_backlight_timeout_control(led, false, false);
        molt_delay_ms(kSettle);
        EXPECT_EQ(b.feedback().backlight_level(), 0u);
        // A ping without always on lights the backlight and puts the 1 s time-out back in force.
        led_backlight_timeout_control(led, true, false);
        molt_delay_ms(kSettle);
        EXPECT_EQ(b.feedback().backlight_level(), 26u);
        // A new brightness shows at once and also restarts the time-out, so the backlight goes
        // dark about a second later.
        led_set_brightness(led, LedGroupDisplayBacklight, 200);
        molt_delay_ms(kSettle);
        EXPECT_EQ(b.feedback().backlight_level(), 200u);
        molt_delay_ms(1100);
        EXPECT_EQ(b.feedback().backlight_level(), 0u);
    }, molt::testing::kDefaultPriority, 300'000'000);
}

TEST(LedService, InputChannelsThatAppearLaterAreStillFollowed) {
    run_ok([] {
        Board b;
        start_led();
        molt_delay_ms(10100);
        EXPECT_EQ(b.feedback().backlight_level(), 0u);
        MoltPubSub* keys = molt_pubsub_alloc();
        molt_record_create("input_events", keys);
        // Longer than one retry period of 1000 ms, so the service has looked again at least once.
        // The touch record never appears, which shows that one channel works without the other.
        molt_delay_ms(1100);
        const uint8_t event[16] = {};
        molt_pubsub_publish(keys, event);
        molt_delay_ms(kSettle);
        EXPECT_EQ(b.feedback().backlight_level(), 26u);
    });
}

TEST(LedService, MisuseIsFatal) {
    run_crash(
        [] {
            Board b;
            Led* led = start_led();
            // LedGroupMax is 4, one past the backlight group, and fails the range check in the
            // calling thread.
            led_get_brightness_state(led, LedGroupMax);
        },
        "molt_check failed");
}

// The first boot of the reset test, run as its own program: a reset starts from fresh RAM.
TEST(LedService, FirstBootBeforeAReset) {
    // The variable is set just by SettingsPersistAcrossAReset for its child process; in an
    // ordinary run this test skips itself.
    const char* dir = getenv("LED_TEST_STATE_DIR");
    if (!dir) {
        GTEST_SKIP() << "part of SettingsPersistAcrossAReset";
    }
    run_ok([&] {
        Board b(dir);
        Led* led = start_led();
        led_set_brightness(led, LedGroupLink, 40);
        led_set_brightness(led, LedGroupDisplayBacklight, 90);
        (void)led_backlight_set_time(led, 3000);
        // Gives the service time to write the three settings before the process ends.
        molt_delay_ms(kSettle);
    });
}

// The settings survive a reset: a first boot changes them, a second one on the same flash
// starts with them.
TEST(LedService, SettingsPersistAcrossAReset) {
    // The process number in the name keeps test runs going on at the same time apart.
    const std::string dir =
        std::filesystem::temp_directory_path() / ("led_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Names this program by its process number, because "self" in the command would mean the shell
    // that runs it.
    const std::string first = "LED_TEST_STATE_DIR=" + dir +
                              " /proc/" + std::to_string(::getpid()) +
                              "/exe --gtest_filter=LedService.FirstBootBeforeAReset >/dev/null";
    ASSERT_EQ(std::system(first.c_str()), 0) << "the first boot failed";
    const auto run = run_ok([&] {
        Board b(dir);
        Led* led = start_led();
        uint8_t link = 0, backlight = 0;
        uint32_t time = 0;
        // Read without a delay: the states are filled before the record appears.
        molt_state_get(led_get_brightness_state(led, LedGroupLink), &link);
        molt_state_get(led_get_brightness_state(led, LedGroupDisplayBacklight), &backlight);
        molt_state_get(led_get_backlight_time_state(led), &time);
        EXPECT_EQ(link, 40u);
        EXPECT_EQ(backlight, 90u);
        EXPECT_EQ(time, 3000u);
        EXPECT_EQ(b.feedback().backlight_level(), 90u);
        led_set_color_single(led, MoltBspLedTypeEth1, {255, 255, 255});
        molt_delay_ms(kSettle);
        // White at the stored link brightness: 255 x 40 / 255 x 0.5 is 20.
        EXPECT_EQ(b.feedback().led_color(3), rgb(20, 20, 20));
        // Just past the stored 3000 ms, well short of the default 10 s.
        molt_delay_ms(3100);
        EXPECT_EQ(b.feedback().backlight_level(), 0u);
    });
    // None of the five settings may fall back to its default: the first boot stored the three it
    // changed and the defaults of the other two.
    EXPECT_FALSE(contains(run.log, "Failed to read")) << run.log;
    std::filesystem::remove_all(dir);
}

}  // namespace
