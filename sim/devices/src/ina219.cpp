/*
 * Models an INA219 current and power monitor on the I2C bus, with conversions worked out lazily
 * against simulated time. No event is scheduled: starting a conversion just records when it will
 * be done, and settle computes the results once a bus access finds that time passed. The bus
 * methods keep a register pointer that outlives the transaction, so a write can select the
 * register for a later read.
 */
#include <sim/devices/ina219.h>

#include <algorithm>
#include <cmath>

#include <kernel/simcore.h>

namespace sim {
namespace {
constexpr uint16_t kPowerOnConfig = 0x399F;
}

Ina219Model::Ina219Model() : Ina219Model(Config{}) {}
Ina219Model::Ina219Model(Config config) : config_(config) { power_on(); }

void Ina219Model::power_on() {
    regs_.fill(0);
    regs_[0] = kPowerOnConfig;
    pending_ = false;
    start_conversion();
}

uint32_t Ina219Model::conversion_us(unsigned code) {
    static constexpr std::array<uint32_t, 16> kUs = {84,   148,  276,   532,   84,    148,
                                                     276,  532,  532,   1060,  2130,  4260,
                                                     8510, 17020, 34050, 68100};
    return kUs[code & 0xF];
}

void Ina219Model::start_conversion() {
    const uint16_t c = regs_[0];
    // Bit 0 asks for the shunt voltage and bit 1 for the bus voltage, and their times add up.
    // Modes 0 and 4 ask for neither. The power-on value 0x399F selects mode 7 with code 3 twice,
    // so 532 + 532 = 1064 us.
    const unsigned mode = c & 7;
    if (mode == 0 || mode == 4) {
        pending_ = false;
        return;
    }
    uint32_t t = 0;
    if (mode & 1) {
        t += conversion_us((c >> 3) & 0xF);
    }
    if (mode & 2) {
        t += conversion_us((c >> 7) & 0xF);
    }
    pending_ = true;
    done_us_ = simcore::now_us() + t;
}

void Ina219Model::settle() {
    while (pending_ && simcore::now_us() >= done_us_) {
        convert();
        const unsigned mode = regs_[0] & 7;
        // Modes 5 to 7 repeat, so the next conversion starts from now. Lower modes convert once
        // and wait for another configuration write.
        if (mode >= 5) {
            start_conversion();
            if (done_us_ <= simcore::now_us()) {
                done_us_ = simcore::now_us() + 1;  // results are fresh; the next set follows
                break;
            }
        } else {
            pending_ = false;
        }
    }
}

void Ina219Model::convert() {
    conversions_++;
    const uint16_t c = regs_[0];
    const unsigned mode = c & 7;
    const unsigned pg = (c >> 11) & 3;
    // The gain field doubles the limit at each step, from 4000 to 32000 counts of 10 uV, which
    // still fits a signed 16-bit register.
    const int32_t shunt_max = 4000 << pg;
    if (mode & 1) {
        const double code = std::round(current_a_ * config_.shunt_ohm / 10e-6);
        regs_[1] = static_cast<uint16_t>(static_cast<int16_t>(
            std::clamp(code, static_cast<double>(-shunt_max), static_cast<double>(shunt_max))));
    }
    bool ovf = false;
    // Without a bus conversion, power is computed from the previous bus reading.
    uint16_t bus_code = static_cast<uint16_t>(regs_[2] >> 3);
    if (mode & 2) {
        const double full = (c & 0x2000) ? 32.0 : 16.0;
        bus_code = static_cast<uint16_t>(std::clamp(std::round(std::min(bus_v_, full) / 0.004), 0.0, 8191.0));
    }
    const uint16_t cal = regs_[5];
    // Current depends on the shunt register, so that one must be filled first. 1 A through 0.1 ohm
    // gives 10000, and a calibration of 4096 keeps it at 10000. With 5 V on the bus (code 1250),
    // power is 10000 * 1250 / 5000 = 2500.
    const int64_t current = static_cast<int64_t>(static_cast<int16_t>(regs_[1])) * cal / 4096;
    if (current > 32767 || current < -32768) {
        ovf = true;
    }
    const int64_t clamped = std::clamp<int64_t>(current, -32768, 32767);
    regs_[4] = static_cast<uint16_t>(static_cast<int16_t>(clamped));
    int64_t power = std::abs(clamped) * bus_code / 5000;
    if (power > 65535) {
        ovf = true;
        power = 65535;
    }
    regs_[3] = static_cast<uint16_t>(power);
    regs_[2] = static_cast<uint16_t>(bus_code << 3 | 0x2 | (ovf ? 1 : 0));
}

uint16_t Ina219Model::reg(uint8_t address) const { return address < regs_.size() ? regs_[address] : 0; }

bool Ina219Model::i2c_address(bool read, bool repeated) {
    (void)repeated;
    reading_ = read;
    byte_index_ = 0;
    read_index_ = 0;
    if (read) {
        settle();
    }
    return true;
}

bool Ina219Model::i2c_write(uint8_t byte) {
    if (byte_index_ == 0) {
        pointer_ = byte;
    } else if (byte_index_ == 1) {
        msb_ = byte;
    } else if (byte_index_ == 2 && pointer_ < regs_.size()) {
        const uint16_t v = static_cast<uint16_t>(msb_ << 8 | byte);
        if (pointer_ == 0) {
            // A conversion already due must finish under the old configuration before it is
            // replaced.
            settle();
            if (v & 0x8000) {
                power_on();
            } else {
                regs_[0] = v;
                regs_[2] &= static_cast<uint16_t>(~0x2);  // CNVR
                start_conversion();
            }
        } else if (pointer_ == 5) {
            regs_[5] = static_cast<uint16_t>(v & 0xFFFE);
        }
    }
    byte_index_++;
    return true;
}

uint8_t Ina219Model::i2c_read() {
    const uint16_t v = pointer_ < regs_.size() ? regs_[pointer_] : 0;
    const uint8_t out = static_cast<uint8_t>((read_index_ % 2) == 0 ? v >> 8 : v);
    read_index_++;
    // Once both bytes of the power register have gone out, the conversion-ready bit is cleared.
    if (read_index_ == 2 && pointer_ == 3) {
        regs_[2] &= static_cast<uint16_t>(~0x2);
    }
    return out;
}

void Ina219Model::i2c_stop() {}

}  // namespace sim
