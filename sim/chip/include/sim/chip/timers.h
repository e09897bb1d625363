// The timers: two blocks of four alarms; the microsecond counter is simulated time.
#pragma once

#include <array>
#include <cstdint>

namespace sim {

class Timers {
public:
    static constexpr unsigned kAlarms = 8;  // TIMER0 alarms 0-3, TIMER1 alarms 0-3
    ~Timers();
    void reset();
    // Arms alarm `n` for absolute time `target_us`; false when that time has passed already
    // (the alarm then stays disarmed).
    bool arm(unsigned n, uint64_t target_us);
    void disarm(unsigned n);
    bool armed(unsigned n) const { return armed_[n]; }
    // Fired, not yet acknowledged.
    bool fired(unsigned n) const { return fired_[n]; }
    void acknowledge(unsigned n);
    static unsigned irq_line(unsigned n) { return n; }  // TIMER0_IRQ_0.. then TIMER1_IRQ_0..

private:
    std::array<bool, kAlarms> armed_{};
    std::array<bool, kAlarms> fired_{};
    std::array<uint64_t, kAlarms> event_{};
};

}  // namespace sim
