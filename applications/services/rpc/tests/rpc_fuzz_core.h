// One fuzzing step for the session decoder, shared by the libFuzzer target and the bounded
// randomized test: the input's bytes go to a fresh session in pieces whose sizes, pauses and an
// early close come from a generator seeded by the input (a flaky stream), with the device's own
// key and touch injection and the close handler registered. After the owner lets go, the
// session must have ended exactly once; a next session then decodes a request sent whole, and
// after both the heap must be back where it was.
#pragma once
#include <rpc/rpc.h>

#include <molt/core/kernel.h>
#include <molt/core/memmgr.h>
#include <molt/core/pubsub.h>
#include <molt/core/record.h>
#include <input/input.h>
#include <input_touch/input_touch.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace rpc_fuzz {

struct State {
    int terminated = 0;
    int closed = 0;
    int starts = 0;
};

inline void on_terminated(void* context) { static_cast<State*>(context)->terminated++; }
inline void on_closed(void* context) { static_cast<State*>(context)->closed++; }
inline void on_send(void*, const uint8_t*, size_t) {}
inline void count_start(const Quarlo_Tern_Rpc_RpcMessage*, void* context) {
    static_cast<State*>(context)[0].starts++;
}

// The records the injection publishes to (once per boot).
inline void setup() {
    molt_record_create(RECORD_INPUT_EVENTS, molt_pubsub_alloc());
    molt_record_create(RECORD_INPUT_TOUCH_EVENTS, molt_pubsub_alloc());
}

[[noreturn]] inline void fail(const char* what, long a = 0, long b = 0) {
    std::fprintf(stderr, "rpc fuzz: %s (%ld, %ld)\n", what, a, b);
    std::abort();
}

inline uint64_t next(uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

inline void run_one(Rpc* rpc, const uint8_t* data, size_t size) {
    const size_t heap = memmgr_get_free_heap();
    uint64_t seed = 0x9E3779B97F4A7C15ull ^ size;
    for (size_t i = 0; i < size && i < 16; i++) {
        seed = (seed ^ data[i]) * 0x100000001B3ull;
    }
    if (seed == 0) {
        seed = 1;
    }
    State state;
    RpcSession* session = rpc_session_open(rpc, RpcOwnerCli);
    rpc_add_handler(session, 2, {rpc_input_handler_callback, nullptr});
    rpc_add_handler(session, 3, {rpc_touch_handler_callback, nullptr});
    rpc_add_handler(session, 4, {count_start, &state});
    rpc_add_handler(session, 5, {rpc_stop_virtual_display_handler, session});
    rpc_add_handler(session, 6, {rpc_session_close_handler, session});
    rpc_session_set_context(session, &state);
    rpc_session_set_send_bytes_callback(session, on_send);
    rpc_session_set_close_callback(session, on_closed);
    rpc_session_set_terminated_callback(session, on_terminated);

    // Close early in about one input of eight, somewhere in the stream.
    const size_t close_at = (next(seed) % 8 == 0) ? next(seed) % (size + 1) : size + 1;
    size_t at = 0;
    bool closed = false;
    while (at < size) {
        if (!closed && at >= close_at) {
            rpc_session_close(session);
            closed = true;
            break;
        }
        const size_t chunk = 1 + next(seed) % 64;
        const size_t n = chunk < size - at ? chunk : size - at;
        const size_t accepted = rpc_session_feed(session, data + at, n, next(seed) % 3);
        if (accepted > n) {
            fail("feed accepted more than offered", long(accepted), long(n));
        }
        if (accepted == 0 && rpc_session_is_terminated(session)) {
            break;  // what a host gets once the session ended itself
        }
        at += accepted == 0 ? n : accepted;  // a full buffer drops the bytes, as the command does
        const uint64_t pause = next(seed) % 4;
        if (pause) {
            molt_delay_ms(static_cast<uint32_t>(pause - 1));
        }
    }
    if (!closed) {
        rpc_session_close(session);
    }
    for (int i = 0; i < 1000 && state.terminated == 0; i++) {
        molt_delay_ms(1);
    }
    molt_delay_ms(2);
    if (state.terminated != 1) {
        fail("terminated callback count", state.terminated);
    }

    // Whatever the last session was fed, the next one starts clean: a request in one frame
    // reaches its handler once.
    State after;
    RpcSession* next_session = rpc_session_open(rpc, RpcOwnerCli);
    rpc_add_handler(next_session, 4, {count_start, &after});
    rpc_session_set_context(next_session, &after);
    rpc_session_set_send_bytes_callback(next_session, on_send);
    rpc_session_set_close_callback(next_session, on_closed);
    rpc_session_set_terminated_callback(next_session, on_terminated);
    const uint8_t start_request[] = {0x02, 0x22, 0x00};  // length 2: member 4, empty
    if (rpc_session_feed(next_session, start_request, sizeof start_request, 100) !=
        sizeof start_request) {
        fail("the next session refused a whole frame");
    }
    for (int i = 0; i < 1000 && after.starts == 0; i++) {
        molt_delay_ms(1);
    }
    rpc_session_close(next_session);
    for (int i = 0; i < 1000 && after.terminated == 0; i++) {
        molt_delay_ms(1);
    }
    molt_delay_ms(2);
    if (after.starts != 1 || after.terminated != 1) {
        fail("the next session's request (starts, terminated)", after.starts, after.terminated);
    }
    if (memmgr_get_free_heap() != heap) {
        fail("heap not back after the session", long(heap), long(memmgr_get_free_heap()));
    }
}

}  // namespace rpc_fuzz
