/*
 * Simulates a haptic driver whose registers start timed activities: playing a waveform sequence,
 * calibrating or running diagnostics. A register write that sets GO leads through go() to a
 * scheduled event, and the completion code clears GO and returns to idle. At most one event is
 * pending at a time, held in event_, so stopping, resetting or disabling can cancel whatever is
 * running. Bus traffic is still tracked while the chip is disabled, but it does not reach the
 * registers.
 */
#include <sim/devices/drv2605l.h>

#include <kernel/simcore.h>

namespace sim {
namespace {

// The register map overview's reset values, 0x00-0x22.
constexpr std::array<uint8_t, Drv2605l::kLastRegister + 1> kReset = {
    0xE0, 0x40, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x00-0x0B
    0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x19, 0xFF, 0x19, 0xFF,              // 0x0C-0x15
    0x3E, 0x8C, 0x0C, 0x6C, 0x36, 0x93, 0xF5, 0xA0, 0x20, 0x80, 0x33,        // 0x16-0x20
    0x00, 0x00,                                                              // 0x21-0x22
};
constexpr uint8_t kModeReset = 0x80, kModeStandby = 0x40, kModeMask = 0x07;
constexpr uint8_t kModeInternal = 0, kModeDiagnostics = 6, kModeAutoCal = 7;

}  // namespace

Drv2605l::Drv2605l() : Drv2605l(Config{}) {}

Drv2605l::Drv2605l(Config config) : config_(config) { reset_registers(); }

Drv2605l::~Drv2605l() {
    // The pending callback captures this, so it must not outlive the object.
    if (event_) {
        simcore::cancel(event_);
    }
}

void Drv2605l::reset_registers() {
    regs_ = kReset;
    pointer_ = 0;
}

void Drv2605l::poke(uint8_t address, uint8_t value) {
    if (address <= kLastRegister) {
        regs_[address] = value;
    }
}

void Drv2605l::set_enable(bool high) {
    if (high == enable_) {
        return;
    }
    enable_ = high;
    if (!high) {
        stop_activity();  // shutdown: the outputs go to ground, registers stay
    }
}

bool Drv2605l::i2c_address(bool read, bool repeated) {
    (void)repeated;
    // With ack_while_disabled set, a disabled chip still acknowledges; its data bytes are then
    // counted and dropped, and reads return a configured filler value.
    if (!enable_ && !config_.ack_while_disabled) {
        return false;
    }
    expect_pointer_ = !read;
    return true;
}

bool Drv2605l::i2c_write(uint8_t byte) {
    if (expect_pointer_) {
        expect_pointer_ = false;
        pointer_ = byte;
        return true;
    }
    // The pointer advances even for bytes that are dropped or aimed at an ignored register, so
    // later bytes in the burst keep their addresses.
    const uint8_t address = pointer_++;
    if (!enable_) {
        swallowed_++;
        return true;
    }
    write_register(address, byte);
    return true;
}

uint8_t Drv2605l::i2c_read() {
    const uint8_t address = pointer_++;
    if (!enable_) {
        return config_.disabled_read;
    }
    if (address > kLastRegister) {
        return 0;
    }
    const uint8_t value = regs_[address];
    if (address == kStatus) {
        // Reading clears these two flags in the register, while the value returned still shows
        // them.
        regs_[kStatus] &= static_cast<uint8_t>(~(kStatusDiag | kStatusOverTemp));
    }
    return value;
}

void Drv2605l::write_register(uint8_t address, uint8_t value) {
    if (address > kLastRegister || address == kStatus) {
        return;
    }
    if (address == kMode) {
        if (value & kModeReset) {
            stop_activity();
            // This also sets pointer_ to 0, so a further data byte in the same transfer lands at
            // register 0, not after the mode register.
            reset_registers();
            resets_++;
            return;
        }
        regs_[kMode] = value;
        if (value & kModeStandby) {
            stop_activity();
        }
        return;
    }
    regs_[address] = value;
    if (address == kGo) {
        if (value & 1) {
            go();
        } else {
            stop_activity();
        }
    }
}

void Drv2605l::stop_activity() {
    if (event_) {
        simcore::cancel(event_);
        event_ = 0;
    }
    busy_ = Busy::Idle;
    regs_[kGo] = 0;
}

void Drv2605l::schedule(uint64_t delay_us, void (Drv2605l::*fn)()) {
    if (event_) {
        simcore::cancel(event_);
    }
    event_ = simcore::schedule_in(delay_us, [this, fn] {
        // Cleared before the call, because fn may schedule a new event and its id must survive.
        event_ = 0;
        (this->*fn)();
    });
}

void Drv2605l::go() {
    if (busy_ != Busy::Idle) {
        return;  // already running; GO stays 1
    }
    const uint8_t mode = regs_[kMode] & kModeMask;
    if (regs_[kMode] & kModeStandby) {
        regs_[kGo] = 0;  // nothing runs in standby
        return;
    }
    switch (mode) {
        case kModeInternal:
            // Set before play_slot(), which may stop at once on an empty sequence and put the
            // state back to Idle.
            busy_ = Busy::Playing;
            play_slot(0);
            break;
        case kModeAutoCal: {
            busy_ = Busy::Calibrating;
            calibrations_++;
            // Bits 4 and 5 pick the calibration time: a register value of 0x20 selects entry 2.
            const unsigned window = (regs_[kControl4] >> 4) & 3;
            schedule(uint64_t{config_.auto_cal_ms[window]} * 1000, &Drv2605l::finish_calibration);
            break;
        }
        case kModeDiagnostics:
            busy_ = Busy::Diagnosing;
            // Shares the completion handler with calibration; busy_ tells it which of the two has
            // ended.
            schedule(uint64_t{config_.diagnostics_ms} * 1000, &Drv2605l::finish_calibration);
            break;
        default:
            // The continuous modes drive from their inputs; the GO bit means nothing to them.
            regs_[kGo] = 0;
            break;
    }
}

void Drv2605l::play_slot(unsigned slot) {
    slot_ = slot;
    // Ends the sequence after eight slots, at a zero entry, or at once without an actuator. Slots
    // are read as they are reached, so a rewrite during playback affects those still to come.
    if (slot >= 8 || regs_[kWaveSeq0 + slot] == 0 || !config_.actuator.connected) {
        stop_activity();
        return;
    }
    const uint8_t entry = regs_[kWaveSeq0 + slot];
    uint64_t us;
    if (entry & 0x80) {
        // With the top bit set the entry is a pause in 10 ms units: 0x85 waits 50 ms and is not
        // logged as playback.
        us = uint64_t{entry & 0x7Fu} * 10'000;
    } else {
        playback_.push_back({simcore::now_us(), entry});
        us = uint64_t{config_.effect_ms} * 1000;
    }
    event_ = simcore::schedule_in(us, [this] {
        event_ = 0;
        play_slot(slot_ + 1);
    });
}

void Drv2605l::finish_calibration() {
    const Actuator& a = config_.actuator;
    // Diagnostics need only a connected actuator; calibration must also converge. A failed
    // calibration leaves the result registers as they were.
    const bool ok = a.connected && (busy_ == Busy::Diagnosing || a.converges);
    if (busy_ == Busy::Calibrating && ok) {
        regs_[kAutoCalComp] = a.comp;
        regs_[kAutoCalBemf] = a.bemf;
        // Replaces only the low two bits: 0xB6 with a gain of 1 becomes 0xB5.
        regs_[kFeedback] = static_cast<uint8_t>((regs_[kFeedback] & ~3u) | (a.bemf_gain & 3u));
    }
    if (ok) {
        regs_[kStatus] &= static_cast<uint8_t>(~kStatusDiag);
    } else {
        regs_[kStatus] |= kStatusDiag;
    }
    busy_ = Busy::Idle;
    regs_[kGo] = 0;
}

}  // namespace sim
