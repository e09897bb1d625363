/*
 * Simulates a battery gauge as a byte memory behind an I2C command pointer. measure() turns a
 * battery state into scaled little-endian words in that memory, and the bus callbacks let a host
 * pick an address and then read or write onwards from it. The words measure() fills and the bytes
 * a host may write do not overlap, so neither overwrites the other. Saved text carries the memory
 * alone, not the pointer or the running average.
 */
#include <sim/devices/bq28z620.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace sim {

Bq28z620Model::Bq28z620Model() {
    set_word(0x00, 0x6000);  // sealed
    measure(Battery{});
}

void Bq28z620Model::set_word(uint8_t command, uint16_t value) {
    mem_[command & 0x7F] = static_cast<uint8_t>(value);
    mem_[(command + 1) & 0x7F] = static_cast<uint8_t>(value >> 8);
}

void Bq28z620Model::measure(const Battery& b) {
    // Rounds to whole milliamps and reports less than 3 mA as zero. Negative currents keep their
    // two's complement form, so -0.010 A is stored as 0xFFF6.
    auto ma = [](double a) {
        const double m = std::round(a * 1000.0);
        return static_cast<uint16_t>(static_cast<int16_t>(std::fabs(m) < 3 ? 0 : m));
    };
    // Stops at 65534 because the time words use 65535 for "no estimate".
    auto minutes = [](double v) {
        return static_cast<uint16_t>(std::clamp(v, 0.0, 65534.0));
    };
    // The smoothing counts calls, not elapsed time: from 0 with a steady -1 A, the average is -0.3
    // A after one call and -0.51 A after two.
    average_current_a_ = 0.7 * average_current_a_ + 0.3 * b.current_a;
    const double rsoc = b.full_charge_mah > 0 ? 100.0 * b.remaining_mah / b.full_charge_mah : 0;
    set_word(0x06, static_cast<uint16_t>(std::lround((b.temperature_c + 273.15) * 10)));
    set_word(0x08, static_cast<uint16_t>(std::lround(b.voltage_v * 1000)));
    set_word(0x0C, ma(b.current_a));
    set_word(0x10, static_cast<uint16_t>(std::lround(b.remaining_mah)));
    set_word(0x12, static_cast<uint16_t>(std::lround(b.full_charge_mah)));
    set_word(0x14, ma(average_current_a_));
    const double avg = average_current_a_;
    // 3000 mAh left at an average of -1.5 A gives 120 minutes. Near zero current there is no
    // estimate, which also avoids dividing by zero.
    set_word(0x16, avg < -0.003 ? minutes(b.remaining_mah / (-avg * 1000) * 60) : 65535);
    set_word(0x18, avg > 0.003 ? minutes((b.full_charge_mah - b.remaining_mah) / (avg * 1000) * 60)
                               : 65535);
    // Copies the word computed above, so it must come after the write to 0x16.
    set_word(0x04, word(0x16));
    set_word(0x1A, ma(-0.010));
    set_word(0x1C, minutes(b.remaining_mah / 10.0 * 60));
    set_word(0x1E, ma(-2.5));
    set_word(0x20, minutes(b.remaining_mah / 2500.0 * 60));
    set_word(0x22, static_cast<uint16_t>(
                       static_cast<int16_t>(std::lround(b.voltage_v * avg * 100))));  // 10 mW
    set_word(0x28, static_cast<uint16_t>(std::lround((b.temperature_c + 2 + 273.15) * 10)));
    set_word(0x2A, static_cast<uint16_t>(b.cycle_count));
    set_word(0x2C, static_cast<uint16_t>(std::lround(std::clamp(rsoc, 0.0, 100.0))));
    set_word(0x2E, static_cast<uint16_t>(
                       std::lround(std::clamp(100.0 * b.full_charge_mah / b.design_mah, 0.0, 100.0))));
    set_word(0x30, static_cast<uint16_t>(std::lround(b.charge_voltage_v * 1000)));
    set_word(0x32, static_cast<uint16_t>(std::lround(b.charge_current_a * 1000)));
    set_word(0x3C, static_cast<uint16_t>(std::lround(b.design_mah)));
    uint16_t status = 0x0080;  // initialised
    if (b.current_a <= 0.003) {
        status |= 0x0040;  // discharging or relaxing
    }
    if (b.fully_charged || rsoc >= 100) {
        status |= 0x0020 | 0x4000;  // fully charged, terminate charge
    }
    if (rsoc <= 0.5) {
        status |= 0x0010 | 0x0800;
    }
    if (b.temperature_c > 60) {
        status |= 0x1000;
    }
    set_word(0x0A, status);
}

bool Bq28z620Model::i2c_address(bool read, bool repeated) {
    (void)repeated;
    // A read leaves pointer_ alone, so it continues from the command written just before it.
    expect_command_ = !read;
    return true;
}

bool Bq28z620Model::i2c_write(uint8_t byte) {
    if (expect_command_) {
        expect_command_ = false;
        if (byte > 0x7F) {
            return false;
        }
        pointer_ = byte;
        return true;
    }
    const uint8_t a = pointer_;
    // A burst that runs past 0x03 or 0x61 is refused at the first byte outside, and the pointer
    // stays there.
    if (!(a <= 0x03 || (a >= 0x3E && a <= 0x61))) {
        return false;
    }
    mem_[a] = byte;
    pointer_ = static_cast<uint8_t>((pointer_ + 1) & 0x7F);
    return true;
}

uint8_t Bq28z620Model::i2c_read() {
    const uint8_t v = mem_[pointer_];
    pointer_ = static_cast<uint8_t>((pointer_ + 1) & 0x7F);
    return v;
}

std::string Bq28z620Model::serialize() const {
    std::string out;
    char buf[4];
    for (uint8_t v : mem_) {
        snprintf(buf, sizeof buf, "%02x", v);
        out += buf;
    }
    return out;
}

bool Bq28z620Model::deserialize(const std::string& text) {
    // Longer text is accepted and its tail ignored.
    if (text.size() < mem_.size() * 2) {
        return false;
    }
    for (size_t i = 0; i < mem_.size(); i++) {
        unsigned v = 0;
        if (sscanf(text.c_str() + 2 * i, "%2x", &v) != 1) {
            return false;
        }
        mem_[i] = static_cast<uint8_t>(v);
    }
    return true;
}

}  // namespace sim
