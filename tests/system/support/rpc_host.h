// The host side of an RPC session on the booted firmware's USB port, spoken by Google protobuf:
// length-delimited messages, a host that types and collects, a session opened through "rpc".
#pragma once

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cpp/rpc.pb.h"
#include "system_fixture.h"

namespace rpc_host {


namespace gpb = ::Quarlo::Tern;

// Plays the host end of a protobuf session over the simulated device's USB port. Requests go out
// as varint-prefixed bytes, and replies pile up in one text buffer that the waiting calls poll
// while they step virtual time. Opening the session comes first: it boots, reaches the prompt,
// starts "rpc" and trims the buffer.
constexpr size_t kHeader = 21;
constexpr size_t kFrameWire = kHeader + 258 * 144;
// The explicit length is needed because the literal holds zero bytes; built from the pointer
// alone, the string would end at the first.
const std::string kFixedHeader("\xB2\xA2\x02\x0A\xAE\xA2\x02\x08\x82\x02\x10\x90\x01\x18\x00\x20"
                               "\x00\x2A\xA0\xA2\x02",
                               kHeader);

inline std::string delimited(const gpb::Rpc::RpcMessage& message) {
    std::string body = message.SerializeAsString();
    std::string out;
    {
        // Both streams must be destroyed before out is read: StringOutputStream grows the string
        // ahead of use, and the coded stream's destructor gives back the unused tail. A 300-byte
        // body gets the prefix AC 02.
        google::protobuf::io::StringOutputStream raw(&out);
        google::protobuf::io::CodedOutputStream coded(&raw);
        coded.WriteVarint32(static_cast<uint32_t>(body.size()));
    }
    return out + body;
}

inline gpb::Rpc::RpcMessage start() {
    gpb::Rpc::RpcMessage m;
    // The mutable accessor alone marks the empty submessage as present, so it is serialised with
    // no field set.
    m.mutable_start_virtual_display_request();
    return m;
}
inline gpb::Rpc::RpcMessage stop() {
    gpb::Rpc::RpcMessage m;
    m.mutable_stop_virtual_display_request();
    return m;
}
inline gpb::Rpc::RpcMessage close_request() {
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
            // Counts all that text still holds, not bytes new since the call, so consumed data
            // must be erased first.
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
        // Removes the marker and everything before it; bytes collected behind it stay as the start
        // of the message stream.
        host.text.erase(0, host.text.find('\xFD') + 1);
        return true;
    }
};

// Parses one frame at the front of `bytes` with Google protobuf.
inline bool parse_frame(const std::string& bytes, gpb::Rpc::RpcMessage* message) {
    google::protobuf::io::ArrayInputStream raw(bytes.data(), static_cast<int>(bytes.size()));
    google::protobuf::io::CodedInputStream coded(&raw);
    uint32_t length = 0;
    if (!coded.ReadVarint32(&length)) {
        return false;
    }
    // The limit ends parsing at this frame's length, so bytes of a following frame are not taken
    // for its fields.
    auto limit = coded.PushLimit(static_cast<int>(length));
    const bool ok = message->ParseFromCodedStream(&coded);
    coded.PopLimit(limit);
    return ok;
}

}  // namespace rpc_host
