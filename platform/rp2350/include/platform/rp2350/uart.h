// The UARTs UART0 and UART1 (32-entry FIFOs), with their raw registers for interrupt-driven
// drivers.
#pragma once

#include <platform/rp2350/types.h>

typedef struct {
    io_rw_32 dr;     // 0x00
    io_rw_32 rsr;    // 0x04
    uint32_t _pad0[4];
    io_ro_32 fr;     // 0x18
    uint32_t _pad1;
    io_rw_32 ilpr;   // 0x20
    io_rw_32 ibrd;   // 0x24
    io_rw_32 fbrd;   // 0x28
    io_rw_32 lcr_h;  // 0x2c
    io_rw_32 cr;     // 0x30
    io_rw_32 ifls;   // 0x34
    io_rw_32 imsc;   // 0x38
    io_ro_32 ris;    // 0x3c
    io_ro_32 mis;    // 0x40
    io_wo_32 icr;    // 0x44
    io_rw_32 dmacr;  // 0x48
} uart_hw_t;
static_assert(offsetof(uart_hw_t, dmacr) == 0x48, "UART register layout");

#define UART_UARTDR_FE_BITS 0x100u
#define UART_UARTDR_PE_BITS 0x200u
#define UART_UARTDR_BE_BITS 0x400u
#define UART_UARTDR_OE_BITS 0x800u
#define UART_UARTFR_BUSY_BITS 0x08u
#define UART_UARTFR_RXFE_BITS 0x10u
#define UART_UARTFR_TXFF_BITS 0x20u
#define UART_UARTFR_RXFF_BITS 0x40u
#define UART_UARTFR_TXFE_BITS 0x80u
#define UART_UARTLCR_H_PEN_BITS 0x02u
#define UART_UARTLCR_H_EPS_BITS 0x04u
#define UART_UARTLCR_H_STP2_BITS 0x08u
#define UART_UARTLCR_H_FEN_BITS 0x10u
#define UART_UARTLCR_H_WLEN_LSB 5
#define UART_UARTLCR_H_WLEN_BITS 0x60u
#define UART_UARTCR_UARTEN_BITS 0x001u
#define UART_UARTCR_TXE_BITS 0x100u
#define UART_UARTCR_RXE_BITS 0x200u
#define UART_UARTCR_RTSEN_BITS 0x4000u
#define UART_UARTCR_CTSEN_BITS 0x8000u
#define UART_UARTIFLS_TXIFLSEL_LSB 0
#define UART_UARTIFLS_TXIFLSEL_BITS 0x07u
#define UART_UARTIFLS_RXIFLSEL_LSB 3
#define UART_UARTIFLS_RXIFLSEL_BITS 0x38u
// Interrupt bits (IMSC, RIS, MIS, ICR)
#define UART_UARTIMSC_RXIM_BITS 0x010u
#define UART_UARTIMSC_TXIM_BITS 0x020u
#define UART_UARTIMSC_RTIM_BITS 0x040u
#define UART_UARTIMSC_FEIM_BITS 0x080u
#define UART_UARTIMSC_PEIM_BITS 0x100u
#define UART_UARTIMSC_BEIM_BITS 0x200u
#define UART_UARTIMSC_OEIM_BITS 0x400u
#define UART_UARTMIS_RXMIS_BITS 0x010u
#define UART_UARTMIS_TXMIS_BITS 0x020u
#define UART_UARTMIS_RTMIS_BITS 0x040u
#define UART_UARTMIS_FEMIS_BITS 0x080u
#define UART_UARTMIS_PEMIS_BITS 0x100u
#define UART_UARTMIS_BEMIS_BITS 0x200u
#define UART_UARTMIS_OEMIS_BITS 0x400u
#define UART_FIFO_DEPTH 32

typedef enum { UART_PARITY_NONE = 0, UART_PARITY_EVEN = 1, UART_PARITY_ODD = 2 } uart_parity_t;

typedef struct uart_inst uart_inst_t;
#ifdef __cplusplus
extern "C" {
#endif
extern uart_inst_t uart0_inst;
extern uart_inst_t uart1_inst;
#define uart0 (&uart0_inst)
#define uart1 (&uart1_inst)

uart_hw_t* uart_get_hw(uart_inst_t* uart);
uint uart_get_index(uart_inst_t* uart);
uart_inst_t* uart_get_instance(uint index);

// Resets the UART and enables it at (about) `baudrate`, 8N1, FIFOs on; returns the rate set.
uint uart_init(uart_inst_t* uart, uint baudrate);
void uart_deinit(uart_inst_t* uart);
uint uart_set_baudrate(uart_inst_t* uart, uint baudrate);
void uart_set_format(uart_inst_t* uart, uint data_bits, uint stop_bits, uart_parity_t parity);
void uart_set_hw_flow(uart_inst_t* uart, bool cts, bool rts);
void uart_set_fifo_enabled(uart_inst_t* uart, bool enabled);
bool uart_is_enabled(uart_inst_t* uart);
bool uart_is_writable(uart_inst_t* uart);
bool uart_is_readable(uart_inst_t* uart);
void uart_putc_raw(uart_inst_t* uart, char c);  // waits for room
char uart_getc(uart_inst_t* uart);              // waits for a byte
void uart_write_blocking(uart_inst_t* uart, const uint8_t* src, size_t len);
void uart_read_blocking(uart_inst_t* uart, uint8_t* dst, size_t len);
// Waits until every byte has left the transmitter.
void uart_tx_wait_blocking(uart_inst_t* uart);

#ifdef __cplusplus
}
#endif
