/*
 * Simulates a USB port controller with a register file, two FIFOs and an interrupt output. Supply
 * changes and host accesses alter registers, and update_int() then recomputes the output and calls
 * on_int_ only when its level changes. Flags latch even while masked, so code that changes a flag
 * or a mask has to call update_int() afterwards.
 */
#include <sim/devices/fusb302.h>

namespace sim {
namespace {
constexpr uint8_t kControl0 = 0x06, kMask = 0x0A, kReset = 0x0C, kMaska = 0x0E, kMaskb = 0x0F,
                  kInterrupta = 0x3E, kInterruptb = 0x3F, kStatus0 = 0x40, kStatus1 = 0x41,
                  kInterrupt = 0x42, kFifo = 0x43;
}  // namespace

Fusb302Model::Fusb302Model() { reset(); }

void Fusb302Model::reset() {
    regs_.fill(0);
    regs_[0x01] = 0x91;  // version B, product 00, revision B
    regs_[0x02] = 0x03;
    regs_[0x03] = 0x20;
    regs_[0x04] = 0x31;
    regs_[0x05] = 0x60;
    regs_[kControl0] = 0x24;
    regs_[0x08] = 0x02;
    regs_[0x09] = 0x06;
    regs_[0x0B] = 0x01;
    regs_[0x0D] = 0x0F;
    regs_[kStatus1] = 0x28;
    // The supply state is kept outside the registers, so a reset reports the present supply
    // without a new interrupt flag.
    regs_[kStatus0] = vbus_ok_ ? 0x80 : 0;
    rx_fifo_.clear();
    tx_fifo_.clear();
    update_int();
}

void Fusb302Model::set_vbus(double volts) {
    // Exactly 4.0 V counts as absent. A change in either direction latches the same flag.
    const bool ok = volts > 4.0;
    if (ok == vbus_ok_) {
        return;
    }
    vbus_ok_ = ok;
    regs_[kStatus0] = static_cast<uint8_t>((regs_[kStatus0] & 0x7F) | (ok ? 0x80 : 0));
    regs_[kInterrupt] |= 0x80;
    update_int();
}

bool Fusb302Model::interrupt_asserted() const {
    // This bit silences all sources at once, and reset() sets it. In the mask registers too, a 1
    // hides its source.
    if (regs_[kControl0] & 0x20) {
        return false;
    }
    return (regs_[kInterrupt] & ~regs_[kMask]) || (regs_[kInterrupta] & ~regs_[kMaska]) ||
           (regs_[kInterruptb] & ~regs_[kMaskb] & 0x01);
}

void Fusb302Model::update_int() {
    const bool now = interrupt_asserted();
    if (now != last_int_) {
        last_int_ = now;
        if (on_int_) {
            on_int_(now);
        }
    }
}

bool Fusb302Model::i2c_address(bool read, bool repeated) {
    (void)repeated;
    expect_address_ = !read;
    return true;
}

bool Fusb302Model::i2c_write(uint8_t byte) {
    if (expect_address_) {
        expect_address_ = false;
        pointer_ = byte & 0x7F;
        return true;
    }
    const uint8_t a = pointer_;
    // The pointer stays on the FIFO, so a burst puts all its bytes there.
    if (a == kFifo) {
        tx_fifo_.push_back(byte);
        return true;
    }
    pointer_ = static_cast<uint8_t>((pointer_ + 1) & 0x7F);
    if (a == kReset) {
        if (byte & 0x01) {
            resets_++;
            reset();
        }
        return true;  // PD_RESET has no state to clear here; both bits read back 0
    }
    if (a >= 0x3C || a == 0x01) {
        return true;  // read-only
    }
    // The two command bits read back as 0: writing 0x64 stores 0x24.
    regs_[a] = (a == kControl0) ? static_cast<uint8_t>(byte & ~0x41) : byte;  // TX_FLUSH, TX_START
    update_int();
    return true;
}

uint8_t Fusb302Model::i2c_read() {
    const uint8_t a = pointer_;
    if (a == kFifo) {
        // An empty FIFO reads as 0, which looks the same as a queued zero byte.
        if (rx_fifo_.empty()) {
            return 0;
        }
        const uint8_t v = rx_fifo_.front();
        rx_fifo_.pop_front();
        return v;
    }
    pointer_ = static_cast<uint8_t>((pointer_ + 1) & 0x7F);
    const uint8_t v = regs_[a];
    if (a == kInterrupt || a == kInterrupta || a == kInterruptb) {
        // Reading clears the whole flag register after its value is taken, which may release the
        // interrupt output.
        regs_[a] = 0;
        update_int();
    }
    return v;
}

}  // namespace sim
