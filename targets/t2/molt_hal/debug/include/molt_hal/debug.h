// The debug channel of the board: whether a debugger session is attached (set by the debug
// layer, asked by the crash path to choose between halting and recording the crash).
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

bool molt_hal_debug_is_gdb_session_active(void);
void molt_hal_debug_set_gdb_session_active(bool active);
/* Leaves the core ready for a debugger to attach; the board's debug port is always on. */
void molt_hal_debug_enable(void);

#ifdef __cplusplus
}
#endif
