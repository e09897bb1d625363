// The command "rpc": the command line's pipe becomes an RPC session until the host closes it,
// the session ends itself, or the pipe breaks; then the shell goes on on the same pipe.
#include <rpc/rpc.h>

#include <molt/core/check.h>
#include <molt/core/log.h>
#include <molt/core/mutex.h>
#include <molt/core/semaphore.h>
#include <toolbox/pipe.h>

#include <cstdio>

#include "rpc_i.h"

namespace {

constexpr const char* kTag = "RpcCli";
constexpr uint8_t kSessionStartByte = 0xFD;
constexpr uint32_t kStateCheckTicks = 50;
// The loop waits this long for a byte before it looks at the closed flag again.
constexpr uint32_t kReceiveWaitTicks = 50;
constexpr size_t kChunk = 64;
constexpr uint32_t kFeedTimeout = 3000;

struct CliSession {
    PipeSide* pipe;
    volatile bool closed;
    MoltSemaphore* terminated;
};

void send_bytes(void* context, const uint8_t* bytes, size_t length) {
    (void)pipe_send(static_cast<CliSession*>(context)->pipe, bytes, length);
}

void on_close(void* context) { static_cast<CliSession*>(context)->closed = true; }

// The worker has ended (a close request, a decode failure, an empty message): the loop leaves
// too, so the shell gets its pipe back.
void on_terminated(void* context) {
    auto* cli = static_cast<CliSession*>(context);
    cli->closed = true;
    molt_check(molt_semaphore_release(cli->terminated) == MoltStatusOk);
}

}  // namespace

extern "C" void rpc_cli_command_start_session(PipeSide* pipe, MoltString*, void* context) {
    auto* rpc = static_cast<Rpc*>(context);
    molt_check(rpc && pipe);
    RpcSession* session = rpc_session_open(rpc, RpcOwnerCli);
    if (!session) {
        printf("Session start error\r\n");
        return;
    }
    rpc_add_handler(session, Quarlo_Tern_Rpc_RpcMessage_button_event_tag,
                    {rpc_input_handler_callback, nullptr});
    rpc_add_handler(session, Quarlo_Tern_Rpc_RpcMessage_touch_event_tag,
                    {rpc_touch_handler_callback, nullptr});
    rpc_add_handler(session, Quarlo_Tern_Rpc_RpcMessage_start_virtual_display_request_tag,
                    {rpc_start_virtual_display_handler, session});
    rpc_add_handler(session, Quarlo_Tern_Rpc_RpcMessage_stop_virtual_display_request_tag,
                    {rpc_stop_virtual_display_handler, session});
    rpc_add_handler(session, Quarlo_Tern_Rpc_RpcMessage_rpc_session_close_request_tag,
                    {rpc_session_close_handler, session});

    CliSession cli = {pipe, false, molt_semaphore_alloc(1, 0)};
    rpc_session_set_context(session, &cli);
    rpc_session_set_send_bytes_callback(session, send_bytes);
    rpc_session_set_close_callback(session, on_close);
    rpc_session_set_terminated_callback(session, on_terminated);

    MOLT_LOG_I(kTag, "Entering pipe read loop");
    (void)pipe_send(pipe, &kSessionStartByte, 1);
    pipe_set_state_check_period(pipe, kStateCheckTicks);

    uint8_t buffer[kChunk];
    for (;;) {
        const size_t first = pipe_receive_timeout(pipe, buffer, 1, kReceiveWaitTicks);
        if (pipe_state(pipe) == PipeStateBroken || cli.closed) {
            break;
        }
        if (first == 0) {
            continue;
        }
        size_t length = 1;
        while (length < kChunk && pipe_bytes_available(pipe) > 0) {
            length += pipe_receive_timeout(pipe, buffer + length, kChunk - length, 0);
        }
        (void)rpc_session_feed(session, buffer, length, kFeedTimeout);
    }

    // The implicit stop takes the busy mutex like every handler, so it never runs beside one of
    // this session's handlers, and stops the stream only when this session started it.
    molt_check(molt_mutex_acquire(rpc->busy_mutex, MoltWaitForever) == MoltStatusOk);
    (void)rpc_screen_stream_stop_owned(session);
    molt_check(molt_mutex_release(rpc->busy_mutex) == MoltStatusOk);

    rpc_session_close(session);
    molt_check(molt_semaphore_acquire(cli.terminated, MoltWaitForever) == MoltStatusOk);
    MOLT_LOG_I(kTag, "Pipe session ended");
    molt_semaphore_free(cli.terminated);
}
