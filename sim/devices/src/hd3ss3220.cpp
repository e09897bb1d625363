/*
 * Simulates a USB-C port controller as a small register file with an auto-incrementing pointer.
 * attach_source() and detach() write the connection state into registers 0x08 and 0x09, while host
 * writes can change only selected bits there.
 */
#include <sim/devices/hd3ss3220.h>

namespace sim {

void Hd3ss3220Model::reset() {
    static constexpr std::array<uint8_t, 8> kId = {0x32, 0x32, 0x33, 0x42, 0x53, 0x55, 0x54, 0x00};
    regs_.fill(0);
    for (size_t i = 0; i < kId.size(); i++) {
        regs_[i] = kId[i];
    }
    regs_[0x09] = 0x20;
}

void Hd3ss3220Model::attach_source(double current_a) {
    const uint8_t detect = current_a >= 3.0 ? 3 : (current_a >= 1.5 ? 1 : 0);
    // The detected current goes in bits 4 and 5: 3 A gives 0x30, 1.5 A gives 0x10 and less gives
    // 0. The top two bits belong to the host.
    regs_[0x08] = static_cast<uint8_t>((regs_[0x08] & 0xC0) | detect << 4);
    regs_[0x09] = static_cast<uint8_t>((regs_[0x09] & 0x1F & ~0x08) | 0x80 | 0x20);
    status_changed();
}

void Hd3ss3220Model::detach() {
    regs_[0x08] &= 0xC0;
    regs_[0x09] &= 0x3F;
    status_changed();
}

bool Hd3ss3220Model::i2c_address(bool read, bool repeated) {
    (void)repeated;
    expect_address_ = !read;
    return true;
}

bool Hd3ss3220Model::i2c_write(uint8_t byte) {
    if (expect_address_) {
        expect_address_ = false;
        pointer_ = byte;
        return true;
    }
    const uint8_t a = pointer_++;
    switch (a) {
    case 0x08:
        regs_[a] = static_cast<uint8_t>((regs_[a] & 0x3F) | (byte & 0xC0));
        break;
    case 0x09:
        // Bit 4 is cleared by writing 1 and kept by writing 0: 0xB0 becomes 0xA0 after a write of
        // 0x10.
        regs_[a] = static_cast<uint8_t>((regs_[a] & 0xE8 & ~0x10) | (byte & 0x07) |
                                        ((regs_[a] & 0x10) && !(byte & 0x10) ? 0x10 : 0));
        break;
    case 0x0A:
        if (byte & 0x08) {
            // Saved because reset() zeroes it; the attachment state is not restored.
            const uint8_t keep = regs_[0x08] & 0xC0;
            reset();
            regs_[0x08] = keep;
            regs_[0x0A] = static_cast<uint8_t>(byte & ~0x08);
        } else {
            regs_[a] = byte;
        }
        break;
    default:
        break;
    }
    return true;
}

uint8_t Hd3ss3220Model::i2c_read() {
    const uint8_t a = pointer_++;
    return a == 0xA0 ? 0x02 : (a < regs_.size() ? regs_[a] : 0);
}

}  // namespace sim
