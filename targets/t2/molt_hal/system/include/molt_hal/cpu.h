// Processor early set-up and the cycle counter.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Turns trace on (DEMCR TRCENA and MON_EN), clears and starts the DWT cycle counter. */
void molt_hal_cortex_init_early(void);
/* The DWT cycle counter (clk_sys cycles, wraps at 32 bits). */
uint32_t molt_hal_cpu_get_cycle_count(void);
/* clk_sys / 1000000. */
uint32_t molt_hal_cpu_get_cycles_per_us(void);

#ifdef __cplusplus
}
#endif
