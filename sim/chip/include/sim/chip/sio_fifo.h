// The inter-core FIFOs; core 1 sits in its boot ROM and never runs firmware.
#pragma once

#include <cstdint>
#include <deque>

namespace sim {

class SioFifo {
public:
    static constexpr unsigned kDepth = 4;
    ~SioFifo();
    void reset();
    // Resets core 1: after a few microseconds its boot ROM posts the word 0.
    void reset_core1();
    bool rx_valid() const { return !rx_.empty(); }  // core 0 may read
    bool tx_ready() const { return tx_count_ < kDepth; }
    bool pop(uint32_t* word);
    bool push(uint32_t word);  // core 1's boot ROM answers each word by echoing it
    void drain() { rx_.clear(); }
    bool rx_overflow = false;
    unsigned core1_resets = 0;

private:
    void update_irq();
    std::deque<uint32_t> rx_;
    unsigned tx_count_ = 0;
    uint64_t event_ = 0;
};

}  // namespace sim
