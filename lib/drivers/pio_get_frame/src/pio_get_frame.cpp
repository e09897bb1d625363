// Frame receiver: one PIO state machine assembles bytes, one DMA channel stores them, the chip
// select's rising edge completes the frame.
#include <pio_get_frame/pio_get_frame.h>

#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <platform/rp2350/dma.h>
#include <platform/rp2350/pio.h>
#include <platform/rp2350/ram_func.h>

extern "C" {
// Receives frames with almost no processor work: the state machine turns clocked bits into bytes,
// and DMA stores them in the current buffer. Only the chip-select interrupt joins in per frame; it
// stops both, counts what arrived, hands over a full frame, switches buffers and starts both
// again. The machine, DMA channel and buffer index therefore belong to that interrupt once init
// has finished. Deinit has to detach it before taking anything apart.
PioGetFrame* volatile pio_get_frame_instance = nullptr;
}

namespace {

constexpr const char* kTag = "PioGetFrame";
constexpr uint32_t kProgramLength = 7;
// Wrapping from 5 to 2 leaves out the two opening waits, so they run once per start, not once per
// bit.
constexpr uint32_t kWrapTarget = 2;
constexpr uint32_t kWrap = 5;

//   0  wait 0 gpio cs     start of a frame
//   1  wait 0 gpio sck
//   2  wait 1 gpio sck    rising edge (wrap target)
//   3  in pins, 1         one bit from the data line
//   4  wait 0 gpio sck    falling edge
//   5  jmp pin, 6         chip select high: park; otherwise wrap to 2
//   6  jmp 6              parked until restarted
// Pin numbers are assembled into the code (modulo 32); jump targets count from the load address.
uint16_t g_program_code[kProgramLength];
// Refers to the writable array above, so assemble() must fill it before the program is loaded. An
// origin of -1 lets it load at any free address.
const pio_program_t kProgram = {g_program_code, kProgramLength, -1, 0};

void assemble(uint32_t cs, uint32_t sck) {
    // Waiting for high on pin 26 gives 0x2000 | 0x80 | 26 = 0x209A; waiting for low on pin 25
    // gives 0x2019.
    const auto wait_gpio = [](uint32_t polarity, uint32_t pin) {
        return static_cast<uint16_t>(0x2000u | (polarity << 7) | (pin % 32u));
    };
    g_program_code[0] = wait_gpio(0, cs);
    g_program_code[1] = wait_gpio(0, sck);
    g_program_code[2] = wait_gpio(1, sck);
    g_program_code[3] = 0x4001;  // in pins, 1
    g_program_code[4] = wait_gpio(0, sck);
    g_program_code[5] = 0x00C6;  // jmp pin, 6
    g_program_code[6] = 0x0006;  // jmp 6
}

// An unconditional jump, executed directly to restart the program.
constexpr uint32_t jump_to(uint32_t address) { return address & 31u; }

GpioAltFn pio_function(PIO pio) {
    switch (pio_get_index(pio)) {
    case 0:
        return GpioAltFn6Pio0;
    case 1:
        return GpioAltFn7Pio1;
    default:
        return GpioAltFn8Pio2;
    }
}

// Only the second call triggers the channel, so the new address is in place before the first byte
// moves.
PLATFORM_RAM_FUNC void start_dma(PioGetFrame* frame) {
    dma_channel_set_write_addr(frame->dma_rx_channel,
                               frame->frame_buffers[frame->current_frame].data, false);
    dma_channel_set_trans_count(frame->dma_rx_channel, PIO_GET_FRAME_SIZE, true);
}

// Chip select rose: the frame is over.
PLATFORM_RAM_FUNC void pio_get_frame_cs_isr(void* context) {
    auto* frame = static_cast<PioGetFrame*>(context);
    if (frame == nullptr) {
        return;
    }
    // The machine stops first, so no new bytes reach the FIFO while the stored ones are counted.
    pio_sm_set_enabled(frame->pio, frame->sm, false);
    dma_channel_abort(frame->dma_rx_channel);
    while (dma_channel_is_busy(frame->dma_rx_channel)) {
    }
    // The channel counts down from a full frame. With 3 transfers left, 37149 bytes are in memory,
    // and 3 more waiting in the FIFO still make the frame whole.
    size_t received = PIO_GET_FRAME_SIZE - dma_channel_get_transfer_count(frame->dma_rx_channel);
    uint8_t* data = frame->frame_buffers[frame->current_frame].data;
    // Bytes the DMA had not taken yet follow the ones it stored; beyond a frame they are dropped.
    while (!pio_sm_is_rx_fifo_empty(frame->pio, frame->sm)) {
        const uint32_t word = pio_sm_get(frame->pio, frame->sm);
        if (received < PIO_GET_FRAME_SIZE) {
            data[received++] = static_cast<uint8_t>(word);
        }
    }
    const PioGetFrameCallbackRx callback = frame->callback_rx;
    if (callback != nullptr && received == PIO_GET_FRAME_SIZE) {
        callback(data, PIO_GET_FRAME_SIZE, frame->callback_context);
    }
    // Switches on every rising edge, after a short or empty period too, so such a period also uses
    // up a buffer turn.
    frame->current_frame = frame->current_frame ^ 1u;

    pio_sm_set_enabled(frame->pio, frame->sm, false);
    pio_sm_clear_fifos(frame->pio, frame->sm);
    pio_sm_restart(frame->pio, frame->sm);
    // The machine may be parked at 6 or still waiting for a clock edge at 2; the forced jump
    // brings it back to the chip-select wait in either case. DMA is armed before the machine is
    // enabled, so the first byte finds it ready.
    pio_sm_exec(frame->pio, frame->sm, jump_to(frame->offset));
    start_dma(frame);
    pio_sm_set_enabled(frame->pio, frame->sm, true);
}

}  // namespace

extern "C" PioGetFrame* pio_get_frame_init(const GpioPin* gpio_cs, const GpioPin* gpio_sck,
                                           const GpioPin* gpio_data) {
    molt_check(gpio_cs != nullptr && gpio_sck != nullptr && gpio_data != nullptr);
    if (pio_get_frame_instance != nullptr) {
        molt_crash("PioGetFrame already initialized");
    }
    const uint32_t cs = gpio_cs->pin, sck = gpio_sck->pin, data = gpio_data->pin;
    // The ascending order keeps the pin count passed to the claim below positive: pins 25 to 28
    // give 28 - 25 + 1 = 4.
    molt_check(cs < sck && sck < data && data < GPIO_PIN_COUNT);

    auto* frame = static_cast<PioGetFrame*>(molt_malloc(sizeof(PioGetFrame)));
    frame->gpio_cs = *gpio_cs;
    frame->gpio_sck = *gpio_sck;
    frame->gpio_data = *gpio_data;
    frame->current_frame = 0;
    pio_get_frame_instance = frame;

    assemble(cs, sck);
    PIO pio = nullptr;
    uint sm = 0, offset = 0;
    if (!pio_claim_free_sm_and_add_program_for_gpio_range(&kProgram, &pio, &sm, &offset, cs,
                                                          data - cs + 1, true)) {
        molt_crash("PioGetFrame: no free PIO state machine");
    }
    frame->pio = pio;
    frame->sm = sm;
    frame->offset = offset;

    const GpioAltFn function = pio_function(pio);
    // The pull-up makes an undriven chip select read high, which the program takes as no frame.
    molt_hal_gpio_init_ex(gpio_cs, GpioModeInput, GpioPullUp, GpioSpeedFast, function);
    molt_hal_gpio_init_ex(gpio_sck, GpioModeInput, GpioPullUp, GpioSpeedFast, function);
    molt_hal_gpio_init_ex(gpio_data, GpioModeInput, GpioPullUp, GpioSpeedFast, function);

    pio_sm_config c = pio_get_default_sm_config();
    sm_config_set_clkdiv_int_frac8(&c, 1, 0);
    // Wrap bounds are absolute instruction addresses, hence the added load offset.
    sm_config_set_wrap(&c, offset + kWrapTarget, offset + kWrap);
    sm_config_set_jmp_pin(&c, cs);
    sm_config_set_in_pins(&c, data);
    // Shifts left and pushes by itself after 8 bits, so the first bit ends up as bit 7 and the
    // byte sits in the low end of the FIFO word. Bits 1,0,0,0,0,0,0,1 arrive as 0x81.
    sm_config_set_in_shift(&c, false, true, 8);
    sm_config_set_out_shift(&c, true, false, 32);
    // Nothing is transmitted, so the transmit FIFO's space goes to receiving, which gives DMA more
    // time before bytes back up.
    sm_config_set_fifo_join(&c, PIO_FIFO_JOIN_RX);
    (void)pio_sm_init(pio, sm, offset, &c);
    pio_sm_set_enabled(pio, sm, false);
    // Skipping the input synchronisers shortens the delay between a clock edge and its sample;
    // deinit turns them back on.
    pio_set_input_sync_bypass(pio, cs, true);
    pio_set_input_sync_bypass(pio, sck, true);
    pio_set_input_sync_bypass(pio, data, true);

    const int channel = dma_claim_unused_channel(false);
    if (channel < 0) {
        molt_crash("PioGetFrame: no free DMA channel");
    }
    frame->dma_rx_channel = static_cast<uint32_t>(channel);
    dma_channel_config dc = dma_channel_get_default_config(frame->dma_rx_channel);
    channel_config_set_read_increment(&dc, false);
    channel_config_set_write_increment(&dc, true);
    channel_config_set_transfer_data_size(&dc, DMA_SIZE_8);
    channel_config_set_dreq(&dc, pio_get_dreq(pio, sm, false));
    channel_config_set_high_priority(&dc, true);
    channel_config_set_chain_to(&dc, frame->dma_rx_channel);  // no chaining
    // Set up but not triggered; the channel starts only at the end of init.
    dma_channel_configure(frame->dma_rx_channel, &dc,
                          frame->frame_buffers[frame->current_frame].data,
                          pio_sm_rxf_address(pio, sm), PIO_GET_FRAME_SIZE, false);

    molt_hal_gpio_add_int_callback(gpio_cs, GpioConditionRise, &pio_get_frame_cs_isr, frame);

    pio_sm_clear_fifos(pio, sm);
    pio_sm_restart(pio, sm);
    pio_sm_set_enabled(pio, sm, true);
    dma_channel_start(frame->dma_rx_channel);

    molt_log_print_format(MoltLogLevelDebug, kTag,
                          "PIO frame reader: PIO%d SM%d data=%d sck=%d cs=%d (frame %zu B x %u)",
                          static_cast<int>(pio_get_index(pio)), static_cast<int>(sm),
                          static_cast<int>(data), static_cast<int>(sck), static_cast<int>(cs),
                          static_cast<size_t>(PIO_GET_FRAME_SIZE), PIO_GET_FRAME_BUFFER_COUNT);
    return frame;
}

extern "C" void pio_get_frame_set_callback_rx(PioGetFrame* instance, PioGetFrameCallbackRx callback,
                                              void* context) {
    molt_check(instance != nullptr);
    // Keeps the chip-select interrupt from seeing a new callback with an old context.
    molt::CriticalSection critical;
    instance->callback_rx = callback;
    instance->callback_context = context;
}

extern "C" void pio_get_frame_deinit(PioGetFrame* instance) {
    molt_check(instance != nullptr);
    molt_check(instance == pio_get_frame_instance);
    // Removed first, because the handler would otherwise restart the machine and DMA during the
    // teardown.
    molt_hal_gpio_remove_int_callback(&instance->gpio_cs);
    pio_sm_set_enabled(instance->pio, instance->sm, false);
    dma_channel_abort(instance->dma_rx_channel);
    // The buffers are part of the instance, so DMA must have stopped writing before the memory is
    // freed.
    while (dma_channel_is_busy(instance->dma_rx_channel)) {
    }
    dma_channel_unclaim(instance->dma_rx_channel);
    pio_remove_program_and_unclaim_sm(&kProgram, instance->pio, instance->sm, instance->offset);
    // These point into the instance, so the pins are reset before it is freed.
    const GpioPin* pins[] = {&instance->gpio_cs, &instance->gpio_sck, &instance->gpio_data};
    for (const GpioPin* pin : pins) {
        pio_set_input_sync_bypass(instance->pio, pin->pin, false);
        molt_hal_gpio_init_ex(pin, GpioModeInput, GpioPullNo, GpioSpeedLow, GpioAltFnUnused);
    }
    pio_get_frame_instance = nullptr;
    molt_free(instance);
}
