// The device stack with the device's descriptors, enumerated by the simulated host.
#include <tusb.h>
#include <tusb/usb_descriptors.h>

#include <gtest/gtest.h>

#include <molt/core/kernel.h>
#include <molt/core/testing/testing.h>
#include <sim/chip/chip.h>
#include <sim/usb/usb_port.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

using molt::testing::run_ok;
using sim::usb::UsbPort;

// What the stack told the application, in order.
std::vector<std::string> g_heard;
int g_received = 0;
int g_sent = 0;

// Initialization happens on this thread, as an application would do it. The thread then handles
// events without a time limit, so the tests need no polling of their own.
void stack_thread() {
    const tusb_rhport_init_t init = {TUSB_ROLE_DEVICE, TUSB_SPEED_AUTO};
    EXPECT_TRUE(tud_rhport_init(0, &init));
    for (;;) {
        tud_task_ext(UINT32_MAX, false);
    }
}

// A running stack with the host plugged in from the start. The chip is declared before the port,
// so it is built first and destroyed last. Enumeration must be over within the 400 ms, as most
// tests go straight to using the device.
struct Bench {
    sim::Chip chip;
    UsbPort port{UsbPort::Options{.create_pty = false, .plugged = true}};
    Bench() {
        g_heard.clear();
        molt::testing::spawn("UsbSrv", 16, stack_thread);
        molt_delay_ms(400);
    }
};

std::vector<uint8_t> bytes(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

// Builds the string descriptor expected on the wire: length, type 3, then each character as two
// bytes. "CDC" becomes 8, 3, 'C', 0, 'D', 0, 'C', 0. Plain ASCII text is assumed, since the high
// byte is fixed at zero.
std::vector<uint8_t> utf16_descriptor(const std::string& text) {
    std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text) {
        d.push_back(static_cast<uint8_t>(c));
        d.push_back(0);
    }
    return d;
}

TEST(UsbStackTest, HostEnumeratesTheDeviceWithItsDescriptors) {
    run_ok([] {
        Bench bench;
        ASSERT_EQ(bench.port.state(), UsbPort::State::Configured) << bench.port.error();
        // A byte-for-byte comparison shows that the replies on endpoint 0 were neither cut short
        // nor padded, although the configuration is longer than one 64-byte packet.
        EXPECT_EQ(bench.port.device_descriptor(),
                  bytes(usb_device_descriptor, sizeof usb_device_descriptor));
        EXPECT_EQ(bench.port.configuration_descriptor(),
                  bytes(usb_configuration_descriptor, sizeof usb_configuration_descriptor));
        // 0x0409 is the language code for US English; string index 0 lists it.
        EXPECT_EQ(bench.port.languages(), (std::vector<uint16_t>{0x0409}));
        const std::map<uint8_t, std::string> expected = {
            {1, "Quarlo Labs"},
            {2, "Quarlo Tern MCU Debug 51A7C0DE2350A001"},
            {3, "quar_tern_mcu"},
            {4, "CDC"},
        };
        EXPECT_EQ(bench.port.strings(), expected);
        for (const auto& [index, text] : expected) {
            // The decoded strings are compared above; the raw bytes also prove the length and type
            // header that tud_descriptor_string_cb() supplies.
            EXPECT_EQ(bench.port.raw_strings().at(index), utf16_descriptor(text)) << int(index);
        }
        // A single "mount" means the configuration was selected once and no stray suspend was
        // reported during plugging in.
        EXPECT_EQ(g_heard, (std::vector<std::string>{"mount"}));
        EXPECT_TRUE(tud_mounted());
        EXPECT_TRUE(tud_connected());
        EXPECT_FALSE(tud_suspended());
        sim::usb::Controller& c = bench.port.controller();
        // These are the results of the descriptor walk in configure(): each endpoint was opened
        // with the type and packet size its descriptor gives.
        EXPECT_EQ(c.ep_type(0x81), UsbEpTypeInterrupt);
        EXPECT_EQ(c.ep_max_packet(0x81), 8);
        EXPECT_EQ(c.ep_type(0x02), UsbEpTypeBulk);
        EXPECT_EQ(c.ep_type(0x82), UsbEpTypeBulk);
        EXPECT_EQ(c.ep_max_packet(0x82), 64);
        // The address is applied when the status stage completes, so a nonzero value shows that
        // the delayed step took place.
        EXPECT_NE(c.address(), 0);
    });
}

TEST(UsbStackTest, OpeningAndClosingTheHostPortSetsTheControlLines) {
    run_ok([] {
        Bench bench;
        bench.port.host_open(true);
        molt_delay_ms(10);
        // Bit 0 is DTR and bit 1 is RTS, so 3 means both are set.
        EXPECT_EQ(tud_cdc_n_get_line_state(0), 3);
        EXPECT_TRUE(tud_cdc_n_connected(0));
        cdc_line_coding_t coding{};
        tud_cdc_n_get_line_coding(0, &coding);
        // Before the host sets anything, the line coding reads as 115200 baud with 8 data bits;
        // parity 0 is none and stop bits 0 is one stop bit.
        EXPECT_EQ(coding.bit_rate, 115200u);
        EXPECT_EQ(coding.data_bits, 8);
        EXPECT_EQ(coding.parity, 0);
        EXPECT_EQ(coding.stop_bits, 0);
        bench.port.host_open(false);
        molt_delay_ms(10);
        EXPECT_FALSE(tud_cdc_n_connected(0));
        // One entry per change: both lines on at opening, both off at closing, each for interface
        // 0.
        EXPECT_EQ(g_heard, (std::vector<std::string>{"mount", "lines 0 1 1", "lines 0 0 0"}));
        EXPECT_EQ(bench.port.control_lines_sent(), 0);
    });
}

// A host that sends faster than the application reads is held back; nothing is lost.
TEST(UsbStackTest, ReceivedDataIsHeldBackNotDropped) {
    run_ok([] {
        Bench bench;
        bench.port.host_open(true);
        std::vector<uint8_t> sent(2000);
        for (size_t i = 0; i < sent.size(); i++) {
            // Steps of 13 run through all 256 byte values before repeating, so a lost or doubled
            // 64-byte packet shifts the pattern and the comparison fails.
            sent[i] = static_cast<uint8_t>(i * 13 + 5);
        }
        bench.port.host_send(sent.data(), sent.size());
        molt_delay_ms(100);
        // With nobody reading, the receive buffer fills to the last byte and the rest stays with
        // the host.
        EXPECT_EQ(tud_cdc_n_available(0), CFG_TUD_CDC_RX_BUFSIZE);
        std::vector<uint8_t> got;
        // Reading makes room, which lets the stack take more. The pause on an empty read gives its
        // thread time to run; the loop ends when all 2000 bytes are there.
        while (got.size() < sent.size()) {
            uint8_t buf[100];
            const uint32_t n = tud_cdc_n_read(0, buf, sizeof buf);
            got.insert(got.end(), buf, buf + n);
            if (n == 0) {
                molt_delay_ms(1);
            }
        }
        EXPECT_EQ(got, sent);
        EXPECT_GT(g_received, 0);
    });
}

// Room that appears while the bus is suspended (the application reads then) is taken up as
// soon as the bus resumes: the OUT endpoint is armed again and the rest arrives.
TEST(UsbStackTest, ReceivingGoesOnAfterAResume) {
    run_ok([] {
        Bench bench;
        bench.port.host_open(true);
        // The extra 100 bytes do not fit, so the transfer is sure to be held back when the suspend
        // comes.
        std::vector<uint8_t> sent(CFG_TUD_CDC_RX_BUFSIZE + 100);
        for (size_t i = 0; i < sent.size(); i++) {
            sent[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        bench.port.host_send(sent.data(), sent.size());
        molt_delay_ms(50);
        ASSERT_EQ(tud_cdc_n_available(0), CFG_TUD_CDC_RX_BUFSIZE);  // full: the host is held back
        bench.port.suspend();
        molt_delay_ms(10);
        ASSERT_TRUE(tud_suspended());
        std::vector<uint8_t> got(CFG_TUD_CDC_RX_BUFSIZE);
        // Empties the buffer while the bus cannot carry data. No further read happens before the
        // resume, so it is the resume itself that must get the endpoint going again.
        ASSERT_EQ(tud_cdc_n_read(0, got.data(), CFG_TUD_CDC_RX_BUFSIZE), CFG_TUD_CDC_RX_BUFSIZE);
        bench.port.resume();
        molt_delay_ms(50);
        // Larger than the 100 bytes still due, so surplus bytes would show up in the comparison.
        uint8_t rest[200];
        const uint32_t n = tud_cdc_n_read(0, rest, sizeof rest);
        got.insert(got.end(), rest, rest + n);
        EXPECT_EQ(got, sent);
    });
}

// Discarding what was received makes room at once: the host's next bytes come in.
TEST(UsbStackTest, ReadFlushDiscardsAndTakesMore) {
    run_ok([] {
        Bench bench;
        bench.port.host_open(true);
        // One full 64-byte packet more than the buffer holds.
        std::vector<uint8_t> old(CFG_TUD_CDC_RX_BUFSIZE + 64, 'o');
        bench.port.host_send(old.data(), old.size());
        molt_delay_ms(50);
        ASSERT_EQ(tud_cdc_n_available(0), CFG_TUD_CDC_RX_BUFSIZE);
        tud_cdc_n_read_flush(0);
        molt_delay_ms(50);
        EXPECT_EQ(tud_cdc_n_available(0), 64u);  // what the host still held
        // Removes those 64 old bytes, so that the read below can find nothing but the new ones.
        tud_cdc_n_read_flush(0);
        const uint8_t fresh[] = {'n', 'e', 'w'};
        bench.port.host_send(fresh, sizeof fresh);
        molt_delay_ms(10);
        uint8_t buf[8];
        ASSERT_EQ(tud_cdc_n_read(0, buf, sizeof buf), 3u);
        EXPECT_EQ(std::string(buf, buf + 3), "new");
    });
}

TEST(UsbStackTest, WritesReachTheHostInPackets) {
    run_ok([] {
        Bench bench;
        bench.port.host_open(true);
        std::vector<uint8_t> text(64 * 3);  // whole packets: the last ends with an empty one
        for (size_t i = 0; i < text.size(); i++) {
            text[i] = static_cast<uint8_t>('a' + i % 26);
        }
        EXPECT_EQ(tud_cdc_n_write(0, text.data(), static_cast<uint32_t>(text.size())), text.size());
        tud_cdc_n_write_flush(0);
        molt_delay_ms(10);
        EXPECT_EQ(bench.port.host_take(), text);
        // All the space is free again, so nothing is left behind in the buffer after the last
        // packet.
        EXPECT_EQ(tud_cdc_n_write_available(0), CFG_TUD_CDC_TX_BUFSIZE);
        EXPECT_GE(g_sent, 3);
        // A later write still goes out: the endpoint was not left busy.
        const uint8_t more[] = {'!'};
        tud_cdc_n_write(0, more, 1);
        tud_cdc_n_write_flush(0);
        molt_delay_ms(10);
        EXPECT_EQ(bench.port.host_take(), (std::vector<uint8_t>{'!'}));
    });
}

TEST(UsbStackTest, SuspendResumeUnplugAndPlugAgain) {
    run_ok([] {
        Bench bench;
        bench.port.suspend();
        molt_delay_ms(10);
        EXPECT_TRUE(tud_suspended());
        // A suspend keeps the configuration: the device stays mounted and needs no new enumeration
        // to go on.
        EXPECT_TRUE(tud_mounted());
        bench.port.resume();
        molt_delay_ms(10);
        EXPECT_FALSE(tud_suspended());
        bench.port.unplug();
        molt_delay_ms(20);
        // Unplugging goes through reset_state(), which clears both the configuration and the
        // suspended flag.
        EXPECT_FALSE(tud_mounted());
        EXPECT_FALSE(tud_suspended());
        bench.port.plug();
        molt_delay_ms(400);
        EXPECT_TRUE(tud_mounted());
        // Once at the start and once after plugging in again; the resume in between did not cause
        // one.
        EXPECT_EQ(bench.port.enumerations(), 2u);
        // The second "suspend" belongs to the unplugging: the bus falls idle while the device
        // still counts as connected. Plugging in adds none, because `connected` is false until the
        // next setup packet.
        EXPECT_EQ(g_heard, (std::vector<std::string>{"mount", "suspend", "suspend", "mount"}));
    });
}

// There is one CDC interface, number 0. Calls for number 1 must report nothing done rather than
// fall through to the existing one.
TEST(UsbStackTest, OtherCdcInterfacesReadAndWriteNothing) {
    run_ok([] {
        Bench bench;
        uint8_t buf[4] = {1, 2, 3, 4};
        EXPECT_EQ(tud_cdc_n_write(1, buf, 4), 0u);
        EXPECT_EQ(tud_cdc_n_read(1, buf, 4), 0u);
        EXPECT_EQ(tud_cdc_n_available(1), 0u);
        EXPECT_EQ(tud_cdc_n_write_available(1), 0u);
        EXPECT_EQ(tud_cdc_n_write_flush(1), 0u);
        EXPECT_FALSE(tud_cdc_n_connected(1));
    });
}

// Sets up the chip and port by hand, because Bench starts a thread that would already have
// initialized the stack.
TEST(UsbStackTest, InitRefusesWhatTheControllerCannotDo) {
    run_ok([] {
        sim::Chip chip;
        UsbPort port{UsbPort::Options{.create_pty = false, .plugged = true}};
        const tusb_rhport_init_t host = {TUSB_ROLE_HOST, TUSB_SPEED_AUTO};
        const tusb_rhport_init_t high = {TUSB_ROLE_DEVICE, TUSB_SPEED_HIGH};
        const tusb_rhport_init_t device = {TUSB_ROLE_DEVICE, TUSB_SPEED_AUTO};
        EXPECT_FALSE(tud_rhport_init(0, &host));
        EXPECT_FALSE(tud_rhport_init(0, &high));
        EXPECT_FALSE(tud_rhport_init(1, &device));
        // The refused calls must leave no trace, or the valid call below would return early as a
        // repeated one.
        EXPECT_FALSE(tud_inited());
        EXPECT_TRUE(tud_rhport_init(0, &device));
        EXPECT_TRUE(tud_rhport_init(0, &device));  // a second call does nothing
        EXPECT_TRUE(tud_inited());
    });
}

}  // namespace

extern "C" {
// These callbacks stand in for the application. Mount and suspend are called from tud_task_ext(),
// so their entries appear in the order in which the stack handled the events.
void tud_mount_cb(void) { g_heard.push_back("mount"); }
void tud_suspend_cb(bool) { g_heard.push_back("suspend"); }
void tud_cdc_rx_cb(uint8_t) { g_received++; }
void tud_cdc_line_state_cb(uint8_t itf, bool dtr, bool rts) {
    g_heard.push_back("lines " + std::to_string(itf) + " " + std::to_string(dtr) + " " +
                      std::to_string(rts));
}
void tud_cdc_tx_complete_cb(uint8_t) { g_sent++; }
}

namespace {

// Requests on endpoint 0 beyond enumeration, each with what the device must answer.
struct RequestCase {
    const char* name;
    // The eight raw bytes of the setup packet: request type, request, then value, index and length
    // with the low byte first. {0x80, 6, 5, 3, 0x09, 0x04, 255, 0} asks for string 5 in language
    // 0x0409, up to 255 bytes.
    std::vector<uint8_t> setup;
    std::vector<uint8_t> out;  // data stage from the host
    bool ok;                   // false: the device stalls
    std::vector<uint8_t> reply;
    size_t reply_length;       // checked when `reply` is empty and `ok`
};

// GoogleTest finds this by name and prints the case's name in failures instead of raw bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

// The 75-byte configuration is asked for with 64 and with 255, so both the cut and the full reply
// are covered. In the line coding, 0x00, 0xC2, 0x01, 0x00 is 0x0001C200, or 115200. The line
// coding sent to interface 1 passes the ownership check, and its data is received before the class
// refuses it; the unknown request 0x7F is refused at the setup stage. The address request fails
// because the device is already configured.
const RequestCase kRequests[] = {
    {"StringAboveFourStalls", {0x80, 6, 5, 3, 0x09, 0x04, 255, 0}, {}, false, {}, 0},
    {"DeviceQualifierStalls", {0x80, 6, 0, 6, 0, 0, 10, 0}, {}, false, {}, 0},
    {"ConfigurationCutToOnePacket", {0x80, 6, 0, 2, 0, 0, 64, 0}, {}, true, {}, 64},
    {"ConfigurationInFull", {0x80, 6, 0, 2, 0, 0, 255, 0}, {}, true, {}, 75},
    {"DeviceStatus", {0x80, 0, 0, 0, 0, 0, 2, 0}, {}, true, {0, 0}, 2},
    {"Configuration", {0x80, 8, 0, 0, 0, 0, 1, 0}, {}, true, {1}, 1},
    {"InterfaceAlternate", {0x81, 10, 0, 0, 1, 0, 1, 0}, {}, true, {0}, 1},
    {"AlternateSetting1Stalls", {0x01, 11, 1, 0, 1, 0, 0, 0}, {}, false, {}, 0},
    {"LineCoding", {0xA1, 0x21, 0, 0, 0, 0, 7, 0}, {}, true, {0x00, 0xC2, 0x01, 0x00, 0, 0, 8}, 7},
    {"SetLineCodingToDataInterfaceStalls", {0x21, 0x20, 0, 0, 1, 0, 7, 0},
     {0x80, 0x25, 0, 0, 0, 0, 8}, false, {}, 0},
    {"UnknownClassRequestStalls", {0x21, 0x7F, 0, 0, 0, 0, 0, 0}, {}, false, {}, 0},
    {"InterfaceOutOfRangeStalls", {0x81, 10, 0, 0, 7, 0, 1, 0}, {}, false, {}, 0},
    {"SendBreak", {0x21, 0x23, 0xFF, 0xFF, 0, 0, 0, 0}, {}, true, {}, 0},
    {"RemoteWakeupStalls", {0x00, 3, 1, 0, 0, 0, 0, 0}, {}, false, {}, 0},
    {"SetAddressWhileConfiguredStalls", {0x00, 5, 9, 0, 0, 0, 0, 0}, {}, false, {}, 0},
};

class UsbStackRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(UsbStackRequestTest, DeviceAnswersOrStalls) {
    const RequestCase c = GetParam();
    run_ok([c] {
        Bench bench;
        ASSERT_EQ(bench.port.state(), UsbPort::State::Configured) << bench.port.error();
        // `done` tells an unanswered request from a stalled one, which leaves `ok` false as well.
        bool done = false, ok = false;
        std::vector<uint8_t> reply;
        auto record = [&](bool result, std::vector<uint8_t> data) {
            done = true;
            ok = result;
            reply = std::move(data);
        };
        bench.port.control_request(c.setup, c.out, record);
        molt_delay_ms(10);
        ASSERT_TRUE(done);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            // The length is checked for each accepted request, the contents where the row lists
            // them; the configuration's bytes are compared in the enumeration test.
            EXPECT_EQ(reply.size(), c.reply_length);
            if (!c.reply.empty()) {
                EXPECT_EQ(reply, c.reply);
            }
        }
        // A stall ends only that request: the next one is answered.
        done = false;
        // Asks for the current configuration. The answer 1 also shows that the refused request,
        // such as the one for a new address, did not unconfigure the device.
        bench.port.control_request({0x80, 8, 0, 0, 0, 0, 1, 0}, {}, record);
        molt_delay_ms(10);
        EXPECT_TRUE(done && ok);
        EXPECT_EQ(reply, (std::vector<uint8_t>{1}));
    });
}

// Each row becomes a test of its own, named after it. GoogleTest requires these names to be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, UsbStackRequestTest, ::testing::ValuesIn(kRequests),
                         [](const ::testing::TestParamInfo<RequestCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(UsbStackTest, LineCodingSetByTheHostIsKept) {
    run_ok([] {
        Bench bench;
        bool ok = false;
        // 0x80, 0x25 is 0x2580, or 9600 baud, followed by two stop bits, even parity and 7 data
        // bits. The bytes arrive in the control buffer first and reach the class when the data
        // stage is complete.
        bench.port.control_request({0x21, 0x20, 0, 0, 0, 0, 7, 0}, {0x80, 0x25, 0, 0, 2, 2, 7},
                                   [&](bool result, std::vector<uint8_t>) { ok = result; });
        molt_delay_ms(10);
        EXPECT_TRUE(ok);
        cdc_line_coding_t coding{};
        tud_cdc_n_get_line_coding(0, &coding);
        // Each value differs from the default, so a coding that was acknowledged but not stored
        // would fail here.
        EXPECT_EQ(coding.bit_rate, 9600u);
        EXPECT_EQ(coding.stop_bits, 2);
        EXPECT_EQ(coding.parity, 2);
        EXPECT_EQ(coding.data_bits, 7);
    });
}

// A halted bulk endpoint reports it; clearing the halt lets data flow again.
TEST(UsbStackTest, EndpointHaltIsReportedAndCleared) {
    run_ok([] {
        Bench bench;
        bench.port.host_open(true);
        std::vector<uint8_t> status;
        // The first 0x82 is the request type, a read from an endpoint; the second is the endpoint
        // asked about, number 2 IN.
        auto get_status = [&] {
            bench.port.control_request({0x82, 0, 0, 0, 0x82, 0, 2, 0}, {},
                                       [&](bool, std::vector<uint8_t> d) { status = std::move(d); });
            molt_delay_ms(10);
        };
        bool ok = false;
        // Request 3 sets a feature, and value 0 is endpoint halt. The request itself succeeds on
        // endpoint 0 while endpoint 2 IN goes into the stall.
        bench.port.control_request({0x02, 3, 0, 0, 0x82, 0, 0, 0}, {},
                                   [&](bool r, std::vector<uint8_t>) { ok = r; });
        molt_delay_ms(10);
        EXPECT_TRUE(ok);
        get_status();
        // Bit 0 of the first byte is the halt flag, taken from dcd_edpt_stalled().
        EXPECT_EQ(status, (std::vector<uint8_t>{1, 0}));
        // Request 1 clears the feature. The stall dropped any transfer in progress, so the class
        // is also told to start the endpoint again.
        bench.port.control_request({0x02, 1, 0, 0, 0x82, 0, 0, 0}, {},
                                   [&](bool r, std::vector<uint8_t>) { ok = r; });
        molt_delay_ms(10);
        EXPECT_TRUE(ok);
        get_status();
        EXPECT_EQ(status, (std::vector<uint8_t>{0, 0}));
        const uint8_t text[] = {'u', 'p'};
        tud_cdc_n_write(0, text, 2);
        tud_cdc_n_write_flush(0);
        molt_delay_ms(10);
        // A cleared status alone would not prove this: the write gets through only if the class no
        // longer takes the endpoint for busy.
        EXPECT_EQ(bench.port.host_take(), (std::vector<uint8_t>{'u', 'p'}));
    });
}

}  // namespace
