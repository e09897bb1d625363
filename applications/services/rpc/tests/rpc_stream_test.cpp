// The screen stream on the real GUI service (simulated panel): frames with the fixed header,
// one stream in the whole system, frames of another size refused, the implicit stop limited to
// the session that started the stream, and host keys arriving as the device's own events.
#include <rpc/rpc.h>

#include <gtest/gtest.h>
#include <molt/core/kernel.h>
#include <molt/core/memmgr.h>
#include <molt/core/pubsub.h>

#include <string>
#include <vector>

#include "../src/rpc_i.h"
#include "gui_fixture.h"

namespace {

using RpcStreamTest = GuiFixture;

// Everything the session sends goes into one growing string that is not cleared between steps, so
// the tests compare running totals: kWire after the first frame, 2 * kWire after the second.
struct Host {
    std::string sent;
};

// Appending makes the result independent of how many pieces a frame is sent in.
void collect(void* context, const uint8_t* bytes, size_t length) {
    static_cast<Host*>(context)->sent.append(reinterpret_cast<const char*>(bytes), length);
}

// Wires a session by member number: 2 and 3 carry host input, 4 and 5 start and stop the stream.
// The stream handlers get the session itself as context, because the stream has to know which
// session it belongs to. `host` is kept as the context of the send callback, so it must outlive
// the session.
RpcSession* open_session(Rpc* rpc, Host* host) {
    RpcSession* session = rpc_session_open(rpc, RpcOwnerCli);
    rpc_add_handler(session, 2, {rpc_input_handler_callback, nullptr});
    rpc_add_handler(session, 3, {rpc_touch_handler_callback, nullptr});
    rpc_add_handler(session, 4, {rpc_start_virtual_display_handler, session});
    rpc_add_handler(session, 5, {rpc_stop_virtual_display_handler, session});
    rpc_session_set_context(session, host);
    rpc_session_set_send_bytes_callback(session, collect);
    return session;
}

// Expects the session to take all the bytes, then sleeps so that the message is handled before the
// caller checks its effects.
void feed(RpcSession* session, const std::string& bytes) {
    EXPECT_EQ(rpc_session_feed(session, reinterpret_cast<const uint8_t*>(bytes.data()),
                               bytes.size(), 100),
              bytes.size());
    molt_delay_ms(20);
}

// 21 header bytes and one byte per pixel: 21 + 37152 = 37173 bytes for each frame on the wire.
constexpr size_t kWire = 21 + 258 * 144;
// The header holds nested lengths. B2 A2 02 is the varint 50 + 34 * 128 + 2 * 16384 = 37170,
// everything after itself. 0A AE A2 02 opens member 1 with 37166 bytes, 4 fewer for its own tag
// and length. Then come 258 (82 02), 144 (90 01), two zeros, and the pixel length 37152 (A0 A2
// 02). The explicit 21 is needed because the bytes contain zeros.
const std::string kHeader("\xB2\xA2\x02\x0A\xAE\xA2\x02\x08\x82\x02\x10\x90\x01\x18\x00\x20\x00"
                          "\x2A\xA0\xA2\x02",
                          21);
// Length 2, then the tag byte, then an empty body: 0x22 is member 4 and 0x2A is member 5, both
// length-delimited.
const std::string kStart("\x02\x22\x00", 3);
const std::string kStop("\x02\x2A\x00", 3);

TEST_F(RpcStreamTest, FramesOneStreamOddSizesAndTheOwnedStop) {
    const HalRun run = run_ok([this] {
        start();
        Rpc* rpc = rpc_alloc();
        Host a;
        Host b;
        RpcSession* sa = open_session(rpc, &a);
        RpcSession* sb = open_session(rpc, &b);

        // A stop without a stream does nothing.
        feed(sa, kStop);
        EXPECT_EQ(rpc_screen_stream_session(), nullptr);

        feed(sa, kStart);
        // The start alone yields a complete frame, with no redraw. The assertion also protects the
        // substr(21) below, which throws on a shorter string.
        ASSERT_EQ(a.sent.size(), kWire);
        EXPECT_EQ(a.sent.substr(0, 21), kHeader);
        EXPECT_EQ(a.sent.substr(21), std::string(last.begin(), last.end()));

        // A second start, from either session, leaves the stream with its session.
        feed(sb, kStart);
        EXPECT_EQ(rpc_screen_stream_session(), sa);
        EXPECT_TRUE(b.sent.empty());

        // Each render is one frame.
        redraw();
        molt_delay_ms(20);
        EXPECT_EQ(a.sent.size(), 2 * kWire);

        // A frame of another geometry is dropped, whatever its size; nothing is sent.
        std::vector<uint8_t> big(300 * 200, 0xAA);
        rpc_screen_stream_frame(big.data(), 300, 200, rpc_screen_stream_current());
        // 144 x 258 has exactly as many bytes as a real frame, so only a check of width and
        // height, not of the byte count, can refuse it.
        std::vector<uint8_t> narrow(144 * 258, 0xAA);
        rpc_screen_stream_frame(narrow.data(), 144, 258, rpc_screen_stream_current());
        molt_delay_ms(20);
        EXPECT_EQ(a.sent.size(), 2 * kWire);

        // Session b ending does not stop a's stream; a's own ending does.
        EXPECT_FALSE(rpc_screen_stream_stop_owned(sb));
        EXPECT_EQ(rpc_screen_stream_session(), sa);
        redraw();
        molt_delay_ms(20);
        EXPECT_EQ(a.sent.size(), 3 * kWire);
        // The true result marks that this session owned the stream. The redraw that follows must
        // leave the total at three frames.
        EXPECT_TRUE(rpc_screen_stream_stop_owned(sa));
        EXPECT_EQ(rpc_screen_stream_session(), nullptr);
        redraw();
        molt_delay_ms(20);
        EXPECT_EQ(a.sent.size(), 3 * kWire);

        rpc_session_close(sa);
        rpc_session_close(sb);
        molt_delay_ms(20);
        rpc_free(rpc);
    });
    {
        const std::string log = molt::testing::plain(run.log);
        EXPECT_NE(log.find("[W][RpcScreen] Already active\r\n"), std::string::npos) << log;
        EXPECT_NE(log.find("[W][RpcScreen] Frame 300x200 dropped"), std::string::npos) << log;
        EXPECT_EQ(log.find("Wire header size changed"), std::string::npos) << log;
    }
}

// The subscribers store copies of the events, so the checks can run after the publishing call has
// returned.
struct Events {
    std::vector<InputEvent> keys;
    std::vector<InputTouchEvent> touches;
};

TEST_F(RpcStreamTest, HostKeysAndTouchesAreTheDevicesOwnEvents) {
    const HalRun run = run_ok([this] {
        start();
        Events events;
        // Both subscriptions exist before the session opens, so no event from the host can be
        // missed. `keys` here is the fixture's pubsub, not the vector in Events.
        MoltPubSubSubscription* ks = molt_pubsub_subscribe(
            keys,
            [](const void* m, void* c) {
                static_cast<Events*>(c)->keys.push_back(*static_cast<const InputEvent*>(m));
            },
            &events);
        MoltPubSubSubscription* ts = molt_pubsub_subscribe(
            touches,
            [](const void* m, void* c) {
                static_cast<Events*>(c)->touches.push_back(
                    *static_cast<const InputTouchEvent*>(m));
            },
            &events);
        Rpc* rpc = rpc_alloc();
        Host host;
        RpcSession* session = open_session(rpc, &host);
        // Every button by its name, then the action; 13 and action 2 are refused.
        const InputKey by_number[] = {InputKeyOk,    InputKeyBack,  InputKey1,    InputKey2,
                                      InputKeyPower, InputKey4,     InputKey5,    InputKeySw,
                                      InputKeyDown,  InputKeyRight, InputKeyLeft, InputKeyUp,
                                      InputKeyPtt};
        // The bytes are length 6, member 2 with 4 bytes, field 1 = b, field 2 = 1 (release).
        // Values up to 13 fit a one-byte varint, so the lengths stay the same for every button.
        for (uint8_t b = 0; b <= 13; b++) {
            feed(session, std::string("\x06\x12\x04\x08", 4) + char(b) + std::string("\x10\x01", 2));
        }
        feed(session, std::string("\x06\x12\x04\x08\x03\x10\x02", 7));
        feed(session, std::string("\x02\x12\x00", 3));  // defaults: OK pressed
        // 14 events from 16 messages: buttons 0 to 12 give 13, the message with defaults gives
        // one, and button 13 and action 2 give none.
        ASSERT_EQ(events.keys.size(), 14u);
        for (size_t i = 0; i < 13; i++) {
            EXPECT_EQ(events.keys[i].key, by_number[i]) << i;
            EXPECT_EQ(events.keys[i].type, InputTypeRelease);
            EXPECT_EQ(events.keys[i].sequence, 0u);
        }
        EXPECT_EQ(events.keys[13].key, InputKeyOk);
        EXPECT_EQ(events.keys[13].type, InputTypePress);

        // Touch MOVE at x = 300 is passed on unchanged; START and END by name; 3 refused.
        feed(session, std::string("\x0C\x1A\x0A\x08\x01\x10\xAC\x02\x18\x46\x20\xD2\x09", 13));
        feed(session, std::string("\x04\x1A\x02\x08\x00", 5));
        feed(session, std::string("\x04\x1A\x02\x08\x02", 5));
        feed(session, std::string("\x04\x1A\x02\x08\x03", 5));
        // Three events from four messages, in the order they were fed: move, start, end.
        ASSERT_EQ(events.touches.size(), 3u);
        EXPECT_EQ(events.touches[0].type, InputTouchTypeMove);
        EXPECT_EQ(events.touches[0].x, 300);
        EXPECT_EQ(events.touches[0].y, 70);
        EXPECT_EQ(events.touches[0].pressure, 1234);
        EXPECT_EQ(events.touches[1].type, InputTouchTypeStart);
        EXPECT_EQ(events.touches[2].type, InputTouchTypeEnd);

        rpc_session_close(session);
        molt_delay_ms(20);
        rpc_free(rpc);
        // `events` is local to this body, so both subscriptions end before it goes out of scope.
        molt_pubsub_unsubscribe(keys, ks);
        molt_pubsub_unsubscribe(touches, ts);
    });
    {
        const std::string log = molt::testing::plain(run.log);
        // Each refused value leaves an error in the log, while the messages fed after it still
        // arrive, so a bad value does not end the session.
        EXPECT_NE(log.find("[E][RpcInput] Unknown button 13\r\n"), std::string::npos) << log;
        EXPECT_NE(log.find("[E][RpcInput] Unknown action 2\r\n"), std::string::npos) << log;
        EXPECT_NE(log.find("[E][RpcInput] Unknown touch type 3\r\n"), std::string::npos) << log;
    }
}

}  // namespace
