// The WS2812 PIO program's behaviour: the four-instruction program with one side-set pin
// ("out x, 1 side 0 [d0]; jmp !x side 1 [d1]; jmp side 1 [d2]; nop side 0 [d3]") shifts the top
// 24 bits of each word out most significant bit first (output shift left, automatic pull at 24
// bits). A 1 bit is high for d1+d2+2 cycles, a 0 bit for d1+1; every bit takes d0+d1+d2+3
// cycles. While the FIFO is empty the machine stalls on its "out" with the side-set low, so
// the line idles low.
//
// The pin's waveform is handed to listeners as edges with nanosecond times, one word at a time,
// when the word starts (the word's bits are fixed from then on).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <sim/chip/pio.h>

namespace sim {

struct PinEdge {
    uint64_t time_ns = 0;
    bool high = false;
};

class PioWs2812Model : public PioProgramModel {
public:
    using Listener = std::function<void(unsigned pin, const std::vector<PinEdge>& edges)>;
    // The one model, registered for the program's code on first use.
    static PioWs2812Model& instance();
    static const std::vector<uint16_t>& program_code();

    unsigned add_listener(Listener fn);
    void remove_listener(unsigned id);
    // The pin-level path for `pin` (a logic analyser watches it): each edge of the waveform is
    // also driven on the pad, with its nanosecond time, when the word starts.
    void set_pin_level(unsigned pin, bool on);

    void enabled(PioBlock& block, PioSm& sm, bool on) override;
    void tx_pushed(PioBlock& block, PioSm& sm) override;

private:
    // `chained`: the word follows the one that just ended without a stall.
    void next(PioBlock& block, PioSm& sm, bool chained);
    std::vector<std::pair<unsigned, Listener>> listeners_;
    uint64_t pin_level_ = 0;  // one bit per GPIO
    unsigned next_id_ = 1;
};

}  // namespace sim
