// Core 1 and the inter-core FIFOs. The firmware resets core 1 and parks it; its boot ROM then
// posts one ready word (0) to core 0.
#pragma once

#include <platform/rp2350/types.h>

#ifdef __cplusplus
extern "C" {
#endif

void multicore_reset_core1(void);
bool multicore_fifo_rvalid(void);
bool multicore_fifo_wready(void);
void multicore_fifo_push_blocking(uint32_t data);
uint32_t multicore_fifo_pop_blocking(void);
// False when nothing arrived within `timeout_us`.
bool multicore_fifo_pop_timeout_us(uint64_t timeout_us, uint32_t* out);
void multicore_fifo_drain(void);

#ifdef __cplusplus
}
#endif
