// The status LEDs: seventeen WS2812 LEDs on three strings, each string powered through the
// control expander only while it shows something. One pixel buffer holds every position; the
// LED types map onto positions and strings:
//
//   string 1 (GPIO 29, power 0x8000): positions 0-3   Net, WiFi, Eth2, Eth1
//   string 2 (GPIO 30, power 0x4000): positions 4-10  Power, BatteryOutline1, BatteryOutline2,
//                                                     BatteryWatt1..4
//   string 3 (GPIO 31, power 0x2000): positions 11-16 UsbCharging, UsbWatt1..4, BatteryCenter
//
// BatteryOutline covers both outline LEDs (positions 5 and 6). Used by the LED service only, from
// its own thread; there is no lock.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <ws2812/ws2812.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    MoltBspLedTypeNet = 0,
    MoltBspLedTypeWiFi = 1,
    MoltBspLedTypeEth2 = 2,
    MoltBspLedTypeEth1 = 3,
    MoltBspLedTypePower = 4,
    MoltBspLedTypeBatteryOutline = 5,
    MoltBspLedTypeBatteryWatt1 = 6,
    MoltBspLedTypeBatteryWatt2 = 7,
    MoltBspLedTypeBatteryWatt3 = 8,
    MoltBspLedTypeBatteryWatt4 = 9,
    MoltBspLedTypeUsbCharging = 10,
    MoltBspLedTypeUsbWatt1 = 11,
    MoltBspLedTypeUsbWatt2 = 12,
    MoltBspLedTypeUsbWatt3 = 13,
    MoltBspLedTypeUsbWatt4 = 14,
    MoltBspLedTypeBatteryCenter = 15,
    MoltBspLedTypeAllOff = 16,
    MoltBspLedTypeBatteryOutline1 = 17,
    MoltBspLedTypeBatteryOutline2 = 18,
} MoltBspLedType;

#define MOLT_BSP_LED_TYPE_COUNT 19u
#define MOLT_BSP_LED_COUNT 17u
#define MOLT_BSP_LED_LINE_COUNT 3u

typedef enum : uint8_t {
    LedUpdateLine1 = 1,
    LedUpdateLine2 = 2,
    LedUpdateLine3 = 4,
} LedUpdateLine;

typedef struct {
    uint32_t line[MOLT_BSP_LED_COUNT]; /* pixel words (ws2812_urgb_u32), one per position */
    uint16_t mask_power;               /* StatusLedPower bits switched on */
    uint8_t update_line;               /* LedUpdateLine bits changed since the last update */
} MoltBspLedState;

typedef struct {
    Ws2812* ws2812;
    MoltBspLedState led_state;
} MoltBspLed;

/* Initialises the WS2812 driver on the three data pins and returns the one instance. */
MoltBspLed* molt_bsp_led_alloc(void);
/* First position of a type; AllOff or a value above 18 is a failed check. */
uint8_t molt_bsp_led_get_physical_index(MoltBspLedType type);
/* 2 for BatteryOutline, 1 for every other type. */
uint8_t molt_bsp_led_get_leds_count(MoltBspLedType type);
/* Stores the colour at the type's position(s) and marks its string. A type outside 0-15, 17
 * and 18 is a failed check. */
void molt_bsp_led_set(MoltBspLed* instance, MoltBspLedType type, uint8_t r, uint8_t g, uint8_t b);
/* Every position black, every string marked. */
void molt_bsp_led_all_off(MoltBspLed* instance);
/* Pushes the marked strings out: a string with anything lit is powered (5 ms to come up) and
 * sent; a string all black is switched off instead. Clears the marks. */
void molt_bsp_led_update(MoltBspLed* instance);

#ifdef __cplusplus
}
#endif
