/*
 * Keeps rows of memory whose bits can be set but not cleared, with an optional image file behind
 * them. The constructor loads the image, and a write that is carried out changes its row and then
 * has save rewrite the whole file; an empty path keeps everything in memory. Raw rows hold 24
 * bits. ECC rows hold 16 data bits and six check bits, which let ecc_decode repair one flipped bit
 * and detect two.
 */
#include <sim/chip/otp.h>

#include <cstdio>
#include <stdexcept>

namespace sim {

Otp::Otp(std::string path) : path_(std::move(path)), rows_(kOtpRows, 0), fault_(kOtpRows, false) {
    if (path_.empty()) {
        return;
    }
    if (FILE* f = fopen(path_.c_str(), "rb")) {
        const size_t n = fread(rows_.data(), sizeof(uint32_t), kOtpRows, f);
        fclose(f);
        if (n != kOtpRows) {
            // With a short image, the rows from the first incomplete one onwards count as blank,
            // including one that was partly filled.
            std::fill(rows_.begin() + static_cast<long>(n), rows_.end(), 0u);
        }
    }
}

void Otp::save() const {
    if (path_.empty()) {
        return;
    }
    const std::string tmp = path_ + ".tmp";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) {
        throw std::runtime_error("cannot write OTP image " + path_);
    }
    fwrite(rows_.data(), sizeof(uint32_t), kOtpRows, f);
    fclose(f);
    // The old image stays in place until the temporary file has been closed and takes its name.
    std::rename(tmp.c_str(), path_.c_str());
}

// A Hamming code over the 16 data bits: check bit k (k = 0..4) is the parity of the data bits
// whose position in the 21-bit codeword has bit k set; bit 5 is the overall parity.
namespace {
// Positions 1, 2, 4, 8 and 16 belong to the check bits, so a single flipped check bit gives a
// syndrome that matches no entry here and the data stays as read.
constexpr unsigned kDataPos[16] = {3, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20, 21};
}

// For value 1, data bit 0 sits at position 3, so check bits 0 and 1 are set. That makes three ones
// in all, so bit 5 is set too and the codeword is 0x230001.
uint32_t Otp::ecc_encode(uint16_t value) {
    uint32_t check = 0;
    for (unsigned k = 0; k < 5; k++) {
        unsigned p = 0;
        for (unsigned i = 0; i < 16; i++) {
            if ((kDataPos[i] >> k) & 1) {
                p ^= (value >> i) & 1;
            }
        }
        check |= p << k;
    }
    unsigned all = __builtin_popcount(value) + __builtin_popcount(check);
    check |= (all & 1) << 5;
    return value | (check << 16);
}

// If 0x230001 is read as 0x230000, the stored check bits 0x23 differ from the expected 0, the
// syndrome is 3 and the parity is odd, so data bit 0 is flipped back. With an even parity and a
// nonzero syndrome the value is returned unrepaired and flagged.
uint16_t Otp::ecc_decode(uint32_t raw, bool* uncorrectable) {
    uint16_t value = static_cast<uint16_t>(raw);
    const uint32_t stored = (raw >> 16) & 0x3F;
    const uint32_t expect = (ecc_encode(value) >> 16) & 0x3F;
    const uint32_t syndrome = (stored ^ expect) & 0x1F;
    const bool parity_err = (__builtin_popcount(raw & 0x3FFFFF) & 1) != 0;
    bool bad = false;
    if (syndrome != 0) {
        if (parity_err) {
            for (unsigned i = 0; i < 16; i++) {
                if (kDataPos[i] == syndrome) {
                    value ^= static_cast<uint16_t>(1u << i);
                }
            }
        } else {
            bad = true;  // two bits flipped
        }
    }
    if (uncorrectable) {
        *uncorrectable = bad;
    }
    return value;
}

uint32_t Otp::read_raw(unsigned row) const {
    if (row >= kOtpRows) {
        throw std::out_of_range("OTP row out of range");
    }
    return rows_[row] & 0xFFFFFF;
}

uint16_t Otp::read_ecc(unsigned row, bool* uncorrectable) const {
    return ecc_decode(read_raw(row), uncorrectable);
}

Otp::Result Otp::write_raw(unsigned row, uint32_t value) {
    if (row >= kOtpRows) {
        return Result::BadRow;
    }
    if (fault_[row]) {
        return Result::Refused;
    }
    value &= 0xFFFFFF;
    // Old bits survive, so the value must include them to get Ok: over 0x1, writing 0x3 succeeds,
    // while writing 0x2 also leaves 0x3 but reports Refused.
    rows_[row] |= value;
    save();
    return rows_[row] == value ? Result::Ok : Result::Refused;
}

Otp::Result Otp::write_ecc(unsigned row, uint16_t value) {
    if (row >= kOtpRows) {
        return Result::BadRow;
    }
    if (fault_[row]) {
        return Result::Refused;
    }
    const uint32_t cw = ecc_encode(value);
    // Repeating the same value succeeds without a save. Value 0 encodes to 0, so it leaves a blank
    // row blank and a later write can still fill it.
    if (rows_[row] == cw) {
        return Result::Ok;
    }
    if (rows_[row] != 0) {
        return Result::Refused;
    }
    rows_[row] = cw;
    save();
    return Result::Ok;
}

void Otp::set_write_fault(unsigned row, bool fault) {
    if (row < kOtpRows) {
        fault_[row] = fault;
    }
}

}  // namespace sim
