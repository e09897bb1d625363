// What the core runtime needs from the processor beyond the kernel: the cycle counter that
// busy-waits are timed with, and (simulated core) how a code or data address is reported. One
// implementation for the device, one for the simulated core.
#pragma once

#include <stdint.h>

// Code the interrupt paths served while the flash is busy call: on the device it lives in the
// RAM section the start-up code copies; in the simulation it is ordinary code.
#if defined(__arm__)
#define MOLT_RAM_FUNC __attribute__((section(".time_critical"), noinline))
#else
#define MOLT_RAM_FUNC
#endif

namespace molt::port {

// Processor cycles per microsecond (150 at the RP2350's 150 MHz).
inline constexpr uint32_t kCyclesPerUs = 150;

// Spins for `us` microseconds on the cycle counter.
void busy_wait_us(uint32_t us);

#if !defined(__arm__)
// An address in the firmware's image as the crash report shows it: its offset from where the
// image was loaded, the same in every run of the same build (the host loads it at a different
// place each time). Other addresses (heap, stacks) as they are.
uint32_t image_address(uintptr_t address);
#endif

}  // namespace molt::port
