// The debugger channel: up-channels a debug probe reads out of RAM while the core runs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RTT_UP_CHANNELS 1u

/* Writes up to `size` bytes to up-channel `channel` without blocking and returns how many were
 * taken: bytes that do not fit into the channel's buffer (no debugger reading) are dropped.
 * Callable from any context, interrupts masked included. Unknown channels take nothing. */
size_t rtt_write(unsigned channel, const void* data, size_t size);

#ifdef __cplusplus
}
#endif
