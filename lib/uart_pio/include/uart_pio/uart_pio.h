// A transmit-only UART made of a PIO state machine: 8 data bits, 1 stop bit, no parity.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Claims a free state machine that reaches `gpio_tx` and starts the transmitter there (the line
 * idles high). No free state machine, or a transmitter already running, is a failed check. */
void uart_pio_init(uint32_t baud_rate, uint32_t gpio_tx);
/* Stops the transmitter and frees its state machine; nothing when it is not running. */
void uart_pio_deinit(void);
/* Pushes each byte into the state machine's FIFO, waiting while it is full. */
void uart_pio_blocking_tx(const uint8_t* data, size_t size);

#ifdef __cplusplus
}
#endif
