// The hardware half of the system log: the level and outputs chosen at start-up, the RTT
// handler, and routing the log to the PIO UART once serial control runs.
#pragma once

#include <stdint.h>

#include <molt/core/log.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    MoltHalLogOutputNone = 0,
    MoltHalLogOutputRtt = 1,
    MoltHalLogOutputSerial = 2,
    MoltHalLogOutputAll = 3,
} MoltHalLogOutput;

/* The log's port and rate on this board. */
#define MOLT_HAL_LOG_BAUD_RATE 1500000u

/* Sets the level, adds the RTT handler for outputs Rtt and All, logs the configuration. */
void molt_hal_log_init(MoltLogLevel level, MoltHalLogOutput output);
/* Starts serial control and, for outputs Serial and All, puts the log on the PIO UART. */
void molt_hal_log_hardware_init(void);
/* "none", "RTT", "serial", "all" or "unknown". */
const char* molt_hal_log_output_to_string(MoltHalLogOutput output);
MoltLogLevel molt_hal_log_get_level(void);
MoltHalLogOutput molt_hal_log_get_output(void);

#ifdef __cplusplus
}
#endif
