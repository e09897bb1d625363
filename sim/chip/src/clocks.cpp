/*
 * Keeps the ROSC enable state and derives its status word from it.
 */
#include <sim/chip/clocks.h>

namespace sim {

void Clocks::reset() { *this = Clocks{}; }

void Clocks::rosc_write_ctrl(uint32_t value) {
    const uint32_t enable = (value >> 12) & 0xFFF;
    // 0x00FAB000 carries the enable code. An unknown code leaves the enable state alone and sets a
    // flag that later valid writes keep.
    if (enable == 0xFAB) {
        rosc_enabled = true;
    } else if (enable == 0xD1E) {
        rosc_enabled = false;
    } else {
        rosc_badwrite = true;
    }
}

uint32_t Clocks::rosc_status() const {
    // STABLE (31), BADWRITE (24), ENABLED (12)
    return (rosc_enabled ? (1u << 31) | (1u << 12) : 0) | (rosc_badwrite ? 1u << 24 : 0);
}

}  // namespace sim
