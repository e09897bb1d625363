/*
 * Feeds grey frames to the panel by DMA through the HSTX serialiser. Start-up configures the DMA
 * channel, the clock and the pins, sends the table in command mode, looks for a tearing-effect
 * signal and, if one comes, sends a white frame directly. From then on a hand-over just enables
 * the tearing-effect interrupt: the pulse starts the DMA run, the DMA interrupt sets a short
 * alarm, and the alarm raises chip select, disables the pulse interrupt and releases `busy`. That
 * semaphore is taken in thread context and released from the alarm, and while it is taken the
 * frame buffer is being drawn, waiting for a pulse or being sent.
 */
#include <display/display_jd9853_qspi.h>

#include <string.h>

#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt/core/semaphore.h>
#include <molt_hal/gpio.h>
#include <platform/rp2350/ram_func.h>
#include <molt_hal/resources.h>
#include <platform/rp2350/clocks.h>
#include <platform/rp2350/dma.h>
#include <platform/rp2350/hstx.h>
#include <platform/rp2350/irq.h>
#include <platform/rp2350/timer.h>

#define TAG "DisplayDriver"

namespace {

constexpr uint32_t kHstxHz = 48000000;
// The shift register rotates right, so a shift of 31 brings the next lower bit to the output tap,
// and a shift of 28 in data mode the next lower nibble.
constexpr uint32_t kCommandModeCsr = 0x10081F01;  // 8 shifts of 31: one bit a clock, MSB first
constexpr uint32_t kDataModeCsr = 0x10081C01;     // 8 shifts of 28: one nibble a clock
// Bits 27..20 are ones and bits 7..0 are zero, so in command mode the data lines stay low during
// these clocks.
constexpr uint32_t kCsHighWord = 0x0FF00000;      // eight clocks with chip select high
constexpr uint32_t kHeaderWords = 4;
// 258 x 144 is 37152 bytes, or 9288 words, and the four header words make 9292.
constexpr uint32_t kTransferWords = kHeaderWords + DISPLAY_JD9853_FRAME_SIZE / 4;
static_assert(DISPLAY_JD9853_FRAME_SIZE % 4 == 0, "the frame is whole words");
static_assert(kTransferWords == 9292, "one DMA run per frame");
constexpr uint32_t kConnectTimeoutMs = 1000;
// A word takes eight clocks at 48 MHz, about 0.17 us, so 5 us leaves time for 30 words to drain
// after the DMA has written its last one.
constexpr uint32_t kDrainDelayUs = 5;

// Selects the same shift register bit for both halves of the clock period, so a data line holds
// its level for a full clock: sel(7) is 0x0707.
constexpr uint32_t sel(uint32_t bit) { return bit | bit << HSTX_CTRL_BIT0_SEL_N_LSB; }
// The HSTX outputs begin at GPIO 12, so GPIO 14 is output 2.
constexpr unsigned hstx_bit(const GpioPin& pin) { return pin.pin - 12; }

}  // namespace

struct DisplayJd9853QSPI {
    // A count of one means the buffer is idle. It drops to zero when a frame is copied in or the
    // buffer is acquired, and returns to one in the alarm callback after the transfer.
    MoltSemaphore* busy;
    uint32_t dma_tx_channel;
    // Header and pixels lie back to back and word aligned, so that one DMA run with an
    // incrementing read address sends the memory-write command and the frame under a single chip
    // select.
    struct alignas(4) {
        uint32_t cmd[kHeaderWords];
        uint8_t data[DISPLAY_JD9853_FRAME_SIZE];
    } buffer_header;
    bool display_is_connected;
    bool buffer_held;  // the GUI draws into `data` (taken with acquire, `busy` held)
};
static_assert(sizeof(DisplayJd9853QSPI::buffer_header) == kTransferWords * 4, "contiguous");

extern "C" {

// Order matters: 0xDE selects the page that the vendor registers after it belong to, and 0xB7,
// 0xC1 and 0xC4 occur on two pages. The first entry is a bare command followed by 20 x 5 = 100 ms.
// The window covers columns 0x4D to 0xA2, which is 86 columns of three bytes, hence 258 pixels a
// row, and rows 0xB0 to 0x13F, which is 144.
const uint8_t jd9853_init_seq_2025_04_01_normal_white_mod[] = {
    1, 20, DisplayJd9853RegSwreset,
    3, 0, 0xDF, 0x98, 0x53,
    2, 0, 0xDE, 0x00,
    2, 0, 0xB2, 0x28,
    5, 0, 0xB7, 0x00, 0x7D, 0x00, 0x7D,
    2, 0, 0xB9, 0x05,
    7, 0, 0xBB, 0x00, 0x23, 0x55, 0x61, 0x7F, 0xFE,
    3, 0, 0xC0, 0x44, 0x44,
    2, 0, 0xC1, 0x16,
    9, 0, 0xC3, 0x7C, 0x07, 0x16, 0x0B, 0xCB, 0x71, 0x72, 0x00,
    13, 0, 0xC4, 0x00, 0x00, 0x48, 0x79, 0x14, 0x12, 0x16, 0x79, 0x0C, 0x0A, 0x16, 0x82,
    33, 0, 0xC8, 0x3F, 0x35, 0x24, 0x2D, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0x3F, 0x3F, 0x3F, 0x3F,
    6, 0, 0xD0, 0x04, 0x06, 0x6B, 0x0F, 0x00,
    3, 0, 0xD7, 0x00, 0x30,
    2, 0, 0xE6, 0x14,
    2, 0, 0xDE, 0x01,
    6, 0, 0xB7, 0x07, 0x13, 0x0F, 0x39, 0x2D,
    4, 0, 0xC1, 0x34, 0x15, 0xE0,
    4, 0, 0xC2, 0x06, 0x3A, 0xC7,
    3, 0, 0xC4, 0x7A, 0x1A,
    2, 0, 0xC5, 0x01,
    2, 0, 0xDE, 0x02,
    3, 0, 0xB5, 0x0A, 0x1C,
    2, 0, 0xDE, 0x00,
    2, 0, DisplayJd9853RegTeon, 0x00,
    2, 0, DisplayJd9853RegColmod, 0x06,
    5, 0, DisplayJd9853RegCaset, 0x00, 0x4D, 0x00, 0xA2,
    5, 0, DisplayJd9853RegPaset, 0x00, 0xB0, 0x01, 0x3F,
    2, 0, DisplayJd9853RegMadctl, 0xC8,
    1, 20, DisplayJd9853RegSlpout,
    0,
};
const size_t jd9853_init_seq_size = sizeof(jd9853_init_seq_2025_04_01_normal_white_mod);

}  // extern "C"

static_assert(sizeof(jd9853_init_seq_2025_04_01_normal_white_mod) == 199, "the table's size");

namespace {

// Lets the DMA interrupt handler, which gets no context argument, find the driver, and marks that
// start-up has been done.
DisplayJd9853QSPI* display_instance = nullptr;

void hstx_wait_empty() {
    while (!(hstx_fifo_hw->stat & HSTX_FIFO_STAT_EMPTY_BITS)) {
        molt_delay_tick(0);
    }
}

// Waits for room before writing, since a word written to a full FIFO is lost. It delays the
// calling thread, so it is not for the interrupt paths.
void hstx_put(uint32_t word) {
    while (hstx_fifo_hw->stat & HSTX_FIFO_STAT_FULL_BITS) {
        molt_delay_tick(0);
    }
    hstx_fifo_hw->fifo = word;
}

// One bit a clock on all four data lines; chip select from bits 27..20 of each word (or under
// software control when `cs_by_hstx` is false).
void hstx_command_mode(bool cs_by_hstx) {
    // Words still queued were meant for the old mapping, so they have to go out before the taps
    // change. The block is then disabled while its outputs are rewired.
    hstx_wait_empty();
    hstx_ctrl_hw->csr = 0;
    hstx_ctrl_hw->bit[hstx_bit(gpio_display_d2)] = sel(7);
    hstx_ctrl_hw->bit[hstx_bit(gpio_display_d1)] = sel(7);
    hstx_ctrl_hw->bit[hstx_bit(gpio_display_d0)] = sel(7);
    hstx_ctrl_hw->bit[hstx_bit(gpio_display_sda)] = sel(7);
    hstx_ctrl_hw->bit[hstx_bit(gpio_display_cs)] = cs_by_hstx ? sel(27) : 0;
    hstx_ctrl_hw->bit[hstx_bit(gpio_display_scl)] = HSTX_CTRL_BIT0_CLK_BITS;
    if (cs_by_hstx) {
        molt_hal_gpio_init_ex(&gpio_display_cs, GpioModeOutputPushPull, GpioPullNo, GpioSpeedFast,
                              GpioAltFn0Hstx);
    }
    hstx_ctrl_hw->csr = kCommandModeCsr;
}

// A nibble a clock, most significant first: line 3 on GPIO 14 down to line 0 on GPIO 19; chip
// select back under software control.
void hstx_data_mode() {
    hstx_wait_empty();
    hstx_ctrl_hw->csr = 0;
    // The top nibble of the word goes out first, bit 31 on d2 down to bit 28 on sda, and each
    // shift brings up the next nibble.
    hstx_ctrl_hw->bit[hstx_bit(gpio_display_d2)] = sel(31);
    hstx_ctrl_hw->bit[hstx_bit(gpio_display_d1)] = sel(30);
    hstx_ctrl_hw->bit[hstx_bit(gpio_display_d0)] = sel(29);
    hstx_ctrl_hw->bit[hstx_bit(gpio_display_sda)] = sel(28);
    hstx_ctrl_hw->bit[hstx_bit(gpio_display_cs)] = 0;
    hstx_ctrl_hw->bit[hstx_bit(gpio_display_scl)] = HSTX_CTRL_BIT0_CLK_BITS;
    // Chip select now shows the level software last wrote, which is high from start-up or from the
    // end of the previous frame, so the panel stays deselected until start_transfer.
    molt_hal_gpio_init_ex(&gpio_display_cs, GpioModeOutputPushPull, GpioPullNo, GpioSpeedFast,
                          GpioAltFn5Sio);
    hstx_ctrl_hw->csr = kDataModeCsr;
}

// Frames one command for the panel: the instruction 0x02, three address bytes with the command in
// the middle, then the parameters. Each word carries one byte in its low bits; bits 27..20 are
// then zero, which holds chip select low, and the words at both ends raise it.
void send_command(uint8_t command, const uint8_t* params, size_t count) {
    hstx_put(kCsHighWord);
    hstx_put(0x02);
    hstx_put(0x00);
    hstx_put(command);
    hstx_put(0x00);
    for (size_t i = 0; i < count; i++) {
        hstx_put(params[i]);
    }
    hstx_put(kCsHighWord);
}

void send_table(const uint8_t* table) {
    for (size_t i = 0; table[i] != 0;) {
        const uint8_t length = table[i];
        const uint8_t delay = table[i + 1];
        send_command(table[i + 2], &table[i + 3], length - 1u);
        // The pause has to start after the command has left the FIFO, not when it was queued.
        if (delay) {
            hstx_wait_empty();
            molt_delay_ms(delay * 5u);
        }
        // The length counts the command and its parameters but not the length and delay bytes, so
        // an entry of length 5 takes 7 bytes.
        i += length + 2u;
    }
}

PLATFORM_RAM_FUNC void start_transfer(DisplayJd9853QSPI* display) {
    molt_hal_gpio_write(&gpio_display_cs, false);
    // The previous run left the read address past the end of the frame, so it is set back each
    // time. The address write does not trigger; writing the count does, which starts the channel
    // after chip select is already low.
    dma_channel_set_read_addr(display->dma_tx_channel, &display->buffer_header, false);
    dma_channel_set_trans_count(display->dma_tx_channel, kTransferWords, true);
}

// The three interrupt paths run from RAM.
PLATFORM_RAM_FUNC int64_t display_jd9853_end_tx_hstx_callback(alarm_id_t, void* context) {
    auto* display = static_cast<DisplayJd9853QSPI*>(context);
    // Rising chip select ends the memory write, so it has to wait for the last word to leave.
    molt_hal_gpio_write(&gpio_display_cs, true);
    // One arming sends one frame. The interrupt is disabled before `busy` is released, so the next
    // writer's arming cannot be undone here.
    molt_hal_gpio_disable_int_callback(&gpio_display_te);
    (void)molt_semaphore_release(display->busy);
    // Zero tells the timer not to repeat the alarm.
    return 0;
}

PLATFORM_RAM_FUNC void display_jd9853_dma_irq_handler() {
    DisplayJd9853QSPI* display = display_instance;
    if (!display || !dma_irqn_get_channel_status(3, display->dma_tx_channel)) {
        return;
    }
    // Without the acknowledgement the interrupt would be raised again as soon as the handler
    // returned.
    dma_irqn_acknowledge_channel(3, display->dma_tx_channel);
    // The last words are still leaving the FIFO.
    molt_check(add_alarm_in_us(kDrainDelayUs, display_jd9853_end_tx_hstx_callback, display,
                               true) >= 0);
}

PLATFORM_RAM_FUNC void display_jd9853_te_callback(void* context) {
    auto* display = static_cast<DisplayJd9853QSPI*>(context);
    // The pulse interrupt stays enabled until the alarm ends the frame, so a pulse may arrive
    // while the channel or the FIFO still holds data; restarting then would mix two frames.
    if (dma_channel_is_busy(display->dma_tx_channel) ||
        !(hstx_fifo_hw->stat & HSTX_FIFO_STAT_EMPTY_BITS)) {
        return;  // the next pulse tries again
    }
    start_transfer(display);
}

}  // namespace

extern "C" DisplayJd9853QSPI* display_jd9853_qspi_init(void) {
    molt_check(display_instance == nullptr);
    auto* display = static_cast<DisplayJd9853QSPI*>(molt_malloc(sizeof(DisplayJd9853QSPI)));
    display->busy = molt_semaphore_alloc(1, 1);
    // Quad-write instruction 0x32 and address 0x002C00 (memory write) on line 0; the channel's
    // byte swap sends these words in this order.
    display->buffer_header.cmd[0] = 0x10001100;
    display->buffer_header.cmd[1] = 0x00000000;
    display->buffer_header.cmd[2] = 0x00111000;
    display->buffer_header.cmd[3] = 0x00000000;

    display->dma_tx_channel = static_cast<uint32_t>(dma_claim_unused_channel(true));
    dma_channel_config c = dma_channel_get_default_config(display->dma_tx_channel);
    channel_config_set_transfer_data_size(&c, DMA_SIZE_32);
    channel_config_set_read_increment(&c, true);
    channel_config_set_write_increment(&c, false);
    channel_config_set_dreq(&c, DREQ_HSTX);
    // Words are read little-endian but sent from the top, so the swap puts the pixel at the lowest
    // address first on the wire.
    channel_config_set_bswap(&c, true);
    // Chaining a channel to itself means no chaining.
    channel_config_set_chain_to(&c, display->dma_tx_channel);
    dma_channel_configure(display->dma_tx_channel, &c, &hstx_fifo_hw->fifo,
                          &display->buffer_header, kTransferWords, false);
    // Set before the interrupt is enabled, so the handler finds the driver from the first
    // interrupt on.
    display_instance = display;
    dma_irqn_set_channel_enabled(3, display->dma_tx_channel, true);
    irq_set_exclusive_handler(DMA_IRQ_3, display_jd9853_dma_irq_handler);
    irq_set_enabled(DMA_IRQ_3, true);
    molt_check(clock_configure_undivided(clk_hstx, 0, CLOCKS_CLK_HSTX_CTRL_AUXSRC_VALUE_CLKSRC_PLL_USB,
                                         kHstxHz));

    molt_hal_gpio_init(&gpio_display_reset, GpioModeOutputPushPull, GpioPullNo, GpioSpeedLow);
    molt_hal_gpio_init(&gpio_display_te, GpioModeInput, GpioPullNo, GpioSpeedLow);
    molt_hal_gpio_add_int_callback(&gpio_display_te, GpioConditionRise, display_jd9853_te_callback,
                                   display);
    // Pulses are ignored until a frame is handed over; write_buffer turns the callback on.
    molt_hal_gpio_disable_int_callback(&gpio_display_te);
    // The level is written before the pin becomes an output, so chip select does not dip low on
    // the way.
    molt_hal_gpio_write(&gpio_display_cs, true);
    molt_hal_gpio_init(&gpio_display_cs, GpioModeOutputPushPull, GpioPullNo, GpioSpeedFast);

    molt_hal_gpio_write(&gpio_display_reset, false);
    molt_delay_ms(30);
    molt_hal_gpio_write(&gpio_display_reset, true);
    molt_delay_ms(30);

    const GpioPin* bus[] = {&gpio_display_scl, &gpio_display_sda, &gpio_display_cs,
                            &gpio_display_d0, &gpio_display_d1, &gpio_display_d2};
    for (const GpioPin* pin : bus) {
        molt_hal_gpio_init_ex(pin, GpioModeOutputPushPull, GpioPullNo, GpioSpeedFast,
                              GpioAltFn0Hstx);
    }
    hstx_command_mode(true);
    send_table(jd9853_init_seq_2025_04_01_normal_white_mod);
    hstx_data_mode();

    display->display_is_connected = false;
    const uint32_t wait_start = molt_get_tick();
    const uint32_t wait_ticks = molt_ms_to_ticks(kConnectTimeoutMs);
    // The panel pulses this line only after the table's tearing-effect and sleep-out commands, so
    // a high level shows that it received them. Unsigned subtraction keeps the elapsed time right
    // when the tick counter wraps.
    while (molt_get_tick() - wait_start < wait_ticks) {
        if (molt_hal_gpio_read(&gpio_display_te)) {
            display->display_is_connected = true;
            break;
        }
        molt_delay_tick(1);
    }
    // The first image is white (and a caller drawing in place starts from white either way).
    memset(display->buffer_header.data, 0xFF, sizeof display->buffer_header.data);
    if (!display->display_is_connected) {
        MOLT_LOG_E(TAG, "Display not connected");
    } else {
        // Sent at once.
        molt_check(molt_semaphore_acquire(display->busy, MoltWaitForever) == MoltStatusOk);
        // No pulse is awaited, because the display is still off and tearing cannot be seen.
        start_transfer(display);
        // Polls the count instead of taking the semaphore, so the first hand-over finds it free.
        // The wait also keeps the switch to command mode below from cutting into the frame.
        while (molt_semaphore_get_count(display->busy) == 0) {
            molt_delay_tick(1);
        }
    }

    // Display on follows the white frame, so old video memory is not shown. No closing word is
    // sent here: chip select rises when hstx_data_mode gives the pin back to software.
    hstx_command_mode(true);
    hstx_put(kCsHighWord);
    hstx_put(0x02);
    hstx_put(0x00);
    hstx_put(DisplayJd9853RegDispon);
    hstx_put(0x00);
    hstx_data_mode();
    return display;
}

extern "C" void display_jd9853_qspi_write_buffer(DisplayJd9853QSPI* display, const uint8_t* data,
                                                 size_t size) {
    molt_check(display);
    molt_check(data);
    molt_check(size == DISPLAY_JD9853_FRAME_SIZE);
    // The pointer alone tells the two uses apart: the driver's own buffer means drawn in place,
    // anything else is copied.
    const bool in_place = data == display->buffer_header.data;
    // The transfer buffer is handed over only by the one who acquired it, and nothing else is
    // handed over while it is held.
    molt_check(in_place == display->buffer_held);
    // Cleared before the connection test, so that acquire and hand-over also pair up without a
    // panel.
    display->buffer_held = false;
    if (!display->display_is_connected) {
        return;
    }
    // For a frame drawn in place, `busy` has been held since the acquire; taking it again here
    // would block for good.
    if (!in_place) {
        molt_check(molt_semaphore_acquire(display->busy, MoltWaitForever) == MoltStatusOk);
        memcpy(display->buffer_header.data, data, DISPLAY_JD9853_FRAME_SIZE);
    }
    // Returns with `busy` still taken; the next pulse starts the transfer and the alarm after it
    // releases the semaphore.
    molt_hal_gpio_enable_int_callback(&gpio_display_te);
}

extern "C" uint8_t* display_jd9853_qspi_acquire_buffer(DisplayJd9853QSPI* display) {
    molt_check(display);
    molt_check(!display->buffer_held);
    // Without a panel no transfer runs that could release the semaphore, so taking it would block
    // the second acquire.
    if (display->display_is_connected) {
        molt_check(molt_semaphore_acquire(display->busy, MoltWaitForever) == MoltStatusOk);
    }
    display->buffer_held = true;
    return display->buffer_header.data;
}

extern "C" uint8_t* display_jd9853_qspi_get_buffer(DisplayJd9853QSPI* display) {
    molt_check(display);
    return display->buffer_header.data;
}

extern "C" bool display_jd9853_qspi_is_connected(const DisplayJd9853QSPI* display) {
    molt_check(display);
    return display->display_is_connected;
}
