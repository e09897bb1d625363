// UART echo: a bench test of UART0. Every byte received at 230400 baud 8N1 is sent back; idle
// line and line errors are announced on the same line ("\r\nDetect IDLE\r\n", "\r\nDetect FE\r\n",
// ...). Driven by the command "uart_echo start" / "uart_echo stop".
#pragma once

#include <cli/cli.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes waiting between the receive interrupt and the echo worker; more are dropped. */
#define UART_ECHO_RX_BUFFER_SIZE 2048u
/* Bytes taken from the receive FIFO per interrupt and sent back per transmit. */
#define UART_ECHO_CHUNK_SIZE 64u
#define UART_ECHO_BAUD_RATE 230400u

typedef struct UartEchoApp UartEchoApp;

/* Acquires UART0 from the serial control (a port already taken is a failed check), starts the
 * worker "UsbUartWorker" and reception with error reporting. Thread only. */
UartEchoApp* uart_echo_app_start(void);
/* Stops reception and the worker, gives UART0 back and frees `app`. */
void uart_echo_app_stop(UartEchoApp* app);

/* The command "uart_echo": "start" or "stop"; anything else prints the usage. */
void uart_echo_cli(PipeSide* pipe, MoltString* args, void* context);

#ifdef __cplusplus
}
#endif
