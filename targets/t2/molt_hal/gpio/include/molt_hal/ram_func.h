// Placement of code that must keep running while flash is busy (interrupt paths).
#pragma once

#ifdef MOLT_PLATFORM_HOST
#define MOLT_HAL_RAM_FUNC
#else
#define MOLT_HAL_RAM_FUNC __attribute__((section(".time_critical.molt_hal"), noinline))
#endif
