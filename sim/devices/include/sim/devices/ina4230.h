// INA4230 four-channel current / voltage / power monitor, modelled from its register behaviour.
//
// Bus: an 8-bit pointer (a one-byte write), 16-bit registers most significant byte first, no
// auto-increment (a longer read repeats the register), the pointer kept across a stop. Channel n
// (0-3) has its block at 8 x n: shunt voltage (signed; 2.5 uV, or 625 nV with its RANGE bit),
// bus voltage (1.6 mV), current (signed), power (unsigned), energy (32 bits), calibration
// (15 bits), alert limit, alert configuration. CONFIG1 0x20 (POR 0xF127: all channels, continuous
// shunt and bus), CONFIG2 0x21 (RANGE b3:0, RST b15), FLAGS 0x22 (CVRF b7, cleared by reading it
// or writing CONFIG1), manufacturer 0x7E = 0x5449.
//
// Conversions run continuously: a cycle takes channels x (VBUSCT + VSHCT) x AVG; results of a
// cycle appear when it ends, and writing CONFIG1 starts over. CURRENT = shunt x CAL / 2048,
// POWER = current x bus / 20000; both 0 while CAL is 0.
#pragma once

#include <array>
#include <cstdint>

#include <sim/chip/i2c_bus.h>

namespace sim {

class Ina4230Model : public I2cDevice {
public:
    struct Rail {
        double shunt_ohm = 0.02;
        double bus_v = 0;
        double current_a = 0;
    };
    Ina4230Model();
    void set_rail(unsigned channel, const Rail& rail) { rails_.at(channel) = rail; }
    uint16_t reg(uint8_t address) const;
    uint64_t cycle_us() const;

    bool i2c_address(bool read, bool repeated) override;
    bool i2c_write(uint8_t byte) override;
    uint8_t i2c_read() override;

private:
    void power_on();
    void settle();
    void convert();
    uint16_t* word(uint8_t address);

    std::array<uint16_t, 0x20> channel_regs_{};
    std::array<uint32_t, 4> energy_{};
    uint16_t config1_ = 0xF127, config2_ = 0, flags_ = 0;
    std::array<Rail, 4> rails_{};
    uint8_t pointer_ = 0;
    unsigned byte_index_ = 0, read_index_ = 0;
    uint8_t msb_ = 0;
    uint64_t cycle_start_us_ = 0;
};

}  // namespace sim
