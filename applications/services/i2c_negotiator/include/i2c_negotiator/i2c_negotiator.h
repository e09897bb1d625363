// "I2CNegotiatorSrv": the meaning of the host link's register file. It declares every register
// the application processor can use, hands register writes to the services that act on them
// (CPU mode, LEDs and backlight, haptics, updater), mirrors service state into registers and
// raises interrupt bits for keys, touch and headphones, then switches the slave on.
//
// Keys: a press the user interface did not take sets the key's bit in 0x0200; every release
// clears it, whoever consumed the release, so a key the application processor saw pressed never
// stays held. Until the GUI service is part of the firmware no view takes key or touch events,
// and the negotiator takes them from "input_events" and "input_touch_events" itself.
// Headphones: the "headphones" channel is joined once its service has created it.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <input/input.h>

#ifdef __cplusplus
extern "C" {
#endif

#define I2C_NEGOTIATOR_REG_CPU_STATE 0x0040u
#define I2C_NEGOTIATOR_REG_CONSTANT 0x0080u  /* readable: always 1 */
#define I2C_NEGOTIATOR_REG_INTERRUPT 0x0100u /* interrupt register: bit 0 keys, 1 touch, 2 headphones */
#define I2C_NEGOTIATOR_REG_INTERRUPT_MASK 0x0180u
#define I2C_NEGOTIATOR_REG_KEYS 0x0200u
#define I2C_NEGOTIATOR_REG_TOUCH_X 0x0202u
#define I2C_NEGOTIATOR_REG_TOUCH_Y 0x0204u
#define I2C_NEGOTIATOR_REG_TOUCH_PRESSURE 0x0206u
#define I2C_NEGOTIATOR_REG_HEADPHONES 0x0208u
#define I2C_NEGOTIATOR_REG_RESERVED 0x020Au /* readable: always 0 */
#define I2C_NEGOTIATOR_REG_LINK_BRIGHTNESS 0x0300u
#define I2C_NEGOTIATOR_REG_POWER_BRIGHTNESS 0x0302u
#define I2C_NEGOTIATOR_REG_WATTMETER_BRIGHTNESS 0x0304u
#define I2C_NEGOTIATOR_REG_LINK_LED1 0x0310u /* RGB565; LED 2..4 at 0x0312..0x0316 */
#define I2C_NEGOTIATOR_REG_BACKLIGHT_BRIGHTNESS 0x0350u
#define I2C_NEGOTIATOR_REG_BACKLIGHT_TIME 0x0352u /* units of 100 ms */
#define I2C_NEGOTIATOR_REG_BACKLIGHT_CONTROL 0x0354u /* bit 0 always on, bit 1 ping */
#define I2C_NEGOTIATOR_REG_HAPTIC 0x0400u /* bit 15 play, 14..8 effect, 7..0 time */

#define I2C_NEGOTIATOR_INT_KEYS 0x0001u
#define I2C_NEGOTIATOR_INT_TOUCH 0x0002u
#define I2C_NEGOTIATOR_INT_HEADPHONES 0x0004u

#define I2C_NEGOTIATOR_HAPTIC_MAX_EFFECT 123u

/* The service thread (never returns). */
int32_t i2c_negotiator_srv(void* context);

/* The GUI's unhandled-key listener (any thread): a key event no view consumed. A Press sets the
 * key's bit and raises bit 0; Releases are taken from "input_events", whoever consumes them.
 * Never consumes the event. Call i2c_negotiator_attach_gui first. */
bool i2c_negotiator_unhandled_key(const InputEvent* event, void* context);
/* From now on presses reach 0x0200 only through i2c_negotiator_unhandled_key. */
void i2c_negotiator_attach_gui(void);

#ifdef __cplusplus
}
#endif
