// Per-port state shared by the port functions and the serial control.
#pragma once

#include <molt_hal/serial.h>

namespace molt::hal {

// Whether the port was initialised with molt_hal_serial_init and not deinitialised since.
bool serial_is_initialised(MoltHalSerialId id);

}  // namespace molt::hal
