// WS2812 driver: PIO state machines fed by one DMA channel, and the reset gap after each
// transfer timed by an alarm of the default pool.
#include <ws2812/ws2812.h>

#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt/core/memmgr.h>
#include <platform/rp2350/ram_func.h>
#include <platform/rp2350/clocks.h>
#include <platform/rp2350/dma.h>
#include <platform/rp2350/gpio.h>
#include <platform/rp2350/irq.h>
#include <platform/rp2350/timer.h>

namespace {

constexpr uint32_t kDmaIrqIndex = 1;
constexpr uint32_t kStateMachineHz = 8'000'000;
constexpr uint32_t kBitsPerLed = 24;

// .side_set 1
//   bitloop:
//     out x, 1       side 0 [3]   ; low for 4 cycles while the next bit is shifted out
//     jmp !x, do_zero side 1 [2]  ; high for 3
//   do_one:
//     jmp bitloop    side 1 [2]   ; a 1 stays high for 3 more
//   do_zero:
//     nop            side 0 [2]   ; a 0 goes low for those 3
constexpr uint8_t kWrapTarget = 0;
constexpr uint8_t kWrap = 3;

Ws2812* g_instance;

}  // namespace

extern "C" const uint16_t ws2812_program_instructions[4] = {0x6321, 0x1223, 0x1200, 0xa242};

namespace {

const pio_program_t kProgram = {ws2812_program_instructions, 4, -1, 0};

// Alarm callback (interrupt context): the gap is over, the next transfer may start.
PLATFORM_RAM_FUNC int64_t reset_delay_complete(alarm_id_t, void* user_data) {
    auto* w = static_cast<Ws2812*>(user_data);
    w->reset_delay_alarm_id = 0;
    (void)molt_semaphore_release(w->dma_busy);
    return 0;
}

// DMA interrupt 1. The channel is done when its last word has entered the state machine's
// FIFO, up to nine words (the joined FIFO and the shift register) before the bits have left the
// pin: the gap is therefore timed from the transfer's start, for all of its words.
PLATFORM_RAM_FUNC void dma_complete_handler() {
    Ws2812* w = g_instance;
    if (w == nullptr || !dma_irqn_get_channel_status(kDmaIrqIndex, w->dma_tx_channel)) {
        return;
    }
    dma_irqn_acknowledge_channel(kDmaIrqIndex, w->dma_tx_channel);
    if (w->reset_delay_alarm_id != 0) {
        cancel_alarm(w->reset_delay_alarm_id);
        w->reset_delay_alarm_id = 0;
    }
    const uint64_t gap_end = w->transfer_start_us +
                             uint64_t{w->transfer_words} * WS2812_US_PER_LED + WS2812_RESET_GAP_US;
    // Masked, so that an alarm already due cannot run before its id is stored.
    const uint32_t saved = save_and_disable_interrupts();
    const alarm_id_t id = add_alarm_at(gap_end, reset_delay_complete, w, true);
    if (id > 0) {
        w->reset_delay_alarm_id = id;
    }
    restore_interrupts(saved);
    if (id > 0) {
        return;
    }
    // No alarm slot: the next transfer waits for the gap itself.
    w->next_start_us = gap_end;
    (void)molt_semaphore_release(w->dma_busy);
}

}  // namespace

extern "C" uint32_t ws2812_urgb_u32(uint8_t r, uint8_t g, uint8_t b) {
    return (uint32_t{g} << 24) | (uint32_t{r} << 16) | (uint32_t{b} << 8);
}

extern "C" Ws2812* ws2812_init(const uint32_t* pins, size_t line_count) {
    molt_check(g_instance == nullptr);
    molt_check(pins != nullptr && line_count > 0);
    auto* w = static_cast<Ws2812*>(molt_malloc(sizeof(Ws2812)));
    w->lines = static_cast<Ws2812Line*>(molt_malloc(sizeof(Ws2812Line) * line_count));
    w->line_count = line_count;
    w->dma_busy = molt_semaphore_alloc(1, 1);

    const uint32_t clk = clock_get_hz(clk_sys);
    // Divider = clk_sys / 8 MHz as 16.8 fixed point.
    const uint64_t div_256 = (uint64_t{clk} * 256 + kStateMachineHz / 2) / kStateMachineHz;
    for (size_t i = 0; i < line_count; i++) {
        Ws2812Line& line = w->lines[i];
        line.pin = pins[i];
        PIO pio = nullptr;
        uint sm = 0, offset = 0;
        const bool claimed = pio_claim_free_sm_and_add_program_for_gpio_range(
            &kProgram, &pio, &sm, &offset, line.pin, 1, true);
        molt_check(claimed);
        line.pio = pio;
        line.sm = sm;
        line.offset = offset;

        gpio_set_function(line.pin, static_cast<gpio_function_t>(pio_get_funcsel(pio)));
        (void)pio_sm_set_consecutive_pindirs(pio, sm, line.pin, 1, true);

        pio_sm_config c = pio_get_default_sm_config();
        sm_config_set_wrap(&c, offset + kWrapTarget, offset + kWrap);
        sm_config_set_sideset(&c, 1, false, false);
        sm_config_set_sideset_pins(&c, line.pin);
        sm_config_set_out_shift(&c, false, true, kBitsPerLed);
        sm_config_set_fifo_join(&c, PIO_FIFO_JOIN_TX);
        sm_config_set_clkdiv_int_frac8(&c, static_cast<uint32_t>(div_256 >> 8),
                                       static_cast<uint8_t>(div_256 & 0xFF));
        (void)pio_sm_init(pio, sm, offset, &c);
        pio_sm_set_enabled(pio, sm, true);
    }

    const int channel = dma_claim_unused_channel(false);
    molt_check(channel >= 0);
    w->dma_tx_channel = static_cast<uint32_t>(channel);
    g_instance = w;
    irq_set_exclusive_handler(DMA_IRQ_0 + kDmaIrqIndex, dma_complete_handler);
    dma_irqn_set_channel_enabled(kDmaIrqIndex, w->dma_tx_channel, true);
    irq_set_enabled(DMA_IRQ_0 + kDmaIrqIndex, true);
    return w;
}

extern "C" void ws2812_write_buffer_dma(Ws2812* instance, size_t line, const uint32_t* buffer,
                                        size_t count) {
    molt_check(instance != nullptr);
    molt_check(buffer != nullptr);
    molt_check(count > 0);
    molt_check(line < instance->line_count);
    const MoltStatus taken = molt_semaphore_acquire(instance->dma_busy, MoltWaitForever);
    molt_check(taken == MoltStatusOk);
    const uint64_t not_before = instance->next_start_us;
    if (not_before != 0) {
        const uint64_t now = time_us_64();
        if (now < not_before) {
            busy_wait_us(not_before - now);
        }
        instance->next_start_us = 0;
    }
    const Ws2812Line& l = instance->lines[line];
    dma_channel_config c = dma_channel_get_default_config(instance->dma_tx_channel);
    channel_config_set_transfer_data_size(&c, DMA_SIZE_32);
    channel_config_set_read_increment(&c, true);
    channel_config_set_write_increment(&c, false);
    channel_config_set_dreq(&c, pio_get_dreq(l.pio, l.sm, true));
    channel_config_set_chain_to(&c, instance->dma_tx_channel);
    instance->transfer_words = static_cast<uint32_t>(count);
    instance->transfer_start_us = time_us_64();
    dma_channel_configure(instance->dma_tx_channel, &c, pio_sm_txf_address(l.pio, l.sm), buffer,
                          static_cast<uint32_t>(count), true);
}
