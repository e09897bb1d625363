/*
 * Models a four-channel INA4230 power monitor on the I2C bus. Time is handled lazily: a read, or a
 * write to the first configuration register, calls settle, which converts the enabled channels if
 * a full cycle has passed since cycle_start_us_. Results land in eight words per channel, while
 * the energy totals live apart because they are 32 bits wide. The register pointer stays in place
 * between transactions, so a write can select what a later read returns.
 */
#include <sim/devices/ina4230.h>

#include <algorithm>
#include <cmath>

#include <kernel/simcore.h>

namespace sim {
namespace {
constexpr std::array<uint32_t, 8> kConvUs = {140, 204, 332, 588, 1100, 2116, 4156, 8244};
constexpr std::array<uint32_t, 8> kAvg = {1, 4, 16, 64, 128, 256, 512, 1024};
}  // namespace

Ina4230Model::Ina4230Model() { power_on(); }

void Ina4230Model::power_on() {
    channel_regs_.fill(0);
    energy_.fill(0);
    config1_ = 0xF127;
    config2_ = 0;
    flags_ = 0;
    cycle_start_us_ = simcore::now_us();
}

uint64_t Ina4230Model::cycle_us() const {
    unsigned channels = 0;
    for (unsigned c = 0; c < 4; c++) {
        channels += (config1_ >> (12 + c)) & 1;
    }
    const unsigned mode = config1_ & 7;
    uint64_t per = 0;
    if (mode & 1) {
        per += kConvUs[(config1_ >> 3) & 7];
    }
    if (mode & 2) {
        per += kConvUs[(config1_ >> 6) & 7];
    }
    // The power-on value 0xF127 enables four channels in mode 7 with code 4 for both times and no
    // averaging, so a cycle is 4 * (1100 + 1100) * 1 = 8800 us.
    return uint64_t{channels} * per * kAvg[(config1_ >> 9) & 7];
}

void Ina4230Model::settle() {
    const unsigned mode = config1_ & 7;
    const uint64_t cycle = cycle_us();
    // A zero cycle, as with no channel enabled, must leave here because the remainder below
    // divides by it.
    if (mode == 0 || mode == 4 || cycle == 0) {
        return;
    }
    const uint64_t now = simcore::now_us();
    if (now < cycle_start_us_ + cycle) {
        return;
    }
    convert();
    if (mode >= 5) {
        // Keeps the cycle grid instead of restarting at the read. With a start of 0, a cycle of
        // 8800 and a read at 20000, the new start is 17600.
        cycle_start_us_ = now - (now - cycle_start_us_) % cycle;
    } else {
        config1_ = static_cast<uint16_t>(config1_ & ~7);  // a triggered set ends the conversions
    }
}

void Ina4230Model::convert() {
    const unsigned mode = config1_ & 7;
    for (unsigned c = 0; c < 4; c++) {
        if (!((config1_ >> (12 + c)) & 1)) {
            continue;
        }
        uint16_t* r = &channel_regs_[c * 8];
        const Rail& rail = rails_[c];
        const bool fine = (config2_ >> c) & 1;
        // The fine range has steps four times smaller, so 5 mV reads as 8000 instead of 2000.
        const double lsb = fine ? 625e-9 : 2.5e-6;
        if (mode & 1) {
            const double code = std::clamp(std::round(rail.current_a * rail.shunt_ohm / lsb),
                                           -32768.0, 32767.0);
            r[0] = static_cast<uint16_t>(static_cast<int16_t>(code));
        }
        if (mode & 2) {
            r[1] = static_cast<uint16_t>(std::clamp(std::round(rail.bus_v / 0.0016), 0.0, 32767.0));
        }
        // Current is derived from the shunt word and power from current, so the order matters. A
        // shunt code of 2000 with calibration 2048 gives a current of 2000; at 12 V (code 7500)
        // power is 2000 * 7500 / 20000 = 750.
        const int64_t shunt = static_cast<int16_t>(r[0]);
        const int64_t current = std::clamp<int64_t>(shunt * (r[5] & 0x7FFF) / 2048, -32768, 32767);
        r[2] = static_cast<uint16_t>(static_cast<int16_t>(current));
        const int64_t power = std::min<int64_t>(std::abs(current) * r[1] / 20000, 65535);
        r[3] = static_cast<uint16_t>(power);
        energy_[c] += static_cast<uint32_t>(power);
    }
    flags_ |= 0x80;
}

uint16_t* Ina4230Model::word(uint8_t a) {
    static uint16_t none;
    // Cleared on each call so that an unmapped address reads as 0.
    none = 0;
    if (a < 0x20) {
        return &channel_regs_[a];
    }
    switch (a) {
    case 0x20:
        return &config1_;
    case 0x21:
        return &config2_;
    case 0x22:
        return &flags_;
    default:
        return &none;
    }
}

// Does not settle, so a direct caller sees the results of the last bus access that did.
uint16_t Ina4230Model::reg(uint8_t a) const {
    if (a == 0x7E) {
        return 0x5449;
    }
    return const_cast<Ina4230Model*>(this)->word(a)[0];
}

bool Ina4230Model::i2c_address(bool read, bool repeated) {
    (void)repeated;
    byte_index_ = 0;
    read_index_ = 0;
    if (read) {
        settle();
    }
    return true;
}

bool Ina4230Model::i2c_write(uint8_t byte) {
    if (byte_index_ == 0) {
        pointer_ = byte;
    } else if (byte_index_ == 1) {
        msb_ = byte;
    } else if (byte_index_ == 2) {
        const uint16_t v = static_cast<uint16_t>(msb_ << 8 | byte);
        const uint8_t a = pointer_;
        // Words 0 to 4 of a channel are results, and writes to them are ignored. Calibration keeps
        // 15 bits.
        if (a < 0x20 && (a % 8) >= 5) {
            channel_regs_[a] = (a % 8) == 5 ? static_cast<uint16_t>(v & 0x7FFF) : v;
        } else if (a == 0x20) {
            // Results already due belong to the old settings. The new cycle then starts from this
            // write, which is also how a triggered mode is started again.
            settle();
            config1_ = v;
            flags_ = static_cast<uint16_t>(flags_ & ~0x80);
            cycle_start_us_ = simcore::now_us();
        } else if (a == 0x21) {
            if (v & 0x8000) {
                power_on();
            } else {
                for (unsigned c = 0; c < 4; c++) {
                    // Bits 8 to 11 clear the energy of channels 0 to 3 and are not stored.
                    if ((v >> (8 + c)) & 1) {
                        energy_[c] = 0;
                    }
                }
                config2_ = static_cast<uint16_t>(v & 0x00FF);
            }
        }
    }
    byte_index_++;
    return true;
}

uint8_t Ina4230Model::i2c_read() {
    const uint8_t a = pointer_;
    uint8_t out;
    if (a < 0x20 && a % 8 == 4) {
        const uint32_t e = energy_[a / 8];
        // Energy goes out as four bytes, highest first, with shifts of 24, 16, 8 and 0.
        out = static_cast<uint8_t>(e >> (8 * (3 - (read_index_ % 4))));
    } else {
        const uint16_t v = reg(a);
        out = static_cast<uint8_t>(read_index_ % 2 == 0 ? v >> 8 : v);
        // The ready flag is cleared after the low byte, when the reader has the whole word.
        if (a == 0x22 && read_index_ == 1) {
            flags_ = static_cast<uint16_t>(flags_ & ~0x80);
        }
    }
    read_index_++;
    return out;
}

}  // namespace sim
