// DMA: sixteen channels, claimed, configured and started; completion raises DMA_IRQ_0..3 for
// the channels enabled on that line.
#pragma once

#include <platform/rp2350/types.h>

// Declares the DMA interface: claiming channels, describing a transfer, starting it and following
// it to completion. A caller claims a channel, takes its default configuration, adjusts that with
// the inline setters and passes it to dma_channel_configure. The setters change only the caller's
// struct, so they have no effect on a channel until it is configured. Completion can be polled,
// waited for, or signalled on one of four interrupt lines.
#define NUM_DMA_CHANNELS 16
enum dma_channel_transfer_size { DMA_SIZE_8 = 0, DMA_SIZE_16 = 1, DMA_SIZE_32 = 2 };
// Data requests (pacing). PIO blocks: 0-7, 8-15, 16-23 (TX0..3, RX0..3); the HSTX FIFO 52;
// 0x3f: unpaced.
enum {
    // Only state machine 0 is listed; add the state machine number for the others. PIO1 RX2 is 12
    // + 2 = 14.
    DREQ_PIO0_TX0 = 0, DREQ_PIO0_RX0 = 4, DREQ_PIO1_TX0 = 8, DREQ_PIO1_RX0 = 12,
    DREQ_PIO2_TX0 = 16, DREQ_PIO2_RX0 = 20, DREQ_HSTX = 52, DREQ_FORCE = 0x3f,
};

// Settings for one channel, held as plain fields rather than a packed register value. Start from
// dma_channel_get_default_config so that fields no setter touches have defined values.
typedef struct {
    bool read_increment, write_increment;
    // Holds the enum code, not a byte count: the width is 1 << size bytes, so DMA_SIZE_32 (2)
    // means 4.
    uint8_t size;
    uint8_t dreq;
    // Channel to start when this one finishes; by SDK convention a channel that names itself
    // chains to nothing.
    uint8_t chain_to;
    bool bswap, irq_quiet, high_priority, enable;
} dma_channel_config;

#ifdef __cplusplus
extern "C" {
#endif

void dma_channel_claim(uint channel);  // already claimed: panic
void dma_channel_unclaim(uint channel);
int dma_claim_unused_channel(bool required);
bool dma_channel_is_claimed(uint channel);

dma_channel_config dma_channel_get_default_config(uint channel);
static inline void channel_config_set_read_increment(dma_channel_config* c, bool incr) {
    c->read_increment = incr;
}
static inline void channel_config_set_write_increment(dma_channel_config* c, bool incr) {
    c->write_increment = incr;
}
static inline void channel_config_set_transfer_data_size(dma_channel_config* c,
                                                         enum dma_channel_transfer_size size) {
    c->size = (uint8_t)size;
}
static inline void channel_config_set_dreq(dma_channel_config* c, uint dreq) {
    // Narrowing loses nothing for the listed requests, the largest being 0x3f.
    c->dreq = (uint8_t)dreq;
}
static inline void channel_config_set_chain_to(dma_channel_config* c, uint chain_to) {
    c->chain_to = (uint8_t)chain_to;
}
static inline void channel_config_set_bswap(dma_channel_config* c, bool bswap) { c->bswap = bswap; }
static inline void channel_config_set_irq_quiet(dma_channel_config* c, bool quiet) {
    c->irq_quiet = quiet;
}
static inline void channel_config_set_high_priority(dma_channel_config* c, bool high) {
    c->high_priority = high;
}
static inline void channel_config_set_enable(dma_channel_config* c, bool enable) {
    c->enable = enable;
}

// With trigger false the channel is only set up and waits for a later start, which allows several
// channels to be prepared first.
void dma_channel_configure(uint channel, const dma_channel_config* config,
                           volatile void* write_addr, const volatile void* read_addr,
                           uint32_t transfer_count, bool trigger);
void dma_channel_set_read_addr(uint channel, const volatile void* read_addr, bool trigger);
void dma_channel_set_write_addr(uint channel, volatile void* write_addr, bool trigger);
void dma_channel_set_trans_count(uint channel, uint32_t count, bool trigger);
void dma_channel_start(uint channel);
void dma_channel_abort(uint channel);
bool dma_channel_is_busy(uint channel);
void dma_channel_wait_for_finish_blocking(uint channel);
uint32_t dma_channel_get_transfer_count(uint channel);  // transfers left

// Interrupts: line index 0..3 is DMA_IRQ_0..3.
void dma_irqn_set_channel_enabled(uint irq_index, uint channel, bool enabled);
bool dma_irqn_get_channel_status(uint irq_index, uint channel);
void dma_irqn_acknowledge_channel(uint irq_index, uint channel);

#ifdef __cplusplus
}
#endif
