// The QSPI flash: erase and program by offset from its start, safe execution, and the memory
// windows through which it is read.
#pragma once

#include <platform/rp2350/types.h>

#define FLASH_SECTOR_SIZE 4096u
#define FLASH_PAGE_SIZE 256u
#define PICO_FLASH_SIZE_BYTES (16u * 1024u * 1024u)
#define XIP_BASE 0x10000000u                             // cached, address-translated
#define XIP_END 0x11000000u
#define XIP_NOCACHE_NOALLOC_NOTRANSLATE_BASE 0x1c000000u // uncached, physical

#ifdef __cplusplus
extern "C" {
#endif

// Erases whole sectors: offset and count must be multiples of 4096 within the flash (misuse
// otherwise: panic). Call with interrupts masked; takes the flash's erase time.
void flash_range_erase(uint32_t flash_offs, size_t count);
// Programs whole pages (offset and count multiples of 256, within the flash; panic otherwise).
// Programming only clears bits.
void flash_range_program(uint32_t flash_offs, const uint8_t* data, size_t count);
// Programs whole pages as flash_range_program does, one page at a time, but lets one interrupt
// line in while the flash is busy with a page: each page's program command is sent with
// interrupts masked, then the flash's status is polled from RAM with only line `irq_num` let in.
// Every other line and the kernel tick are held off meanwhile: they stay pending and are taken
// once the page is done (the tick with the ticks that fell meanwhile). Call with interrupts
// enabled and the scheduler suspended (a thread would run from the busy flash; misuse: panic);
// the handler of `irq_num`, and all it calls, live in RAM and never touch the flash. `data` is
// latched page by page as the command is sent.
void flash_range_program_irq_on(uint32_t flash_offs, const uint8_t* data, size_t count,
                                uint irq_num);
// Runs `func(param)` with interrupts masked and the other core kept away. Returns PICO_OK, or
// PICO_ERROR_TIMEOUT when the other core could not be parked within `enter_exit_timeout_ms`.
int flash_safe_execute(void (*func)(void*), void* param, uint32_t enter_exit_timeout_ms);

#ifdef __cplusplus
}
#endif
