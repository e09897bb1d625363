// Inside the RPC module: the record and the screen stream's wire constants.
#pragma once
#include <molt/core/mutex.h>
#include <stdint.h>

struct Rpc {
    MoltMutex* busy_mutex; /* serialises the handler calls of every session */
};

#ifdef __cplusplus
extern "C" {
#endif
/* The stream's frame callback (the GUI calls it after each render) and the running stream, its
 * context; for the module's tests. */
void rpc_screen_stream_frame(const uint8_t* frame, uint32_t width, uint32_t height,
                             void* context);
void* rpc_screen_stream_current(void);
#ifdef __cplusplus
}
#endif
