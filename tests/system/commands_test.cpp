// The system commands as a developer uses them on the USB command line: the whole firmware boots
// on the simulated board, a terminal types commands and reads what comes back; what the commands
// report is compared with the simulated buses, expander pins, flash image and panel.
#include <gtest/gtest.h>

#include <sim/chip/i2c_bus.h>
#include <sim/devices/bq2579x.h>
#include <sim/devices/bq28z620.h>
#include <sim/devices/pcal6416.h>
#include <sim/world/power_world.h>
#include <gui/assets/assets.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "system_fixture.h"

namespace {

// The leading line break is part of the match, so the prompt is found only at the start of a line.
// run() cuts its result before these bytes: output that ends in "\r\n" keeps that pair, because
// the prompt brings its own.
constexpr const char* kPrompt = "\r\ncontrol>: ";

// Wraps the device's USB serial port. text only grows during a test, so an offset taken from
// text.size() stays valid, and a search from it cannot match output of an earlier command.
struct Terminal {
    system_test::Device& device;
    std::string text;

    // Moves what the simulated host has received to the end of text. Output that has not been
    // collected is invisible to the searches, so tests call this before they take an offset.
    void collect() {
        const std::vector<uint8_t> bytes = device.usb().host_take();
        text.append(bytes.begin(), bytes.end());
    }
    // Hands the bytes to the host side of the port and runs no simulated time here; the waits and
    // run_for() calls that follow do that.
    void type(const std::string& bytes) {
        device.usb().host_send(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    // Searches before it runs any time, so text that is already there succeeds at once. It then
    // advances the device in steps of 5 ms: the default limit of 3,000,000 us gives 601 searches.
    // The limit is simulated time, not time on the test machine.
    bool wait_for(const std::string& needle, size_t from, uint64_t timeout_us = 3'000'000) {
        for (uint64_t waited = 0; waited <= timeout_us; waited += 5'000) {
            collect();
            if (text.find(needle, from) != std::string::npos) {
                return true;
            }
            device.run_for(5'000);
        }
        return false;
    }
    // Types a command line and returns what the command printed: the bytes between the line's
    // echo and the next prompt. "<no prompt>" when the prompt did not come back.
    std::string run(const std::string& line, uint64_t timeout_us = 5'000'000) {
        // Output still pending from earlier must be in text before the offset is taken, or it
        // would count as part of this command's answer.
        collect();
        const size_t from = text.size();
        type(line + "\r");
        // The Enter key is sent as "\r" but echoed as "\r\n". The search is for the echoed form,
        // so a line echoed only in part does not count.
        const std::string echo = line + "\r\n";
        if (!wait_for(echo, from, timeout_us)) {
            return "<no echo>";
        }
        // For "gpio m40 1" the text reads "gpio m40 1\r\nPin m40 => 1\r\ncontrol>: ". start lies
        // just after the first line break, and the result is "Pin m40 => 1".
        const size_t start = text.find(echo, from) + echo.size();
        // This wait has the full limit again, so one run() may take up to about twice timeout_us
        // of simulated time.
        if (!wait_for(kPrompt, start, timeout_us)) {
            // What did arrive is kept after the marker, so a failed comparison shows how far the
            // command got.
            return "<no prompt>" + text.substr(start);
        }
        return text.substr(start, text.find(kPrompt, start) - start);
    }
};

// GoogleTest builds a new fixture for each test, so each one boots its own device, and a wiped
// store or programmed OTP does not carry over to the next.
class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        // The port is opened only after the startup message and another half second of simulated
        // time, so the session begins on a system that is already up.
        ASSERT_TRUE(device.boot_until("Startup complete")) << device.log();
        device.run_for(500'000);
        device.usb().host_open(true);
        // Looks for the bare prompt from the start of text, without the line break that kPrompt
        // demands, and so does not depend on what the session prints before it.
        ASSERT_TRUE(term.wait_for("control>: ", 0)) << term.text;
    }
    void TearDown() override {
        // A firmware that halted during a test fails it here, even if the checks in the body
        // passed. The reboot test sets the flag because there the halt is the wanted result.
        if (!expect_reset) {
            EXPECT_FALSE(device.halted()) << device.log();
        }
    }
    bool expect_reset = false;
    system_test::Device device;
    // Holds a reference to device, so it has to stay declared after it: members are built in this
    // order and destroyed in reverse.
    Terminal term{device, {}};
};

// Expected for "log ?" and for an unknown level alike. The bytes E2 80 94 are the UTF-8 form of a
// long dash, written as escapes so the comparison does not depend on the encoding of the source.
const char* const kLogLevels =
    "<log> \xE2\x80\x94 start logging using the current level from the system settings\r\n"
    "<log error> \xE2\x80\x94 only critical errors and other important messages\r\n"
    "<log warn> \xE2\x80\x94 non-critical errors and warnings including <log error>\r\n"
    "<log info> \xE2\x80\x94 non-critical information including <log warn>\r\n"
    "<log default> \xE2\x80\x94 the default system log level (equivalent to <log info>)\r\n"
    "<log debug> \xE2\x80\x94 debug information including <log info> (may impact system "
    "performance)\r\n"
    "<log trace> \xE2\x80\x94 system traces including <log debug> (may impact system "
    "performance)\r\n";

// The "\r\r\n" after "Cmd list:" is what the terminal receives. The comparison is exact, so
// reducing it to "\r\n" would fail the test; the same holds for the other usage texts with a
// doubled "\r".
const char* const kI2cUsage =
    "Usage:\r\ni2c <cmd>\r\nCmd list:\r\r\n"
    "\tlist  - List available I2C buses\r\n"
    "\tsearch <bus_name> - Search for devices on the specified I2C bus\r\n"
    "\twrite <bus_name> <device_hex> <reg_hex> <data_hex> - Write data to the specified I2C "
    "device\r\n"
    "\tread <bus_name> <device_hex> <reg_hex> <length> - Read data from the specified I2C "
    "device\r\n";

// Lists nine outputs, 0 to 8, and two values. The cases "9 1" and "1 2" each step one past the end
// of one of these lists.
const char* const kExpanderUsage =
    "Usage:  <GPIO_OUT_NUMBER> <VALUE>\r\nWhere <GPIO_OUT_NUMBER> is:\r\n\tUSB2.0_SEL \t\t0 "
    "\r\n\tHUB_PWR_EN \t\t1\r\n\tTYPE-A_UP_SW_EN \t2 \r\n\tVCC5V0_DEVICE_S0_EN \t3 "
    "\r\n\tVCC5V0_SYS_S5_EN \t4 \r\n\tGPIO_5V0_EN \t\t5 \r\n\tGPIO_3V3_EN \t\t6 "
    "\r\n\tEXPANDER_P17 \t\t7 \r\n\tnMUX_EN \t\t8 \r\nWhere <VALUE> is:\r\n\tSet output low "
    "\t\t0 \r\n\tSet output high \t1\r\r\n";

// The sources run from 0 to 13, so "clock_out 14 1" is the first number past the list. Source 0 is
// accepted without a divider, while source 1 without one gets this text.
const char* const kClockUsage =
    "Usage: Outputting clock to GPIO13 with divider <CLOCK_SOURCE> <DIV>\r\nWhere "
    "<CLOCK_SOURCE> is:\r\n\tNone \t\t\t0\r\n\tPllSys \t\t\t1\r\n\tPllUsb "
    "\t\t\t2\r\n\tPllUsbPrimaryRefOpcg \t3\r\n\tRosc \t\t\t4\r\n\tXosc \t\t\t5\r\n\tLposc "
    "\t\t\t6\r\n\tSys \t\t\t7\r\n\tUsb \t\t\t8\r\n\tAdc \t\t\t9\r\n\tRef \t\t\t10\r\n\tPeri "
    "\t\t\t11\r\n\tHstx \t\t\t12\r\n\tOtp2fc \t\t\t13\r\r\n"
    "Where <DIV> is: a divider for the clock, for example 1, 2, 4, 8, \r\n\tetc. The output "
    "frequency will be CLOCK_SOURCE_FREQ / DIV\r\r\n";

const char* const kGpioUsage = "Usage:\r\ngpio <pin_name> <0|1>\t - Set gpio value\r\nPins: m40, m41\r\n";
const char* const kNvmUsage = "nvm list\r\nnvm get <type:i|u|b|s> <key>\r\nnvm wipe\r\r\n";
const char* const kOtpUsage =
    "otp <OTP_ACTION>\r\nWhere <OTP_ACTION> is:\r\n\twhitelabel <FIRMWARE_ID> <BODY_ID> "
    "<CONNECTIVITY_ID>\r\r\n";
const char* const kUnitTestsUsage =
    "Usage: unit_tests [<test>]\r\nRuns the on-device self-tests, or only the one named:\r\n"
    "\tkernel\r\n\theap\r\n\tstrings\r\n\ttoolbox\r\n\tsettings\r\n";
const char* const kHmiUsage =
    "Usage: hmi_test <part>\r\nWalks the keys, LEDs, backlight and haptics step by step; CTRL+C "
    "stops. <part> is one of:\r\n\tkeys\r\n\tleds\r\n\tbacklight\r\n\thaptic\r\n\tall\r\n";
const char* const kLoadImageUsage =
    "Usage: load_image_test <image>\r\nDraws an image on the display. Images:\r\n"
    "\tdesktop_button_active      48x14\r\n"
    "\tdesktop_button_inactive    48x14\r\n"
    "\tdesktop_button_pressed     48x14\r\n"
    "\tdesktop_face_sleep         63x32\r\n"
    "\tdisplay_starting           256x144\r\n"
    "\theader_battery             16x9\r\n"
    "\tlogo_head                  72x50\r\n"
    "\tmenu_border_left           4x22\r\n"
    "\tmenu_border_right          5x22\r\n"
    "\tpopup_menu_border_left     4x16\r\n"
    "\tpopup_menu_border_right    4x16\r\n"
    "\tscrollbar_background       3x144\r\n";

// One line to type and the exact result of Terminal::run() for it, colour sequences and line ends
// included.
struct Golden {
    std::string line;
    std::string expected;
};

// Usage texts and refusals, byte for byte as the terminal receives them.
TEST_F(Commands, UsageTextsAndRefusals) {
    // The shared start of the refusal; each case appends the argument that was at fault. For "7F
    // 00" and "07 00" that is the device address, for "20 zz" the register.
    const std::string invalid = "\x1b[31mInvalid device address or register:\x1b[0m ";
    // The cases share one session and run in this order. Most are refused, but "clock_out 7 4" and
    // "gpio m40 1" are carried out and leave their setting behind for the cases after them.
    // Addresses 07 and 7F lie outside 08 to 77, the range the bus search test looks at.
    const Golden cases[] = {
        {"log ?", kLogLevels},
        {"log verbose", kLogLevels},
        {"i2c", kI2cUsage},
        {"i2c scan", kI2cUsage},
        {"i2c list", "Available I2C buses:\r\n 0 - control\r\n 1 - main\r\n"},
        {"i2c search bus9", "\x1b[31mUnknown I2C bus:\x1b[0m bus9\r\nusage: i2c search <bus_name>\r\n"},
        {"i2c read main 7F 00 4",
         invalid + "7F\r\nusage: i2c read <bus_name> <device_hex> <reg_hex> <length>\r\n"},
        {"i2c read main 07 00 4",
         invalid + "07\r\nusage: i2c read <bus_name> <device_hex> <reg_hex> <length>\r\n"},
        {"i2c read main 20 zz 4",
         invalid + "zz\r\nusage: i2c read <bus_name> <device_hex> <reg_hex> <length>\r\n"},
        // A read of no bytes is refused before the bus is touched.
        {"i2c read main 20 00 0", "usage: i2c read <bus_name> <device_hex> <reg_hex> <length>\r\n"},
        {"i2c read main 20 00 256",
         "usage: i2c read <bus_name> <device_hex> <reg_hex> <length>\r\n"},
        {"i2c write control 20 02",
         "Data to write: ''\r\n\x1b[31mNo data provided to write\r\n\x1b[0m"
         "usage: i2c write <bus_name> <device_hex> <reg_hex> <data_hex>\r\n"},
        {"i2c write control 20 02 abc",
         "Data to write: 'abc'\r\n\x1b[31mFailed\x1b[0m to read hex data\r\n"
         "usage: i2c write <bus_name> <device_hex> <reg_hex> <data_hex>\r\n"},
        {"i2c write control 20 02 0g",
         "Data to write: '0g'\r\n\x1b[31mFailed\x1b[0m to read hex data\r\n"
         "usage: i2c write <bus_name> <device_hex> <reg_hex> <data_hex>\r\n"},
        // 33 bytes: one more than a write takes; refused whole, nothing decoded or sent.
        {"i2c write control 20 02 " + std::string(66, 'a'),
         "Data to write: '" + std::string(66, 'a') +
             "'\r\n\x1b[31mFailed\x1b[0m to read hex data\r\n"
             "usage: i2c write <bus_name> <device_hex> <reg_hex> <data_hex>\r\n"},
        {"expander_ext", kExpanderUsage},
        {"expander_ext 9 1", kExpanderUsage},
        {"expander_ext 1 2", kExpanderUsage},
        {"clock_out", kClockUsage},
        {"clock_out 14 1", kClockUsage},
        {"clock_out 1", kClockUsage},
        {"clock_out 1 0", kClockUsage},  // no frequency for a divider of 0
        {"clock_out 1 -2", kClockUsage},
        {"clock_out 0", "Disabling clock output to GPIO13\r\n"},
        {"clock_out 7 4", "Outputting clock 7 to GPIO13 with divider 4\r\n"},
        {"gpio", kGpioUsage},
        {"gpio m42 1", kGpioUsage},
        {"gpio m40 2", kGpioUsage},
        {"gpio m40 1", "Pin m40 => 1"},
        {"nvm", kNvmUsage},
        {"nvm get x LedBacklightBrightness", kNvmUsage},
        {"nvm get uu LedBacklightBrightness", kNvmUsage},
        {"nvm get u", kNvmUsage},
        {"nvm get u NoSuchKey", "Key NoSuchKey is missing\r\n"},
        {"otp", kOtpUsage},
        {"otp whitelabel 1 2", kOtpUsage},
        {"otp whitelabel 1 -2 3", kOtpUsage},
        {"unit_tests nothing", kUnitTestsUsage},
        {"hmi_test", kHmiUsage},
        {"hmi_test lights", kHmiUsage},
        {"load_image_test", kLoadImageUsage},
        {"load_image_test no_such_image", kLoadImageUsage},
    };
    // EXPECT rather than ASSERT: a wrong text is reported with its command line and the remaining
    // cases still run.
    for (const Golden& c : cases) {
        EXPECT_EQ(term.run(c.line), c.expected) << c.line;
    }
}

TEST_F(Commands, UptimeFreeAndDeviceInfo) {
    device.run_for(2'000'000);
    const std::string uptime = term.run("uptime");
    unsigned h = 0, m = 0, sec = 0;
    char tail = 0;
    // The last conversion, %c, is there to fail: 3 means that nothing follows the "s", while a
    // line break or other text after it would make the count 4.
    ASSERT_EQ(sscanf(uptime.c_str(), "Uptime: %uh%um%us%c", &h, &m, &sec, &tail), 3) << uptime;
    EXPECT_LT(m, 60u);
    EXPECT_LT(sec, 60u);
    // Ticks count from the scheduler's start, a little after power-on.
    const uint64_t since_power_on = simcore::now_us() / 1'000'000;
    // Both figures are cut to whole seconds, and the tick count starts later than the simulated
    // clock. With 7 s since power-on, an uptime of 7 or 6 passes, while 8 or 5 fails.
    EXPECT_LE(h * 3600ull + m * 60 + sec, since_power_on) << uptime;
    EXPECT_GE(h * 3600ull + m * 60 + sec + 1, since_power_on) << uptime;
    // Builds the text again from the parsed numbers, which rejects forms that sscanf accepts, such
    // as "0h0m07s" with its leading zero.
    EXPECT_EQ(uptime, "Uptime: " + std::to_string(h) + "h" + std::to_string(m) + "m" +
                          std::to_string(sec) + "s");

    const std::string free = term.run("free");
    // In the order printed: free, total, lowest free so far, largest block, then the two pool
    // figures. The pool figures are parsed but not compared with anything.
    size_t figures[6] = {};
    ASSERT_EQ(sscanf(free.c_str(),
                     "Free heap size: %zu\r\nTotal heap size: %zu\r\nMinimum heap size: "
                     "%zu\r\nMaximum heap block: %zu\r\nPool free: %zu\r\nMaximum pool block: %zu",
                     &figures[0], &figures[1], &figures[2], &figures[3], &figures[4], &figures[5]),
              6)
        << free;
    // Three relations hold whatever the load: free is at most the total, the lowest free so far is
    // at most the present free, and one block is at most all the free memory.
    EXPECT_LE(figures[0], figures[1]);
    EXPECT_LE(figures[2], figures[0]);
    EXPECT_LE(figures[3], figures[0]);
    // sscanf says nothing about text after its last conversion, so the closing line break needs
    // its own check.
    EXPECT_EQ(free.substr(free.size() - 2), "\r\n");
    // The free blocks add up to the free heap.
    const std::string blocks = term.run("free_blocks");
    // getline splits at "\n" and leaves the "\r" on the line, which is why the formats and length
    // checks on such lines allow for it.
    std::istringstream block_lines(blocks);
    std::string block;
    size_t total = 0;
    while (std::getline(block_lines, block)) {
        void* address = nullptr;
        size_t size = 0;
        ASSERT_EQ(sscanf(block.c_str(), "A %p S %zu\r", &address, &size), 2) << block;
        total += size;
    }
    EXPECT_GT(total, 0u);
    // A bound and not an equality: "free_blocks" runs after "free", and the heap may have changed
    // between the two. The sum has to be above zero and at most the total heap.
    EXPECT_LE(total, figures[1]) << blocks;

    const std::string info = term.run("device_info");
    // "name" has 4 characters and 26 blanks follow, so the colon stands in column 30, the layout
    // that each line is checked for below.
    EXPECT_EQ(info.rfind(std::string("name") + std::string(26, ' ') + ": Quarlo Tern\r\n", 0), 0u)
        << info;
    std::istringstream lines(info);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        // 33 is the 30 columns of the name, the two of ": " and at least the "\r". The check comes
        // first because substr(30, 2) throws on a line shorter than 30.
        ASSERT_GE(line.size(), 33u) << line;
        EXPECT_EQ(line.substr(30, 2), ": ") << line;
        EXPECT_EQ(line.back(), '\r') << line;
        count++;
    }
    EXPECT_GT(count, 3) << info;
}

// The grid of "i2c search" shows exactly the devices attached to the simulated bus.
TEST_F(Commands, I2cSearchMatchesTheSimulatedBuses) {
    // name is what the test types and hal_name is what the heading shows in brackets. The second
    // bus is addressed by its number, "1", and has to be reported under its name, "main".
    struct Bus {
        const char* name;
        const char* hal_name;
        sim::I2cBus& bus;
    } buses[] = {{"control", "I2C0", device.chip().bus_control},
                 {"1", "PIO I2C", device.chip().bus_main}};
    for (const Bus& bus : buses) {
        std::set<unsigned> attached;
        // 0x08 to 0x77 are the 7-bit addresses open to ordinary devices; the I2C standard reserves
        // the eight at either end.
        for (unsigned a = 0x08; a <= 0x77; a++) {
            if (bus.bus.device(static_cast<uint8_t>(a))) {
                attached.insert(a);
            }
        }
        // With no device on the model, an empty grid would agree with it and prove nothing.
        ASSERT_FALSE(attached.empty());
        const std::string out = term.run(std::string("i2c search ") + bus.name, 30'000'000);
        const std::string our = std::string(bus.name) == "1" ? "main" : bus.name;
        const std::string head = "Scanning " + our + " bus (" + bus.hal_name +
                                 "):\r\n     0  1  2  3  4  5  6  7  8  9  A  B  C  D  E  F\r\n"
                                 "    -----------------------------------------------\r\n";
        ASSERT_EQ(out.substr(0, head.size()), head) << out;
        std::set<unsigned> shown;
        std::istringstream rows(out.substr(head.size()));
        std::string row;
        unsigned row_count = 0;
        while (std::getline(rows, row)) {
            // 5 characters of row label, 16 cells and the 15 gaps of two blanks between them, then
            // "\r": 5 + 46 + 1 = 52.
            ASSERT_EQ(row.size(), 5u + 16 * 3 - 2 + 1) << row;  // cells, two blanks apart, "\r"
            // The label is the row's first address in hexadecimal: "10" for row 1 is 16.
            EXPECT_EQ(std::stoul(row.substr(0, 2), nullptr, 16), row_count * 16) << row;
            for (unsigned col = 0; col < 16; col++) {
                // Cells stand three columns apart after the label, so column 15 is at index 50 and
                // the "\r" at 51.
                const char cell = row[5 + col * 3];
                ASSERT_TRUE(cell == '@' || cell == '.') << row;
                if (cell == '@') {
                    // A mark in row 2, column 0 is address 0x20.
                    shown.insert(row_count * 16 + col);
                }
            }
            row_count++;
        }
        EXPECT_EQ(row_count, 8u);
        // Comparing sets catches a device that is not shown as well as a mark where nothing is
        // attached. Rows 0 and 7 also cover reserved addresses, and a mark on one of those fails
        // here too.
        EXPECT_EQ(shown, attached) << out;
    }
}

// A register read and write through the command reach the device model; each takes and gives
// back the bus, so the services that share it go on working.
TEST_F(Commands, I2cReadAndWriteReachTheDevice) {
    sim::Pcal6416& expander = device.board().expander_main();
    // Sixteen pins in one word. The read starts at register 0x00 and returns the low byte first,
    // so levels of 0xA53C would be expected as "3C A5".
    const uint16_t levels = expander.levels();
    char expected[96];
    snprintf(expected, sizeof expected,
             "\x1b[32mRead\x1b[0m from device 0x20 register 0x00: %02X %02X\r\n", levels & 0xFF,
             levels >> 8);
    EXPECT_EQ(term.run("i2c read main 20 00 2"), expected);

    // Output port 0 drives nothing (those pins are inputs): a harmless register to write.
    EXPECT_EQ(term.run("i2c write main 20 02 5AA5"),
              "Data to write: '5AA5'\r\n\x1b[32mWritten\x1b[0m to device 0x20 register 0x02: 5A "
              "A5\r\n");
    // Reads back through the bus number after writing through the name, so both spellings must
    // lead to the same bus, and the two bytes must come back in the order written.
    EXPECT_EQ(term.run("i2c read 1 20 02 2"),
              "\x1b[32mRead\x1b[0m from device 0x20 register 0x02: 5A A5\r\n");
    // A valid address where the transfer is expected to fail. This read and the write below take
    // the error path after the bus was taken, which the key test at the end relies on having
    // released it.
    EXPECT_EQ(term.run("i2c read control 55 00 1"),
              "\x1b[31mFailed\x1b[0m to read bus control from device 0x55 register 0x00\r\n"
              "usage: i2c read <bus_name> <device_hex> <reg_hex> <length>\r\n");
    EXPECT_EQ(term.run("i2c write control 55 00 01"),
              "Data to write: '01'\r\n\x1b[31mFailed\x1b[0m to write to bus control device 0x55 "
              "register 0x00\r\nusage: i2c write <bus_name> <device_hex> <reg_hex> <data_hex>\r\n");

    // The control bus is free again: a key on the control expander still arrives.
    term.collect();
    // The last run() already collected its prompt, so from here on the next "control>: " can only
    // be the one after "input dump" has stopped.
    const size_t from = term.text.size();
    term.type("input dump\r");
    ASSERT_TRUE(term.wait_for("Press CTRL+C to stop\r\n", from)) << term.text;
    // Bit 9 is the OK key, as in the key table of the HMI test. It is held for 100 ms of simulated
    // time, and the release is the event waited for.
    device.board().set_key(9, true);
    device.run_for(100'000);
    device.board().set_key(9, false);
    EXPECT_TRUE(term.wait_for("key: OK type: Release\r\n", from)) << term.text.substr(from);
    term.type("\x03");
    EXPECT_TRUE(term.wait_for("control>: ", from)) << term.text.substr(from);
}

TEST_F(Commands, ExpanderOutputsAndAFailedRead) {
    sim::Pcal6416& expander = device.board().expander_main();
    const uint16_t before = expander.levels();
    // Output number 5 of the command is pin 13 of the expander's 16-bit word.
    const bool was = before & (1u << 13);
    // Asks for the opposite of the present level, so the command cannot pass by leaving the pin as
    // it was.
    const std::string line = std::string("expander_ext 5 ") + (was ? "0" : "1");
    EXPECT_EQ(term.run(line), std::string("Setting expander GPIO out 5 to ") + (was ? "0" : "1") +
                                  "\r\n");
    // The mask keeps bits 7 to 15 and ignores the lower pins, whose levels may change on their
    // own. Within it bit 13 alone may differ, so the command has to preserve its neighbours when
    // it writes the port.
    EXPECT_EQ(expander.levels() & 0xFF80, (before ^ (1u << 13)) & 0xFF80);

    // The expander does not answer the read: nothing is written, the failure is named.
    const uint16_t now = expander.levels();
    sim::I2cFault absent;
    absent.kind = sim::I2cFault::Kind::Absent;
    absent.remaining = 1;
    device.chip().bus_main.set_fault(0x20, absent);
    EXPECT_EQ(term.run("expander_ext 8 1"),
              "Setting expander GPIO out 8 to 1\r\n\x1b[31mFailed\x1b[0m to read the main "
              "expander's outputs, nothing changed\r\n");
    device.chip().bus_main.clear_fault(0x20);
    // Gives a late write time to reach the pins before they are compared with the levels from
    // before the failed command.
    device.run_for(100'000);
    EXPECT_EQ(expander.levels() & 0xFF80, now & 0xFF80);
}

TEST_F(Commands, LogFollowsAndRestoresTheLevel) {
    term.collect();
    const size_t from = term.text.size();
    term.type("log debug\r");
    ASSERT_TRUE(term.wait_for("Press CTRL+C to stop...\r\n", from)) << term.text.substr(from);
    const size_t at = term.text.find("log debug\r\n", from);
    ASSERT_NE(at, std::string::npos);
    // "log debug\r\n" is 11 characters, and the three expected lines have 26 + 42 + 25 = 93. The
    // length is fixed because log output may follow them directly.
    EXPECT_EQ(term.text.substr(at + 11, 93),
              "Current log level: debug\r\nUse <log ?> to list available log levels\r\n"
              "Press CTRL+C to stop...\r\n");
    // A second session's start logs at debug level: it shows up in the first one.
    device.chip().uart_1.inject_rx(std::vector<uint8_t>{'\r'});
    // Simulated time for the UART session to start while this one is still following the log.
    device.run_for(300'000);
    term.type("\x03");
    ASSERT_TRUE(term.wait_for(kPrompt, at)) << term.text.substr(at);
    // The level is back: "log" without a level shows it.
    term.collect();
    const size_t again = term.text.size();
    term.type("log\r");
    ASSERT_TRUE(term.wait_for("Press CTRL+C to stop...\r\n", again));
    // Searched from the second command's offset, because the text still holds the "debug" line of
    // the first.
    EXPECT_NE(term.text.find("Current log level: info\r\n", again), std::string::npos);
    term.type("\x03");
    EXPECT_TRUE(term.wait_for(kPrompt, again));
}

// Every key "nvm list" shows is in the flash image with the value "nvm get" prints; a wipe
// leaves an empty store that takes new values at once.
TEST_F(Commands, NvmAgreesWithTheFlashImageAndAWipeLeavesAUsableStore) {
    const std::string list = term.run("nvm list");
    std::vector<std::string> keys;
    std::istringstream lines(list);
    std::string key;
    while (std::getline(lines, key)) {
        ASSERT_FALSE(key.empty());
        ASSERT_EQ(key.back(), '\r');
        // Drops the "\r" that getline leaves, since the bare name is needed for "nvm get" and for
        // the search in flash.
        keys.push_back(key.substr(0, key.size() - 1));
    }
    ASSERT_FALSE(keys.empty()) << list;
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // Points into the simulated flash itself, not a copy, so the same search sees the contents
    // before and after the wipe.
    const uint8_t* flash = device.chip().flash->data();
    const size_t size = device.chip().flash->size();
    // Looks for the name anywhere in flash and, if a value is given, for its bytes within the 64
    // bytes that begin at the name. A null value asks for the name alone, and value_size is then
    // not used.
    auto in_flash = [&](const std::string& needle, const void* value, size_t value_size) {
        // The name may stand in flash more than once, for example in the program as well as in the
        // store. A hit without the value beside it does not end the search; it resumes one byte
        // further on.
        for (const uint8_t* p = flash;
             (p = static_cast<const uint8_t*>(
                  memmem(p, size - (p - flash), needle.data(), needle.size()))) != nullptr;
             p++) {
            if (!value || memmem(p, 64, value, value_size)) {
                return true;
            }
        }
        return false;
    };
    for (const std::string& k : keys) {
        // Each key is read as an unsigned number first. If the answer is not "key: number", the
        // entry has another type or size, and just its name is looked for in flash.
        const std::string got = term.run("nvm get u " + k);
        unsigned long value = 0;
        if (got.rfind(k + ": ", 0) == 0 &&
            sscanf(got.c_str() + k.size() + 2, "%lu", &value) == 1) {
            // The four bytes of this variable are the search pattern: a printed 26 is looked for
            // as 1A 00 00 00. A wider type would search for more bytes than the entry has.
            const uint32_t stored = static_cast<uint32_t>(value);
            // Repeats the whole line from the parsed value, so text after the number, which sscanf
            // would pass over, fails.
            EXPECT_EQ(got, k + ": " + std::to_string(value) + "\r\n");
            EXPECT_TRUE(in_flash(k, &stored, 4)) << k << " = " << value;
        } else {
            EXPECT_TRUE(in_flash(k, nullptr, 0)) << k << ": " << got;
        }
    }
    // Text ends at the stored terminator (26 is stored as 1A 00 00 00); a size that does not
    // match is an error, never a value.
    EXPECT_EQ(term.run("nvm get s LedBacklightBrightness"), "LedBacklightBrightness: \x1A\r\n");
    EXPECT_EQ(term.run("nvm get b LedBacklightBrightness"), "NVM error\r\n");
    EXPECT_EQ(term.run("nvm get i LedBacklightBrightness"), "LedBacklightBrightness: 26\r\n");
    EXPECT_EQ(term.run("nvm get u LedBacklightBrightness"), "LedBacklightBrightness: 26\r\n");

    EXPECT_EQ(term.run("nvm wipe", 20'000'000), "Done\r\n");
    const std::string after = term.run("nvm list");
    for (const std::string& k : keys) {
        // The line end is part of the search, so a key that is merely the beginning of a longer
        // one is not mistaken for it.
        EXPECT_EQ(after.find(k + "\r\n"), std::string::npos) << k << "\n" << after;
        // The names must be gone from the flash contents, not just from the listing. An entry that
        // was marked deleted but left in place would fail here.
        EXPECT_FALSE(in_flash(k, nullptr, 0)) << k;
    }
    // The store takes, reads and deletes a value straight after the wipe.
    const std::string tests = term.run("unit_tests settings", 20'000'000);
    // Position 5 is the length of the green colour sequence "\x1b[32m", so the result line has to
    // be the very first output.
    EXPECT_EQ(tests.find("[PASS]\x1b[0m settings"), 5u) << tests;
    EXPECT_NE(tests.find("1 passed, 0 failed"), std::string::npos) << tests;
    // Neither the wipe nor the settings test may put the old value back: reading the key reports
    // it missing, not 26.
    EXPECT_EQ(term.run("nvm get u LedBacklightBrightness"), "Key LedBacklightBrightness is missing\r\n");
}

TEST_F(Commands, UnitTestsPassOnTheDevice) {
    const std::string out = term.run("unit_tests", 30'000'000);
    // The five names are those the usage text offers. The " (" after each keeps a name from
    // matching the start of a longer one.
    for (const char* name : {"kernel", "heap", "strings", "toolbox", "settings"}) {
        EXPECT_NE(out.find(std::string("\x1b[32m[PASS]\x1b[0m ") + name + " ("), std::string::npos)
            << name << "\n" << out;
    }
    EXPECT_EQ(out.find("[FAIL]"), std::string::npos) << out;
    EXPECT_NE(out.find("5 passed, 0 failed\r\n"), std::string::npos) << out;
}

TEST_F(Commands, OtpWhiteLabelIsProgrammedOnce) {
    // The three arguments appear as the digits after F, B and C: 1, 2 and 3 give F1B2C3.
    EXPECT_EQ(term.run("otp whitelabel 1 2 3", 20'000'000),
              "Programming USB white label in OTP with F1B2C3\r\n"
              "USB white label written to OTP successfully\r\n");
    // Depends on the command above having programmed this device. Even the same three values are
    // refused the second time.
    EXPECT_EQ(term.run("otp whitelabel 1 2 3"),
              "Programming USB white label in OTP with F1B2C3\r\n"
              "USB white label is already programmed in OTP, it cannot be programmed again\r\n");
}

}  // namespace

namespace {

// The Braille frames of "screen" in `text`, each decoded back to 258 x 144 pixels (true: set).
std::vector<std::vector<bool>> decode_frames(const std::string& text, size_t from) {
    // A Braille character covers 2 x 4 pixels, so a frame is 129 characters wide and 36 text lines
    // high.
    constexpr unsigned kWidth = 258, kHeight = 144;
    std::vector<std::vector<bool>> frames;
    size_t at = from;
    // "Cursor home" followed by the left border marks a frame. The clearing sequence also homes
    // the cursor, but another escape follows there, so it does not match.
    while ((at = text.find("\x1b[1;1H|", at)) != std::string::npos) {
        // The home sequence is 6 bytes long, which leaves p on the border character that the loop
        // expects first.
        size_t p = at + 6;
        std::vector<bool> pixels(kWidth * kHeight);
        bool whole = true;
        for (unsigned band = 0; band < kHeight / 4 && whole; band++) {
            // One text line takes 1 + 129 * 3 + 3 = 391 bytes: the border, the three-byte
            // characters and "|\r\n". Checking this first keeps the reads below inside the text
            // when a frame was cut off.
            if (p + 1 + kWidth / 2 * 3 + 3 > text.size() || text[p] != '|') {
                whole = false;
                break;
            }
            p++;
            for (unsigned cell = 0; cell < kWidth / 2; cell++, p += 3) {
                const auto b0 = static_cast<uint8_t>(text[p]), b1 = static_cast<uint8_t>(text[p + 1]),
                           b2 = static_cast<uint8_t>(text[p + 2]);
                // Braille patterns are U+2800 to U+28FF, in UTF-8 the byte E2, then A0 to A3, then
                // 80 to BF. Anything else means that this is not a picture line.
                if (b0 != 0xE2 || (b1 & 0xFC) != 0xA0 || (b2 & 0xC0) != 0x80) {
                    whole = false;
                    break;
                }
                // The low eight bits of the code point are the dots: two come from the second byte
                // and six from the third. E2 A1 87 gives 0x40 | 0x07 = 0x47, the whole left
                // column.
                const uint8_t dots = static_cast<uint8_t>(((b1 & 0x03) << 6) | (b2 & 0x3F));
                // Unicode numbers the upper three rows column by column and puts the bottom row in
                // the last two bits, hence 0x40 and 0x80 and not a regular sequence.
                static const uint8_t kLeft[4] = {0x01, 0x02, 0x04, 0x40};
                static const uint8_t kRight[4] = {0x08, 0x10, 0x20, 0x80};
                for (unsigned row = 0; row < 4; row++) {
                    const unsigned y = band * 4 + row;
                    pixels[y * kWidth + cell * 2] = dots & kLeft[row];
                    pixels[y * kWidth + cell * 2 + 1] = dots & kRight[row];
                }
            }
            if (!whole || text.compare(p, 3, "|\r\n") != 0) {
                whole = false;
                break;
            }
            p += 3;
        }
        // Decoding ends at the first incomplete frame, usually the one still being sent. Frames
        // before it are kept, so the last element is the newest complete picture.
        if (!whole) {
            break;
        }
        frames.push_back(std::move(pixels));
        at = p;
    }
    return frames;
}

// The second command line, on the UART. Unlike Terminal it has no collect(): the sink appends each
// byte as the simulated UART sends it.
struct UartSession {
    system_test::Device& device;
    std::string received;
    explicit UartSession(system_test::Device& d) : device(d) {
        // The sink keeps a pointer to this object, so a session must not be copied or moved while
        // the UART can still send.
        device.chip().uart_1.set_tx_sink(
            [this](uint8_t b) { received.push_back(static_cast<char>(b)); });
    }
    void type(const std::string& text) {
        device.chip().uart_1.inject_rx(std::vector<uint8_t>(text.begin(), text.end()));
    }
    bool wait_for(const std::string& text, size_t from = 0, uint64_t timeout_us = 3'000'000) {
        return simcore::run_until_condition(
            [&] { return received.find(text, from) != std::string::npos; }, timeout_us, 1000);
    }
};

}  // namespace

// The Braille text decodes to the frame the panel shows; arrows and a lone Esc become key
// presses on "input_events" (seen by "input dump" on the UART command line); Ctrl+C ends it and
// gives the cursor back.
TEST_F(Commands, ScreenMirrorsThePanelAndInjectsKeys) {
    // Two sessions run side by side: USB runs "screen" and injects the keys, while the UART runs
    // "input dump" and shows what arrived. It has to be listening before the first key is sent.
    UartSession uart(device);
    uart.type("\r");
    ASSERT_TRUE(uart.wait_for("control>: ")) << uart.received;
    uart.type("input dump\r");
    ASSERT_TRUE(uart.wait_for("Press CTRL+C to stop\r\n")) << uart.received;

    term.collect();
    const size_t from = term.text.size();
    term.type("screen\r");
    ASSERT_TRUE(term.wait_for("Controls: Arrow = Navigate, Enter = Ok, Backspace = Back\r\n"
                              "Press CTRL+C to stop...\r\n",
                              from));
    ASSERT_TRUE(term.wait_for("\x1b[1;1H|", from)) << term.text.substr(from, 200);
    device.run_for(1'000'000);
    term.collect();
    // The screen is cleared and the cursor hidden before the first frame is drawn.
    const size_t clear = term.text.find("\x1b[2J\x1b[1;1H\x1b[?25l", from);
    ASSERT_NE(clear, std::string::npos);
    EXPECT_LT(clear, term.text.find("\x1b[1;1H|", from));

    const auto frames = decode_frames(term.text, from);
    ASSERT_FALSE(frames.empty()) << term.text.substr(from, 400);
    // One brightness byte per pixel, 258 * 144 = 37152 in all, in the same row order as the
    // decoded frame.
    const std::vector<uint8_t> panel = device.board().panel().screen();
    ASSERT_EQ(panel.size(), frames.back().size());
    size_t lit = 0, differ = 0;
    for (size_t i = 0; i < panel.size(); i++) {
        lit += frames.back()[i];
        // A dot stands for a pixel at half brightness or more. The newest frame is compared with
        // the panel as it is now, so the display has to be at rest by the end of the second run
        // above.
        differ += frames.back()[i] != (panel[i] >= 128);
    }
    EXPECT_EQ(differ, 0u);
    // Two black pictures would agree as well, so at least one pixel must be lit.
    EXPECT_GT(lit, 0u);

    const size_t keys_from = uart.received.size();
    term.type("\x1b[C");  // Right
    ASSERT_TRUE(uart.wait_for("key: Right type: Release\r\n", keys_from)) << uart.received;
    const std::string right = uart.received.substr(keys_from);
    // The press has to be the first thing printed after the key was sent; the wait above ended on
    // the release, so both are in the text by now.
    EXPECT_EQ(right.rfind("key: Right type: Press\r\n", 0), 0u) << right;
    // A lone Esc is Back once the 10 ms of the key decoder have passed, with no byte after it.
    const size_t esc_from = uart.received.size();
    term.type("\x1b");
    EXPECT_TRUE(uart.wait_for("key: Back type: Press\r\n", esc_from, 500'000))
        << uart.received.substr(esc_from);
    EXPECT_TRUE(uart.wait_for("key: Back type: Release\r\n", esc_from)) << uart.received;

    term.collect();
    const size_t stop_from = term.text.size();
    term.type("\x03");
    ASSERT_TRUE(term.wait_for(kPrompt, stop_from)) << term.text.substr(stop_from);
    // The closing sequence differs from the opening one in its last letter: "?25h" shows the
    // cursor, "?25l" hides it.
    EXPECT_NE(term.text.find("\x1b[2J\x1b[1;1H\x1b[?25h", stop_from), std::string::npos);
    uart.type("\x03");
}

namespace {

// The value of `key` in the property lines of "power info" ("key<blanks>: value\r\n").
std::string property(const std::string& info, const std::string& key) {
    // Names are padded to 30 columns, and the padding is part of the search, so a name does not
    // match the beginning of a longer one. key must not exceed 30 characters: the unsigned
    // subtraction would wrap to a huge count and the string constructor would throw.
    const std::string head = key + std::string(30 - key.size(), ' ') + ": ";
    const size_t at = info.find(head);
    if (at == std::string::npos) {
        return "<missing>";
    }
    const size_t start = at + head.size();
    return info.substr(start, info.find("\r\n", start) - start);
}

// Stops at the unit, so "-200 mA" gives -200. Text without a leading number, such as "unknown" or
// "<missing>", gives 0.
long number(const std::string& text) {
    return std::strtol(text.c_str(), nullptr, 10);
}

}  // namespace

// "power info" against the world model: on battery, then on a 5 V 3 A source; both currents
// keep their sign.
TEST_F(Commands, PowerInfoAgreesWithTheWorld) {
    sim::PowerWorld& world = device.board().power();
    device.run_for(1'500'000);  // the power service's configuration chain
    std::string info = term.run("power info");
    EXPECT_EQ(property(info, "state"), "discharging") << info;
    // The model holds the charge as a fraction: 0.756 is expected as "76%".
    EXPECT_EQ(property(info, "BAT.level"),
              std::to_string(std::lround(world.battery().soc() * 100)) + "%")
        << info;
    const long vbat = number(property(info, "BAT.voltage"));
    // The model works in volts and amperes and the command prints thousandths, hence the factor
    // 1000. The tolerance allows for the readings and the model not being taken at the same
    // instant.
    EXPECT_NEAR(vbat, world.charger().outputs().vbat_v * 1000, 100) << info;
    const long ibat = number(property(info, "BAT.current"));
    EXPECT_LT(ibat, 0) << info;  // discharging
    EXPECT_NEAR(ibat, world.charger().outputs().battery_a * 1000, 50) << info;
    EXPECT_EQ(property(info, "USB.current"), "0 mA") << info;
    EXPECT_EQ(property(info, "charger.level_limit"), "255%") << info;

    world.usb_plug(5.0, 3.0);
    // Time for the firmware to notice the source and start charging before the state is read.
    device.run_for(3'000'000);
    info = term.run("power info");
    EXPECT_EQ(property(info, "state"), "charging") << info;
    EXPECT_NEAR(number(property(info, "USB.voltage")), 5000, 150) << info;
    EXPECT_NEAR(number(property(info, "USB.current")), world.charger().outputs().input_a * 1000,
                100)
        << info;
    EXPECT_GT(number(property(info, "BAT.current")), 0) << info;
    EXPECT_EQ(property(info, "charger.enabled"), "1") << info;

    // The input current reads negative while the charger feeds the port: -200 mA in its ADC.
    world.charger().set_reg(0x31, 0xFF);
    world.charger().set_reg(0x32, 0x38);
    info = term.run("power info");
    EXPECT_EQ(property(info, "USB.current"), "-200 mA") << info;
}

// Readings that failed are named, never shown as a value nobody read.
TEST_F(Commands, PowerInfoWithoutAGaugeSaysUnknown) {
    device.run_for(1'500'000);
    device.chip().bus_main.set_fault(sim::Bq28z620Model::kAddress, {sim::I2cFault::Kind::Absent});
    const std::string info = term.run("power info");
    for (const char* key : {"BAT.level", "BAT.voltage", "BAT.current", "BAT.NTC"}) {
        EXPECT_EQ(property(info, key), "unknown") << key << "\n" << info;
    }
    // The charger still answers, so its readings must survive. One missing chip may not turn the
    // whole report into "unknown".
    EXPECT_NE(property(info, "USB.voltage"), "unknown") << info;
    device.chip().bus_main.clear_fault(sim::Bq28z620Model::kAddress);
}

// Without a charger that answers, "power reboot" restarts the microcontroller.
TEST_F(Commands, PowerRebootWithoutAChargerResetsTheMcu) {
    device.run_for(1'500'000);
    device.chip().bus_main.set_fault(sim::Bq2579xModel::kAddress, {sim::I2cFault::Kind::Absent});
    term.collect();
    const size_t from = term.text.size();
    // Set before the command is typed, because TearDown() treats a halted device as a failure.
    expect_reset = true;
    term.type("power reboot\r");
    // Waits for the halt itself instead of a prompt, which would not come back after a reset. Its
    // result is not used here; the ASSERT below checks the halt once the last output has been
    // collected.
    simcore::run_until_condition([&] { return device.halted(); }, 20'000'000, 10'000);
    term.collect();
    ASSERT_TRUE(device.halted()) << term.text.substr(from);
    // The device may halt for other reasons, so the message has to name the watchdog reboot.
    EXPECT_EQ(simcore::halt_message(), "reset: watchdog reboot");
    EXPECT_NE(term.text.find("resetting the MCU", from), std::string::npos)
        << term.text.substr(from);
}

// load_image_test puts the picture in the middle of the panel and says how long it took.
TEST_F(Commands, LoadImageTestShowsThePictureOnThePanel) {
    term.collect();
    const size_t from = term.text.size();
    term.type("load_image_test logo_head\r");
    // " us\r\n" occurs at the end of the timing line; the first figure is followed by " us,". Once
    // it is found, both times are complete.
    ASSERT_TRUE(term.wait_for(" us\r\n", from)) << term.text.substr(from);
    device.run_for(100'000);  // the panel's next frame
    // 27 is the length of the echoed line, its "\r\n" included, so out begins with the command's
    // own output.
    const size_t at = term.text.find("load_image_test logo_head\r\n", from) + 27;
    const std::string out = term.text.substr(at);
    // 72 * 50 = 3600: the picture takes one byte per pixel.
    EXPECT_EQ(out.rfind("Image logo_head: 72x50, 3600 bytes\r\nLoaded in ", 0), 0u) << out;
    unsigned long loaded = 0, drawn = 0;
    const size_t line = out.find("Loaded in ");
    ASSERT_NE(line, std::string::npos) << out;
    ASSERT_EQ(sscanf(out.c_str() + line, "Loaded in %lu us, drawn in %lu us\r\n", &loaded, &drawn),
              2)
        << out;
    EXPECT_LT(drawn, 1'000'000u);
    // The panel shows the picture in the middle of a black screen (six bits a pixel there).
    const std::vector<uint8_t> panel = device.board().panel().screen();
    constexpr unsigned kW = 258, kH = 144, kPw = 72, kPh = 50;
    // The margins are (258 - 72) / 2 = 93 columns and (144 - 50) / 2 = 47 rows.
    const unsigned x0 = (kW - kPw) / 2, y0 = (kH - kPh) / 2;
    size_t off = 0, black_outside = 0;
    for (unsigned y = 0; y < kH; y++) {
        for (unsigned x = 0; x < kW; x++) {
            const uint8_t shown = panel[y * kW + x];
            if (x >= x0 && x < x0 + kPw && y >= y0 && y < y0 + kPh) {
                const uint8_t want = logo_head.data[(y - y0) * kPw + (x - x0)];
                // Dropping the low two bits of a byte changes it by up to 3, so a difference of up
                // to 4 passes as the same shade.
                off += std::abs(int(shown) - int(want)) > 4;
            } else {
                black_outside += shown == 0;
            }
        }
    }
    EXPECT_EQ(off, 0u);
    // Counts black pixels instead of stray ones: 37152 - 3600 = 33552 must be black, so anything
    // left of the previous screen fails.
    EXPECT_EQ(black_outside, size_t(kW) * kH - kPw * kPh);
    EXPECT_TRUE(term.wait_for(kPrompt, at, 5'000'000));
}

// hmi_test keys asks for every key in turn; pressing each one passes its step.
TEST_F(Commands, HmiTestWalksTheKeysAndTheHaptics) {
    term.collect();
    const size_t from = term.text.size();
    term.type("hmi_test keys\r");
    // Moves forward to the key name of each step, so the next search for "Press " cannot find the
    // same request again.
    size_t scan = from;
    for (int step = 0; step < 13; step++) {
        ASSERT_TRUE(term.wait_for("Press ", scan)) << term.text.substr(from);
        const size_t at = term.text.find("Press ", scan) + 6;
        // Waits for the end of the line, because output arrives in pieces and the name might
        // otherwise be cut short.
        ASSERT_TRUE(term.wait_for("\r\n", at));
        const std::string name = term.text.substr(at, term.text.find("\r\n", at) - at);
        scan = at;
        // The key's bit on the control expander: its position in the firmware's key table.
        int bit = -1;
        // The command decides the order of the keys, so the name it asks for is looked up and the
        // index of the match is the pin to press: "OK" gives 9.
        for (int b = 0; b < 13; b++) {
            static const char* const kByBit[13] = {"Key2", "Key1", "Power", "Key4", "Key5",
                                                   "Sw",   "Back", "Down",  "Right", "OK",
                                                   "Left", "Up",   "PTT"};
            if (name == kByBit[b]) {
                bit = b;
            }
        }
        // Stops on a name missing from the table, before -1 is turned into a huge unsigned key
        // number below.
        ASSERT_GE(bit, 0) << name << "\n" << term.text.substr(from);
        device.board().set_key(static_cast<unsigned>(bit), true);
        device.run_for(100'000);
        device.board().set_key(static_cast<unsigned>(bit), false);
        // The result has to name the key that was asked for, so a press credited to another key
        // does not pass.
        ASSERT_TRUE(term.wait_for("[PASS]\x1b[0m key " + name + "\r\n", scan))
            << term.text.substr(from);
    }
    ASSERT_TRUE(term.wait_for("HMI test done: 0 failed\r\n", from)) << term.text.substr(from);
    EXPECT_TRUE(term.wait_for(kPrompt, from));

    const std::string haptic = term.run("hmi_test haptic", 10'000'000);
    EXPECT_EQ(haptic, "Haptic strong click\r\n\x1b[32m[PASS]\x1b[0m haptic\r\nHMI test done: 0 failed\r\n");
    // A key nobody presses fails its step after its time and the walk goes on; Ctrl+C stops it.
    term.collect();
    const size_t again = term.text.size();
    term.type("hmi_test keys\r");
    // No key is pressed this time. The limit of 15 s of simulated time has to stay longer than the
    // time the command allows for one step.
    ASSERT_TRUE(term.wait_for("[FAIL]\x1b[0m key ", again, 15'000'000)) << term.text.substr(again);
    term.type("\x03");
    // The prompt must follow "Stopped" directly: after Ctrl+C there is no further step and no
    // summary line.
    EXPECT_TRUE(term.wait_for("Stopped\r\n" + std::string(kPrompt), again))
        << term.text.substr(again);
}
