// OTP rows through the boot ROM's access call, guarded by its OTP lock: a lock that cannot be
// taken at once fails the access with BOOTROM_ERROR_LOCK_REQUIRED (-19).
#pragma once

#include <cstddef>
#include <cstdint>

namespace molt_hal::otp {

// Raw rows hold 24 bits (4 bytes a row in the buffer), ECC rows 16 bits (2 bytes a row).
int read_raw(uint32_t row, uint32_t* value);
int write_raw(uint32_t row, uint32_t value);
int write_ecc(uint32_t row, const uint8_t* data, size_t size);

}  // namespace molt_hal::otp
