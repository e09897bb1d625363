// DMA calls over the simulated chip's transfer engine.
#include "host.h"

#include <platform/rp2350/dma.h>

using namespace platform_host;

namespace {
// Turns DMA calls into operations on the simulated chip's transfer engine, which holds the state
// of the channels. A typical transfer claims a channel, fills a default configuration, configures
// and triggers it, then either waits for the end or handles and acknowledges an interrupt. A
// channel number out of range halts the simulation.
void check_ch(uint ch) {
    if (ch >= NUM_DMA_CHANNELS) {
        fail("dma: channel out of range");
    }
}
sim::Dma& dma() { return chip().dma; }
}  // namespace

extern "C" void dma_channel_claim(uint channel) {
    enter();
    check_ch(channel);
    // Claiming a channel twice without releasing it halts, which exposes two drivers that use the
    // same fixed channel.
    if (!dma().claim(channel)) {
        fail("dma: channel already claimed");
    }
}
extern "C" void dma_channel_unclaim(uint channel) {
    enter();
    check_ch(channel);
    dma().unclaim(channel);
}
extern "C" int dma_claim_unused_channel(bool required) {
    enter();
    const int ch = dma().claim_unused();
    // When the channel is optional the negative result goes back to the caller, who must test it
    // before use: converted to uint it fails the range check of the other calls.
    if (ch < 0 && required) {
        fail("dma: no free channel");
    }
    return ch;
}
extern "C" bool dma_channel_is_claimed(uint channel) {
    check_ch(channel);
    return dma().claimed(channel);
}

// The defaults suit feeding a fixed register from memory: the source advances, the destination
// stays, and nothing paces the transfer. A memory copy must also turn on write_increment, and a
// peripheral transfer must set its own dreq.
extern "C" dma_channel_config dma_channel_get_default_config(uint channel) {
    check_ch(channel);
    dma_channel_config c{};
    c.read_increment = true;
    c.write_increment = false;
    c.size = DMA_SIZE_32;
    c.dreq = DREQ_FORCE;
    c.chain_to = static_cast<uint8_t>(channel);  // chaining to itself: no chaining
    c.enable = true;
    return c;
}

extern "C" void dma_channel_configure(uint channel, const dma_channel_config* config,
                                      volatile void* write_addr, const volatile void* read_addr,
                                      uint32_t transfer_count, bool trigger) {
    enter();
    check_ch(channel);
    if (!config) {
        fail("dma: null configuration");
    }
    sim::DmaChannelConfig m;
    m.read_addr = reinterpret_cast<uintptr_t>(read_addr);
    m.write_addr = reinterpret_cast<uintptr_t>(write_addr);
    // Counts transfers, not bytes: 64 with DMA_SIZE_32 moves 256 bytes.
    m.count = transfer_count;
    m.size = config->size;
    m.incr_read = config->read_increment;
    m.incr_write = config->write_increment;
    m.dreq = config->dreq;
    m.chain_to = config->chain_to;
    m.bswap = config->bswap;
    m.quiet = config->irq_quiet;
    m.enable = config->enable;
    dma().configure(channel, m, trigger);
}

extern "C" void dma_channel_set_read_addr(uint channel, const volatile void* read_addr,
                                          bool trigger) {
    enter();
    check_ch(channel);
    dma().config(channel).read_addr = reinterpret_cast<uintptr_t>(read_addr);
    // The start follows the change so that the transfer uses the new address; the rest of the
    // configuration stays as it was.
    if (trigger) {
        dma().start(channel);
    }
}
extern "C" void dma_channel_set_write_addr(uint channel, volatile void* write_addr, bool trigger) {
    enter();
    check_ch(channel);
    dma().config(channel).write_addr = reinterpret_cast<uintptr_t>(write_addr);
    if (trigger) {
        dma().start(channel);
    }
}
extern "C" void dma_channel_set_trans_count(uint channel, uint32_t count, bool trigger) {
    enter();
    check_ch(channel);
    dma().config(channel).count = count;
    // Starting after the store makes the new count apply to this run.
    if (trigger) {
        dma().start(channel);
    }
}
extern "C" void dma_channel_start(uint channel) {
    enter();
    check_ch(channel);
    dma().start(channel);
}
extern "C" void dma_channel_abort(uint channel) {
    enter();
    check_ch(channel);
    dma().abort(channel);
}
extern "C" bool dma_channel_is_busy(uint channel) {
    enter();
    check_ch(channel);
    // Spends time before looking, so that a loop on this call sees the transfer end.
    poll_cost();
    return dma().busy(channel);
}
extern "C" void dma_channel_wait_for_finish_blocking(uint channel) {
    enter();
    check_ch(channel);
    // The wait also ends when the simulation halts, so the channel can still be busy on return.
    wait_until([&]() { return !dma().busy(channel); });
}
extern "C" uint32_t dma_channel_get_transfer_count(uint channel) {
    check_ch(channel);
    return dma().remaining(channel);
}
extern "C" void dma_irqn_set_channel_enabled(uint irq_index, uint channel, bool enabled) {
    enter();
    check_ch(channel);
    if (irq_index > 3) {
        fail("dma: interrupt index out of range");
    }
    dma().set_irq_enabled(irq_index, channel, enabled);
}
extern "C" bool dma_irqn_get_channel_status(uint irq_index, uint channel) {
    check_ch(channel);
    if (irq_index > 3) {
        fail("dma: interrupt index out of range");
    }
    // The status has one bit per channel: 0x28 means channels 3 and 5.
    return (dma().status(irq_index) >> channel) & 1;
}
extern "C" void dma_irqn_acknowledge_channel(uint irq_index, uint channel) {
    check_ch(channel);
    if (irq_index > 3) {
        fail("dma: interrupt index out of range");
    }
    // The mask names this channel alone, so that others pending on the same interrupt are not
    // acknowledged with it: channel 5 gives 0x20.
    dma().acknowledge(irq_index, 1u << channel);
}
