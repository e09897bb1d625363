// The HSTX block: an eight-word FIFO of 32-bit words shifted out on GPIO 12-19 at clk_hstx.
//
// Each word is loaded into a shift register and shifted N_SHIFTS times, one shift per clk_hstx
// cycle, rotating right by SHIFT each time. Every output bit BITn (GPIO 12 + n) shows shifter bit
// SEL_P in the first half of a cycle and SEL_N in the second (optionally inverted), or the
// generated clock (CLKDIV cycles per period, rising half a period after the data). The FIFO
// drains in simulated time; an empty FIFO stalls the shifter and the clock (the last levels
// stay). The data request (DREQ 52) is asserted while the FIFO has room.
//
// Observers see the eight pad levels of GPIO 12-19 at every half-cycle edge: the HSTX outputs for
// pins whose function is HSTX, the net level for the others (a chip select driven by software).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace sim {

class GpioBank;
class Dma;
class Clocks;

class Hstx {
public:
    static constexpr unsigned kFifoDepth = 8;
    static constexpr unsigned kFirstPin = 12;
    static constexpr unsigned kPins = 8;
    static constexpr uint8_t kDreq = 52;

    // Register offsets of the control block and its bits.
    static constexpr uint32_t kCsrEn = 1u << 0, kCsrExpandEn = 1u << 1;
    static constexpr uint32_t kBitClk = 1u << 17, kBitInv = 1u << 16;
    static constexpr uint32_t kStatFull = 1u << 8, kStatEmpty = 1u << 9, kStatWof = 1u << 10;

    Hstx(GpioBank& gpio, Dma& dma, const Clocks& clocks);
    ~Hstx();
    Hstx(const Hstx&) = delete;
    Hstx& operator=(const Hstx&) = delete;
    void reset();

    // ---- registers ----
    uint32_t csr() const { return csr_; }
    void write_csr(uint32_t value);
    uint32_t bit(unsigned n) const { return bit_[n]; }
    void write_bit(unsigned n, uint32_t value) { bit_[n] = value; }
    uint32_t expand_shift = 0x01000100;
    uint32_t expand_tmds = 0;
    uint32_t stat() const;
    void clear_wof() { wof_ = false; }
    // A FIFO write: false (and WOF set) when the FIFO is full.
    bool push(uint32_t word);

    unsigned level() const { return static_cast<unsigned>(fifo_.size()); }
    bool empty() const { return fifo_.empty(); }
    uint64_t words_shifted() const { return words_; }

    // ---- the pads ----
    using Observer = std::function<void(uint8_t levels)>;
    unsigned observe(Observer observer);
    void unobserve(unsigned id);
    // The levels of GPIO 12-19 as the pads show them now.
    uint8_t pad_levels() const;

private:
    uint32_t clk_hz() const;
    uint64_t now_cycles() const;
    void schedule();
    void drain();
    void shift_out(uint32_t word);
    void emit(uint8_t hstx_levels);
    void settle_pads();

    GpioBank& gpio_;
    Dma& dma_;
    const Clocks& clocks_;
    uint32_t csr_ = 0x10050600;
    std::array<uint32_t, kPins> bit_{};
    std::deque<uint32_t> fifo_;
    bool wof_ = false;
    uint64_t cursor_ = 0;  // clk_hstx cycle at which the shifter takes the next word
    uint64_t event_ = 0;
    uint64_t words_ = 0;
    uint8_t hstx_out_ = 0;  // the block's own output bits (last half-cycle)
    uint8_t last_ = 0xFF;   // last levels reported
    uint8_t clk_phase_ = 0; // generated clock: half-cycles into its period
    uint8_t hstx_mask_ = 0, other_levels_ = 0;  // for the word being shifted
    uint16_t settled_ = 0x100;  // levels last put on the pads (0x100: none yet)
    std::vector<std::pair<unsigned, Observer>> observers_;
    unsigned next_id_ = 1;
};

}  // namespace sim
