// Placement of code that must keep running while the flash is busy (interrupt paths of the buses
// and pins, anything a flash erase or program may have to wait for): on the device such a
// function lives in RAM, in the section the start-up code copies there; in the host build it is
// ordinary code. PLATFORM_RAM_DATA does the same for constant data such code reads (a pin, a
// handle, a table), which would otherwise stay in flash with the read-only data.
#pragma once

#ifdef MOLT_PLATFORM_HOST
#define PLATFORM_RAM_FUNC
#define PLATFORM_RAM_DATA
#else
#define PLATFORM_RAM_FUNC __attribute__((section(".time_critical"), noinline))
#define PLATFORM_RAM_DATA __attribute__((section(".time_critical_data")))
#endif
