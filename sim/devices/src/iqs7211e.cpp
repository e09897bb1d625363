/*
 * Simulates an IQS7211E touch controller that talks to its host in short communication windows,
 * announced by pulling the RDY line low. A scheduled sensing cycle compares the simulated fingers
 * with what was last reported, picks a power mode, fills the registers and then either opens a
 * window or schedules the next cycle. Closing a window, by a bus stop or a timeout, carries out a
 * requested reset or re-calibration, or else plans the next cycle. RDY doubles as the reset input,
 * so its level is watched as well as driven. Connect RDY before power-on if it may be held low at
 * the start.
 */
#include <sim/devices/iqs7211e.h>

#include <algorithm>

#include <kernel/simcore.h>

namespace sim {
namespace {

constexpr uint8_t kRelX = 0x0A, kRelY = 0x0B, kGestures = 0x0E, kInfoFlags = 0x0F,
                  kFinger1 = 0x10, kFinger2 = 0x14, kReportRate0 = 0x28, kTimeout0 = 0x2D,
                  kI2cTimeout = 0x32, kSysControl = 0x33, kConfig = 0x34, kMaxTouches = 0x42,
                  kResolutionX = 0x43, kResolutionY = 0x44, kFirstRw = 0x1F, kLastRw = 0x7C,
                  kCommsEnd = 0xFF;

// System control (0x33).
constexpr uint16_t kTpReseed = 1u << 3, kAlpReseed = 1u << 4, kTpReAti = 1u << 5,
                   kAlpReAti = 1u << 6, kAckReset = 1u << 7, kSwReset = 1u << 9;
// Config settings (0x34).
constexpr uint16_t kCommsEndCmd = 1u << 6, kEventMode = 1u << 8, kTpEvent = 1u << 10,
                   kReAtiEvent = 1u << 11, kTpTouchEvent = 1u << 14;

// The read-only version block (product 1112, firmware 1.1, library 4.15).
constexpr std::pair<uint8_t, uint16_t> kVersion[] = {
    {0x00, 0x0458}, {0x01, 1},  {0x02, 1},  {0x03, 0xC977}, {0x04, 0x59C2},
    {0x05, 206},    {0x06, 4},  {0x07, 15}, {0x08, 0x8405}, {0x09, 0x1668},
};

// The order carries meaning: the values index the report-rate and timeout registers, appear in the
// low bits of the info flags and are compared with >=.
enum Mode : unsigned { Active = 0, IdleTouch = 1, Idle = 2, Lp1 = 3, Lp2 = 4 };

}  // namespace

Iqs7211e::Iqs7211e(Iqs7211eConfig config) : config_(std::move(config)) {
    for (const auto& [address, value] : kVersion) {
        regs_[address] = value;
    }
    // Applied after the version block, so a configured value wins where both name the same
    // address.
    for (const auto& [address, value] : config_.power_on) {
        regs_[address] = value;
    }
    show_reset_ = true;  // unpowered until power_on()
}

Iqs7211e::~Iqs7211e() {
    *alive_ = false;
    if (rdy_ != nullptr) {
        // The watch goes first, so that releasing the line cannot call back into a dying object.
        rdy_->unwatch(rdy_watch_);
        rdy_->drive(rdy_driver_, Drive::Release);
    }
}

void Iqs7211e::connect_rdy(Net& net) {
    rdy_ = &net;
    rdy_driver_ = net.add_driver("iqs7211e RDY");
    rdy_watch_ = net.watch([this](bool high) { rdy_level(high); });
}

void Iqs7211e::power_on() {
    // A line held low from outside keeps the chip in reset. The reset below then schedules no
    // boot, and rdy_level does so once the line rises.
    mclr_ = rdy_ != nullptr && !rdy_->level() && !driving_low_;
    reset(true);
}

void Iqs7211e::inject_reset() { reset(false); }

bool Iqs7211e::event_mode_active() const {
    // Until the host acknowledges the reset, the chip streams a window in each cycle even if event
    // mode is configured.
    return (regs_[kConfig] & kEventMode) != 0 && !show_reset_;
}

void Iqs7211e::cancel_events() {
    // An id of 0 means nothing is pending. Each callback zeroes its own id first, so an event that
    // has fired is not cancelled here.
    for (uint64_t* id : {&cycle_event_, &timeout_event_, &boot_event_, &ati_event_}) {
        if (*id != 0) {
            simcore::cancel(*id);
            *id = 0;
        }
    }
}

void Iqs7211e::reset(bool power_on_reset) {
    (void)power_on_reset;
    resets_++;
    cancel_events();
    if (window_open_) {
        // Cleared before the release, because drive_rdy can re-enter reset when something else
        // holds the line low. The nested call then finds no open window.
        window_open_ = false;
        drive_rdy(false);
    }
    running_ = false;
    ati_running_ = re_ati_report_ = sw_reset_pending_ = re_ati_pending_ = false;
    regs_.fill(0);
    for (const auto& [address, value] : kVersion) {
        regs_[address] = value;
    }
    for (const auto& [address, value] : config_.power_on) {
        regs_[address] = value;
    }
    show_reset_ = true;
    mode_ = Active;
    mode_since_us_ = simcore::now_us();
    reported_ = {};
    expect_pointer_ = false;
    low_byte_ = true;
    if (!mclr_) {
        std::weak_ptr<bool> alive = alive_;
        boot_event_ = simcore::schedule_in(config_.boot_us, [this, alive] {
            // The weak pointer is checked before any member is touched, since the event may
            // outlive the object.
            if (auto a = alive.lock(); a && *a) {
                boot_event_ = 0;
                boot_done();
            }
        });
    }
}

void Iqs7211e::boot_done() {
    running_ = true;
    mode_since_us_ = simcore::now_us();
    schedule_cycle(simcore::now_us());
}

void Iqs7211e::schedule_cycle(uint64_t at_us) {
    // Replaces a pending cycle, so there is at most one in the queue.
    if (cycle_event_ != 0) {
        simcore::cancel(cycle_event_);
    }
    std::weak_ptr<bool> alive = alive_;
    cycle_event_ = simcore::schedule_at(at_us, [this, alive] {
        if (auto a = alive.lock(); a && *a) {
            cycle_event_ = 0;
            cycle();
        }
    });
}

uint16_t Iqs7211e::report_rate_ms() const {
    // There is one rate register per mode. The minimum of 1 ms keeps a zero register from
    // scheduling cycles without any time between them.
    return std::max<uint16_t>(1, regs_[kReportRate0 + std::min(mode_, 4u)]);
}

uint16_t Iqs7211e::info_flags() const {
    // Built at read time because the reset and re-calibration bits live outside the registers. An
    // unacknowledged reset with one moving finger in Active gives 0x0080 + 0x0100 + 0x0400 =
    // 0x0580.
    uint16_t flags = static_cast<uint16_t>(mode_ & 7u);
    if (re_ati_report_) {
        flags |= 1u << 4;
    }
    if (show_reset_) {
        flags |= 1u << 7;
    }
    flags |= static_cast<uint16_t>(regs_[kInfoFlags] & 0x1700);  // fingers, movement, too many
    return flags;
}

void Iqs7211e::cycle() {
    if (!running_ || ati_running_ || window_open_) {
        // Nothing is rescheduled here. The end of boot, of the window or of the calibration starts
        // the cycle again.
        return;
    }
    const uint64_t now = simcore::now_us();
    // What the sensing cycle sees.
    const unsigned allowed = std::min<unsigned>(2, regs_[kMaxTouches] >> 8);
    unsigned down = 0;
    for (const Finger& f : fingers_) {
        down += f.down ? 1 : 0;
    }
    const bool too_many = down > allowed;
    std::array<Finger, 2> shown = fingers_;
    if (too_many) {
        // Over the limit the chip reports no finger at all and sets just the too-many flag.
        shown = {};
        down = 0;
    }
    bool moved = false;
    bool count_changed = false;
    for (size_t i = 0; i < 2; i++) {
        if (shown[i].down != reported_[i].down) {
            count_changed = true;
        } else if (shown[i].down && (shown[i].x != reported_[i].x || shown[i].y != reported_[i].y)) {
            moved = true;
        }
    }
    // Modes: a touch or movement returns to Active; time-outs step down.
    auto timed_out = [&](unsigned mode) {
        const uint16_t seconds = regs_[kTimeout0 + mode];
        // Zero seconds disables the timeout, so the mode is held.
        return seconds != 0 && now - mode_since_us_ >= uint64_t{seconds} * 1'000'000;
    };
    const unsigned old_mode = mode_;
    if (moved || count_changed) {
        mode_ = Active;
    } else if (down > 0) {
        // A finger that rests long enough drops Active to IdleTouch. In Idle or below, a resting
        // finger brings Active back.
        if (mode_ == Active && timed_out(Active)) {
            mode_ = IdleTouch;
        } else if (mode_ >= Idle) {
            mode_ = Active;
        }
    } else if (mode_ == Active && timed_out(Active)) {
        mode_ = Idle;
    } else if (mode_ == IdleTouch) {
        mode_ = Idle;
    } else if (mode_ == Idle && timed_out(Idle)) {
        mode_ = Lp1;
    } else if (mode_ == Lp1 && timed_out(Lp1)) {
        mode_ = Lp2;
    }
    if (mode_ != old_mode || moved || count_changed) {
        // Each step restarts the clock, so the timeouts of Idle and Lp1 run one after the other.
        mode_since_us_ = now;
    }
    // The data block of this cycle.
    const uint16_t res_x = regs_[kResolutionX], res_y = regs_[kResolutionY];
    int rel_x = 0, rel_y = 0;
    for (size_t i = 0; i < 2; i++) {
        const uint8_t base = i == 0 ? kFinger1 : kFinger2;
        const Finger& f = shown[i];
        // An absent finger reads as 0xFFFF in both coordinates, with zero strength and area.
        // Present ones are limited to the configured resolution.
        regs_[base] = f.down ? std::min(f.x, res_x) : 0xFFFF;
        regs_[base + 1] = f.down ? std::min(f.y, res_y) : 0xFFFF;
        regs_[base + 2] = f.down ? f.strength : 0;
        regs_[base + 3] = f.down ? config_.finger_area : 0;
    }
    // Relative movement needs finger 0 alone, down both now and in the last report. Going from x
    // 130 to 100 gives -30, stored as 0xFFE2.
    if (down == 1 && shown[0].down && reported_[0].down) {
        rel_x = shown[0].x - reported_[0].x;
        rel_y = shown[0].y - reported_[0].y;
    }
    regs_[kRelX] = static_cast<uint16_t>(static_cast<int16_t>(rel_x));
    regs_[kRelY] = static_cast<uint16_t>(static_cast<int16_t>(rel_y));
    regs_[kGestures] = 0;
    regs_[kInfoFlags] = static_cast<uint16_t>((std::min(down, 3u) << 8) | (moved ? 1u << 10 : 0) |
                                              (too_many ? 1u << 12 : 0));
    // A window: every cycle while streaming, in event mode only for an enabled event.
    bool window = true;
    if (event_mode_active()) {
        const uint16_t config = regs_[kConfig];
        window = ((config & (kTpEvent | kTpTouchEvent)) && (moved || count_changed)) ||
                 ((config & kReAtiEvent) && re_ati_report_);
    }
    if (window) {
        // Updated just when a window opens, so movement during silent cycles adds up in the next
        // report.
        reported_ = shown;
        open_window();
    } else {
        schedule_cycle(now + uint64_t{report_rate_ms()} * 1000);
    }
}

void Iqs7211e::open_window() {
    window_open_ = true;
    windows_++;
    window_opened_us_ = simcore::now_us();
    drive_rdy(true);
    const uint16_t timeout_ms = regs_[kI2cTimeout];
    // A timeout of 0 leaves the window open until the host ends it.
    if (timeout_ms != 0) {
        std::weak_ptr<bool> alive = alive_;
        timeout_event_ = simcore::schedule_in(uint64_t{timeout_ms} * 1000, [this, alive] {
            if (auto a = alive.lock(); a && *a) {
                timeout_event_ = 0;
                if (window_open_) {
                    close_window(true);
                }
            }
        });
    }
}

void Iqs7211e::close_window(bool timed_out) {
    window_open_ = false;
    if (timeout_event_ != 0) {
        simcore::cancel(timeout_event_);
        timeout_event_ = 0;
    }
    if (timed_out) {
        timeouts_++;
    }
    re_ati_report_ = false;  // shown in this window
    drive_rdy(false);
    // Releasing the line may have found it held low and reset the chip, in which case no further
    // work may be planned.
    if (!running_) {
        return;  // the line itself reset the chip
    }
    // A reset goes before a calibration, because it clears the calibration request anyway.
    if (sw_reset_pending_) {
        reset(false);
        return;
    }
    if (re_ati_pending_) {
        re_ati_pending_ = false;
        ati_running_ = true;
        std::weak_ptr<bool> alive = alive_;
        // During the calibration the chip does not acknowledge its address. Afterwards the request
        // bits are cleared and a cycle runs at once, with the result flag set.
        ati_event_ = simcore::schedule_in(config_.ati_us, [this, alive] {
            if (auto a = alive.lock(); a && *a) {
                ati_event_ = 0;
                ati_running_ = false;
                re_ati_report_ = true;
                regs_[kSysControl] &= static_cast<uint16_t>(~(kTpReAti | kAlpReAti));
                schedule_cycle(simcore::now_us());
            }
        });
        return;
    }
    const uint64_t now = simcore::now_us();
    // The next cycle keeps the report rate but leaves a gap after a late close. At 10 ms, a window
    // open from 0 to 4000 us is followed at 10000; one closed at 12000 with a gap of 100 is
    // followed at 12100.
    schedule_cycle(std::max(window_opened_us_ + uint64_t{report_rate_ms()} * 1000,
                            now + config_.window_gap_us));
}

void Iqs7211e::write_word(uint8_t address, uint16_t value) {
    if (address < kFirstRw || address > kLastRw) {
        return;  // read-only or unmapped
    }
    if (address == kSysControl) {
        if (value & kAckReset) {
            show_reset_ = false;
        }
        // Reset and calibration are just noted here, since the host is still in the middle of its
        // transfer. The close of the window carries them out.
        if (value & kSwReset) {
            sw_reset_pending_ = true;
        }
        if (value & (kTpReAti | kAlpReAti)) {
            re_ati_pending_ = true;
        }
        // These command bits clear themselves. The calibration bits stay readable until the
        // calibration is done.
        value &= static_cast<uint16_t>(~(kAckReset | kSwReset | kTpReseed | kAlpReseed));
    }
    regs_[address] = value;
}

void Iqs7211e::drive_rdy(bool low) {
    // Set before the line moves, so that rdy_level does not take the chip's own low level for an
    // outside reset.
    driving_low_ = low;
    if (rdy_ == nullptr) {
        return;
    }
    rdy_->drive(rdy_driver_, low ? Drive::Low : Drive::Release);
    // If another driver holds the line, its level does not change on release and the watch may
    // stay silent, so the level is checked directly.
    if (!low && !rdy_->level()) {
        rdy_level(false);  // someone else holds the line: MCLR
    }
}

void Iqs7211e::rdy_level(bool high) {
    if (!high && !driving_low_ && !mclr_) {
        mclr_ = true;  // held low from outside while the chip does not drive it: reset
        reset(false);
    } else if (high && mclr_) {
        mclr_ = false;
        // The first reset, on the falling level, scheduled no boot because mclr_ was set. This one
        // does.
        reset(false);  // boots from the release
    }
}

// ---- the bus ----

bool Iqs7211e::i2c_address(bool read, bool repeated) {
    if (!running_ || mclr_ || ati_running_) {
        return false;
    }
    if (!window_open_) {
        if (config_.nack_outside_window) {
            return false;
        }
        // A repeated start belongs to an access that was already counted.
        if (!repeated) {
            outside_++;
        }
    }
    expect_pointer_ = !read;
    low_byte_ = true;
    return true;
}

bool Iqs7211e::i2c_write(uint8_t byte) {
    if (expect_pointer_) {
        expect_pointer_ = false;
        pointer_ = byte;
        if (byte == kCommsEnd) {
            wrote_end_cmd_ = true;
        }
        return true;
    }
    if (low_byte_) {
        pending_low_ = byte;
        low_byte_ = false;
    } else {
        // Words travel low byte first and take effect with the high byte. The bytes 33 80 00 write
        // 0x0080 to register 0x33, which acknowledges the reset. A lone low byte is dropped.
        write_word(pointer_, static_cast<uint16_t>(pending_low_ | byte << 8));
        pointer_++;
        low_byte_ = true;
    }
    return true;
}

uint8_t Iqs7211e::i2c_read() {
    const uint16_t value = pointer_ == kInfoFlags ? info_flags() : regs_[pointer_];
    uint8_t byte;
    if (low_byte_) {
        byte = static_cast<uint8_t>(value);
        low_byte_ = false;
    } else {
        byte = static_cast<uint8_t>(value >> 8);
        // Moves on after the high byte, so a long read walks through consecutive registers.
        pointer_++;
        low_byte_ = true;
    }
    return byte;
}

void Iqs7211e::i2c_stop() {
    expect_pointer_ = false;
    const bool end_cmd = wrote_end_cmd_;
    wrote_end_cmd_ = false;
    if (window_open_) {
        // With the end-command option set, a stop closes the window just when that transaction
        // wrote pointer 0xFF. Without it, any stop does.
        if (!(regs_[kConfig] & kCommsEndCmd) || end_cmd) {
            close_window(false);
        }
    } else if (sw_reset_pending_ && running_) {
        reset(false);
    }
}

// ---- the world ----

void Iqs7211e::touch_start(unsigned finger, uint16_t x, uint16_t y, uint16_t strength) {
    // Touch calls change the simulated fingers alone. The next sensing cycle picks them up.
    if (finger < 2) {
        fingers_[finger] = {true, x, y, strength};
    }
}

void Iqs7211e::touch_move(unsigned finger, uint16_t x, uint16_t y) {
    if (finger < 2 && fingers_[finger].down) {
        fingers_[finger].x = x;
        fingers_[finger].y = y;
    }
}

void Iqs7211e::touch_end(unsigned finger) {
    if (finger < 2) {
        fingers_[finger] = {};
    }
}

}  // namespace sim
