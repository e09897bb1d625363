// The USB command line end to end on the simulated board: "UsbSrv" and the simulated USB port
// whose host opens and closes its serial port, "CliVcpSrv" with its shell, and what the host's
// terminal shows (a terminal emulator fed with the bytes the host read).
#include <cli/cli.h>
#include <cli_service/cli_vcp.h>
#include <cli/testing/cli_testing.h>
#include <gtest/gtest.h>
#include <molt/core/kernel.h>
#include <molt/core/record.h>
#include <molt/core/testing/testing.h>
#include <molt/core/thread.h>
#include <sim/chip/chip.h>
#include <sim/usb/usb_port.h>
#include <usb/usb_srv.h>

#include <string>

namespace {

using sim::usb::UsbPort;

void hello_command(PipeSide*, MoltString* args, void*) {
    std::string text = "hello " + std::string(molt_string_get_cstr(args));
    molt_thread_stdout_write(text.data(), text.size());
}

struct Bench {
    sim::Chip chip;
    UsbPort port{UsbPort::Options{.create_pty = false, .plugged = true}};
    cli_testing::Screen screen{24, 80};

    Bench() {
        cli_testing::start_runtime();
        molt::testing::spawn("UsbSrv", 16, [] { usb_srv(nullptr); });
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "hello", CliCommandFlagParallelSafe, hello_command,
                                 nullptr);
        molt_record_create(RECORD_CLI, registry);
        MoltThread* service = molt_thread_alloc_ex("CliVcpSrv", 2048, cli_vcp_srv, nullptr);
        molt_thread_start(service);
        auto* vcp = static_cast<CliVcp*>(molt_record_open(RECORD_CLI_VCP));
        cli_vcp_enable(vcp);
        molt_record_close(RECORD_CLI_VCP);
        molt_delay_ms(400);
    }
    // What the host's terminal received in `ms` of simulated time, fed to the screen.
    std::string read(uint32_t ms = 100) {
        molt_delay_ms(ms);
        std::vector<uint8_t> bytes = port.host_take();
        std::string text(bytes.begin(), bytes.end());
        screen.feed(text);
        return text;
    }
    std::string type(const std::string& text, uint32_t ms = 100) {
        port.host_send(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        return read(ms);
    }
};

TEST(CliVcp, OpeningThePortStartsASessionAndClosingEndsIt) {
    molt::testing::run_ok([] {
        Bench bench;
        ASSERT_EQ(bench.port.state(), UsbPort::State::Configured) << bench.port.error();
        EXPECT_EQ(bench.read(), "");  // no session before the host raises DTR

        bench.port.host_open(true);
        std::string banner = bench.read(200);
        EXPECT_NE(banner.find("Quarlo Tern"), std::string::npos) << banner;
        EXPECT_NE(banner.find("Firmware version: "), std::string::npos) << banner;
        int row = bench.screen.cursor_row();
        EXPECT_EQ(bench.screen.row(row), "control>:");

        // help with a typo mended by Backspace, Tab completion, history.
        bench.type("hepl\x7f\x7flp\r", 200);
        EXPECT_NE(bench.screen.find_row("Available commands:"), -1) << bench.screen.text();
        EXPECT_NE(bench.screen.find_row("hello"), -1);
        bench.type("hel\t");
        // Two candidates ("hello", "help"): the list opens below the line.
        row = bench.screen.cursor_row();
        EXPECT_EQ(bench.screen.row(row), "control>: hel");
        EXPECT_NE(bench.screen.row(row + 1).find("hello"), std::string::npos);
        bench.type("\x1b[C\r");  // Right: highlight "help"; Enter: take it
        EXPECT_EQ(bench.screen.row(row), "control>: help");
        bench.type(
            "\x7f"
            "lo usb\r",
            200);
        EXPECT_EQ(bench.screen.row(row + 1), "hello usb") << bench.screen.text();
        bench.type("\x1b[A");
        EXPECT_EQ(bench.screen.row(bench.screen.cursor_row()), "control>: hello usb");
        bench.type("\x03");

        // Output longer than one packet arrives whole.
        std::string long_args(300, 'x');
        std::string out = bench.type("hello " + long_args + "\r", 300);
        EXPECT_NE(out.find("hello " + long_args), std::string::npos);

        // Closing the port ends the session; reopening starts a fresh one with the banner.
        bench.port.host_open(false);
        bench.read(200);
        bench.port.host_open(true);
        std::string again = bench.read(200);
        EXPECT_NE(again.find("Firmware version: "), std::string::npos) << again;
        EXPECT_NE(again.find("control>: "), std::string::npos);
        bench.type("hello again\r");
        EXPECT_NE(bench.screen.find_row("hello again"), -1);
    });
}

// Bytes typed into a session that has ended ("exit") and then the port closed: the next
// session neither runs them nor stops listening, however many there were.
TEST(CliVcp, InputTypedIntoAClosedSessionStaysThere) {
    molt::testing::run_ok([] {
        Bench bench;
        for (size_t size : {100u, 1100u, 2000u, 5000u}) {
            SCOPED_TRACE(size);
            bench.port.host_open(true);
            ASSERT_NE(bench.read(200).find("control>: "), std::string::npos);
            bench.type("exit\r");
            std::string stale;
            while (stale.size() < size) {
                stale += "hello stale\r";
            }
            stale.resize(size);
            bench.type(stale, 300);
            bench.port.host_open(false);
            bench.read(200);
            bench.screen.feed("\033[2J\033[H");  // a fresh screen for the new session
            bench.port.host_open(true);
            const std::string banner = bench.read(200);
            EXPECT_NE(banner.find("Firmware version: "), std::string::npos) << banner;
            EXPECT_EQ(banner.find("stale"), std::string::npos) << banner;
            bench.type("hello new\r", 200);
            EXPECT_NE(bench.screen.find_row("hello new"), -1) << bench.screen.text();
            EXPECT_EQ(bench.screen.find_row("stale"), -1) << bench.screen.text();
            bench.port.host_open(false);
            bench.read(200);
        }
    });
}

TEST(CliVcp, UnplugEndsTheSessionAndPlugStartsOver) {
    molt::testing::run_ok([] {
        Bench bench;
        bench.port.host_open(true);
        EXPECT_NE(bench.read(200).find("control>: "), std::string::npos);
        bench.port.unplug();
        bench.read(200);
        bench.port.plug();
        molt_delay_ms(400);
        ASSERT_EQ(bench.port.state(), UsbPort::State::Configured) << bench.port.error();
        bench.port.host_open(false);
        bench.port.host_open(true);
        std::string banner = bench.read(200);
        EXPECT_NE(banner.find("Firmware version: "), std::string::npos) << banner;
        EXPECT_NE(bench.type("hello plug\r").find("hello plug"), std::string::npos);
    });
}

}  // namespace
