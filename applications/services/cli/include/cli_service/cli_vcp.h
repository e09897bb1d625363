// The command line over the USB virtual serial port (CDC interface 0).
//
// The service moves bytes between the CDC port and its end of a pipe and runs a shell on the
// other end while the host holds DTR: opening the port starts a fresh session with the banner,
// closing it ends the session.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_CLI_VCP "cli_vcp"

typedef struct CliVcp CliVcp;

typedef enum {
    CliVcpEventConnected = 1 << 0,
    CliVcpEventDisconnected = 1 << 1,
    CliVcpEventTxDone = 1 << 2,
    CliVcpEventTx = 1 << 3,
    CliVcpEventRx = 1 << 4,
    CliVcpEventAll = 0x1F,
} CliVcpEvent;

/* Service body ("CliVcpSrv"). */
int32_t cli_vcp_srv(void* context);

/* Switch the transport on or off; each waits until the service has handled the request. */
void cli_vcp_enable(CliVcp* vcp);
void cli_vcp_disable(CliVcp* vcp);

#ifdef __cplusplus
}
#endif
