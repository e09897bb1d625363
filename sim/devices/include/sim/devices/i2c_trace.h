// The transaction log of a bus as one line per transaction with one device, for comparing what a
// driver did with a table: "W 09 40" (a write of two bytes), "R 85 00" (a read), "W 10 / R 85 00"
// (a write, a repeated start and a read in one transaction). A transaction the device did not
// acknowledge reads "W NACK".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sim/chip/i2c_bus.h>

namespace sim {

std::vector<std::string> i2c_transactions(const std::vector<I2cLogEntry>& log, uint8_t address);

}  // namespace sim
