// The LED service ("LedSrv", record "led"): the seventeen status LEDs in three brightness groups,
// the display backlight with its time-out, and their settings in the settings store.
//
// Every call posts a message to the service and returns; the service applies it on its own
// thread. Readers watch the brightness of each group and the time-out through MoltState objects.
// Key and touch events ("input_events", "input_touch_events") light the backlight and restart its
// time-out.
#pragma once

#include <molt/core/state.h>
#include <molt_bsp/led.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_LED "led"
#define LED_BACKLIGHT_TIME_MAX_MS 6553500u

typedef enum : uint8_t {
    LedGroupLink = 0,
    LedGroupPower = 1,
    LedGroupWattmeter = 2,
    LedGroupDisplayBacklight = 3,
    LedGroupMax = 4,
} LedGroup;

typedef struct {
    uint8_t r;
    uint8_t g;
    uint8_t b;
} LedColor;

typedef struct {
    MoltBspLedType type;
    LedColor color;
} LedItem;

typedef struct {
    const LedItem* items;
    size_t count;
} LedBatch;

typedef struct Led Led;

extern const LedBatch led_batch_all_off;
extern const LedBatch led_batch_power_red;
extern const LedBatch led_batch_all_on;
extern const LedBatch led_batch_all_white;

int32_t led_srv(void* context);

void led_set_color_single(Led* led, MoltBspLedType type, LedColor color);
/* The batch must stay valid until the service has handled it (constant data in practice). */
void led_set_color_batch(Led* led, const LedBatch* batch);
void led_set_color_batch_simple(const LedBatch* batch);
void led_set_brightness(Led* led, LedGroup group, uint8_t brightness);
/* False, posting nothing, for a time-out above LED_BACKLIGHT_TIME_MAX_MS; 0 means never off. */
bool led_backlight_set_time(Led* led, uint32_t timeout_ms);
void led_backlight_timeout_control(Led* led, bool ping, bool set_always_on);
/* A 1-byte state per group; a group above 3 is a failed check. */
MoltState* led_get_brightness_state(Led* led, LedGroup group);
/* A 4-byte state, milliseconds. */
MoltState* led_get_backlight_time_state(Led* led);

/* A channel as it goes to the LEDs: c x brightness / 255 x 0.5, truncated. */
uint8_t led_scale_channel(uint8_t channel, uint8_t brightness);

/* The command "led <LED_TYPE> <COLOR>". */
typedef struct PipeSide PipeSide;
typedef struct MoltString MoltString;
void led_cli(PipeSide* pipe, MoltString* args, void* context);

#ifdef __cplusplus
}
#endif
