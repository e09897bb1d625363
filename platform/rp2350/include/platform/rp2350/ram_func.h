// Placement of code that must keep running while the flash is busy (interrupt paths of the buses
// and pins, anything a flash erase or program may have to wait for): on the device such a
// function lives in RAM, in the section the start-up code copies there; in the host build it is
// ordinary code.
#pragma once

#ifdef MOLT_PLATFORM_HOST
#define PLATFORM_RAM_FUNC
#else
#define PLATFORM_RAM_FUNC __attribute__((section(".time_critical"), noinline))
#endif
