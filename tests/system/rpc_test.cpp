// RPC as a host meets it: the whole firmware boots, the host opens the USB serial port, types
// "rpc", and then speaks length-delimited messages (encoded by Google protobuf) over the
// modelled full-speed USB link: screen frames come back with the fixed header, keys arrive as
// input events, a close request gives the shell back.
#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cpp/rpc.pb.h"
#include "rpc_host.h"
#include "system_fixture.h"

namespace {

using namespace rpc_host;

TEST(Rpc, ScreenStreamKeysAndCloseOverUsb) {
    Session s;
    ASSERT_TRUE(s.open()) << s.host.text << s.device.log();
    Host& host = s.host;

    // Start: one frame comes at once, with the fixed header, then the whole screen.
    host.send(delimited(start()));
    ASSERT_TRUE(host.wait_bytes(kFrameWire)) << host.text.size();
    EXPECT_EQ(host.text.substr(0, kHeader), kFixedHeader);
    gpb::Rpc::RpcMessage frame;
    ASSERT_TRUE(parse_frame(host.text, &frame));
    ASSERT_TRUE(frame.has_frame());
    EXPECT_EQ(frame.frame().width(), 258u);
    EXPECT_EQ(frame.frame().height(), 144u);
    EXPECT_EQ(frame.frame().data().size(), 258u * 144u);

    // A second start leaves the stream as it is.
    host.send(delimited(start()));
    EXPECT_TRUE(host.wait_log("[W][RpcScreen] \033[0mAlready active")) << s.device.log();

    // A frame member from the host has no handler; the session goes on.
    gpb::Rpc::RpcMessage from_host;
    from_host.mutable_frame()->set_width(1);
    from_host.mutable_frame()->set_data("x");
    host.send(delimited(from_host));
    EXPECT_TRUE(host.wait_log("No handler for message tag 1")) << s.device.log();

    // Keys from the host arrive as the device's own events ("input dump" is not running, so
    // the log's absence of RpcInput errors and the session still answering is what we see).
    gpb::Rpc::RpcMessage key;
    key.mutable_button_event()->set_button(gpb::Input::KEY_2);
    host.send(delimited(key));
    gpb::Rpc::RpcMessage bad;
    bad.mutable_button_event()->set_button(static_cast<gpb::Input::Button>(13));
    host.send(delimited(bad));
    EXPECT_TRUE(host.wait_log("Unknown button 13")) << s.device.log();

    // Stop, then close: the shell comes back on the same port and runs commands.
    host.send(delimited(stop()));
    s.device.run_for(100'000);
    host.send(delimited(close_request()));
    EXPECT_TRUE(host.wait_log("Pipe session ended")) << s.device.log();
    const size_t before = host.text.size();
    host.send("help\r");
    EXPECT_TRUE(host.wait_for("Available commands:", before)) << host.text.substr(before);
    EXPECT_TRUE(host.wait_for("rpc", before)) << host.text.substr(before);
    EXPECT_FALSE(s.device.halted()) << s.device.log();
}

// A host that sends garbage or an empty message ends the session; the shell comes back.
TEST(Rpc, SessionThatEndsItselfGivesTheShellBack) {
    Session s;
    ASSERT_TRUE(s.open()) << s.host.text << s.device.log();
    s.host.send(delimited(start()));
    ASSERT_TRUE(s.host.wait_bytes(kFrameWire));
    s.host.send(std::string("\x05\xFF\xFF\xFF\xFF\xFF", 6));  // field 31, wire type 7
    EXPECT_TRUE(s.host.wait_log("Decode failed: ")) << s.device.log();
    EXPECT_TRUE(s.host.wait_log("Pipe session ended")) << s.device.log();
    s.device.run_for(200'000);
    s.host.collect();
    const size_t before = s.host.text.size();
    s.host.send("help\r");
    EXPECT_TRUE(s.host.wait_for("Available commands:", before)) << s.host.text.substr(before);
    EXPECT_FALSE(s.device.halted()) << s.device.log();
}

}  // namespace
