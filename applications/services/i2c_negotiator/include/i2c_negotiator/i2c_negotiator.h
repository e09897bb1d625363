// "I2CNegotiatorSrv": declares the application processor's register map on the host link and
// switches the slave on. The registers whose data come from services that are not part of this
// firmware yet (LEDs, haptics, CPU mode, updater, GUI input) join the map with those services;
// until then the map holds the link's own registers only.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define I2C_NEGOTIATOR_REG_CONSTANT 0x0080u  /* readable: always 1 */
#define I2C_NEGOTIATOR_REG_INTERRUPT 0x0100u /* interrupt register: bit 0 keys, 1 touch, 2 headphones */
#define I2C_NEGOTIATOR_REG_INTERRUPT_MASK 0x0180u
#define I2C_NEGOTIATOR_REG_KEYS 0x0200u
#define I2C_NEGOTIATOR_REG_TOUCH_X 0x0202u
#define I2C_NEGOTIATOR_REG_TOUCH_Y 0x0204u
#define I2C_NEGOTIATOR_REG_TOUCH_PRESSURE 0x0206u
#define I2C_NEGOTIATOR_REG_HEADPHONES 0x0208u
#define I2C_NEGOTIATOR_REG_RESERVED 0x020Au /* readable: always 0 */

/* The service thread (never returns). */
int32_t i2c_negotiator_srv(void* context);

#ifdef __cplusplus
}
#endif
