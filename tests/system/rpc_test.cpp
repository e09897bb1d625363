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
#include "system_fixture.h"

namespace {

namespace gpb = ::Quarlo::Tern;

constexpr size_t kHeader = 21;
constexpr size_t kFrameWire = kHeader + 258 * 144;
const std::string kFixedHeader("\xB2\xA2\x02\x0A\xAE\xA2\x02\x08\x82\x02\x10\x90\x01\x18\x00\x20"
                               "\x00\x2A\xA0\xA2\x02",
                               kHeader);

std::string delimited(const gpb::Rpc::RpcMessage& message) {
    std::string body = message.SerializeAsString();
    std::string out;
    {
        google::protobuf::io::StringOutputStream raw(&out);
        google::protobuf::io::CodedOutputStream coded(&raw);
        coded.WriteVarint32(static_cast<uint32_t>(body.size()));
    }
    return out + body;
}

gpb::Rpc::RpcMessage start() {
    gpb::Rpc::RpcMessage m;
    m.mutable_start_virtual_display_request();
    return m;
}
gpb::Rpc::RpcMessage stop() {
    gpb::Rpc::RpcMessage m;
    m.mutable_stop_virtual_display_request();
    return m;
}
gpb::Rpc::RpcMessage close_request() {
    gpb::Rpc::RpcMessage m;
    m.mutable_rpc_session_close_request();
    return m;
}

struct Host {
    system_test::Device& device;
    std::string text;

    void send(const std::string& bytes) {
        device.usb().host_send(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    void collect() {
        const std::vector<uint8_t> bytes = device.usb().host_take();
        text.append(bytes.begin(), bytes.end());
    }
    bool wait_for(const std::string& needle, size_t from = 0, uint64_t timeout_us = 3'000'000) {
        for (uint64_t waited = 0; waited <= timeout_us; waited += 1'000) {
            collect();
            if (text.find(needle, from) != std::string::npos) {
                return true;
            }
            device.run_for(1'000);
        }
        return false;
    }
    bool wait_bytes(size_t count, uint64_t timeout_us = 3'000'000) {
        for (uint64_t waited = 0; waited <= timeout_us; waited += 100) {
            collect();
            if (text.size() >= count) {
                return true;
            }
            device.run_for(100);
        }
        return false;
    }
    bool wait_log(const std::string& needle, uint64_t timeout_us = 2'000'000) {
        return device.run_until_log(needle, timeout_us);
    }
};

// Boots, opens the port, starts "rpc" and consumes everything up to the session's first byte.
struct Session {
    system_test::Device device;
    Host host{device, {}};

    bool open() {
        if (!device.boot_until("IQS7211E device ready at address 0x56")) {
            return false;
        }
        device.run_for(500'000);
        device.usb().host_open(true);
        if (!host.wait_for(">: ")) {
            return false;
        }
        host.send("rpc\r");
        if (!host.wait_for("\xFD")) {
            return false;
        }
        host.text.erase(0, host.text.find('\xFD') + 1);
        return true;
    }
};

// Parses one frame at the front of `bytes` with Google protobuf.
bool parse_frame(const std::string& bytes, gpb::Rpc::RpcMessage* message) {
    google::protobuf::io::ArrayInputStream raw(bytes.data(), static_cast<int>(bytes.size()));
    google::protobuf::io::CodedInputStream coded(&raw);
    uint32_t length = 0;
    if (!coded.ReadVarint32(&length)) {
        return false;
    }
    auto limit = coded.PushLimit(static_cast<int>(length));
    const bool ok = message->ParseFromCodedStream(&coded);
    coded.PopLimit(limit);
    return ok;
}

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
