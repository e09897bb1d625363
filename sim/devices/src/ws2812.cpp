/*
 * Simulates a string of WS2812 LEDs fed with timed pin edges. Each high pulse becomes a bit by its
 * width, bits collect in received_, and a low time of at least the reset time moves complete LEDs
 * to shown_. That latch comes from a scheduled event, or from the next rising edge when a batch of
 * edges runs ahead of simulated time.
 */
#include <sim/devices/ws2812.h>

#include <kernel/simcore.h>

namespace sim {

Ws2812String::Ws2812String(std::string name, unsigned count)
    : Ws2812String(std::move(name), count, Timing{}) {}

Ws2812String::Ws2812String(std::string name, unsigned count, Timing timing)
    : name_(std::move(name)), timing_(timing), shown_(count, 0), received_(count, 0) {}

Ws2812String::~Ws2812String() {
    if (latch_event_) {
        simcore::cancel(latch_event_);
    }
}

void Ws2812String::set_power(bool on) {
    if (on == powered_) {
        return;
    }
    powered_ = on;
    if (latch_event_) {
        simcore::cancel(latch_event_);
        latch_event_ = 0;
    }
    // Old bits may stay in received_, since 24 new ones shift them beyond the mask used in
    // latch().
    bits_taken_ = 0;
    high_ = false;
    any_fall_ = false;
    for (unsigned i = 0; i < shown_.size(); i++) {
        show(i, 0);
    }
}

uint32_t Ws2812String::color(unsigned index) const {
    return powered_ && index < shown_.size() ? shown_[index] : 0;
}

void Ws2812String::show(unsigned index, uint32_t rgb) {
    const uint32_t before = shown_[index];
    shown_[index] = rgb;
    if (before != rgb && on_change_) {
        on_change_(index, before, rgb);
    }
}

void Ws2812String::line(const std::vector<PinEdge>& edges) {
    if (!powered_) {
        return;
    }
    for (const PinEdge& e : edges) {
        edge(e);
    }
    schedule_latch();
}

void Ws2812String::edge(const PinEdge& e) {
    if (e.high == high_) {
        return;
    }
    high_ = e.high;
    if (e.high) {
        if (any_fall_) {
            const uint64_t low_ns = e.time_ns - last_fall_ns_;
            if (low_ns >= uint64_t{timing_.reset_us} * 1000) {
                // A latch that the scheduled event has not reached yet (edges run ahead).
                latch();
            } else if (low_ns > timing_.bit_cell_max_ns) {
                flags_.ambiguous_gaps++;
            }
        }
        last_rise_ns_ = e.time_ns;
        return;
    }
    const uint64_t width = e.time_ns - last_rise_ns_;
    last_fall_ns_ = e.time_ns;
    any_fall_ = true;
    if (width > uint64_t{timing_.stuck_high_us} * 1000) {
        flags_.stuck_high++;
    }
    bool one;
    if (width <= timing_.t0h_max_ns) {
        one = false;
    } else if (width >= timing_.t1h_min_ns) {
        one = true;
    } else {
        flags_.bad_pulses++;
        // Between the windows the nearer one wins, a tie giving 1: with limits of 400 and 600 ns,
        // 500 ns reads as 1 and 499 ns as 0.
        one = width * 2 >= uint64_t{timing_.t0h_max_ns} + timing_.t1h_min_ns;
    }
    bit(one);
}

void Ws2812String::bit(bool one) {
    const unsigned led = bits_taken_ / 24;
    if (led >= received_.size()) {
        flags_.overflow_bits++;
    } else {
        received_[led] = (received_[led] << 1) | (one ? 1u : 0u);
    }
    bits_taken_++;
}

void Ws2812String::schedule_latch() {
    if (latch_event_) {
        simcore::cancel(latch_event_);
        latch_event_ = 0;
    }
    if (!any_fall_ || high_ || bits_taken_ == 0) {
        return;
    }
    // Rounds up so the event is not early: a fall at 1500 ns with a 280 us reset time ends at
    // 281.5 us and latches at 282.
    const uint64_t at_us = (last_fall_ns_ + uint64_t{timing_.reset_us} * 1000 + 999) / 1000;
    latch_event_ = simcore::schedule_at(at_us, [this] {
        latch_event_ = 0;
        latch();
    });
}

void Ws2812String::latch() {
    // Leftover bits of an incomplete LED are dropped: 30 bits update one LED.
    const unsigned full = bits_taken_ / 24;
    bool changed = false;
    for (unsigned i = 0; i < full && i < received_.size(); i++) {
        const uint32_t grb = received_[i] & 0xFFFFFF;
        // The wire order is green, red, blue, so 0x123456 becomes 0x341256.
        const uint32_t rgb = ((grb >> 8) & 0xFF) << 16 | ((grb >> 16) & 0xFF) << 8 | (grb & 0xFF);
        changed = true;
        show(i, rgb);
    }
    if (changed) {
        flags_.frames++;
    }
    bits_taken_ = 0;
    received_.assign(received_.size(), 0);
}

}  // namespace sim
