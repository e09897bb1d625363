// PIO programs the platform ships with their start-up helpers.
#pragma once

#include <platform/rp2350/pio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Transmit-only UART: eight state-machine cycles per bit, 8 data bits, 1 stop bit, no parity,
// least significant bit first; one byte per FIFO word (bits 7..0).
extern const pio_program_t uart_tx_program;
// Configures the state machine for `pin_tx` at `baud` (clock divider clk_sys / (8 * baud)),
// drives the pin high (idle) and starts it.
void uart_tx_program_init(PIO pio, uint sm, uint offset, uint pin_tx, uint baud);

// I2C master (32 cycles per bit), used by pio_i2c.h.
extern const pio_program_t i2c_program;

#ifdef __cplusplus
}
#endif
