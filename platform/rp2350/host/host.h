// Internals of the platform layer's host implementation: the bridge to the simulated chip.
#pragma once

#include <cstdint>
#include <functional>

#include <sim/core/simcore.h>
#include <sim/chip/chip.h>

namespace platform_host {

// The chip the firmware runs on; a platform call without one is a harness error (halts).
sim::Chip& chip();

[[noreturn]] void fail(const char* message);

// Every platform call starts here: pending interrupts and task switches happen.
inline void enter() { simcore::switch_point(); }

// A polling read of a status register costs a little simulated time on a thread, so that a
// loop waiting for the hardware lets the hardware get on (interrupt handlers pay nothing).
void poll_cost();

// Waits (simulated time) until `ready()` holds, checking every microsecond.
void wait_until(const std::function<bool()>& ready);

// Register blocks: a range of register words in host memory bound to a chip model.
struct RegisterBlock {
    const void* base;
    size_t size;
    std::function<uint32_t(uint32_t offset)> read;
    std::function<void(uint32_t offset, uint32_t value)> write;
    std::function<bool(uint32_t offset)> is_status;  // optional: reads that poll
};
void add_register_block(RegisterBlock block);

}  // namespace platform_host
