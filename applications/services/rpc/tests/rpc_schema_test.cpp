// The schema against an independent implementation: Google protobuf encodes every member, the
// bytes are pinned here, and the firmware's nanopb decoding reads them back. The frame header
// the firmware writes by hand is parsed by Google protobuf.
#include <frame.pb.h>
#include <input.pb.h>
#include <pb_decode.h>
#include <rpc.pb.h>
#include <rpc/rpc.h>

#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

// Google protobuf's generated classes (namespace Quarlo::Tern::...).
#include "cpp/rpc.pb.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace gpb = ::Quarlo::Tern;

// Gives the bytes as they travel: the body's length as a varint, then the body. An empty message
// becomes the single byte 0x00.
Bytes delimited(const gpb::Rpc::RpcMessage& message) {
    std::string body;
    EXPECT_TRUE(message.SerializeToString(&body));
    std::string out;
    {
        // The inner scope matters: the coded stream reserves space in the string and gives back
        // the unused part only when destroyed, so out has its final length after the closing
        // brace.
        google::protobuf::io::StringOutputStream raw(&out);
        google::protobuf::io::CodedOutputStream coded(&raw);
        coded.WriteVarint32(static_cast<uint32_t>(body.size()));
        coded.WriteRaw(body.data(), static_cast<int>(body.size()));
    }
    return Bytes(out.begin(), out.end());
}

// One message seen from both sides. build fills the Google class and check reads the nanopb
// struct, with the pinned bytes as the only link between them.
struct Golden {
    const char* name;
    std::function<void(gpb::Rpc::RpcMessage&)> build;
    // Includes the length prefix, so it compares directly with the result of delimited.
    Bytes bytes;
    // Runs before the decoded message is released, so it may follow pointers into it.
    std::function<void(const Quarlo_Tern_Rpc_RpcMessage&)> check;
};

std::vector<Golden> goldens() {
    return {
        {"frame",
         [](gpb::Rpc::RpcMessage& m) {
             // The inner fields take 2 + 2 + 2 + 2 + 6 = 14 bytes (0x0E); with the member key and
             // that length the body is 16 (0x10).
             auto* f = m.mutable_frame();
             f->set_width(2);
             f->set_height(3);
             f->set_encoding(gpb::Frame::RUN_LENGTH);
             // The explicit length is needed because the data begins with a zero byte, at which a
             // plain C string would end.
             f->set_data(std::string("\x00\x80\xff\x01\x02\x03", 6));
         },
         {0x10, 0x0A, 0x0E, 0x08, 0x02, 0x10, 0x03, 0x18, 0x01, 0x2A, 0x06, 0x00, 0x80, 0xFF,
          0x01, 0x02, 0x03},
         [](const Quarlo_Tern_Rpc_RpcMessage& m) {
             EXPECT_EQ(m.which_content, Quarlo_Tern_Rpc_RpcMessage_frame_tag);
             const Quarlo_Tern_Frame_Frame& f = m.content.frame;
             EXPECT_EQ(f.width, 2u);
             EXPECT_EQ(f.height, 3u);
             EXPECT_EQ(f.encoding, Quarlo_Tern_Frame_Encoding_RUN_LENGTH);
             // The builder never sets the pixel format, so it is absent from the bytes and must
             // decode to 0, which is L8.
             EXPECT_EQ(f.pixel_format, Quarlo_Tern_Frame_PixelFormat_L8);
             // A failed assertion leaves this lambda, so the null pointer is not followed below.
             ASSERT_NE(f.data, nullptr);
             EXPECT_EQ(Bytes(f.data->bytes, f.data->bytes + f.data->size),
                       (Bytes{0x00, 0x80, 0xFF, 0x01, 0x02, 0x03}));
         }},
        {"button_event",
         [](gpb::Rpc::RpcMessage& m) {
             // Both values are nonzero, so both fields appear: 0x08 0x03 for the button and 0x10
             // 0x01 for the action.
             m.mutable_button_event()->set_button(gpb::Input::KEY_2);
             m.mutable_button_event()->set_action(gpb::Input::RELEASE);
         },
         {0x06, 0x12, 0x04, 0x08, 0x03, 0x10, 0x01},
         [](const Quarlo_Tern_Rpc_RpcMessage& m) {
             EXPECT_EQ(m.which_content, Quarlo_Tern_Rpc_RpcMessage_button_event_tag);
             EXPECT_EQ(m.content.button_event.button, Quarlo_Tern_Input_Button_KEY_2);
             EXPECT_EQ(m.content.button_event.action, Quarlo_Tern_Input_ButtonAction_RELEASE);
         }},
        {"button_event_defaults",  // OK pressed: both fields absent on the wire
         [](gpb::Rpc::RpcMessage& m) { m.mutable_button_event(); },
         {0x02, 0x12, 0x00},
         [](const Quarlo_Tern_Rpc_RpcMessage& m) {
             // The member is recognised by its key alone, although its content has length 0.
             EXPECT_EQ(m.which_content, Quarlo_Tern_Rpc_RpcMessage_button_event_tag);
             EXPECT_EQ(m.content.button_event.button, Quarlo_Tern_Input_Button_OK);
             EXPECT_EQ(m.content.button_event.action, Quarlo_Tern_Input_ButtonAction_PRESS);
         }},
        {"touch_event",
         [](gpb::Rpc::RpcMessage& m) {
             auto* t = m.mutable_touch_event();
             t->set_type(gpb::Input::MOVE);
             // 300 is 2 * 128 + 44, so it is sent as 0xAC 0x02, low seven bits first. In the same
             // way 1234 is 9 * 128 + 82, sent as 0xD2 0x09, while 70 fits in the one byte 0x46.
             t->set_x(300);
             t->set_y(70);
             t->set_pressure(1234);
         },
         {0x0C, 0x1A, 0x0A, 0x08, 0x01, 0x10, 0xAC, 0x02, 0x18, 0x46, 0x20, 0xD2, 0x09},
         [](const Quarlo_Tern_Rpc_RpcMessage& m) {
             EXPECT_EQ(m.which_content, Quarlo_Tern_Rpc_RpcMessage_touch_event_tag);
             EXPECT_EQ(m.content.touch_event.type, Quarlo_Tern_Input_TouchType_MOVE);
             EXPECT_EQ(m.content.touch_event.x, 300u);
             EXPECT_EQ(m.content.touch_event.y, 70u);
             EXPECT_EQ(m.content.touch_event.pressure, 1234u);
         }},
        {"start_virtual_display_request",
         [](gpb::Rpc::RpcMessage& m) { m.mutable_start_virtual_display_request(); },
         {0x02, 0x22, 0x00},
         [](const Quarlo_Tern_Rpc_RpcMessage& m) {
             // The key is (4 << 3) | 2 = 0x22, followed by length 0; the two requests after this
             // one differ from it only in the key.
             EXPECT_EQ(m.which_content,
                       Quarlo_Tern_Rpc_RpcMessage_start_virtual_display_request_tag);
         }},
        {"stop_virtual_display_request",
         [](gpb::Rpc::RpcMessage& m) { m.mutable_stop_virtual_display_request(); },
         {0x02, 0x2A, 0x00},
         [](const Quarlo_Tern_Rpc_RpcMessage& m) {
             // Field 5 gives the key 0x2A here, the same byte that introduces data inside a frame;
             // the nesting level tells them apart.
             EXPECT_EQ(m.which_content, Quarlo_Tern_Rpc_RpcMessage_stop_virtual_display_request_tag);
         }},
        {"rpc_session_close_request",
         [](gpb::Rpc::RpcMessage& m) { m.mutable_rpc_session_close_request(); },
         {0x02, 0x32, 0x00},
         [](const Quarlo_Tern_Rpc_RpcMessage& m) {
             EXPECT_EQ(m.which_content, Quarlo_Tern_Rpc_RpcMessage_rpc_session_close_request_tag);
         }},
        {"empty",
         [](gpb::Rpc::RpcMessage&) {},
         {0x00},
         [](const Quarlo_Tern_Rpc_RpcMessage& m) { EXPECT_EQ(m.which_content, 0u); }},
    };
}

// Checks each case in two independent halves: Google's output against the pinned bytes, then
// nanopb's reading of those same pinned bytes. A mismatch in the first half therefore does not
// disturb the second.
TEST(RpcSchema, GoogleProtobufWritesThePinnedBytesAndTheFirmwareDecodesThem) {
    for (const Golden& g : goldens()) {
        SCOPED_TRACE(g.name);
        gpb::Rpc::RpcMessage message;
        g.build(message);
        EXPECT_EQ(delimited(message), g.bytes);

        // Starts from zero for each case, so no field can carry over from the case before.
        Quarlo_Tern_Rpc_RpcMessage decoded = Quarlo_Tern_Rpc_RpcMessage_init_zero;
        pb_istream_t stream = pb_istream_from_buffer(g.bytes.data(), g.bytes.size());
        // The delimited flag makes nanopb read the length prefix itself. A failure ends the whole
        // test, since the struct would not be fit to check.
        ASSERT_TRUE(pb_decode_ex(&stream, Quarlo_Tern_Rpc_RpcMessage_fields, &decoded,
                                 PB_DECODE_DELIMITED))
            << PB_GET_ERROR(&stream);
        // Nothing may be left over, which shows that the prefix covered the message exactly.
        EXPECT_EQ(stream.bytes_left, 0u);
        g.check(decoded);
        // Frees the pixel data that the decoder allocated for the frame case, so it has to follow
        // the check.
        pb_release(Quarlo_Tern_Rpc_RpcMessage_fields, &decoded);
    }
}

TEST(RpcSchema, EnumValuesAgreeWithGoogleProtobuf) {
    EXPECT_EQ(gpb::Input::Button_MAX, 12);
    // The maximum alone would not reveal a gap, so each number from 0 to 12 is tested as well.
    for (int b = 0; b <= gpb::Input::Button_MAX; b++) {
        EXPECT_TRUE(gpb::Input::Button_IsValid(b));
    }
    EXPECT_EQ(gpb::Input::PTT, Quarlo_Tern_Input_Button_PTT);
    EXPECT_EQ(gpb::Input::SW, Quarlo_Tern_Input_Button_SW);
    // Comparing Google's highest value with the last nanopb name shows a value added at the end on
    // one side only.
    EXPECT_EQ(gpb::Input::ButtonAction_MAX, Quarlo_Tern_Input_ButtonAction_RELEASE);
    EXPECT_EQ(gpb::Input::TouchType_MAX, Quarlo_Tern_Input_TouchType_END);
    EXPECT_EQ(gpb::Frame::Encoding_MAX, Quarlo_Tern_Frame_Encoding_DEFLATE_RUN_LENGTH);
    EXPECT_EQ(gpb::Frame::PixelFormat_MAX, Quarlo_Tern_Frame_PixelFormat_L8);
}

// The stream's fixed header, byte for byte, and Google protobuf reading a whole frame built
// from it.
TEST(RpcSchema, FrameHeaderIsTheFixedTwentyOneBytes) {
    uint8_t header[32] = {};
    const size_t size = rpc_frame_header_encode(header, sizeof header, 258, 144);
    // The first three bytes are 50 + 34 * 128 + 2 * 16384 = 37170, the message length. After the
    // key 0x0A, AE A2 02 is 37166, the frame length. 82 02 is the width 258, 90 01 the height 144,
    // and the last three bytes are 37152, the pixel count.
    const Bytes expected = {0xB2, 0xA2, 0x02, 0x0A, 0xAE, 0xA2, 0x02, 0x08, 0x82, 0x02, 0x10,
                            0x90, 0x01, 0x18, 0x00, 0x20, 0x00, 0x2A, 0xA0, 0xA2, 0x02};
    // Must hold before size is used to slice the header below.
    ASSERT_EQ(size, 21u);
    EXPECT_EQ(Bytes(header, header + size), expected);

    std::string wire(reinterpret_cast<const char*>(header), size);
    std::string pixels(258 * 144, '\0');
    for (size_t i = 0; i < pixels.size(); i++) {
        // The low byte of i * 7 runs through all 256 values before repeating, so lost or shifted
        // pixels would show in the final comparison.
        pixels[i] = static_cast<char>(i * 7);
    }
    wire += pixels;
    google::protobuf::io::ArrayInputStream raw(wire.data(), static_cast<int>(wire.size()));
    google::protobuf::io::CodedInputStream coded(&raw);
    coded.SetTotalBytesLimit(1 << 20);
    uint32_t length = 0;
    ASSERT_TRUE(coded.ReadVarint32(&length));
    EXPECT_EQ(length, 37170u);
    // The limit stops the parser at the end of this message, as the prefix says, and PopLimit
    // lifts it so that the end of the input can be tested.
    auto limit = coded.PushLimit(static_cast<int>(length));
    gpb::Rpc::RpcMessage message;
    ASSERT_TRUE(message.ParseFromCodedStream(&coded));
    coded.PopLimit(limit);
    // The whole wire is 21 + 37152 = 37173 bytes, which is the 3-byte prefix plus 37170.
    EXPECT_TRUE(coded.ExpectAtEnd() || coded.CurrentPosition() == static_cast<int>(wire.size()));
    ASSERT_TRUE(message.has_frame());
    EXPECT_EQ(message.frame().width(), 258u);
    EXPECT_EQ(message.frame().height(), 144u);
    EXPECT_EQ(message.frame().encoding(), gpb::Frame::PLAIN);
    EXPECT_EQ(message.frame().pixel_format(), gpb::Frame::L8);
    // Equality of all pixels also proves the boundary: a header one byte too long or too short
    // would shift them.
    EXPECT_EQ(message.frame().data(), pixels);

    // A header that does not fit is refused, not truncated.
    EXPECT_EQ(rpc_frame_header_encode(header, 20, 258, 144), 0u);
}

}  // namespace
