// Watchdog reboot.
#pragma once

#include <platform/rp2350/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Reboots the chip after `delay_ms` (0: at once). `pc` and `sp` 0: a normal boot.
[[noreturn]] void watchdog_reboot(uint32_t pc, uint32_t sp, uint32_t delay_ms);
// Whether the last reset was a watchdog reboot.
bool watchdog_caused_reboot(void);

#ifdef __cplusplus
}
#endif
