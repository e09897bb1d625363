#include <uart_pio/uart_pio.h>

#include <molt/core/check.h>
#include <platform/rp2350/pio.h>
#include <platform/rp2350/pio_programs.h>
#include <platform/rp2350/timer.h>

namespace {

struct UartPio {
    PIO pio = nullptr;
    uint sm = 0;
    uint offset = 0;
    uint32_t baud_rate = 0;
};

// A frame is a start bit, 8 data bits and a stop bit; one more bit time of margin.
constexpr uint64_t kFrameBitsWithMargin = 11;

UartPio transmitter;

}  // namespace

extern "C" void uart_pio_init(uint32_t baud_rate, uint32_t gpio_tx) {
    molt_check(transmitter.pio == nullptr);
    molt_check(baud_rate > 0);
    PIO pio = nullptr;
    uint sm = 0;
    uint offset = 0;
    molt_check(pio_claim_free_sm_and_add_program_for_gpio_range(&uart_tx_program, &pio, &sm,
                                                                &offset, gpio_tx, 1, true));
    uart_tx_program_init(pio, sm, offset, gpio_tx, baud_rate);
    transmitter = {pio, sm, offset, baud_rate};
}

extern "C" void uart_pio_deinit(void) {
    if (transmitter.pio == nullptr) {
        return;
    }
    // Let the last byte leave before the machine stops: the FIFO empties when the machine takes
    // the last byte, which then still has a frame to shift out.
    while (!pio_sm_is_tx_fifo_empty(transmitter.pio, transmitter.sm)) {
    }
    busy_wait_us((kFrameBitsWithMargin * 1000000u + transmitter.baud_rate - 1) /
                 transmitter.baud_rate);
    pio_sm_set_enabled(transmitter.pio, transmitter.sm, false);
    pio_remove_program_and_unclaim_sm(&uart_tx_program, transmitter.pio, transmitter.sm,
                                      transmitter.offset);
    transmitter = {};
}

extern "C" void uart_pio_blocking_tx(const uint8_t* data, size_t size) {
    molt_check(transmitter.pio != nullptr);
    molt_check(data || size == 0);
    for (size_t i = 0; i < size; i++) {
        pio_sm_put_blocking(transmitter.pio, transmitter.sm, data[i]);
    }
}
