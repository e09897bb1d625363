// The feedback steps of the HMI walk.
#include "hmi_feedback.h"

#include <haptic/haptic.h>
#include <led/led.h>
#include <molt/core/kernel.h>
#include <molt/core/record.h>
#include <molt/core/state.h>

#include "print.h"

using namespace test_commands;

namespace {

// Applies to each LED in each colour, so one LED takes 3 x 200 ms over the whole walk.
constexpr uint32_t kLedStepMs = 200;
constexpr uint32_t kBacklightStepMs = 500;
constexpr uint32_t kHapticMs = 100;

// Waits, watching for Ctrl+C; false when the user stopped.
bool pause(PipeSide* pipe, uint32_t ms) {
    // The wait is cut into slices of 50 ms so that a stop is noticed quickly. Lengths are rounded
    // up to whole slices: 200 ms takes four, 120 ms would take three and last 150 ms.
    for (uint32_t waited = 0; waited < ms; waited += 50) {
        if (cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
            return false;
        }
        molt_delay_ms(50);
    }
    return true;
}

}  // namespace

// The failure counter is left unnamed because nothing here is counted as failed, but it must stay
// in the signature to fit the table of parts in hmi_test.cpp.
bool hmi_walk_leds(PipeSide* pipe, unsigned*) {
    Led* led = static_cast<Led*>(molt_record_open(RECORD_LED));
    static const LedColor kColors[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    static const char* const kNames[] = {"red", "green", "blue"};
    bool going = true;
    // Colour is the outer loop: all LEDs go through red before the first one turns green. Both
    // loops test going, so a stop leaves both at once.
    for (size_t c = 0; c < 3 && going; c++) {
        // Steps through the LED types as plain numbers, both ends included, so it relies on the
        // enum values between these two being consecutive.
        for (uint8_t type = MoltBspLedTypeNet; type <= MoltBspLedTypeBatteryCenter && going;
             type++) {
            led_set_color_single(led, static_cast<MoltBspLedType>(type), kColors[c]);
            print_format("LED %u %s\r\n", type, kNames[c]);
            molt_thread_stdout_flush();
            going = pause(pipe, kLedStepMs);
            // Comes before going is tested again, so the LED is switched off after a stop as well.
            led_set_color_single(led, static_cast<MoltBspLedType>(type), LedColor{0, 0, 0});
        }
    }
    led_set_color_batch(led, &led_batch_all_off);
    if (going) {
        print("\033[32m[DONE]\033[0m leds: every LED in red, green and blue\r\n");
    }
    molt_record_close(RECORD_LED);
    return going;
}

bool hmi_walk_backlight(PipeSide* pipe, unsigned*) {
    Led* led = static_cast<Led*>(molt_record_open(RECORD_LED));
    uint8_t previous = 0;
    // The level is read before the first change, since it is the one put back at the end.
    molt_state_get(led_get_brightness_state(led, LedGroupDisplayBacklight), &previous);
    bool going = true;
    static const uint8_t kLevels[] = {255, 128, 16, 0};
    // sizeof equals the number of levels only because each one is a single byte; a wider type
    // would need a division.
    for (size_t i = 0; i < sizeof(kLevels) && going; i++) {
        led_set_brightness(led, LedGroupDisplayBacklight, kLevels[i]);
        print_format("Backlight %u\r\n", kLevels[i]);
        molt_thread_stdout_flush();
        going = pause(pipe, kBacklightStepMs);
    }
    // Placed after the loop and not tied to going, so a stop during the last level, 0, does not
    // leave the display dark.
    led_set_brightness(led, LedGroupDisplayBacklight, previous);
    print_format("Backlight back to %u\r\n", previous);
    if (going) {
        print("\033[32m[DONE]\033[0m backlight\r\n");
    }
    molt_record_close(RECORD_LED);
    return going;
}

// A driver that does not answer or refuses the effect adds one to the counter but still returns
// true, so the walk goes on. Only a stop during the pause returns false.
bool hmi_walk_haptic(PipeSide* pipe, unsigned* failed) {
    Haptic* haptic = static_cast<Haptic*>(molt_record_open(RECORD_HAPTIC));
    HapticDevice device = HapticDeviceNone;
    bool going = true;
    if (!haptic_is_device_initialized(haptic, &device)) {
        (*failed)++;
        print("\033[31m[FAIL]\033[0m haptic: no haptic driver answers\r\n");
    } else if (!haptic_play_effect(haptic, Drv2605lEffectStrongClick_100, kHapticMs)) {
        (*failed)++;
        print("\033[31m[FAIL]\033[0m haptic: the effect was refused\r\n");
    } else {
        print("Haptic strong click\r\n");
        molt_thread_stdout_flush();
        // Waits 300 ms, three times the length asked for the effect. The pass that follows means
        // the driver accepted the effect and the user did not stop.
        going = pause(pipe, kHapticMs * 3);
        if (going) {
            print("\033[32m[PASS]\033[0m haptic\r\n");
        }
    }
    molt_record_close(RECORD_HAPTIC);
    return going;
}
