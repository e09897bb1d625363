// A string of WS2812 RGB LEDs on one data line, modelled from the LED's documented behaviour.
//
// Each high pulse on the line is one bit, classified by its width (at most `t0h_max_ns`: 0; at
// least `t1h_min_ns`: 1; in between it counts as the nearer one and is flagged). The first 24
// bits after a reset go to the first LED (green, red, blue, most significant bit first), the
// next 24 to the second and so on; bits beyond the string fall out of its end. The line low for
// at least `reset_us` latches: every LED that received its full 24 bits shows them from then on,
// the others keep their colour. Lower gaps longer than a bit cell do not latch and are flagged.
//
// Power: without supply the string is dark, ignores its line and forgets its colours; when the
// supply returns every LED shows black until the first latch.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sim/chip/pio_ws2812.h>

namespace sim {

class Ws2812String {
public:
    struct Timing {
        uint32_t t0h_max_ns = 500;
        uint32_t t1h_min_ns = 550;
        uint32_t reset_us = 280;       // the V5 parts' latch time (older parts: 50)
        uint32_t bit_cell_max_ns = 5000;  // a low longer than this is no longer part of a bit
        uint32_t stuck_high_us = 50;
    };
    struct Flags {
        unsigned frames = 0;          // latches that changed at least one LED's register
        unsigned bad_pulses = 0;      // high widths between the 0 and 1 windows
        unsigned ambiguous_gaps = 0;  // lows between a bit cell and the reset time
        unsigned stuck_high = 0;      // highs longer than stuck_high_us
        unsigned overflow_bits = 0;   // bits beyond the string's last LED
    };
    // `index` and the colour shown (0xRRGGBB) before and after.
    using ChangeListener = std::function<void(unsigned index, uint32_t before, uint32_t after)>;

    Ws2812String(std::string name, unsigned count);
    Ws2812String(std::string name, unsigned count, Timing timing);
    ~Ws2812String();
    Ws2812String(const Ws2812String&) = delete;
    Ws2812String& operator=(const Ws2812String&) = delete;

    const std::string& name() const { return name_; }
    unsigned count() const { return static_cast<unsigned>(shown_.size()); }

    void set_power(bool on);
    bool powered() const { return powered_; }
    // The line's edges in time order (nanoseconds of simulated time).
    void line(const std::vector<PinEdge>& edges);

    // The colour the LED shows, 0xRRGGBB (0 while unpowered).
    uint32_t color(unsigned index) const;
    bool lit(unsigned index) const { return color(index) != 0; }
    const Flags& flags() const { return flags_; }
    void set_change_listener(ChangeListener fn) { on_change_ = std::move(fn); }

private:
    void edge(const PinEdge& e);
    void bit(bool one);
    void schedule_latch();
    void latch();
    void show(unsigned index, uint32_t rgb);

    std::string name_;
    Timing timing_;
    bool powered_ = false;
    std::vector<uint32_t> shown_;     // 0xRRGGBB
    std::vector<uint32_t> received_;  // GRB bits taken in this frame
    unsigned bits_taken_ = 0;
    bool high_ = false;
    uint64_t last_rise_ns_ = 0;
    uint64_t last_fall_ns_ = 0;
    bool any_fall_ = false;
    uint64_t latch_event_ = 0;
    Flags flags_;
    ChangeListener on_change_;
};

}  // namespace sim
