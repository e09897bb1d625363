// Clock control: the start-up clock set-up, the ring oscillator, the system tick and the clock
// output on GPIO 13.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MoltHalClockSourceNone = 0,
    MoltHalClockSourcePllSys = 1,
    MoltHalClockSourcePllUsb = 2,
    MoltHalClockSourcePllUsbPrimaryRefOpcg = 3,
    MoltHalClockSourceRosc = 4,
    MoltHalClockSourceXosc = 5,
    MoltHalClockSourceLposc = 6,
    MoltHalClockSourceSys = 7,
    MoltHalClockSourceUsb = 8,
    MoltHalClockSourceAdc = 9,
    MoltHalClockSourceRef = 10,
    MoltHalClockSourcePeri = 11,
    MoltHalClockSourceHstx = 12,
    MoltHalClockSourceOtp2fc = 13,
    MoltHalClockSourceMax = 14,
} MoltHalClockSource;

/* Runs the start-up clock configuration again. */
void molt_hal_clock_init(void);
/* A write the oscillator rejects is a failed check; both wait for the new state. */
void molt_hal_clock_rosc_enable(void);
void molt_hal_clock_rosc_disable(void);
void molt_hal_clock_suspend_tick(void);
void molt_hal_clock_resume_tick(void);
/* Routes `clk_src` divided by `div` (>= 1) to GPIO 13; None returns the pin to an input. A source
 * of Max or beyond is a failed check. */
void molt_hal_clock_out_to_gpio13(MoltHalClockSource clk_src, float div);

#ifdef __cplusplus
}
#endif
