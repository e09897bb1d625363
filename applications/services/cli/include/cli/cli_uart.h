// The command line over UART1 at 1500000 baud.
//
// Once enabled, a shell runs on the UART until it ends ("exit", Ctrl+D); the UART then carries
// no shell until the service is disabled and enabled again.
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
    CliUartEventAll = 0x7,
} CliUartEvent;

/* Service body ("CliUartSrv"). */
int32_t cli_uart_srv(void* context);

void cli_uart_enable(CliUart* uart);
void cli_uart_disable(CliUart* uart);

#ifdef __cplusplus
}
#endif
