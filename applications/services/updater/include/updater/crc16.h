// CRC-16/XMODEM (polynomial 0x1021, initial 0, MSB first, no reflection, no final XOR) with a
// 256-entry table: the check of every update block and of the whole image. "123456789" gives
// 0x31C3. Header-only so that the host tools compute exactly what the firmware checks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <array>

namespace updater_detail {
constexpr std::array<uint16_t, 256> make_crc16_table() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; i++) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; bit++) {
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
        table[i] = crc;
    }
    return table;
}
inline constexpr std::array<uint16_t, 256> kCrc16Table = make_crc16_table();
}  // namespace updater_detail

/* Continues `crc` over `size` bytes (start with 0). */
constexpr uint16_t updater_crc16_update(uint16_t crc, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; i++) {
        crc = static_cast<uint16_t>((crc << 8) ^
                                    updater_detail::kCrc16Table[((crc >> 8) ^ data[i]) & 0xFF]);
    }
    return crc;
}
#endif
