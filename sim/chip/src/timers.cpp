/*
 * Runs one-shot alarms on simulated time: arm() schedules an event that marks the alarm fired and
 * raises its interrupt line, and acknowledge() or reset() clears both.
 */
#include <sim/chip/timers.h>

#include <sim/core/simcore.h>

namespace sim {

Timers::~Timers() {
    for (auto e : event_) {
        if (e) {
            simcore::cancel(e);
        }
    }
}

void Timers::reset() {
    for (unsigned n = 0; n < kAlarms; n++) {
        disarm(n);
        fired_[n] = false;
        simcore::irq_clear(irq_line(n));
    }
}

bool Timers::arm(unsigned n, uint64_t target_us) {
    disarm(n);
    // A target that is not in the future schedules nothing; any earlier alarm is already disarmed,
    // and false tells the caller so.
    if (target_us <= simcore::now_us()) {
        return false;
    }
    armed_[n] = true;
    event_[n] = simcore::schedule_at(target_us, [this, n]() {
        event_[n] = 0;
        armed_[n] = false;
        fired_[n] = true;
        simcore::irq_raise(irq_line(n));
    });
    return true;
}

void Timers::disarm(unsigned n) {
    if (event_[n]) {
        simcore::cancel(event_[n]);
        event_[n] = 0;
    }
    armed_[n] = false;
}

void Timers::acknowledge(unsigned n) {
    fired_[n] = false;
    simcore::irq_clear(irq_line(n));
}

}  // namespace sim
