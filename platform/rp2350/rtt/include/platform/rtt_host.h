// Host side of the debugger channel: the simulator and tests read what the firmware writes.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Receives every write to an up-channel, in the writer's context. */
typedef void (*RttHostSink)(unsigned channel, const void* data, size_t size, void* context);

/* Installs the sink (none: writes are taken and discarded). */
void rtt_host_set_sink(RttHostSink sink, void* context);

#ifdef __cplusplus
}
#endif
