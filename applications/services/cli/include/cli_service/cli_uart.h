// The command line over UART1 at 1500000 baud.
//
// Once enabled, a shell runs on the UART until it ends ("exit", Ctrl+D); the UART then carries
// no shell until the service is disabled and enabled again. The line has no flow control: bytes
// that arrive while the receive FIFO is full are lost, and each such overrun is counted and
// logged.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_CLI_UART "cli_uart"
#define CLI_UART_BAUD_RATE 1500000u

typedef struct CliUart CliUart;

typedef enum {
    CliUartEventTxDone = 1 << 0,
    CliUartEventTx = 1 << 1,
    CliUartEventRx = 1 << 2,
    CliUartEventOverrun = 1 << 3, /* received bytes were lost: the receive FIFO overflowed */
    CliUartEventAll = 0xF,
} CliUartEvent;

/* Service body ("CliUartSrv"). */
int32_t cli_uart_srv(void* context);

void cli_uart_enable(CliUart* uart);
void cli_uart_disable(CliUart* uart);
/* Receive overruns seen since the service started (each lost at least one byte); each is also
 * reported in the log as a warning. */
uint32_t cli_uart_get_overrun_count(CliUart* uart);

#ifdef __cplusplus
}
#endif
