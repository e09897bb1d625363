// Sessions and the command "rpc" on a pipe: dispatch, the ways a session ends, the lifetime of
// a session that ends itself, the message cap, and the command's end under the busy mutex.
#include <rpc/rpc.h>

#include <cli/testing/cli_testing.h>
#include <gtest/gtest.h>
#include <molt/core/kernel.h>
#include <molt/core/memmgr.h>
#include <molt/core/semaphore.h>
#include <molt/core/testing/testing.h>
#include <molt/core/thread.h>
#include <toolbox/pipe.h>

#include <string>
#include <vector>

#include "../src/rpc_i.h"

using molt::testing::plain;
using molt::testing::run_ok;

namespace {

struct Seen {
    std::vector<uint32_t> tags;
    std::string sent;
    int terminated = 0;
};

void record_tag(const Quarlo_Tern_Rpc_RpcMessage* message, void* context) {
    static_cast<Seen*>(context)->tags.push_back(message->which_content);
}

void collect_sent(void* context, const uint8_t* bytes, size_t length) {
    static_cast<Seen*>(context)->sent.append(reinterpret_cast<const char*>(bytes), length);
}

void count_terminated(void* context) { static_cast<Seen*>(context)->terminated++; }

RpcSession* open_recording(Rpc* rpc, Seen* seen) {
    RpcSession* session = rpc_session_open(rpc, RpcOwnerCli);
    for (uint16_t tag = 2; tag <= 6; tag++) {
        rpc_add_handler(session, tag, {record_tag, seen});
    }
    rpc_session_set_context(session, seen);
    rpc_session_set_send_bytes_callback(session, collect_sent);
    rpc_session_set_terminated_callback(session, count_terminated);
    return session;
}

void feed(RpcSession* session, const std::string& bytes) {
    EXPECT_EQ(rpc_session_feed(session, reinterpret_cast<const uint8_t*>(bytes.data()),
                               bytes.size(), 100),
              bytes.size());
}

const std::string kButton("\x06\x12\x04\x08\x03\x10\x01", 7);
const std::string kTouch("\x0C\x1A\x0A\x08\x01\x10\xAC\x02\x18\x46\x20\xD2\x09", 13);
const std::string kStart("\x02\x22\x00", 3);
const std::string kClose("\x02\x32\x00", 3);
const std::string kFrameFromHost("\x09\x0A\x07\x08\x01\x2A\x03\x61\x62\x63", 10);

TEST(RpcSession, MembersAreDispatchedByNumberAndSplitMessagesWaitUntilComplete) {
    run_ok([] {
        cli_testing::start_runtime();
        const size_t heap = memmgr_get_free_heap();
        Rpc* rpc = rpc_alloc();
        Seen seen;
        RpcSession* session = open_recording(rpc, &seen);
        // A frame from the host has no handler: logged, and the session goes on.
        feed(session, kFrameFromHost);
        molt_delay_ms(5);
        // A message split across feeds is decoded once complete, and only then.
        feed(session, kTouch.substr(0, 5));
        molt_delay_ms(5);
        EXPECT_TRUE(seen.tags.empty());
        feed(session, kTouch.substr(5) + kButton + kStart);
        molt_delay_ms(5);
        EXPECT_EQ(seen.tags, (std::vector<uint32_t>{3, 2, 4}));
        // A registered entry without a function is skipped silently.
        rpc_add_handler(session, 5, {nullptr, nullptr});
        feed(session, std::string("\x02\x2A\x00", 3));
        molt_delay_ms(5);
        EXPECT_EQ(seen.tags.size(), 3u);
        EXPECT_FALSE(rpc_session_is_terminated(session));
        rpc_session_close(session);
        molt_delay_ms(10);
        EXPECT_EQ(seen.terminated, 1);
        rpc_free(rpc);
        EXPECT_EQ(memmgr_get_free_heap(), heap);
        const std::string log = plain(molt::testing::captured_log());
        EXPECT_NE(log.find("[E][RpcSrv] No handler for message tag 1\r\n"), std::string::npos)
            << log;
        EXPECT_EQ(log.find("Decode failed"), std::string::npos) << log;
    });
}

// The session ends itself (empty message, garbage): its worker goes and the owner is told,
// but the session stays usable by the owner (feeding gives 0, sending still reaches the host)
// until the owner lets go, which frees it.
TEST(RpcSession, SessionThatEndsItselfStaysValidUntilTheOwnerLetsGo) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"empty message", std::string(1, '\0'), "[E][RpcSrv] Received empty message (tag=0)"},
        {"garbage", std::string("\x03\xFF\xFF\xFF", 4), "[E][RpcSrv] Decode failed: "},
        {"truncated varint", std::string("\x02\x12\x01\x08", 4), "[E][RpcSrv] Decode failed: "},
    };
    run_ok([&] {
        cli_testing::start_runtime();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const size_t heap = memmgr_get_free_heap();
            Rpc* rpc = rpc_alloc();
            Seen seen;
            RpcSession* session = open_recording(rpc, &seen);
            feed(session, c.bytes);
            molt_delay_ms(20);  // the worker ends, the timer service cleans up after it
            EXPECT_TRUE(rpc_session_is_terminated(session));
            EXPECT_EQ(seen.terminated, 1);
            EXPECT_EQ(rpc_session_feed(session, reinterpret_cast<const uint8_t*>(kButton.data()),
                                       kButton.size(), 10),
                      0u);
            rpc_send_preencoded(session, reinterpret_cast<const uint8_t*>("late"), 4);
            EXPECT_EQ(seen.sent, "late");
            rpc_session_close(session);
            molt_delay_ms(5);
            EXPECT_EQ(seen.terminated, 1);
            rpc_free(rpc);
            EXPECT_EQ(memmgr_get_free_heap(), heap);
            const std::string log = plain(molt::testing::captured_log());
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
    });
}

// A length prefix above the cap ends the session at once, before any body byte arrives and
// without allocating; a whole frame from the host (the largest legitimate message) decodes.
TEST(RpcSession, MessagesAboveTheCapEndTheSessionWithoutAllocating) {
    run_ok([] {
        cli_testing::start_runtime();
        Rpc* rpc = rpc_alloc();
        {
            Seen seen;
            RpcSession* session = open_recording(rpc, &seen);
            // A frame message with 258 x 144 pixels: 37170 bytes of body, below the cap.
            uint8_t header[32];
            const size_t n = rpc_frame_header_encode(header, sizeof header, 258, 144);
            std::string frame(reinterpret_cast<const char*>(header), n);
            frame += std::string(258 * 144, '\x55');
            for (size_t at = 0; at < frame.size(); at += 1024) {
                const std::string part = frame.substr(at, 1024);
                size_t done = 0;
                while (done < part.size()) {
                    done += rpc_session_feed(
                        session, reinterpret_cast<const uint8_t*>(part.data()) + done,
                        part.size() - done, 100);
                }
            }
            feed(session, kButton);
            molt_delay_ms(10);
            EXPECT_EQ(seen.tags, (std::vector<uint32_t>{2}));
            EXPECT_FALSE(rpc_session_is_terminated(session));
            rpc_session_close(session);
            molt_delay_ms(10);
        }
        const size_t heap = memmgr_get_free_heap();
        Seen seen;
        RpcSession* session = open_recording(rpc, &seen);
        // 1000000 as a varint, then nothing more: a capless decoder would wait for the body.
        feed(session, std::string("\xC0\x84\x3D", 3));
        molt_delay_ms(10);
        EXPECT_TRUE(rpc_session_is_terminated(session));
        rpc_session_close(session);
        molt_delay_ms(10);
        EXPECT_EQ(memmgr_get_free_heap(), heap);
        rpc_free(rpc);
        const std::string log = plain(molt::testing::captured_log());
        EXPECT_NE(log.find("[E][RpcSrv] Decode failed: message too large"), std::string::npos)
            << log;
    });
}

// ---- the command on a pipe ----

struct Command {
    PipeSideBundle pipe = pipe_alloc(1024, 1);
    Rpc* rpc = nullptr;
    MoltThread* thread = nullptr;

    static int32_t body(void* context) {
        auto* self = static_cast<Command*>(context);
        pipe_install_as_stdio(self->pipe.bobs_side);
        rpc_cli_command_start_session(self->pipe.bobs_side, nullptr, self->rpc);
        return 0;
    }
    void start(Rpc* r) {
        rpc = r;
        thread = molt_thread_alloc_ex("rpc", 4096, body, this);
        molt_thread_start(thread);
    }
    void send(const std::string& bytes) {
        EXPECT_EQ(pipe_send(pipe.alices_side, bytes.data(), bytes.size()), bytes.size());
    }
    std::string take() {
        std::string out;
        char buffer[256];
        while (pipe_bytes_available(pipe.alices_side) > 0) {
            const size_t n = pipe_receive(pipe.alices_side, buffer, sizeof buffer <
                                          pipe_bytes_available(pipe.alices_side)
                                              ? sizeof buffer
                                              : pipe_bytes_available(pipe.alices_side));
            out.append(buffer, n);
        }
        return out;
    }
    bool ended() const { return molt_thread_get_state(thread) == MoltThreadStateStopped; }
    void finish() {
        molt_thread_join(thread);
        molt_thread_free(thread);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    }
};

// The close request is seen without another byte from the host.
TEST(RpcCommand, CloseRequestEndsTheLoopWithoutAnotherByte) {
    run_ok([] {
        cli_testing::start_runtime();
        Rpc* rpc = rpc_alloc();
        Command command;
        command.start(rpc);
        molt_delay_ms(5);
        EXPECT_EQ(command.take(), "\xFD");
        command.send(kClose);
        molt_delay_ms(500);
        EXPECT_TRUE(command.ended());
        command.finish();
        rpc_free(rpc);
        const std::string log = plain(molt::testing::captured_log());
        EXPECT_NE(log.find("[I][RpcCli] Entering pipe read loop\r\n"), std::string::npos) << log;
        EXPECT_NE(log.find("[I][RpcCli] Pipe session ended\r\n"), std::string::npos) << log;
    });
}

// A session that ends itself also ends the command, so the shell gets its pipe back.
TEST(RpcCommand, SessionEndingItselfEndsTheCommand) {
    run_ok([] {
        cli_testing::start_runtime();
        Rpc* rpc = rpc_alloc();
        Command command;
        command.start(rpc);
        molt_delay_ms(5);
        command.send(std::string(1, '\0'));
        molt_delay_ms(500);
        EXPECT_TRUE(command.ended());
        command.finish();
        rpc_free(rpc);
    });
}

// The command's final stop waits for the busy mutex: while another session's handler runs, the
// command whose pipe broke does not finish.
TEST(RpcCommand, TheFinalStopWaitsForTheBusyMutex) {
    struct Slow {
        MoltSemaphore* entered = molt_semaphore_alloc(1, 0);
        MoltSemaphore* go = molt_semaphore_alloc(1, 0);
    };
    run_ok([] {
        cli_testing::start_runtime();
        Rpc* rpc = rpc_alloc();
        Slow slow;
        RpcSession* other = rpc_session_open(rpc, RpcOwnerCli);
        rpc_add_handler(other, 4,
                        {[](const Quarlo_Tern_Rpc_RpcMessage*, void* context) {
                             auto* s = static_cast<Slow*>(context);
                             (void)molt_semaphore_release(s->entered);
                             (void)molt_semaphore_acquire(s->go, MoltWaitForever);
                         },
                         &slow});
        Command command;
        command.start(rpc);
        molt_delay_ms(5);
        feed(other, kStart);
        ASSERT_EQ(molt_semaphore_acquire(slow.entered, 1000), MoltStatusOk);
        pipe_free(command.pipe.alices_side);  // the host goes away
        command.pipe.alices_side = nullptr;
        molt_delay_ms(300);
        EXPECT_FALSE(command.ended());
        (void)molt_semaphore_release(slow.go);
        molt_delay_ms(300);
        EXPECT_TRUE(command.ended());
        molt_thread_join(command.thread);
        molt_thread_free(command.thread);
        pipe_free(command.pipe.bobs_side);
        rpc_session_close(other);
        molt_delay_ms(10);
        molt_semaphore_free(slow.entered);
        molt_semaphore_free(slow.go);
        rpc_free(rpc);
    });
}

}  // namespace
