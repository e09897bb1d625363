/*
 * Each wrapper here stages its bytes in a local buffer and goes through access(), which makes one
 * boot ROM call under the OTP lock and hands the ROM's result code back unchanged.
 */
#include "otp_access.h"

#include <platform/rp2350/bootrom.h>

#include <cstring>

namespace molt_hal::otp {
namespace {

int access(uint8_t* buffer, size_t size, uint32_t row, uint32_t mode) {
    if (!bootrom_try_acquire_lock(BOOTROM_LOCK_OTP)) {
        return BOOTROM_ERROR_LOCK_REQUIRED;
    }
    // Row bits outside the row field are masked off, so an oversized row number cannot spill into
    // the write or ECC flags.
    const otp_cmd_t command = {(row & OTP_CMD_ROW_BITS) | mode};
    const int result = rom_func_otp_access(buffer, static_cast<uint32_t>(size), command);
    bootrom_release_lock(BOOTROM_LOCK_OTP);
    return result;
}

}  // namespace

int read_raw(uint32_t row, uint32_t* value) {
    uint8_t buffer[4] = {};
    const int result = access(buffer, sizeof(buffer), row, 0);
    // On failure *value keeps whatever the caller had in it.
    if (result == BOOTROM_OK) {
        std::memcpy(value, buffer, sizeof(buffer));
    }
    return result;
}

int write_raw(uint32_t row, uint32_t value) {
    uint8_t buffer[4];
    std::memcpy(buffer, &value, sizeof(buffer));
    return access(buffer, sizeof(buffer), row, OTP_CMD_WRITE_BITS);
}

int write_ecc(uint32_t row, const uint8_t* data, size_t size) {
    // The boot ROM call takes a writable buffer even for writes; hand it a copy.
    uint8_t buffer[256];
    if (size > sizeof(buffer)) {
        return BOOTROM_ERROR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, data, size);
    return access(buffer, size, row, OTP_CMD_WRITE_BITS | OTP_CMD_ECC_BITS);
}

}  // namespace molt_hal::otp
