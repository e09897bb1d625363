// The chip's one-time-programmable memory as a file in the state directory: 4096 rows of 24
// bits. A row is read raw (24 bits) or through the error-correcting code (16 data bits, six
// check bits); programming can only set bits, so a write that would need to clear one fails.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

inline constexpr unsigned kOtpRows = 4096;

class Otp {
public:
    explicit Otp(std::string path = {});  // empty: in memory, blank
    enum class Result : int8_t { Ok = 0, Refused = 1, BadRow = 2 };

    uint32_t read_raw(unsigned row) const;
    // Corrected 16-bit value; `*uncorrectable` (optional) reports a double error.
    uint16_t read_ecc(unsigned row, bool* uncorrectable = nullptr) const;
    // Sets bits; Refused when the row would need a bit cleared (the set bits stay set).
    Result write_raw(unsigned row, uint32_t value);
    // Programs the 16-bit value with its check bits; Refused unless the row is blank or
    // already holds exactly this value.
    Result write_ecc(unsigned row, uint16_t value);

    static uint32_t ecc_encode(uint16_t value);
    static uint16_t ecc_decode(uint32_t raw, bool* uncorrectable);

    // Test faults: a row that refuses every write.
    void set_write_fault(unsigned row, bool fault);

private:
    void save() const;
    std::string path_;
    std::vector<uint32_t> rows_;
    std::vector<bool> fault_;
};

}  // namespace sim
