// The serial arbiter: hands each port to one user at a time and carries the system log on one
// port while nobody else holds it. Every call is answered by the "SerialControlDriver" thread.
#pragma once

#include <stdint.h>

#include <molt_hal/serial.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Once (a second call is a failed check); thread only. */
void molt_hal_serial_control_init(void);
/* The port's handle, or null when it is taken. If the port carries the log, log output stops. */
MoltHalSerialHandle* molt_hal_serial_control_acquire(MoltHalSerialId serial_id);
/* Gives the port back (deinitialised); a port configured for the log carries it again. */
void molt_hal_serial_control_release(MoltHalSerialHandle* handle);
/* Whether someone holds the port. */
bool molt_hal_serial_control_is_busy(MoltHalSerialId serial_id);
/* Puts the log on `serial_id` at `baud_rate` (600..7800000); Max turns log output off. Before
 * molt_hal_serial_control_init it does nothing. */
void molt_hal_serial_control_set_logging_config(MoltHalSerialId serial_id, uint32_t baud_rate);

#ifdef __cplusplus
}
#endif
