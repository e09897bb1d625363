// RPC: length-delimited protocol-buffer messages (Quarlo_Tern_Rpc_RpcMessage) from a host,
// decoded by a worker thread per session and dispatched by member number to handlers, which
// the busy mutex of the record "rpc" serialises across sessions. Replies leave through the
// session's send-bytes callback.
//
// Lifetime: a session is held by its worker and by its owner. The worker lets go when it ends
// (close request, decode failure, empty message); the owner when it calls rpc_session_close.
// The worker's own parts (thread, handler map, decoded message) are released as soon as it
// ends and the terminated callback runs then; the session itself, its stream buffer and its
// mutex only once both have let go, so an owner may keep feeding (getting 0) and a screen
// stream keep sending to a session that ended itself.
#pragma once
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <cli/cli.h>
#include <rpc.pb.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_RPC "rpc"

/* Stream buffer of a session and its trigger level. */
#define RPC_SESSION_STREAM_SIZE 2048u
/* The largest inbound message body accepted: one full frame message (37170 bytes) and room to
 * spare. A longer length prefix is a decode failure; nothing is allocated for it. */
#define RPC_MESSAGE_SIZE_MAX 40960u
/* Worker thread flags. */
#define RPC_FLAG_DATA_FED (1u << 1)
#define RPC_FLAG_CLOSE (1u << 2)

typedef struct Rpc Rpc;
typedef struct RpcSession RpcSession;

typedef enum : uint32_t {
    RpcOwnerCli = 0,
} RpcOwner;

typedef void (*RpcMessageHandler)(const Quarlo_Tern_Rpc_RpcMessage* message, void* context);

typedef struct {
    RpcMessageHandler message_handler;
    void* context;
} RpcHandler;

typedef void (*RpcSendBytesCallback)(void* context, const uint8_t* bytes, size_t length);
typedef void (*RpcSessionClosedCallback)(void* context);
typedef void (*RpcSessionTerminatedCallback)(void* context);

/* Autorun body: allocates the Rpc, registers the command "rpc", creates the record. */
int32_t rpc_on_system_start(void* context);

/* The Rpc without the command, for embedders and tests; rpc_free only with no session open. */
Rpc* rpc_alloc(void);
void rpc_free(Rpc* rpc);

/* Opens a session and starts its worker "RpcSessionWorker". */
RpcSession* rpc_session_open(Rpc* rpc, RpcOwner owner);
/* The owner lets go: asks the worker to end (flag 2) when it still runs. The session must not
 * be used by the owner afterwards. */
void rpc_session_close(RpcSession* session);

void rpc_add_handler(RpcSession* session, uint16_t message_tag, RpcHandler handler);
void rpc_session_set_context(RpcSession* session, void* context);
void rpc_session_set_send_bytes_callback(RpcSession* session, RpcSendBytesCallback callback);
void rpc_session_set_close_callback(RpcSession* session, RpcSessionClosedCallback callback);
void rpc_session_set_terminated_callback(RpcSession* session,
                                         RpcSessionTerminatedCallback callback);

/* Bytes accepted into the session's stream within `timeout` ticks; 0 once it terminates. */
size_t rpc_session_feed(RpcSession* session, const uint8_t* encoded_bytes, size_t size,
                        uint32_t timeout);
/* Whether the worker has ended (or is ending). */
bool rpc_session_is_terminated(RpcSession* session);
void rpc_session_trigger_close_callback(RpcSession* session);
void rpc_send_preencoded(RpcSession* session, const uint8_t* bytes, size_t length);

/* The handlers of the command "rpc" (rpc_gui.cpp). */
void rpc_input_handler_callback(const Quarlo_Tern_Rpc_RpcMessage* message, void* context);
void rpc_touch_handler_callback(const Quarlo_Tern_Rpc_RpcMessage* message, void* context);
/* context: the session that starts the stream. */
void rpc_start_virtual_display_handler(const Quarlo_Tern_Rpc_RpcMessage* message, void* context);
/* A stop request stops the stream whichever session started it. */
void rpc_stop_virtual_display_handler(const Quarlo_Tern_Rpc_RpcMessage* message, void* context);
void rpc_session_close_handler(const Quarlo_Tern_Rpc_RpcMessage* message, void* context);
/* The implicit stop when a session ends: stops the stream only when `session` started it.
 * Returns whether it stopped one. */
bool rpc_screen_stream_stop_owned(RpcSession* session);
/* Whether a stream runs, and the session it sends to (none when no stream runs). */
RpcSession* rpc_screen_stream_session(void);

/* The 21-byte wire header of a frame of width x height L8 PLAIN pixels; returns its length, 0
 * when it does not fit `capacity`. */
size_t rpc_frame_header_encode(uint8_t* buffer, size_t capacity, uint32_t width, uint32_t height);

/* The command "rpc": turns the command line's pipe into a session until it closes. */
void rpc_cli_command_start_session(PipeSide* pipe, MoltString* args, void* context);

#ifdef __cplusplus
}
#endif
