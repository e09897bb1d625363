// Start-up support of the kernel port on this board.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Drives the boot-disable line high and the two probe lines (GPIO 40, 41) low, logs "Init OK". */
void molt_hal_os_init(void);

#ifdef __cplusplus
}
#endif
