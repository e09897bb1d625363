/*
 * Starts the DWT cycle counter, with trace enabled first because the DWT needs it, and derives
 * cycles per microsecond from clk_sys.
 */
#include <molt_hal/cpu.h>

#include <platform/rp2350/clocks.h>

extern "C" void molt_hal_cortex_init_early(void) {
    m33_hw->demcr |= M33_DEMCR_TRCENA_BITS | M33_DEMCR_MON_EN_BITS;
    m33_hw->dwt_cyccnt = 0;
    m33_hw->dwt_ctrl |= M33_DWT_CTRL_CYCCNTENA_BITS;
}

extern "C" uint32_t molt_hal_cpu_get_cycle_count(void) { return m33_hw->dwt_cyccnt; }

extern "C" uint32_t molt_hal_cpu_get_cycles_per_us(void) { return clock_get_hz(clk_sys) / 1000000u; }
