/*
 * Simulates a 16-pin I2C port expander. Pin levels are worked out afresh from the registers, the
 * outside drive and the pulls, and changes to any of these run through evaluate(), which updates
 * latches and interrupt status and then calls the listeners if INT or the levels changed. On the
 * bus, the first byte after a write address sets the register pointer and further bytes go to
 * write_reg(). Reads come from reg(), and reading an input port also releases that port's latches
 * and interrupts. Port 0 is the low byte of the 16-bit masks.
 */
#include <sim/devices/pcal6416.h>

#include <cstdio>
#include <sstream>

namespace sim {
namespace {

// Paired registers are named by port 0's address and port 1's is the next one up, so bit 0 picks
// the port. kDrive00 starts a run of four bytes, and kOutputConfig is one byte for both ports.
constexpr uint8_t kInput0 = 0x00, kOutput0 = 0x02, kPolarity0 = 0x04, kConfig0 = 0x06,
                  kDrive00 = 0x40, kLatch0 = 0x44, kPullEnable0 = 0x46, kPullSelect0 = 0x48,
                  kIntMask0 = 0x4A, kIntStatus0 = 0x4C, kOutputConfig = 0x4F;

}  // namespace

Pcal6416::Pcal6416(std::string name) : name_(std::move(name)) {
    board_pull_.fill(BoardPull::Up);
    power_on_defaults();
    last_levels_ = levels();
}

bool Pcal6416::valid_register(uint8_t a) {
    return a <= 0x07 || (a >= 0x40 && a <= 0x4D) || a == kOutputConfig;
}

void Pcal6416::power_on_defaults() {
    state_ = State{};
    state_.reference = 0;
    // Taken after the registers are reset, because levels() reads them. Starting from the present
    // levels keeps power-on itself from counting as a pin change.
    state_.reference = levels();
}

uint16_t Pcal6416::output_pins() const { return static_cast<uint16_t>(~word(state_.config)); }

uint16_t Pcal6416::levels() const {
    const uint16_t outputs = output_pins();
    const uint16_t out = word(state_.output);
    const uint16_t pull_en = word(state_.pull_enable);
    const uint16_t pull_up = word(state_.pull_select);
    uint16_t result = 0;
    for (unsigned pin = 0; pin < 16; pin++) {
        const uint16_t bit = static_cast<uint16_t>(1u << pin);
        const bool open_drain = (state_.output_config >> (pin / 8)) & 1;
        bool level;
        // Precedence runs from a driving output to the outside world, the chip's own pull and last
        // the board's. An open-drain output set to 1 does not drive, so it falls through and reads
        // low if the world holds it low.
        if ((outputs & bit) && (!(out & bit) || !open_drain)) {
            level = (out & bit) != 0;  // push-pull, or an open-drain output pulling low
        } else if (world_[pin] != PinDrive::Release) {
            level = world_[pin] == PinDrive::High;
        } else if (pull_en & bit) {
            level = (pull_up & bit) != 0;
        } else {
            level = board_pull_[pin] != BoardPull::Down;
        }
        if (level) {
            result |= bit;
        }
    }
    return result;
}

void Pcal6416::set_pin(unsigned pin, PinDrive drive) {
    if (pin < 16) {
        world_[pin] = drive;
        evaluate();
    }
}

void Pcal6416::set_board_pull(unsigned pin, BoardPull pull) {
    if (pin < 16) {
        board_pull_[pin] = pull;
        evaluate();
    }
}

void Pcal6416::power_on() {
    power_on_defaults();
    expect_command_ = false;
    evaluate();
}

// The defaults load on assertion, not on release, so a pin that moves during reset is compared
// with the levels taken at assertion.
void Pcal6416::set_reset(bool asserted) {
    in_reset_ = asserted;
    if (asserted) {
        power_on_defaults();
        expect_command_ = false;
    }
    evaluate();
}

void Pcal6416::evaluate() {
    const uint16_t now = levels();
    const uint16_t inputs = word(state_.config);
    const uint16_t enabled = static_cast<uint16_t>(inputs & ~word(state_.int_mask));
    const uint16_t latch = word(state_.latch);
    for (unsigned pin = 0; pin < 16; pin++) {
        const uint16_t bit = static_cast<uint16_t>(1u << pin);
        // Outputs raise no interrupt. Dropping the latch as well lets the pin start afresh if it
        // becomes an input again.
        if (!(inputs & bit)) {
            state_.int_status &= static_cast<uint16_t>(~bit);
            state_.latched &= static_cast<uint16_t>(~bit);
            continue;
        }
        const bool differs = ((now ^ state_.reference) & bit) != 0;
        if (latch & bit) {
            // Only the first change is frozen: if a pin goes from 1 to 0 and back before its port
            // is read, latched_level stays 0.
            if (differs && !(state_.latched & bit)) {
                state_.latched |= bit;
                state_.latched_level =
                    static_cast<uint16_t>((state_.latched_level & ~bit) | (now & bit));
            }
            // A latched pin keeps its status even after returning to the reference level. Masking
            // removes the status but not the latched level, so unmasking raises it again.
            if ((state_.latched & bit) && (enabled & bit)) {
                state_.int_status |= bit;
            } else if (!(enabled & bit)) {
                state_.int_status &= static_cast<uint16_t>(~bit);
            }
        } else {
            state_.latched &= static_cast<uint16_t>(~bit);
            // Without a latch the status follows the pin, and a pulse that ends before the read
            // leaves no status behind.
            if (differs && (enabled & bit)) {
                state_.int_status |= bit;
            } else {
                state_.int_status &= static_cast<uint16_t>(~bit);
            }
        }
    }
    const bool asserted = interrupt_asserted();
    if (asserted != last_int_) {
        last_int_ = asserted;
        if (on_int_) {
            on_int_(asserted);
        }
    }
    if (now != last_levels_) {
        last_levels_ = now;
        if (on_levels_) {
            on_levels_(now);
        }
    }
}

// Latched bits show the frozen level, the others the live one. Inversion applies to inputs only,
// and outputs return the pin's level, not the output register.
uint8_t Pcal6416::input_port(unsigned port) const {
    const uint16_t now = levels();
    const uint16_t inputs = word(state_.config);
    uint16_t value = static_cast<uint16_t>((now & ~state_.latched) |
                                           (state_.latched_level & state_.latched));
    value ^= static_cast<uint16_t>(word(state_.polarity) & inputs);
    return static_cast<uint8_t>(value >> (8 * port));
}

void Pcal6416::read_input_port(unsigned port) {
    const uint16_t port_bits = static_cast<uint16_t>(0xFFu << (8 * port));
    const uint16_t now = levels();
    const uint16_t shown = static_cast<uint16_t>((now & ~state_.latched) |
                                                 (state_.latched_level & state_.latched));
    // The reference becomes the level the reader was shown, not the present one. If a pin latched
    // at 0 is back at 1, the reader gets 0, the reference becomes 0, and evaluate() sees the 1 as
    // a new change.
    state_.reference =
        static_cast<uint16_t>((state_.reference & ~port_bits) | (shown & port_bits));
    state_.latched &= static_cast<uint16_t>(~port_bits);
    state_.int_status &= static_cast<uint16_t>(~port_bits);
    // The read lets INT go; a pin that moved on since it latched pulls it low again at once, which
    // is a new falling edge for whoever watches the line.
    if (last_int_ && !interrupt_asserted()) {
        last_int_ = false;
        if (on_int_) {
            on_int_(false);
        }
    }
    evaluate();
}

uint8_t Pcal6416::reg(uint8_t a) const {
    if (a <= 0x07 || (a >= 0x40 && a <= 0x4D)) {
        const unsigned port = a & 1;
        switch (a & ~1u) {
        case kInput0: return input_port(port);
        case kOutput0: return state_.output[port];
        case kPolarity0: return state_.polarity[port];
        case kConfig0: return state_.config[port];
        case kLatch0: return state_.latch[port];
        case kPullEnable0: return state_.pull_enable[port];
        case kPullSelect0: return state_.pull_select[port];
        case kIntMask0: return state_.int_mask[port];
        case kIntStatus0: return static_cast<uint8_t>(state_.int_status >> (8 * port));
        // Only 0x40 to 0x43 get here, which keeps the index within 0 to 3.
        default: return state_.drive_strength[a - kDrive00];
        }
    }
    return a == kOutputConfig ? state_.output_config : 0;
}

void Pcal6416::write_reg(uint8_t a, uint8_t value) {
    const unsigned port = a & 1;
    if (a == kOutputConfig) {
        state_.output_config = value & 0x03;
    } else if (a >= kDrive00 && a <= 0x43) {
        state_.drive_strength[a - kDrive00] = value;
    } else {
        switch (a & ~1u) {
        case kOutput0: state_.output[port] = value; break;
        case kPolarity0: state_.polarity[port] = value; break;
        case kConfig0: {
            // Picks the bits going from 0 to 1: 0xF0 changed to 0xFF gives 0x0F. Pins that were
            // inputs already keep their reference, and with it a pending change.
            const uint8_t becoming_inputs = static_cast<uint8_t>(value & ~state_.config[port]);
            // Stored before levels() is called, so that the pin is read as an input and not as the
            // output it was.
            state_.config[port] = value;
            // A pin that turns into an input compares against its level from now on.
            const uint16_t bits = static_cast<uint16_t>(becoming_inputs << (8 * port));
            state_.reference =
                static_cast<uint16_t>((state_.reference & ~bits) | (levels() & bits));
            break;
        }
        case kLatch0: state_.latch[port] = value; break;
        case kPullEnable0: state_.pull_enable[port] = value; break;
        case kPullSelect0: state_.pull_select[port] = value; break;
        case kIntMask0: state_.int_mask[port] = value; break;
        default: break;  // input port and interrupt status are read only
        }
    }
    evaluate();
}

// The pointer swaps within its pair instead of walking on: starting at 0x02, data bytes go to
// 0x02, 0x03, then 0x02 again. Register 0x4F has no partner and repeats.
void Pcal6416::advance_pointer() {
    if (state_.pointer != kOutputConfig) {
        state_.pointer ^= 1;
    }
}

bool Pcal6416::i2c_address(bool read, bool repeated) {
    (void)repeated;
    if (in_reset_) {
        return false;
    }
    transactions_++;
    // A read address leaves the pointer where an earlier write put it.
    expect_command_ = !read;
    return true;
}

bool Pcal6416::i2c_write(uint8_t byte) {
    if (in_reset_) {
        return false;
    }
    if (expect_command_) {
        expect_command_ = false;
        // Refuses the gaps in the register map, such as 0x08 to 0x3F and 0x4E, and keeps the old
        // pointer.
        if (!valid_register(byte)) {
            return false;
        }
        state_.pointer = byte;
        return true;
    }
    write_reg(state_.pointer, byte);
    advance_pointer();
    return true;
}

uint8_t Pcal6416::i2c_read() {
    if (in_reset_) {
        return 0xFF;
    }
    const uint8_t a = state_.pointer;
    // Fetched before read_input_port(), which drops the latched level being returned.
    const uint8_t value = reg(a);
    if ((a & ~1u) == kInput0) {
        read_input_port(a & 1);
    }
    advance_pointer();
    return value;
}

void Pcal6416::i2c_stop() { expect_command_ = false; }

void Pcal6416::restore(const State& state) {
    state_ = state;
    evaluate();
}

std::string Pcal6416::serialize() const {
    const State& s = state_;
    char buf[256];
    snprintf(buf, sizeof buf,
             "%02x%02x %02x%02x %02x%02x %02x%02x %02x%02x %02x%02x %02x%02x "
             "%02x%02x%02x%02x %02x %04x %04x %04x %04x %02x",
             s.output[0], s.output[1], s.polarity[0], s.polarity[1], s.config[0], s.config[1],
             s.latch[0], s.latch[1], s.pull_enable[0], s.pull_enable[1], s.pull_select[0],
             s.pull_select[1], s.int_mask[0], s.int_mask[1], s.drive_strength[0],
             s.drive_strength[1], s.drive_strength[2], s.drive_strength[3], s.output_config,
             s.reference, s.latched, s.latched_level, s.int_status, s.pointer);
    return buf;
}

// Field order and widths must match serialize(). Fewer than 24 fields or a pointer outside the
// register map returns false before state_ is touched.
bool Pcal6416::deserialize(const std::string& text) {
    unsigned v[24];
    const int n = sscanf(text.c_str(),
                         "%2x%2x %2x%2x %2x%2x %2x%2x %2x%2x %2x%2x %2x%2x %2x%2x%2x%2x %2x "
                         "%4x %4x %4x %4x %2x",
                         &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9],
                         &v[10], &v[11], &v[12], &v[13], &v[14], &v[15], &v[16], &v[17], &v[18],
                         &v[19], &v[20], &v[21], &v[22], &v[23]);
    if (n != 24 || !valid_register(static_cast<uint8_t>(v[23]))) {
        return false;
    }
    State s;
    auto b = [&](int i) { return static_cast<uint8_t>(v[i]); };
    s.output = {b(0), b(1)};
    s.polarity = {b(2), b(3)};
    s.config = {b(4), b(5)};
    s.latch = {b(6), b(7)};
    s.pull_enable = {b(8), b(9)};
    s.pull_select = {b(10), b(11)};
    s.int_mask = {b(12), b(13)};
    s.drive_strength = {b(14), b(15), b(16), b(17)};
    s.output_config = b(18) & 0x03;
    s.reference = static_cast<uint16_t>(v[19]);
    s.latched = static_cast<uint16_t>(v[20]);
    s.latched_level = static_cast<uint16_t>(v[21]);
    s.int_status = static_cast<uint16_t>(v[22]);
    s.pointer = b(23);
    restore(s);
    return true;
}

}  // namespace sim
