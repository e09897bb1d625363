/*
 * Simulates a voltage regulator controlled over I2C, which gives 0 V unless both the enable input
 * and the soft-enable bit are on. The first byte after a write address sets the pointer, and later
 * reads and writes advance it.
 */
#include <sim/devices/tps62868x.h>

namespace sim {

Tps62868x::Tps62868x() : Tps62868x(Config{}) {}

Tps62868x::Tps62868x(Config config) : config_(config) { reset_registers(); }

void Tps62868x::reset_registers() {
    regs_.fill(0);
    regs_[kVout1] = config_.vout1_reset;
    regs_[kVout2] = config_.vout2_reset;
    regs_[kControl] = config_.control_reset;
    pointer_ = 0;
}

void Tps62868x::set_enable(bool high) {
    if (high == enable_) {
        return;
    }
    enable_ = high;
    // Losing enable discards programmed voltages, so the next enable starts from the configured
    // reset values.
    if (!high) {
        reset_registers();
    }
}

double Tps62868x::output_volts() const {
    if (!enable_ || !(regs_[kControl] & kControlSoftEn)) {
        return 0.0;
    }
    return config_.output_gain * set_point_volts();
}

bool Tps62868x::i2c_address(bool read, bool repeated) {
    (void)repeated;
    if (!enable_) {
        return false;
    }
    expect_pointer_ = !read;
    return true;
}

bool Tps62868x::i2c_write(uint8_t byte) {
    if (!enable_) {
        return false;
    }
    if (expect_pointer_) {
        expect_pointer_ = false;
        pointer_ = byte;
        return true;
    }
    const uint8_t a = pointer_++;
    writes_++;
    switch (a) {
    case kVout1:
    case kVout2:
        regs_[a] = byte;
        break;
    case kControl:
        // The reset byte itself is not stored. The pointer also returns to 0, so a following data
        // byte goes to address 0.
        if (byte & kControlReset) {
            reset_registers();
        } else {
            regs_[kControl] = byte;
        }
        break;
    default:
        break;  // status and reserved addresses ignore writes
    }
    return true;
}

uint8_t Tps62868x::i2c_read() {
    if (!enable_) {
        return 0xFF;
    }
    const uint8_t a = pointer_++;
    return a < regs_.size() ? regs_[a] : 0;
}

}  // namespace sim
