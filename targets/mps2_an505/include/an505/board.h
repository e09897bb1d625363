// The emulated MPS2 AN505 board: console on CMSDK UART0, exit through semihosting, the core
// clock, and the handlers of the test interrupt lines.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AN505_CORE_CLOCK_HZ 25000000u
/* External interrupt lines no device of the board drives: free for software-raised tests. */
#define AN505_FIRST_FREE_IRQ 80u

void an505_console_init(void);
void an505_console_write(const char* data, size_t size);
void an505_console_puts(const char* text);
/* Ends the emulation with `code` as the emulator's exit status. */
[[noreturn]] void an505_exit(int code);

/* The program: called by the start-up code with the C++ runtime ready; its return value is the
 * exit status. */
int an505_main(void);

#ifdef __cplusplus
}
#endif
