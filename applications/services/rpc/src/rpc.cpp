// Sessions: the worker decodes length-delimited messages from the session's stream buffer and
// dispatches them by member number; the record "rpc" and the command.
#include <rpc/rpc.h>

#include <cli/cli_registry.h>
#include <molt/core/check.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt/core/mutex.h>
#include <molt/core/record.h>
#include <molt/core/stream_buffer.h>
#include <molt/core/thread.h>
#include <molt/core/timer.h>
#include <pb_decode.h>

#include <cstring>

#include "rpc_i.h"

namespace {

constexpr const char* kTag = "RpcSrv";
// Handlers run on this stack as well as the decoder, since dispatch calls them from the worker
// thread.
constexpr uint32_t kWorkerStack = 3072;

// The tag is compared with which_content of a decoded message. It occurs at most once in a
// session's array, because adding a handler for a known tag replaces the entry.
struct HandlerEntry {
    uint16_t tag;
    RpcHandler handler;
};

}  // namespace

// The feeder writes the stream and the worker reads it; the worker uses handlers and
// decoded_message without locking. callbacks_mutex guards the callbacks, their context and the
// lifetime flags, and is separate from the busy mutex, so a handler can still send or trigger the
// close callback.
struct RpcSession {
    Rpc* rpc;
    MoltThread* thread;
    HandlerEntry* handlers;
    size_t handler_count;
    MoltStreamBuffer* stream;
    Quarlo_Tern_Rpc_RpcMessage* decoded_message;
    // Goes from false to true and is never cleared, so readers can test it without the mutex.
    volatile bool terminate;
    MoltMutex* callbacks_mutex;
    RpcSendBytesCallback send_bytes_callback;
    RpcSessionClosedCallback close_callback;
    RpcSessionTerminatedCallback terminated_callback;
    RpcOwner owner;
    // Handed to all three callbacks, so it has to stay valid at least until the terminated
    // callback has run. The command keeps it on its stack and waits on a semaphore for that
    // reason.
    void* context;
    // Lifetime, under callbacks_mutex: the worker thread may still be given flags while
    // worker_alive; the session is freed when neither the worker nor the owner holds it.
    bool worker_alive;
    bool worker_holds;
    bool owner_holds;
};

namespace {

// Ties the mutex to a scope, so an early return, as in rpc_add_handler, releases it too. Copying
// is deleted because a copy would release it twice.
class Lock {
  public:
    explicit Lock(MoltMutex* mutex) : mutex_(mutex) {
        molt_check(molt_mutex_acquire(mutex_, MoltWaitForever) == MoltStatusOk);
    }
    ~Lock() { molt_check(molt_mutex_release(mutex_) == MoltStatusOk); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

  private:
    MoltMutex* mutex_;
};

// The last holder frees what both share: the stream buffer, the mutex and the session.
void session_release(RpcSession* session, bool worker) {
    bool last = false;
    {
        Lock lock(session->callbacks_mutex);
        if (worker) {
            // Each side lets go exactly once; a second release by the same side stops here.
            molt_check(session->worker_holds);
            session->worker_holds = false;
        } else {
            molt_check(session->owner_holds);
            session->owner_holds = false;
        }
        last = !session->worker_holds && !session->owner_holds;
    }
    // Freed outside the locked scope, because the mutex itself is among the things destroyed. If
    // the owner closes first, last is false for it and becomes true when worker_cleanup releases;
    // in the other order rpc_session_close does the freeing.
    if (last) {
        molt_stream_buffer_free(session->stream);
        molt_mutex_free(session->callbacks_mutex);
        molt_free(session);
    }
}

// Reads exactly `count` bytes for the decoder, waiting for the feeder's flags.
bool stream_read(pb_istream_t* stream, pb_byte_t* buffer, size_t count) {
    auto* session = static_cast<RpcSession*>(stream->state);
    if (session->terminate) {
        return false;
    }
    size_t got = 0;
    unsigned closes_seen = 0;
    // Takes what is buffered before it sleeps. A flag raised between the receive and the wait
    // stays set, so the wakeup is not lost, and a stale flag only costs one more pass.
    for (;;) {
        got += molt_stream_buffer_receive(session->stream, buffer + got, count - got, 0);
        if (got == count) {
            return true;
        }
        const uint32_t flags =
            molt_thread_flags_wait(RPC_FLAG_DATA_FED | RPC_FLAG_CLOSE, MoltFlagWaitAny,
                                   MoltWaitForever);
        molt_check((flags & MoltFlagError) == 0);
        if (flags & RPC_FLAG_CLOSE) {
            closes_seen++;
            // Bytes may arrive after the receive above, so a close with data left goes round
            // again. The third close seen in one call ends the session even if data keeps coming.
            // The count starts anew with each call, and a read that completes leaves the raised
            // flag pending for the next one.
            if (molt_stream_buffer_is_empty(session->stream) || closes_seen >= 3) {
                session->terminate = true;
                return false;
            }
            // Seen again once the data still buffered has been read.
            molt_thread_flags_set(molt_thread_get_current_id(), RPC_FLAG_CLOSE);
        }
    }
}

// Returns a pointer into the handler array, valid only until the array is reallocated or freed, or
// null for an unknown tag.
const RpcHandler* find_handler(const RpcSession* session, uint16_t tag) {
    for (size_t i = 0; i < session->handler_count; i++) {
        if (session->handlers[i].tag == tag) {
            return &session->handlers[i].handler;
        }
    }
    return nullptr;
}

void dispatch(RpcSession* session, const Quarlo_Tern_Rpc_RpcMessage* message) {
    const RpcHandler* handler = find_handler(session, message->which_content);
    if (handler) {
        // A registered entry with a null function drops its message silently. Otherwise the busy
        // mutex is held for the whole call, so a handler that blocks holds up the handlers of
        // other sessions too.
        if (handler->message_handler) {
            molt_check(molt_mutex_acquire(session->rpc->busy_mutex, MoltWaitForever) ==
                       MoltStatusOk);
            handler->message_handler(message, handler->context);
            molt_check(molt_mutex_release(session->rpc->busy_mutex) == MoltStatusOk);
        }
    } else if (message->which_content != 0) {
        // An unknown tag is only logged, and the session goes on with the next message.
        MOLT_LOG_E(kTag, "No handler for message tag %d", static_cast<int>(message->which_content));
    } else {
        MOLT_LOG_E(kTag, "Received empty message (tag=0)");
        session->terminate = true;
    }
}

// One length-delimited message. The length is checked against the cap before any byte of the
// body is read, so a huge prefix allocates nothing and ends the session.
bool decode_one(RpcSession* session, pb_istream_t* stream) {
    uint32_t length = 0;
    if (!pb_decode_varint32(stream, &length)) {
        return false;
    }
    // A prefix of 40960 passes and 40961 is refused.
    if (length > RPC_MESSAGE_SIZE_MAX) {
#ifndef PB_NO_ERRMSG
        stream->errmsg = "message too large";
#endif
        return false;
    }
    // Bounds the decoder to this body: with a length of 5 it stops after 5 bytes and leaves the
    // next message in the stream. The limit is lifted again afterwards, because the next length
    // prefix lies outside any message.
    stream->bytes_left = length;
    const bool ok = pb_decode(stream, Quarlo_Tern_Rpc_RpcMessage_fields, session->decoded_message);
    stream->bytes_left = SIZE_MAX;
    return ok;
}

int32_t session_worker(void* context) {
    auto* session = static_cast<RpcSession*>(context);
    MOLT_LOG_D(kTag, "Session started");
    pb_istream_t stream = {stream_read, session, SIZE_MAX, nullptr};
    while (!session->terminate) {
        std::memset(session->decoded_message, 0, sizeof(*session->decoded_message));
        stream.errmsg = nullptr;
        if (!decode_one(session, &stream)) {
            // If terminate is already set, a close interrupted the read, which is an orderly end
            // and not logged as an error. A real failure ends the session, because the start of
            // the next message can no longer be found.
            if (!session->terminate) {
                const char* error = PB_GET_ERROR(&stream);
                MOLT_LOG_E(kTag, "Decode failed: %.128s", error ? error : "(none)");
                (void)molt_stream_buffer_reset(session->stream);
                session->terminate = true;
            }
            continue;
        }
        dispatch(session, session->decoded_message);
        // Frees what the decoder allocated for the fields, so a handler must copy anything it
        // wants to keep.
        pb_release(Quarlo_Tern_Rpc_RpcMessage_fields, session->decoded_message);
    }
    MOLT_LOG_D(kTag, "Session terminated");
    (void)molt_stream_buffer_reset(session->stream);
    return 0;
}

// Timer service: the worker's own parts go, the owner hears of it, then the worker lets go.
void worker_cleanup(void* context, uint32_t) {
    auto* session = static_cast<RpcSession*>(context);
    MOLT_LOG_D(kTag, "Pending callback");
    molt_free(session->decoded_message);
    session->decoded_message = nullptr;
    // Needs no lock: the worker has stopped, and rpc_add_handler refuses once worker_alive is
    // false.
    molt_free(session->handlers);
    session->handlers = nullptr;
    session->handler_count = 0;
    {
        // The callback runs with callbacks_mutex held, so it must not call session functions that
        // take it, such as rpc_session_close or the setters.
        Lock lock(session->callbacks_mutex);
        if (session->terminated_callback) {
            session->terminated_callback(session->context);
        }
    }
    // Joining has to happen on another thread than the worker, hence the detour through the timer
    // service.
    molt_thread_join(session->thread);
    molt_thread_free(session->thread);
    session->thread = nullptr;
    session_release(session, true);
}

void worker_state(MoltThread*, MoltThreadState state, void* context) {
    auto* session = static_cast<RpcSession*>(context);
    if (state == MoltThreadStateStopping) {
        Lock lock(session->callbacks_mutex);
        // Cleared under the mutex before the thread can be freed, so whoever holds the mutex and
        // sees worker_alive true may use session->thread.
        session->worker_alive = false;
        session->terminate = true;
    } else if (state == MoltThreadStateStopped) {
        molt_timer_pending_callback(worker_cleanup, session, 0);
    }
}

}  // namespace

extern "C" {

Rpc* rpc_alloc(void) {
    auto* rpc = static_cast<Rpc*>(molt_malloc(sizeof(Rpc)));
    rpc->busy_mutex = molt_mutex_alloc(MoltMutexTypeNormal);
    return rpc;
}

void rpc_free(Rpc* rpc) {
    molt_check(rpc);
    molt_mutex_free(rpc->busy_mutex);
    molt_free(rpc);
}

int32_t rpc_on_system_start(void*) {
    Rpc* rpc = rpc_alloc();
    // The command and the record share one Rpc, and with it one busy mutex.
    auto* cli = static_cast<CliRegistry*>(molt_record_open(RECORD_CLI));
    cli_registry_add_command(cli, "rpc", CliCommandFlagParallelSafe, rpc_cli_command_start_session,
                             rpc);
    molt_record_close(RECORD_CLI);
    molt_record_create(RECORD_RPC, rpc);
    return 0;
}

RpcSession* rpc_session_open(Rpc* rpc, RpcOwner owner) {
    molt_check(rpc);
    // handlers, handler_count, terminate and the callbacks are not set below, so this relies on
    // molt_malloc returning zeroed memory.
    auto* session = static_cast<RpcSession*>(molt_malloc(sizeof(RpcSession)));
    session->rpc = rpc;
    session->owner = owner;
    session->callbacks_mutex = molt_mutex_alloc(MoltMutexTypeNormal);
    session->stream = molt_stream_buffer_alloc(RPC_SESSION_STREAM_SIZE, 1);
    session->decoded_message =
        static_cast<Quarlo_Tern_Rpc_RpcMessage*>(molt_malloc(sizeof(Quarlo_Tern_Rpc_RpcMessage)));
    session->worker_alive = true;
    session->worker_holds = true;
    session->owner_holds = true;
    session->thread = molt_thread_alloc_ex("RpcSessionWorker", kWorkerStack, session_worker, session);
    // Installed before the start, so that even a worker that ends at once is cleaned up.
    molt_thread_set_state_callback(session->thread, worker_state);
    molt_thread_set_state_context(session->thread, session);
    molt_thread_start(session->thread);
    return session;
}

void rpc_session_close(RpcSession* session) {
    molt_check(session);
    {
        Lock lock(session->callbacks_mutex);
        // Does not wait for the worker, which may still run handlers and callbacks after this
        // returns.
        if (session->worker_alive) {
            molt_thread_flags_set(molt_thread_get_id(session->thread), RPC_FLAG_CLOSE);
        }
    }
    session_release(session, false);
}

void rpc_add_handler(RpcSession* session, uint16_t message_tag, RpcHandler handler) {
    molt_check(session);
    Lock lock(session->callbacks_mutex);
    // Add handlers before the first feed: the worker searches the array without the mutex, and the
    // realloc below may move it.
    molt_check(session->worker_alive);
    for (size_t i = 0; i < session->handler_count; i++) {
        if (session->handlers[i].tag == message_tag) {
            session->handlers[i].handler = handler;
            return;
        }
    }
    session->handlers = static_cast<HandlerEntry*>(
        molt_realloc(session->handlers, (session->handler_count + 1) * sizeof(HandlerEntry)));
    session->handlers[session->handler_count++] = {message_tag, handler};
}

// Set this before the callbacks, since each setter locks separately and a callback could otherwise
// run with a null context.
void rpc_session_set_context(RpcSession* session, void* context) {
    molt_check(session);
    Lock lock(session->callbacks_mutex);
    session->context = context;
}

void rpc_session_set_send_bytes_callback(RpcSession* session, RpcSendBytesCallback callback) {
    molt_check(session);
    Lock lock(session->callbacks_mutex);
    session->send_bytes_callback = callback;
}

void rpc_session_set_close_callback(RpcSession* session, RpcSessionClosedCallback callback) {
    molt_check(session);
    Lock lock(session->callbacks_mutex);
    session->close_callback = callback;
}

void rpc_session_set_terminated_callback(RpcSession* session,
                                         RpcSessionTerminatedCallback callback) {
    molt_check(session);
    Lock lock(session->callbacks_mutex);
    session->terminated_callback = callback;
}

size_t rpc_session_feed(RpcSession* session, const uint8_t* encoded_bytes, size_t size,
                        uint32_t timeout) {
    molt_check(session);
    molt_check(encoded_bytes);
    if (size == 0 || session->terminate) {
        return 0;
    }
    MOLT_LOG_D(kTag, "feed(%zu) timeout=%lu", size, static_cast<unsigned long>(timeout));
    const size_t sent = molt_stream_buffer_send(session->stream, encoded_bytes, size, timeout);
    if (sent == 0) {
        return 0;
    }
    // Raised after the bytes are in the stream, so the woken worker finds them.
    MOLT_LOG_D(kTag, "feed sent=%zu, setting flag", sent);
    Lock lock(session->callbacks_mutex);
    if (session->worker_alive) {
        molt_thread_flags_set(molt_thread_get_id(session->thread), RPC_FLAG_DATA_FED);
    }
    return sent;
}

bool rpc_session_is_terminated(RpcSession* session) {
    molt_check(session);
    return session->terminate;
}

void rpc_session_trigger_close_callback(RpcSession* session) {
    molt_check(session);
    RpcSessionClosedCallback callback = nullptr;
    void* context = nullptr;
    {
        Lock lock(session->callbacks_mutex);
        callback = session->close_callback;
        context = session->context;
    }
    // Called outside the mutex, so it may use the session. It only informs the owner; the worker
    // runs on until the owner closes the session.
    if (callback) {
        callback(context);
    }
}

// The callback is taken under the mutex and called outside it: a send may block for as long as
// the host takes to read, and feeding must not wait for it.
void rpc_send_preencoded(RpcSession* session, const uint8_t* bytes, size_t length) {
    molt_check(session);
    RpcSendBytesCallback callback = nullptr;
    void* context = nullptr;
    {
        Lock lock(session->callbacks_mutex);
        callback = session->send_bytes_callback;
        context = session->context;
    }
    if (callback) {
        callback(context, bytes, length);
    }
}

}  // extern "C"
