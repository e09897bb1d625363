// The simulated USB port as a host sees the device: descriptors checked before it configures
// the device, and its serial port as a pseudo-terminal (open raises DTR, close drops it, bytes
// go both ways). The device side is the firmware's device stack with descriptors this test
// varies.
#include <tusb.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <molt/core/kernel.h>
#include <molt/core/testing/testing.h>
#include <sim/chip/chip.h>
#include <sim/usb/usb_port.h>

namespace {

using molt::testing::run_ok;
using sim::usb::UsbPort;

// ---- the device under test: a CDC-ACM device whose descriptors a case may spoil ----

std::vector<uint8_t> g_device = {18, 1, 0x00, 0x02, 0xEF, 0x02, 0x01, 64, 0xC1, 0x37,
                                 0x01, 0xF1, 0x00, 0x01, 1, 2, 3, 1};
// The spoil cases address this table by byte offset: the interface association starts at 9, the
// control interface at 17, the CDC header at 26, call management at 31, ACM at 36, the union at
// 40, the interrupt endpoint at 45, the data interface at 52 and the bulk endpoints at 61 and 68.
// The last one ends at 74, which gives the total length of 75 in bytes 2 and 3. Inserting or
// dropping a byte shifts the later offsets and changes that total.
std::vector<uint8_t> g_config = {
    9, 2, 75, 0, 2, 1, 0, 0x80, 50,        //
    8, 11, 0, 2, 2, 2, 0, 0,               //
    9, 4, 0, 0, 1, 2, 2, 0, 4,             //
    5, 0x24, 0, 0x20, 0x01,                //
    5, 0x24, 1, 0, 1,                      //
    4, 0x24, 2, 6,                         //
    5, 0x24, 6, 0, 1,                      //
    7, 5, 0x81, 3, 8, 0, 16,               //
    9, 4, 1, 0, 2, 0x0A, 0, 0, 0,          //
    7, 5, 0x02, 2, 64, 0, 0,               //
    7, 5, 0x82, 2, 64, 0, 0,               //
};
// The position is the string index: entry 0 is the language list, 1 to 3 are named by the device
// descriptor and 4 by the control interface. An empty entry stands for a string the device does
// not have.
std::vector<std::vector<uint16_t>> g_strings = {
    {0x0409}, {'A', 'c', 'm', 'e'}, {'P', 'o', 'r', 't'}, {'0', '1'}, {'C', 'D', 'C'}};
// Has one entry for each string above. The type is int so that -1 stays apart from every 16-bit
// header a case may set, such as 0x0307.
std::vector<int> g_string_header_override(5, -1);  // -1: the right type and length
// Must outlive the string callback, because the stack still reads the descriptor through the
// returned pointer afterwards.
std::vector<uint16_t> g_string_buffer;
// The mount, suspend and line-state callbacks in the order the stack made them. Nothing clears it,
// so a test that compares the whole list counts on finding it empty at its start.
std::vector<std::string> g_heard;

// Drives the device stack; the tud_ callbacks at the end of the file run from its event loop. The
// tests spawn it once the UsbPort has been constructed.
void stack_thread() {
    const tusb_rhport_init_t init = {TUSB_ROLE_DEVICE, TUSB_SPEED_AUTO};
    EXPECT_TRUE(tud_rhport_init(0, &init));
    for (;;) {
        // The largest timeout waits for the next event without limit, so the thread uses no time
        // while the bus is quiet.
        tud_task_ext(UINT32_MAX, false);
    }
}

// Sends back what arrives, upper-cased.
void echo_thread() {
    for (;;) {
        uint8_t buf[64];
        // Returns at once, with 0 when nothing has arrived.
        const uint32_t n = tud_cdc_n_read(0, buf, sizeof buf);
        for (uint32_t i = 0; i < n; i++) {
            if (buf[i] >= 'a' && buf[i] <= 'z') {
                buf[i] = static_cast<uint8_t>(buf[i] - 'a' + 'A');
            }
        }
        if (n) {
            tud_cdc_n_write(0, buf, n);
            // A write alone may leave less than a full packet waiting in the transmit buffer; the
            // flush sends the remainder.
            tud_cdc_n_write_flush(0);
        } else {
            // Since the read does not wait, the pause keeps this loop from spinning and lets the
            // other threads run.
            molt_delay_ms(1);
        }
    }
}

// ---- descriptor checks ----

struct SpoilCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table can capture nothing and work on the
    // global descriptors directly.
    void (*spoil)();
    const char* error;  // "" : the device is configured
};

// Each case but the valid ones breaks one rule, and the error text tells which check must catch
// it. For example, total length 74 cuts one byte off the last endpoint, and string header 0x020A
// keeps the right length of 10 for "Port" but has type 2 instead of 3. Where a case writes several
// bytes, they belong together: release 0x0100 is stored low byte first in bytes 29 and 30.
const SpoilCase kSpoils[] = {
    {"Valid", [] {}, ""},
    {"DeviceLength17", [] { g_device[0] = 17; }, "device descriptor has a wrong length or type"},
    {"DeviceType2", [] { g_device[1] = 2; }, "device descriptor has a wrong length or type"},
    {"Ep0PacketSize48", [] { g_device[7] = 48; }, "bad endpoint 0 packet size"},
    {"NoConfigurations", [] { g_device[17] = 0; }, "device descriptor is malformed"},
    {"TotalLengthCutsTheLastEndpoint", [] { g_config[2] = 74; }, "descriptor chain broken"},
    {"ZeroLengthDescriptorInChain", [] { g_config[9] = 0; }, "descriptor chain broken"},
    {"ThreeInterfacesClaimed", [] { g_config[4] = 3; }, "number of interfaces does not match"},
    {"DataInterfaceCountsOneEndpoint", [] { g_config[56] = 1; },
     "endpoint descriptor malformed or not counted"},
    {"BulkPacketSize48", [] { g_config[65] = 48; }, "endpoint packet size not allowed"},
    {"NoDataClass", [] { g_config[57] = 0xFF; }, "no CDC-ACM function"},
    {"AttributesWithoutBit7", [] { g_config[7] = 0x40; }, "configuration attributes lack bit 7"},
    {"OddStringLength", [] { g_string_header_override[1] = 0x0307; },
     "string 1 has a wrong length or type"},
    {"StringOfTypeConfiguration", [] { g_string_header_override[2] = 0x020A; },
     "string 2 has a wrong length or type"},
    {"LoneSurrogate", [] { g_strings[3] = {'0', 0xD800}; }, "string 3 is not valid UTF-16"},
    {"MissingProductString", [] { g_strings[2].clear(); }, "string 2 not received"},
    {"NoEnglish", [] { g_strings[0] = {0x0407}; }, ""},  // the first language serves
    // The function is checked by content: the association and the device class that goes
    // with it, and the CDC functional descriptors.
    {"DeviceClassCdc", [] { g_device[4] = 0x02; g_device[5] = 0; g_device[6] = 0; },
     "interface association in a device whose class is not 0xEF/0x02/0x01"},
    {"DeviceProtocol0", [] { g_device[6] = 0; },
     "interface association in a device whose class is not 0xEF/0x02/0x01"},
    {"NoAssociation", [] { g_config[10] = 0x0F; },
     "device class 0xEF/0x02/0x01 without an interface association"},
    {"AssociationOfOneInterface", [] { g_config[12] = 1; },
     "interface association does not cover the CDC function's two interfaces"},
    {"AssociationFromTheDataInterface", [] { g_config[11] = 1; g_config[12] = 1; },
     "interface association class differs from its first interface"},
    {"AssociationPastTheLastInterface", [] { g_config[11] = 1; },
     "interface association names interfaces that do not exist"},
    {"AssociationClassData", [] { g_config[13] = 0x0A; },
     "interface association class differs from its first interface"},
    {"AssociationSubclass0", [] { g_config[14] = 0; },
     "interface association class differs from its first interface"},
    {"NoHeader", [] { g_config[28] = 0x07; }, "CDC header descriptor missing or not first"},
    {"CdcRelease0100", [] { g_config[29] = 0x00; g_config[30] = 0x01; },
     "CDC header gives a CDC release below 1.10"},
    {"NoCallManagement", [] { g_config[33] = 0x07; },
     "CDC call management descriptor missing or naming another data interface"},
    {"CallManagementNamesInterface0", [] { g_config[35] = 0; },
     "CDC call management descriptor missing or naming another data interface"},
    {"NoAcm", [] { g_config[38] = 0x07; },
     "CDC ACM descriptor missing or without line coding and control lines"},
    {"AcmWithoutLineCoding", [] { g_config[39] = 0x04; },
     "CDC ACM descriptor missing or without line coding and control lines"},
    {"NoUnion", [] { g_config[42] = 0x07; }, "CDC union descriptor missing or naming other interfaces"},
    {"UnionControlIsTheDataInterface", [] { g_config[43] = 1; },
     "CDC union descriptor missing or naming other interfaces"},
    {"UnionSubordinateIsTheControlInterface", [] { g_config[44] = 0; },
     "CDC union descriptor missing or naming other interfaces"},
    {"CdcRelease0110", [] { g_config[29] = 0x10; g_config[30] = 0x01; }, ""},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in messages instead
// of the raw bytes of the struct.
void PrintTo(const SpoilCase& c, std::ostream* os) { *os << c.name; }

class UsbPortDescriptorTest : public ::testing::TestWithParam<SpoilCase> {};

TEST_P(UsbPortDescriptorTest, HostConfiguresOnlyAWellFormedDevice) {
    const SpoilCase& c = GetParam();
    // Changes the global tables before the stack starts, so the first descriptor request already
    // sees the spoiled bytes. Nothing puts them back; a case relies on starting from the unspoiled
    // tables.
    c.spoil();
    const std::string error = c.error;
    run_ok([error] {
        sim::Chip chip;
        // These cases need no pseudo-terminal. With the cable already in, enumeration can begin as
        // soon as the stack runs.
        UsbPort port{UsbPort::Options{.create_pty = false, .plugged = true}};
        molt::testing::spawn("UsbSrv", 16, stack_thread);
        // Time for the host to finish enumeration or give up; both outcomes are final states by
        // then.
        molt_delay_ms(500);
        if (error.empty()) {
            EXPECT_EQ(port.state(), UsbPort::State::Configured) << port.error();
            // Also holds in the NoEnglish case: the string callback ignores the language it is
            // asked for and returns the same text.
            EXPECT_EQ(port.strings().at(1), "Acme");
            EXPECT_EQ(port.strings().at(4), "CDC");
            EXPECT_TRUE(tud_mounted());
        } else {
            EXPECT_EQ(port.state(), UsbPort::State::Failed);
            // Compares by substring, so the port may put more detail around the expected text. The
            // full error is printed on a mismatch.
            EXPECT_NE(port.error().find(error), std::string::npos) << port.error();
            // A rejected device must not have been given a configuration, so the stack does not
            // count itself as mounted.
            EXPECT_FALSE(tud_mounted());
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbPortDescriptorTest, ::testing::ValuesIn(kSpoils),
                         [](const ::testing::TestParamInfo<SpoilCase>& info) {
                             // Becomes the last part of the test's name, so the case names must be
                             // unique and made of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// ---- bus events ----

TEST(UsbPortTest, SuspendResumeAndUnplugReachTheDevice) {
    run_ok([] {
        sim::Chip chip;
        UsbPort port{UsbPort::Options{.create_pty = false, .plugged = false}};
        molt::testing::spawn("UsbSrv", 16, stack_thread);
        molt_delay_ms(500);
        EXPECT_EQ(port.state(), UsbPort::State::Detached);  // no cable: nothing happens
        port.plug();
        molt_delay_ms(500);
        ASSERT_EQ(port.state(), UsbPort::State::Configured) << port.error();
        port.suspend();
        molt_delay_ms(2);
        // At 2 ms the idle time is still too short; the next delay brings it to 7 ms, past the
        // limit.
        EXPECT_FALSE(tud_suspended());  // the bus must be idle for 3 ms first
        molt_delay_ms(5);
        EXPECT_TRUE(tud_suspended());
        port.resume();
        molt_delay_ms(2);
        EXPECT_FALSE(tud_suspended());
        port.unplug();
        molt_delay_ms(20);
        EXPECT_EQ(port.state(), UsbPort::State::Detached);
        EXPECT_FALSE(tud_mounted());
        // The callbacks here record neither resume nor unplug, so those add no entry of their own.
        // The list holds two suspends although suspend() was called once, so it does not count
        // those calls.
        EXPECT_EQ(g_heard, (std::vector<std::string>{"mount", "suspend", "suspend"}));
    });
}

// ---- bulk IN reads ----

// The host's reads end as a real host's do: on a short or empty packet, or when the read is
// full. The packets are put on the bulk IN endpoint here as the controller driver would.
TEST(UsbPortTest, BulkReadEndsOnAShortOrEmptyPacket) {
    run_ok([] {
        sim::Chip chip;
        UsbPort port{UsbPort::Options{.create_pty = false, .plugged = true}};
        molt::testing::spawn("UsbSrv", 16, stack_thread);
        molt_delay_ms(500);
        ASSERT_EQ(port.state(), UsbPort::State::Configured) << port.error();
        // Opens the port from the host side without a pseudo-terminal, so the host starts reading
        // the bulk IN endpoint.
        port.host_open(true);
        molt_delay_ms(10);
        // Sends one packet from the device side and checks that a pending host read consumed it.
        // The vector stays alive through the delay, as the endpoint is given a pointer to its
        // bytes.
        auto put = [&](size_t length, uint8_t fill) {
            const std::vector<uint8_t> packet(length, fill);
            port.controller().ep_start(0x82, packet.data(), static_cast<uint16_t>(length));
            molt_delay_ms(1);
            EXPECT_FALSE(port.controller().ep_busy(0x82));  // the host took it
        };
        put(64, 'a');
        put(64, 'b');
        EXPECT_TRUE(port.host_take().empty());  // full packets: the read goes on
        // The empty packet adds no data but ends the read, so both earlier packets come out
        // together as 128 bytes.
        put(0, 0);
        std::vector<uint8_t> expected(64, 'a');
        expected.insert(expected.end(), 64, 'b');
        EXPECT_EQ(port.host_take(), expected);
        put(64, 'c');
        // 10 bytes is less than the packet size of 64, so this read ends by itself with 74 bytes.
        put(10, 'd');
        expected.assign(64, 'c');
        expected.insert(expected.end(), 10, 'd');
        EXPECT_EQ(port.host_take(), expected);
        // A read filled to its size ends without an empty packet.
        for (size_t i = 0; i < UsbPort::kHostReadSize / 64; i++) {
            put(64, static_cast<uint8_t>(i));
        }
        EXPECT_EQ(port.host_take().size(), UsbPort::kHostReadSize);
        // Closing the port cancels a read in progress.
        put(64, 'e');
        // The 64 bytes of 'e' belong to an unfinished read and must vanish with it. Otherwise the
        // last check would find 67 bytes instead of 3.
        port.host_open(false);
        molt_delay_ms(10);
        port.host_open(true);
        molt_delay_ms(10);
        put(3, 'f');
        EXPECT_EQ(port.host_take(), std::vector<uint8_t>(3, 'f'));
    });
}

// ---- the pseudo-terminal ----

// Reads from `fd` until `want` bytes came or the host's clock says 5 s passed without any.
std::string read_some(int fd, size_t want) {
    std::string got;
    // A read takes whatever is there, up to 256 bytes, so the result may be longer than `want`;
    // after a timeout, an error or end of file it is shorter. Callers compare the whole string and
    // so notice both. The 5 s start afresh with each chunk.
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) {
            break;
        }
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

std::string temp_dir() {
    // mkdtemp() writes the chosen name into this array and returns a pointer to it, so it must be
    // writable and be copied into the string before the function ends. On failure the result is
    // empty.
    char pattern[] = "/tmp/usb_port_test_XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir ? dir : "";
}

TEST(UsbPortTest, PseudoTerminalOpenRaisesDtrAndCloseDropsIt) {
    run_ok([] {
        sim::Chip chip;
        UsbPort port;
        const std::string dir = temp_dir();
        ASSERT_TRUE(port.set_link_path(dir + "/usb"));
        molt::testing::spawn("UsbSrv", 16, stack_thread);
        molt_delay_ms(500);
        ASSERT_EQ(port.state(), UsbPort::State::Configured) << port.error();
        EXPECT_EQ(tud_cdc_n_get_line_state(0), 0);
        for (int round = 0; round < 2; round++) {
            // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test
            // process.
            const int fd = open((dir + "/usb").c_str(), O_RDWR | O_NOCTTY);  // through the link
            ASSERT_GE(fd, 0);
            // The count runs on from the port's start, so round 0 waits for notices 1 and 2 and
            // round 1 for 3 and 4.
            ASSERT_TRUE(port.wait_pty_line_notices(2 * round + 1));
            // The notice shows that the port saw the open; the device still needs simulated time
            // to receive the control request.
            molt_delay_ms(10);
            // Bit 0 is DTR and bit 1 is RTS, so 3 means both are raised.
            EXPECT_EQ(tud_cdc_n_get_line_state(0), 3);
            EXPECT_EQ(port.control_lines_sent(), 3);
            close(fd);
            ASSERT_TRUE(port.wait_pty_line_notices(2 * round + 2));
            molt_delay_ms(10);
            EXPECT_EQ(tud_cdc_n_get_line_state(0), 0);
        }
        // The exact list also shows that each open and close reached the device once, with no
        // repeated request.
        EXPECT_EQ(g_heard, (std::vector<std::string>{"mount", "lines 1 1", "lines 0 0",
                                                     "lines 1 1", "lines 0 0"}));
        // The link has to go first, because rmdir() removes an empty directory only.
        unlink((dir + "/usb").c_str());
        rmdir(dir.c_str());
    });
}

TEST(UsbPortTest, BytesMakeARoundTripThroughThePseudoTerminal) {
    run_ok([] {
        sim::Chip chip;
        UsbPort port;
        molt::testing::spawn("UsbSrv", 16, stack_thread);
        molt::testing::spawn("Echo", 15, echo_thread);
        molt_delay_ms(500);
        ASSERT_EQ(port.state(), UsbPort::State::Configured) << port.error();
        const int fd = open(port.pty_path().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        termios tio{};
        ASSERT_EQ(tcgetattr(fd, &tio), 0);
        // With ECHO the line would send the device's own output back to it, and with ICANON reads
        // would be held until a newline.
        EXPECT_EQ(tio.c_lflag & (ECHO | ICANON), 0u);  // a raw serial line
        ASSERT_TRUE(port.wait_pty_line_notices(1));
        molt_delay_ms(10);
        std::string text;
        for (int i = 0; i < 40; i++) {
            // 10 lines of 12 bytes and 30 of 13 make 510 bytes, which need at least eight packets
            // of 64.
            text += "hello usb " + std::to_string(i) + "\n";  // several packets' worth
        }
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        // Waits until the port has taken all the bytes from the terminal; the delay after it gives
        // simulated time for the trip to the echo thread and back.
        ASSERT_TRUE(port.wait_pty_terminal_bytes(text.size()));
        molt_delay_ms(100);
        std::string upper = text;
        for (char& ch : upper) {
            if (ch >= 'a' && ch <= 'z') {
                ch = static_cast<char>(ch - 'a' + 'A');
            }
        }
        EXPECT_EQ(read_some(fd, upper.size()), upper);
        close(fd);
    });
}

}  // namespace

extern "C" {
// The stack gets the tables themselves, so whatever a spoil case wrote goes out on the bus
// unchanged.
uint8_t const* tud_descriptor_device_cb(void) { return g_device.data(); }
uint8_t const* tud_descriptor_configuration_cb(uint8_t) { return g_config.data(); }
uint16_t const* tud_descriptor_string_cb(uint8_t index, uint16_t) {
    // A null pointer makes the stack stall the request, which the host sees as a string it did not
    // receive.
    if (index >= g_strings.size() || g_strings[index].empty()) {
        return nullptr;
    }
    const auto& s = g_strings[index];
    // Reserves the first element for the header, with the characters after it.
    g_string_buffer.assign(1, 0);
    g_string_buffer.insert(g_string_buffer.end(), s.begin(), s.end());
    // The header has type 3 in the high byte and the length in bytes, itself included, in the low
    // byte: "Acme" gives 2 + 2 * 4 = 10, so 0x030A. An override replaces the header alone and
    // leaves the characters as they are.
    g_string_buffer[0] = g_string_header_override[index] >= 0
                             ? static_cast<uint16_t>(g_string_header_override[index])
                             : static_cast<uint16_t>(0x0300 | (2 + 2 * s.size()));
    return g_string_buffer.data();
}
void tud_mount_cb(void) { g_heard.push_back("mount"); }
void tud_suspend_cb(bool) { g_heard.push_back("suspend"); }
void tud_cdc_rx_cb(uint8_t) {}
void tud_cdc_line_state_cb(uint8_t, bool dtr, bool rts) {
    g_heard.push_back("lines " + std::to_string(dtr) + " " + std::to_string(rts));
}
void tud_cdc_tx_complete_cb(uint8_t) {}
}
