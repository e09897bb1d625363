// DMA: sixteen channels, a transfer engine with completion interrupts.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>

namespace sim {

// Peripheral FIFOs join as endpoints, known by the address the firmware gives the channel and
// paced by their data request: an endpoint accepts or supplies one element at a time and tells
// the engine when it can take more (dreq_ready).
struct DmaEndpoint {
    std::function<bool(uint32_t value)> write;  // false: full, try after dreq_ready
    std::function<bool(uint32_t* value)> read;  // false: empty
};

struct DmaChannelConfig {
    uintptr_t read_addr = 0;
    uintptr_t write_addr = 0;
    uint32_t count = 0;
    uint8_t size = 2;  // 0: byte, 1: half word, 2: word
    bool incr_read = true, incr_write = false;
    uint8_t dreq = 0x3F;  // 0x3F: unpaced
    uint8_t chain_to = 0xFF;
    bool bswap = false;
    bool quiet = false;
    bool enable = true;
};

class Dma {
public:
    static constexpr unsigned kChannels = 16;
    ~Dma();
    void reset();
    bool claim(unsigned ch);  // false: already claimed
    int claim_unused();
    void unclaim(unsigned ch);
    bool claimed(unsigned ch) const { return claimed_[ch]; }
    void configure(unsigned ch, const DmaChannelConfig& config, bool trigger);
    void start(unsigned ch);
    void abort(unsigned ch);
    bool busy(unsigned ch) const { return busy_[ch]; }
    uint32_t remaining(unsigned ch) const { return remaining_[ch]; }
    DmaChannelConfig& config(unsigned ch) { return config_[ch]; }

    // Interrupt lines DMA_IRQ_0..3 (10-13): per-line channel enables and the raw status.
    void set_irq_enabled(unsigned line_index, unsigned ch, bool enabled);
    bool irq_enabled(unsigned line_index, unsigned ch) const;
    uint32_t raw_status() const { return intr_; }
    void acknowledge(unsigned line_index, uint32_t mask);
    uint32_t status(unsigned line_index) const { return intr_ & inte_[line_index]; }

    void add_endpoint(uintptr_t address, DmaEndpoint endpoint);
    void remove_endpoint(uintptr_t address);
    void dreq_ready(uint8_t dreq);

    // Bytes moved per microsecond by an unpaced transfer (the bus at 150 MHz, one word a cycle).
    uint32_t bytes_per_us = 600;

private:
    void run(unsigned ch);
    void complete(unsigned ch);
    void update_irq();

    std::array<bool, kChannels> claimed_{};
    std::array<bool, kChannels> busy_{};
    std::array<DmaChannelConfig, kChannels> config_{};
    std::array<uint32_t, kChannels> remaining_{};
    std::array<uintptr_t, kChannels> cur_read_{}, cur_write_{};
    std::array<uint64_t, kChannels> event_{};
    std::array<bool, kChannels> waiting_{};
    std::array<uint32_t, kChannels> pending_value_{};
    std::array<bool, kChannels> has_pending_{};
    std::array<uint32_t, 4> inte_{};
    uint32_t intr_ = 0;
    std::map<uintptr_t, DmaEndpoint> endpoints_;
};

}  // namespace sim
