// A 3.5 mm headset in the board's socket, as the microcontroller's pins see it.
//
// Detect (GPIO 42): the socket's switch pulls the line high while a plug is in; the contact
// bounces for a few milliseconds on insertion and removal. Microphone line (GPIO 47, ADC channel
// 7): the board biases it from MICBIAS through 2.2 kOhm; an electret microphone (a high
// resistance here) holds it near the bias; a pressed key puts its resistance across the
// microphone (A 50 Ohm, B 270 Ohm, C 600 Ohm, D 150 Ohm); a plug without microphone grounds it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <sim/chip/chip.h>

namespace sim {

class Headset {
public:
    static constexpr unsigned kDetectPin = 42, kKeyPin = 47, kKeyAdcChannel = 7;
    struct Config {
        double bias_v = 2.0;
        double bias_ohm = 2200;
        double microphone_ohm = 100000;
        uint64_t bounce_us = 3000;
    };
    explicit Headset(Chip& chip);
    Headset(Chip& chip, Config config);
    ~Headset();
    Headset(const Headset&) = delete;
    Headset& operator=(const Headset&) = delete;

    void insert(bool with_microphone = true);
    void remove();
    // Key 1..4 held (A, B, C, D), 0 released.
    void press(unsigned key);
    bool inserted() const { return inserted_; }
    unsigned key() const { return key_; }
    bool microphone() const { return microphone_; }
    double line_volts() const;
    static double key_ohms(unsigned key);
    std::string describe() const;

private:
    void bounce(bool final_level);
    void update_line();

    Chip& chip_;
    Config config_;
    unsigned driver_ = 0;
    bool inserted_ = false;
    bool microphone_ = true;
    unsigned key_ = 0;
    uint64_t generation_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace sim
