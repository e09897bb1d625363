// The command line as a developer meets it: tern-sim runs in virtual time, and a terminal
// program opens the USB serial port and the UART1 line through the links in the run directory,
// reads the banner and the prompt, edits, completes and recalls commands. What the terminal
// shows is checked on a terminal emulator's screen (libvterm), not as raw bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <cli/testing/cli_testing.h>

#include "tern_sim_terminal.h"

namespace {

using namespace tern_sim_testing;

// The session both transports share: a typo put right with Backspace, Tab completion, an
// unknown command, and history without duplicates.
void edit_complete_and_recall(Terminal& term) {
    // "hw", Backspace, "elp": the screen shows "help" and runs it.
    term.type("h");
    ASSERT_TRUE(term.wait_cursor_line("control>: h")) << term.shown();
    term.type("w");
    ASSERT_TRUE(term.wait_cursor_line("control>: hw")) << term.shown();
    term.type("\x7f");
    ASSERT_TRUE(term.wait_cursor_line("control>: h")) << term.shown();
    EXPECT_EQ(term.screen().cursor_column(), 11);
    term.type("elp");
    ASSERT_TRUE(term.wait_cursor_line("control>: help")) << term.shown();
    term.type("\r");
    expect_help_listing(term, 1);
    EXPECT_EQ(term.screen().row(term.last_row_with("Available commands:") - 1), "control>: help");

    // "hel" and Tab complete to the one command starting so.
    term.type("hel");
    ASSERT_TRUE(term.wait_cursor_line("control>: hel")) << term.shown();
    term.type("\t");
    ASSERT_TRUE(term.wait_cursor_line("control>: help")) << term.shown();
    EXPECT_EQ(term.screen().cursor_column(), 14);
    term.type("\r");
    expect_help_listing(term, 2);

    // An unknown command is named in red.
    term.type("helo\r");
    ASSERT_TRUE(term.wait_prompt_after("could not find command `helo`, try `help`", 1))
        << term.shown();
    const int error_row = term.last_row_with("could not find command");
    EXPECT_EQ(term.screen().foreground(error_row, 0), kRed) << term.shown();

    // History, newest first; "help" entered twice is kept once.
    term.type("\x1b[A");
    ASSERT_TRUE(term.wait_cursor_line("control>: helo")) << term.shown();
    term.type("\x1b[A");
    ASSERT_TRUE(term.wait_cursor_line("control>: help")) << term.shown();
    EXPECT_EQ(term.screen().cursor_column(), 14);
    term.type("\x1b[A");  // nothing older: the oldest stays
    term.type("\x1b[B");
    ASSERT_TRUE(term.wait_cursor_line("control>: helo")) << term.shown();
    term.type("\x1b[A");
    ASSERT_TRUE(term.wait_cursor_line("control>: help")) << term.shown();
    term.type("\r");
    expect_help_listing(term, 3);
}

std::string read_link(const std::string& path) {
    char target[PATH_MAX] = {};
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

TEST(CliPorts, StartUpSaysWhereEverythingIs) {
    Simulator sim;
    ASSERT_TRUE(sim.started()) << sim.diagnostics();
    const std::string& where = sim.where();
    for (const char* name : {"usb", "uart"}) {
        const std::string link = sim.port(name);
        const std::string target = read_link(link);
        ASSERT_EQ(target.rfind("/dev/pts/", 0), 0u) << name << "\n" << where;
        EXPECT_NE(where.find(link + " -> " + target), std::string::npos) << where;
    }
    EXPECT_NE(where.find("where everything is"), std::string::npos) << where;
    EXPECT_NE(where.find("debug log"), std::string::npos) << where;
}

TEST(CliUsb, SessionOnTheUsbSerialPort) {
    Simulator sim;
    ASSERT_TRUE(sim.started()) << sim.diagnostics();
    {
        SCOPED_TRACE("first session");
        Terminal term(sim.port("usb"));
        ASSERT_TRUE(term.is_open());
        expect_banner(term, sim);
        if (HasFatalFailure()) {
            return;
        }
        edit_complete_and_recall(term);
    }
    // Closing the port ends the session; opening it again starts a fresh one, banner first
    // and with an empty history.
    SCOPED_TRACE("reopened");
    Terminal again(sim.port("usb"));
    ASSERT_TRUE(again.is_open());
    expect_banner(again, sim);
    if (HasFatalFailure()) {
        return;
    }
    again.type("\x1b[A");
    again.type("he\r");
    ASSERT_TRUE(again.wait_prompt_after("could not find command `he`", 1)) << again.shown();
    EXPECT_EQ(again.rows_with("control>: help"), 0) << again.shown();
    again.type("help\r");
    expect_help_listing(again, 1);
    EXPECT_TRUE(sim.running()) << sim.diagnostics();
}

// A terminal that opens and closes the port at once, again and again, while the device is in
// the middle of sending the banner, leaves the simulator running and the next session whole.
TEST(CliUsb, OpeningAndClosingAtOnceDoesNoHarm) {
    Simulator sim;
    ASSERT_TRUE(sim.started()) << sim.diagnostics();
    for (int i = 0; i < 5; i++) {
        Terminal quick(sim.port("usb"));
        ASSERT_TRUE(quick.is_open());
        quick.type("help\r");
    }
    Terminal term(sim.port("usb"));
    expect_banner(term, sim);
    if (HasFatalFailure()) {
        return;
    }
    term.type("help\r");
    expect_help_listing(term, 1);
    EXPECT_TRUE(sim.running()) << sim.diagnostics();
}

TEST(CliUart, SessionOnTheUartLine) {
    Simulator sim;
    ASSERT_TRUE(sim.started()) << sim.diagnostics();
    {
        // The line was there from power-on: the banner the shell printed waits on it.
        Terminal term(sim.port("uart"));
        ASSERT_TRUE(term.is_open());
        expect_banner(term, sim);
        if (HasFatalFailure()) {
            return;
        }
        edit_complete_and_recall(term);
    }
    // The UART's shell does not end with the terminal: a new terminal finds the same session,
    // its history included.
    Terminal again(sim.port("uart"));
    ASSERT_TRUE(again.is_open());
    again.type("\r");
    ASSERT_TRUE(again.wait_cursor_line("control>:")) << again.shown();
    EXPECT_EQ(again.rows_with("Firmware version: "), 0) << again.shown();
    again.type("\x1b[A");
    ASSERT_TRUE(again.wait_cursor_line("control>: help")) << again.shown();
    again.type("\r");
    expect_help_listing(again, 1);
    EXPECT_TRUE(sim.running()) << sim.diagnostics();
}

// Both command lines at once are two independent sessions.
TEST(CliPorts, UsbAndUartSessionsAreIndependent) {
    Simulator sim;
    ASSERT_TRUE(sim.started()) << sim.diagnostics();
    Terminal uart(sim.port("uart"));
    Terminal usb(sim.port("usb"));
    expect_banner(uart, sim);
    expect_banner(usb, sim);
    if (HasFatalFailure()) {
        return;
    }
    usb.type("hel");
    uart.type("x\t");
    ASSERT_TRUE(uart.wait([&] { return uart.rows_with("no completions") == 1; })) << uart.shown();
    ASSERT_TRUE(usb.wait_cursor_line("control>: hel")) << usb.shown();
    usb.type("p\r");
    expect_help_listing(usb, 1);
    EXPECT_EQ(uart.rows_with("Available commands:"), 0) << uart.shown();
    EXPECT_EQ(usb.rows_with("no completions"), 0) << usb.shown();
}

}  // namespace
