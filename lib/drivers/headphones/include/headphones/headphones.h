// Headphone detection: the socket's detect switch (high = plug inserted, an interrupt on both
// edges) and the microphone line on an ADC input, where a microphone shows its bias and the
// headset keys their resistances through the board's 2.2 kOhm bias resistor.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <molt_hal/gpio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    HeadphonesStatusNone = 0,
    HeadphonesStatusPresent = 0x01,
    HeadphonesStatusMicrophonePresent = 0x02,
    HeadphonesStatusKeyPressedA = 0x04,
    HeadphonesStatusKeyPressedB = 0x08,
    HeadphonesStatusKeyPressedC = 0x10,
    HeadphonesStatusKeyPressedD = 0x20,
    HeadphonesStatusUnknown = 0xFFFF,
} HeadphonesStatusBits;
typedef uint16_t HeadphonesStatus;

#define HEADPHONES_KEY_MASK                                                                   \
    (HeadphonesStatusKeyPressedA | HeadphonesStatusKeyPressedB | HeadphonesStatusKeyPressedC | \
     HeadphonesStatusKeyPressedD)

/* Called from the detect interrupt (and once from init when a plug is already in). */
typedef void (*HeadphonesCallback)(void* context, bool connected);

/* Once (a second call is a failed check). The ADC must be initialised. */
void headphones_init(const GpioPin* detect_pin, const GpioPin* key_pin, HeadphonesCallback callback,
                     void* context);
/* True when the status changed; the new status is then written to `out`. Measuring the key line
 * may sleep up to 250 ms. */
bool headphones_update(HeadphonesStatus* out);
/* The detect pin's level now (true = plug inserted). */
bool headphones_is_plugged(void);
/* The key a resistance (ohms) seen through the bias resistor stands for, or 0. */
HeadphonesStatus headphones_key_from_resistance(float ohms);

#ifdef __cplusplus
}
#endif
