/*
 * Simulates a JD9853 display controller from the levels on its pins up to the pixels on the glass.
 * Clock edges are gathered into a 32-bit header and then data bytes; pixel data goes straight to
 * frame memory, while other commands take effect when chip select rises. The resulting state
 * decides what screen returns and whether the tearing-effect signal runs as a chain of scheduled
 * events. Misuse of the timing rules is recorded in violations_ rather than raised as an error.
 */
#include <sim/devices/jd9853.h>

#include <algorithm>
#include <cmath>

#include <kernel/simcore.h>
#include <sim/chip/chip.h>

namespace sim {
namespace {
constexpr uint8_t kSwreset = 0x01, kSlpin = 0x10, kSlpout = 0x11, kDispoff = 0x28,
                  kDispon = 0x29, kCaset = 0x2A, kRaset = 0x2B, kRamwr = 0x2C, kTeoff = 0x34,
                  kTeon = 0x35, kMadctl = 0x36, kColmod = 0x3A, kRamwrc = 0x3C, kPage = 0xDE;
constexpr uint8_t kMadMy = 0x80, kMadMx = 0x40, kMadMv = 0x20, kMadBgr = 0x08;
constexpr size_t kMaxParams = 64;
constexpr size_t kMaxCommands = 65536;

// Bits of the HSTX pad levels (GPIO 12 + n).
constexpr unsigned bit_of(unsigned pin) { return pin - Hstx::kFirstPin; }
}  // namespace

Jd9853::Jd9853(Chip& chip) : Jd9853(chip, Config{}) {}

Jd9853::Jd9853(Chip& chip, Config config)
    : chip_(chip), config_(config), gram_(size_t(kColumns) * kRows * 3) {
    // Frame memory holds noise after power-on.
    uint32_t seed = 0x9853u;
    for (uint8_t& b : gram_) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24) & 0xFC;
    }
    hstx_observer_ = chip_.hstx.observe([this](uint8_t levels) { bus_levels(levels); });
    cs_watch_ = chip_.gpio.net(kPinCs).watch([this](bool high) { cs_level(high); });
    reset_watch_ = chip_.gpio.net(kPinReset).watch([this](bool high) { reset_level(high); });
    te_driver_ = chip_.gpio.net(kPinTe).add_driver("JD9853 TE");
    chip_.gpio.net(kPinTe).drive(te_driver_, Drive::Low);
    reset_low_ = !chip_.gpio.net(kPinReset).level();
    reset_fell_at_ = simcore::now_us();
    cs_low_ = false;
}

Jd9853::~Jd9853() {
    // The event refers to this object without a liveness check, so it must be cancelled before the
    // object goes.
    if (te_event_) {
        simcore::cancel(te_event_);
    }
    chip_.hstx.unobserve(hstx_observer_);
    chip_.gpio.net(kPinCs).unwatch(cs_watch_);
    chip_.gpio.net(kPinReset).unwatch(reset_watch_);
    chip_.gpio.net(kPinTe).drive(te_driver_, Drive::Release);
}

void Jd9853::set_connected(bool connected) {
    connected_ = connected;
    if (changed_) {
        changed_();
    }
    if (!connected) {
        // Finishes a command in progress, because later level changes are ignored while
        // disconnected.
        end_transaction();
        if (te_event_) {
            simcore::cancel(te_event_);
            te_event_ = 0;
        }
        te_high_ = false;
        chip_.gpio.net(kPinTe).drive(te_driver_, Drive::Release);
    } else {
        chip_.gpio.net(kPinTe).drive(te_driver_, Drive::Low);
        update_te();
    }
}

bool Jd9853::in_reset() const {
    // A reset lasts beyond the pin going high, until the recovery time is over.
    return reset_low_ || simcore::now_us() < reset_done_at_;
}

// ---- bus ----

void Jd9853::bus_levels(uint8_t levels) {
    if (!connected_) {
        return;
    }
    // Chip select is taken before the clock, so a sample that changes both starts the transaction
    // first.
    cs_level((levels >> bit_of(kPinCs)) & 1);
    const bool scl = (levels >> bit_of(kPinScl)) & 1;
    const bool rising = scl && !scl_;
    // Stored even while deselected, so that the first edge after selection is judged against the
    // true previous level.
    scl_ = scl;
    if (!rising || !cs_low_) {
        return;
    }
    const bool line0 = (levels >> bit_of(kPinLine0)) & 1;
    if (bits_ < 32) {
        shift_ = (shift_ << 1) | line0;
        bits_++;
        if (bits_ == 8) {
            instruction_ = static_cast<uint8_t>(shift_);
        } else if (bits_ == 32) {
            begin_command(static_cast<uint8_t>(shift_ >> 8));
            shift_ = 0;
            byte_bits_ = 0;
        }
        return;
    }
    if (instruction_ == 0x32) {
        const unsigned nibble = ((levels >> bit_of(kPinLine3)) & 1) << 3 |
                                ((levels >> bit_of(kPinLine2)) & 1) << 2 |
                                ((levels >> bit_of(kPinLine1)) & 1) << 1 | line0;
        shift_ = (shift_ << 4) | nibble;
        byte_bits_ += 4;
    } else {
        shift_ = (shift_ << 1) | line0;
        byte_bits_ += 1;
    }
    if (byte_bits_ == 8) {
        byte_bits_ = 0;
        parameter(static_cast<uint8_t>(shift_));
        shift_ = 0;
    }
}

void Jd9853::cs_level(bool high) {
    if (!connected_) {
        return;
    }
    // Both the pin watch and the bus observer report this level, so a repeat of the current state
    // has to do nothing.
    if (high && cs_low_) {
        end_transaction();
    } else if (!high && !cs_low_) {
        cs_low_ = true;
        bits_ = 0;
        shift_ = 0;
        byte_bits_ = 0;
        in_command_ = false;
    }
}

void Jd9853::end_transaction() {
    // A partial byte is dropped; a command cut short keeps what it received.
    if (in_command_) {
        // Must run before the state below is cleared, since this is where the command takes
        // effect.
        finish_command();
    }
    cs_low_ = false;
    bits_ = 0;
    shift_ = 0;
    byte_bits_ = 0;
    in_command_ = false;
    if (changed_) {
        changed_();
    }
}

void Jd9853::reset_level(bool high) {
    const uint64_t now = simcore::now_us();
    if (!high) {
        if (!reset_low_) {
            reset_low_ = true;
            reset_fell_at_ = now;
            end_transaction();
        }
        return;
    }
    if (!reset_low_) {
        return;
    }
    reset_low_ = false;
    // A low pulse under 10 us does not reset the registers, though the transaction was already
    // ended when the pin fell.
    if (now - reset_fell_at_ < 10) {
        return;  // a spike
    }
    // Read before the reset puts the panel to sleep. Recovery takes 120 ms from the awake state
    // and 5 ms from sleep.
    const bool was_awake = !sleeping_;
    software_reset();
    resets_++;
    reset_done_at_ = now + (was_awake ? 120000 : 5000);
}

void Jd9853::software_reset() {
    sleeping_ = true;
    display_on_ = false;
    te_on_ = false;
    madctl_ = 0;
    // The low three bits are 6 here, so pixels take three bytes until the format is changed. Frame
    // memory is not cleared by a reset.
    colmod_ = 0x66;
    xs_ = 0;
    xe_ = kColumns - 1;
    ys_ = 0;
    ye_ = kRows - 1;
    page_ = 0;
    writing_ = false;
    update_te();
}

// ---- commands ----

void Jd9853::begin_command(uint8_t command) {
    const uint64_t now = simcore::now_us();
    if (!connected_) {
        return;
    }
    if (in_reset()) {
        violations_.push_back("command during reset");
        in_command_ = false;
        // Any count of 32 or more sends further bits down the data path, where parameter drops
        // them because no command is open.
        bits_ = 33;  // the rest of the transaction is lost
        instruction_ = 0;
        return;
    }
    // This and the next violation are just recorded, and the command still runs.
    if (instruction_ != 0x02 && instruction_ != 0x32) {
        violations_.push_back("unsupported instruction");
    }
    if (sleep_out_at_ && now < sleep_out_at_ + 5000 && !sleeping_) {
        violations_.push_back("command within 5 ms of sleep out");
    }
    in_command_ = true;
    current_ = Command{instruction_, command, {}, 0, now};
    if (command == kRamwr) {
        // A memory write starts at the window's corner, while the continue command below keeps the
        // position. Both drop a partly received pixel.
        x_ = xs_;
        y_ = ys_;
        writing_ = true;
        pixel_fill_ = 0;
        stream_pixels_ = 0;
    } else if (command == kRamwrc) {
        writing_ = true;
        pixel_fill_ = 0;
        stream_pixels_ = 0;
    } else {
        writing_ = false;
    }
}

void Jd9853::parameter(uint8_t byte) {
    if (!in_command_) {
        return;
    }
    current_.data_bytes++;
    if (writing_) {
        // Pixel bytes are counted but not kept as parameters, which stop at 64 bytes for other
        // commands.
        pixel_byte(byte);
    } else if (current_.params.size() < kMaxParams) {
        current_.params.push_back(byte);
    }
}

void Jd9853::finish_command() {
    in_command_ = false;
    const std::vector<uint8_t>& p = current_.params;
    auto window = [&p](uint16_t& start, uint16_t& end) {
        // Starts from the old values so that a short command changes just the bytes it sent. 00 22
        // 00 CD sets 34 to 205; 00 22 alone sets the start and keeps the end.
        uint8_t b[4] = {uint8_t(start >> 8), uint8_t(start), uint8_t(end >> 8), uint8_t(end)};
        for (size_t i = 0; i < p.size() && i < 4; i++) {
            b[i] = p[i];
        }
        start = static_cast<uint16_t>(b[0] << 8 | b[1]);
        end = static_cast<uint16_t>(b[2] << 8 | b[3]);
    };
    const uint64_t now = simcore::now_us();
    switch (current_.command) {
    case kSwreset: software_reset(); reset_done_at_ = now + 5000; break;
    case kSlpin:
        if (now < sleep_out_at_ + 120000) {
            violations_.push_back("sleep in within 120 ms of sleep out");
        }
        sleeping_ = true;
        update_te();
        break;
    case kSlpout:
        // A second sleep-out while awake does not restart the wait times.
        if (sleeping_) {
            sleeping_ = false;
            sleep_out_at_ = now;
        }
        update_te();
        break;
    case kDispoff: display_on_ = false; break;
    case kDispon: display_on_ = true; break;
    case kCaset: window(xs_, xe_); break;
    case kRaset: window(ys_, ye_); break;
    case kTeoff: te_on_ = false; update_te(); break;
    case kTeon: te_on_ = true; update_te(); break;
    case kMadctl: if (!p.empty()) madctl_ = p[0]; break;
    case kColmod: if (!p.empty()) colmod_ = p[0]; break;
    case kRamwr:
    case kRamwrc:
        // A frame counts when this one command filled the window, so columns 0 to 9 and rows 0 to
        // 1 need 20 pixels. The order checks come first because an inverted window would make the
        // size calculation wrap.
        if (xs_ <= xe_ && ys_ <= ye_ &&
            stream_pixels_ >= size_t(xe_ - xs_ + 1) * size_t(ye_ - ys_ + 1)) {
            frames_++;
        }
        writing_ = false;
        break;
    default: break;
    }
    if (current_.command >= 0xB0) {
        if (current_.command == kPage && !p.empty()) {
            // Changed before the store below, so the page command is itself filed under the new
            // page.
            page_ = p[0] & 3;
        }
        vendor_[page_][current_.command] = p;
    }
    current_.end_us = now;
    if (commands_.size() >= kMaxCommands) {
        // Drops the older half at once, which bounds the log without shifting it for each new
        // command.
        commands_.erase(commands_.begin(), commands_.begin() + kMaxCommands / 2);
    }
    commands_.push_back(current_);
}

void Jd9853::pixel_byte(uint8_t byte) {
    const bool rgb565 = (colmod_ & 7) == 5;
    pixel_[pixel_fill_++] = byte;
    if (pixel_fill_ < (rgb565 ? 2u : 3u)) {
        return;
    }
    pixel_fill_ = 0;
    uint8_t c[3];
    if (rgb565) {
        const unsigned v = unsigned(pixel_[0]) << 8 | pixel_[1];
        // The fields are moved to the top of their bytes. F8 00 gives 0xF8, 0, 0.
        c[0] = static_cast<uint8_t>(((v >> 11) & 0x1F) << 3);
        c[1] = static_cast<uint8_t>(((v >> 5) & 0x3F) << 2);
        c[2] = static_cast<uint8_t>((v & 0x1F) << 3);
    } else {
        c[0] = pixel_[0];
        c[1] = pixel_[1];
        c[2] = pixel_[2];
    }
    // An inverted window takes the bytes but stores and counts no pixel.
    if (xs_ > xe_ || ys_ > ye_) {
        return;
    }
    unsigned col = x_, row = y_;
    // The swap comes before the mirroring, so the mirror bits act on physical columns and rows.
    // With the swap set, x 5 and y 2 address column 2, row 5.
    if (madctl_ & kMadMv) {
        std::swap(col, row);
    }
    if ((madctl_ & kMadMx) && col < kColumns) {
        col = kColumns - 1 - col;
    }
    if ((madctl_ & kMadMy) && row < kRows) {
        row = kRows - 1 - row;
    }
    // A position outside the memory is not stored, but it still counts and advances.
    if (col < kColumns && row < kRows) {
        uint8_t* px = &gram_[(size_t(row) * kColumns + col) * 3];
        const bool bgr = madctl_ & kMadBgr;
        px[bgr ? 2 : 0] = c[0] & 0xFC;
        px[1] = c[1] & 0xFC;
        px[bgr ? 0 : 2] = c[2] & 0xFC;
    }
    stream_pixels_++;
    if (++x_ > xe_) {
        x_ = xs_;
        // Past the last row the position wraps to the top, so a longer stream overwrites the
        // window from its start.
        if (++y_ > ye_) {
            y_ = ys_;
        }
    }
}

const std::vector<uint8_t>* Jd9853::vendor(unsigned page, uint8_t command) const {
    // A command received without parameters looks the same as one that never came.
    if (page >= vendor_.size() || vendor_[page][command].empty()) {
        return nullptr;
    }
    return &vendor_[page][command];
}

uint8_t Jd9853::gram(unsigned column, unsigned row, unsigned component) const {
    if (column >= kColumns || row >= kRows || component > 2) {
        return 0;
    }
    return gram_[(size_t(row) * kColumns + column) * 3 + component];
}

// ---- the glass ----

std::vector<uint8_t> Jd9853::window_bytes() const {
    std::vector<uint8_t> out(size_t(kScreenWidth) * kScreenHeight);
    for (unsigned v = 0; v < kScreenHeight; v++) {
        const unsigned row = kRows - 1 - (kScreenRow + v);
        for (unsigned u = 0; u < kScreenWidth; u++) {
            // Each output byte is one colour component, three per column. Columns, rows and
            // components are all taken from the far end, so the picture is turned by 180 degrees.
            // At u = 4 this is the second visible column, component 1.
            const unsigned column = kColumns - 1 - (kScreenColumn + u / 3);
            out[size_t(v) * kScreenWidth + u] = gram(column, row, 2 - u % 3);
        }
    }
    return out;
}

std::vector<uint8_t> Jd9853::screen() const {
    std::vector<uint8_t> out = window_bytes();
    const bool lit = connected_ && !sleeping_ && display_on_;
    for (uint8_t& b : out) {
        // Copies the top two bits into the empty low ones so that full scale is reached: 0xFC
        // becomes 0xFF and 0x80 becomes 0x82.
        b = lit ? static_cast<uint8_t>(b | b >> 6) : 0;
    }
    return out;
}

// ---- tearing effect ----

void Jd9853::update_te() {
    const bool run = connected_ && te_on_ && !sleeping_;
    if (!run) {
        if (te_event_) {
            simcore::cancel(te_event_);
            te_event_ = 0;
        }
        // When disconnected with the signal low, the line has already been released and is left
        // alone.
        if (te_high_ || connected_) {
            te_high_ = false;
            chip_.gpio.net(kPinTe).drive(te_driver_, connected_ ? Drive::Low : Drive::Release);
        }
        return;
    }
    // A running signal keeps its phase when this is called again.
    if (te_event_) {
        return;
    }
    const uint64_t now = simcore::now_us();
    // The signal starts no earlier than 5 ms after sleep-out.
    const uint64_t start = std::max(now, sleep_out_at_ + 5000);
    te_event_ = simcore::schedule_at(start, [this] {
        te_event_ = 0;
        te_edge();
    });
}

void Jd9853::te_edge() {
    te_high_ = !te_high_;
    chip_.gpio.net(kPinTe).drive(te_driver_, te_high_ ? Drive::High : Drive::Low);
    const uint64_t period = static_cast<uint64_t>(std::llround(1e6 / config_.frame_rate_hz));
    if (te_high_) {
        te_pulses_++;
    }
    // Leaves at least 1 us of low time. At 60 Hz the period is 16667 us, so a high time of 500 is
    // followed by 16167 low.
    const uint64_t high = std::min(config_.te_high_us, period - 1);
    te_event_ = simcore::schedule_in(te_high_ ? high : period - high, [this] {
        te_event_ = 0;
        te_edge();
    });
}

}  // namespace sim
