// Reset, USB boot entry, the insomnia counter that forbids deep sleep, and deep sleep itself.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reboots the chip at once. */
[[noreturn]] void molt_hal_power_reset(void);
/* Reboots into the boot ROM's USB mode. */
[[noreturn]] void molt_hal_power_enter_bootsel(void);

/* Insomnia: while the counter is above 0 deep sleep is not allowed. Entering at 255 or leaving
 * at 0 is a failed check. Interrupt-safe. */
void molt_hal_power_insomnia_enter(void);
void molt_hal_power_insomnia_exit(void);
bool molt_hal_power_sleep_available(void);

/* Sleeps with every clock but the timer stopped for at most `expected_idle_ticks` kernel ticks
 * (or until an interrupt); returns the ticks actually slept. Called by the kernel's tickless
 * idle with the scheduler suspended. */
uint32_t molt_hal_power_deep_sleep(uint32_t expected_idle_ticks);

#ifdef __cplusplus
}
#endif
