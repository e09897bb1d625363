// Test support: a stand-in for a register slave on I2C1 (16-bit big-endian address, then data
// bytes into a byte memory; reads from the current address), served from the controller's
// interrupt, and a core that idles so that device events and posted input run.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include <sim/chip/chip.h>

namespace sim::testing {

struct TestSlave {
    std::array<uint8_t, 65536> memory{};
    uint16_t address = 0;
    unsigned address_bytes = 0;
    unsigned transactions = 0;
    unsigned aborts = 0;  // transmit aborts seen (stale bytes flushed at a read)
};

// Boots a core with one idle task; the slave (may be null) answers at 0x69 on I2C1.
void boot_idle_core(Chip& chip, TestSlave* slave);
// Runs the core until `condition` holds (false after `timeout_us` of simulated time).
bool run_until(const std::function<bool()>& condition, uint64_t timeout_us = 10'000'000);

}  // namespace sim::testing
