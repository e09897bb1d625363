// INA219 current and power monitor, modelled from its register behaviour.
//
// Bus: the first byte of a write is the register pointer; a one-byte write only moves it, a
// three-byte write also stores MSB then LSB; reads return the register the pointer names, MSB
// first, and the pointer stays (also across a stop). Registers: 0 Configuration (POR 0x399F;
// RST b15 restores POR), 1 Shunt Voltage (10 uV, saturated to the PGA range), 2 Bus Voltage
// (4 mV in b15:3, CNVR b1, OVF b0), 3 Power, 4 Current, 5 Calibration (bit 0 reads 0).
// Current = shunt x calibration / 4096, Power = current x bus / 5000, both 0 while the
// calibration is 0.
//
// Conversions: a write of a triggered mode starts one conversion set, whose results appear only
// after its conversion time (shunt SADC, bus BADC, both: the sum); until then the registers keep
// their earlier values and CNVR reads 0. Continuous modes convert again and again. Power-down and
// ADC-off freeze the registers. CNVR clears on a Power read or a Configuration write.
#pragma once

#include <array>
#include <cstdint>

#include <sim/chip/i2c_bus.h>

namespace sim {

class Ina219Model : public I2cDevice {
public:
    struct Config {
        double shunt_ohm = 0.004;
    };
    Ina219Model();
    explicit Ina219Model(Config config);

    // ---- the world's side ----
    void set_measured(double bus_v, double current_a) {
        bus_v_ = bus_v;
        current_a_ = current_a;
    }
    uint16_t reg(uint8_t address) const;
    unsigned conversions() const { return conversions_; }

    bool i2c_address(bool read, bool repeated) override;
    bool i2c_write(uint8_t byte) override;
    uint8_t i2c_read() override;
    void i2c_stop() override;

    static uint32_t conversion_us(unsigned code);

private:
    void power_on();
    void start_conversion();
    void settle();
    void convert();

    Config config_;
    std::array<uint16_t, 6> regs_{};
    uint8_t pointer_ = 0;
    unsigned byte_index_ = 0;
    uint8_t msb_ = 0;
    bool reading_ = false;
    unsigned read_index_ = 0;
    bool pending_ = false;
    uint64_t done_us_ = 0;
    double bus_v_ = 0, current_a_ = 0;
    unsigned conversions_ = 0;
};

}  // namespace sim
