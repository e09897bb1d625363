// The status LED strings' board layer.
#include <molt_bsp/led.h>

#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt/core/memmgr.h>
#include <molt_bsp/expander.h>
#include <molt_hal/resources.h>

namespace {

// Buffers one colour word per LED and sends whole strings to the WS2812 driver. Setting a colour
// or switching all off only edits the buffer and marks the strings concerned; nothing is visible
// until molt_bsp_led_update runs. The update also switches each string's supply through the
// control expander, on when an LED is lit and off when all are dark, so the expander layer must be
// initialized before it.
constexpr uint32_t kPowerUpMs = 5;

// first and count select the string's slice of the shared colour buffer: string 2 starts at 4 with
// 7 LEDs and so covers 4 to 10. The slices must agree with the physical index mapping.
struct LineInfo {
    uint16_t power;
    uint8_t update;
    uint8_t first;
    uint8_t count;
};
constexpr LineInfo kLines[MOLT_BSP_LED_LINE_COUNT] = {
    {StatusLedPowerLine1, LedUpdateLine1, 0, 4},
    {StatusLedPowerLine2, LedUpdateLine2, 4, 7},
    {StatusLedPowerLine3, LedUpdateLine3, 11, 6},
};

bool is_settable(MoltBspLedType type) {
    return type <= MoltBspLedTypeBatteryCenter || type == MoltBspLedTypeBatteryOutline1 ||
           type == MoltBspLedTypeBatteryOutline2;
}

// The string of a type: 0-3 on string 1; 4-9, 17 and 18 on string 2; 10-15 on string 3.
unsigned line_of(MoltBspLedType type) {
    if (type <= MoltBspLedTypeEth1) {
        return 0;
    }
    if (type <= MoltBspLedTypeBatteryWatt4 || type == MoltBspLedTypeBatteryOutline1 ||
        type == MoltBspLedTypeBatteryOutline2) {
        return 1;
    }
    return 2;
}

}  // namespace

extern "C" uint8_t molt_bsp_led_get_physical_index(MoltBspLedType type) {
    molt_check(type != MoltBspLedTypeAllOff && type <= MoltBspLedTypeBatteryOutline2);
    if (type == MoltBspLedTypeBatteryOutline1) {
        return 5;
    }
    if (type == MoltBspLedTypeBatteryOutline2) {
        return 6;
    }
    // BatteryOutline occupies two LEDs, so the types after it sit one index higher: type 10 maps
    // to 11, the first LED of string 3, and type 15 to 16, its last.
    return static_cast<uint8_t>(type <= MoltBspLedTypeBatteryOutline ? type : type + 1);
}

extern "C" uint8_t molt_bsp_led_get_leds_count(MoltBspLedType type) {
    return type == MoltBspLedTypeBatteryOutline ? 2 : 1;
}

extern "C" MoltBspLed* molt_bsp_led_alloc(void) {
    auto* led = static_cast<MoltBspLed*>(molt_malloc(sizeof(MoltBspLed)));
    const uint32_t pins[MOLT_BSP_LED_LINE_COUNT] = {
        gpio_status_led_line1.pin, gpio_status_led_line2.pin, gpio_status_led_line3.pin};
    led->ws2812 = ws2812_init(pins, MOLT_BSP_LED_LINE_COUNT);
    return led;
}

extern "C" void molt_bsp_led_set(MoltBspLed* instance, MoltBspLedType type, uint8_t r, uint8_t g,
                                 uint8_t b) {
    molt_check(instance != nullptr);
    molt_check(is_settable(type));
    const uint8_t first = molt_bsp_led_get_physical_index(type);
    const uint8_t count = molt_bsp_led_get_leds_count(type);
    const uint32_t word = ws2812_urgb_u32(r, g, b);
    for (uint8_t i = 0; i < count; i++) {
        instance->led_state.line[first + i] = word;
    }
    instance->led_state.update_line |= kLines[line_of(type)].update;
}

extern "C" void molt_bsp_led_all_off(MoltBspLed* instance) {
    molt_check(instance != nullptr);
    for (uint32_t& word : instance->led_state.line) {
        word = 0;
    }
    instance->led_state.update_line = LedUpdateLine1 | LedUpdateLine2 | LedUpdateLine3;
}

extern "C" void molt_bsp_led_update(MoltBspLed* instance) {
    molt_check(instance != nullptr);
    MoltBspLedState& state = instance->led_state;
    for (unsigned i = 0; i < MOLT_BSP_LED_LINE_COUNT; i++) {
        const LineInfo& line = kLines[i];
        if (!(state.update_line & line.update)) {
            continue;
        }
        bool lit = false;
        // The LEDs of a string share one supply, so a single lit one keeps the whole string
        // powered.
        for (unsigned p = line.first; p < line.first + line.count; p++) {
            lit = lit || state.line[p] != 0;
        }
        if (lit) {
            if (!(state.mask_power & line.power)) {
                state.mask_power |= line.power;
                molt_bsp_expander_control_led_power(state.mask_power);
                // The supply needs time to come up before data is sent, because unpowered LEDs
                // would miss it.
                molt_delay_ms(kPowerUpMs);
            }
            ws2812_write_buffer_dma(instance->ws2812, i, &state.line[line.first], line.count);
        } else if (state.mask_power & line.power) {
            // A dark string is sent no data, as cutting its supply is enough. The next lit update
            // rewrites all of its LEDs.
            state.mask_power &= static_cast<uint16_t>(~line.power);
            molt_bsp_expander_control_led_power(state.mask_power);
        }
    }
    state.update_line = 0;
}
