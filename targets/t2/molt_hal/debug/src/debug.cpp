/*
 * Holds the debugger-session flag as a volatile that each query reads anew; enabling does nothing.
 */
#include <molt_hal/debug.h>

namespace {

volatile bool gdb_session_active = false;

}  // namespace

extern "C" bool molt_hal_debug_is_gdb_session_active(void) { return gdb_session_active; }
extern "C" void molt_hal_debug_set_gdb_session_active(bool active) { gdb_session_active = active; }
extern "C" void molt_hal_debug_enable(void) {}
