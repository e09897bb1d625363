// The frame-link receive program's behaviour. The firmware assembles the program with its pin
// numbers in the code (seven instructions):
//
//   0  wait 0 gpio CS      start of a frame
//   1  wait 0 gpio SCK
//   2  wait 1 gpio SCK     rising edge (wrap target)
//   3  in pins, 1          one bit from the data line
//   4  wait 0 gpio SCK     falling edge
//   5  jmp pin, 6          chip select high: park; otherwise wrap to 2 (wrap source)
//   6  jmp 6               parked until the firmware makes it jump
//
// The model runs these instructions (the WAIT on a GPIO, IN from pins, JMP always and on the
// jump pin, wrap, automatic push) whenever one of the pins the program waits on or reads
// changes level, so each settled edge on the nets counts exactly as on the chip: data sampled on
// rising clock edges while chip select is low, bits shifted in as configured, a full FIFO stalls
// the push until the DMA (paced by the RX data request) takes a word.
//
// Byte-level fast path: a sender may hand whole bytes to every machine that waits on its chip
// select, skipping the per-bit clock edges, while chip select is low and the machine stands
// between bytes waiting for the clock. The bytes enter the RX FIFO in order as room appears; they
// are the bytes the pin-level path would have assembled from the same bits (MSB first), and
// whatever is still pending when the machine is restarted, jumped or disabled is dropped, as
// bits clocked into a stopped machine are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <sim/chip/pio.h>

namespace sim {

class PioFrameRxModel : public PioProgramModel {
public:
    // The one model, registered for the program's shape on first use.
    static PioFrameRxModel& instance();
    // True for the seven-instruction program above, with any pins.
    static bool matches(const uint16_t* code, unsigned length);

    void enabled(PioBlock& block, PioSm& sm, bool on) override;
    void rx_popped(PioBlock& block, PioSm& sm) override;
    void jumped(PioBlock& block, PioSm& sm) override;
    void restarted(PioBlock& block, PioSm& sm) override;

    // Fast path: `data` into every running machine whose program waits on `cs_pin` and stands
    // ready for a byte. Returns how many machines took it.
    unsigned shift_in_bytes(unsigned cs_pin, const uint8_t* data, size_t size);
    // A machine is running the program with chip select `cs_pin`.
    bool listening(unsigned cs_pin) const;

    // Counters for tests: bits sampled on the pins, bytes taken by the fast path.
    uint64_t pin_bits() const { return pin_bits_; }
    uint64_t fast_bytes() const { return fast_bytes_; }

    struct State;

private:
    friend struct State;
    void step(State& st);
    void pump(State& st);

    std::vector<State*> running_;
    uint64_t pin_bits_ = 0, fast_bytes_ = 0;
};

}  // namespace sim
