// The command line's sessions and keys on the real tern-sim, through its pseudo-terminals, as a
// terminal program meets them: what a user typed into a session that has ended, text that is not
// ASCII, and the editing keys that send "ESC [ n ~". Checked on a terminal emulator's screen.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tern_sim_terminal.h"

namespace {

using namespace tern_sim_testing;

// The line and the cursor's column both as given (a line redrawn over a UART arrives a byte at
// a time: the text may be there before the cursor movement after it).
bool wait_line_and_column(Terminal& term, const std::string& line, int column) {
    return term.wait([&] {
        return term.cursor_line() == line && term.screen().cursor_column() == column;
    });
}

// Bytes typed after "exit" and before the port is closed: the next session shows its banner,
// runs none of them and hears what is typed next. Some hundred bytes more than the session's
// pipe holds once led to them being run; a couple of thousand to a port that never listened.
class CliUsbTypedAhead : public ::testing::TestWithParam<size_t> {};

TEST_P(CliUsbTypedAhead, NextSessionStartsClean) {
    const size_t size = GetParam();
    Simulator sim;
    ASSERT_TRUE(sim.started()) << sim.diagnostics();
    {
        Terminal term(sim.port("usb"));
        ASSERT_TRUE(term.is_open());
        expect_banner(term, sim);
        if (HasFatalFailure()) {
            return;
        }
        term.type("exit\r");
        std::string stale;
        while (stale.size() < size) {
            stale += "stale_cmd\r";
        }
        stale.resize(size);
        term.type(stale);
        // Let the simulated host take them before the terminal goes.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    Terminal again(sim.port("usb"));
    ASSERT_TRUE(again.is_open());
    expect_banner(again, sim);
    if (HasFatalFailure()) {
        return;
    }
    again.type("help\r");
    expect_help_listing(again, 1);
    EXPECT_EQ(again.rows_with("stale"), 0) << again.shown();
    EXPECT_EQ(again.rows_with("could not find command"), 0) << again.shown();
    EXPECT_TRUE(sim.running()) << sim.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Sizes, CliUsbTypedAhead, ::testing::Values(1100u, 2500u),
                         [](const auto& info) { return std::to_string(info.param); });

// UTF-8 text typed after a command is in the history: its bytes neither recall the command nor
// move the cursor (they are not cursor keys), and the line goes on as typed.
void utf8_after_a_command(Terminal& term) {
    term.type("help\r");
    expect_help_listing(term, 1);
    term.type("ab");
    ASSERT_TRUE(term.wait_cursor_line("control>: ab")) << term.shown();
    // "Ã" (C3 83), "Á" (C3 81), "€" (E2 82 AC), "Å" (C3 85), then a marker after them.
    term.type("\xc3\x83\xc3\x81\xe2\x82\xac\xc3\x85");
    term.type("c");
    ASSERT_TRUE(wait_line_and_column(term, "control>: abc", 13)) << term.shown();
    EXPECT_EQ(term.rows_with("control>: help"), 1) << term.shown();  // only the one run
    term.type("\r");
    ASSERT_TRUE(term.wait_prompt_after("could not find command `abc`", 1)) << term.shown();
}

// Delete and Page Up in the middle of a line: Delete takes the character under the cursor,
// Page Up (and Insert, Page Down) do nothing, and no "~" ever appears.
void delete_and_page_up_mid_line(Terminal& term) {
    term.type("helxp");
    ASSERT_TRUE(term.wait_cursor_line("control>: helxp")) << term.shown();
    term.type("\x1b[D\x1b[D");  // onto the "x"
    term.type("\x1b[3~");       // Delete
    ASSERT_TRUE(wait_line_and_column(term, "control>: help", 13)) << term.shown();
    term.type("\x1b[5~\x1b[2~\x1b[6~");  // Page Up, Insert, Page Down
    term.type("\x1b[D");                 // Left, to see they were taken whole
    term.type("\x1b[3~");                // Delete again: the "l"
    ASSERT_TRUE(wait_line_and_column(term, "control>: hep", 12)) << term.shown();
    term.type("l\r");
    expect_help_listing(term, 1);
    EXPECT_EQ(term.rows_with("~"), 0) << term.shown();
}

TEST(CliUsbKeys, Utf8TextAfterACommandInTheHistory) {
    Simulator sim;
    ASSERT_TRUE(sim.started()) << sim.diagnostics();
    Terminal term(sim.port("usb"));
    expect_banner(term, sim);
    if (HasFatalFailure()) {
        return;
    }
    utf8_after_a_command(term);
}

TEST(CliUsbKeys, DeleteAndPageUpInTheMiddleOfALine) {
    Simulator sim;
    ASSERT_TRUE(sim.started()) << sim.diagnostics();
    Terminal term(sim.port("usb"));
    expect_banner(term, sim);
    if (HasFatalFailure()) {
        return;
    }
    delete_and_page_up_mid_line(term);
}

// The same keys on the UART line, whose session was there from power-on.
TEST(CliUartKeys, Utf8TextThenDeleteAndPageUp) {
    Simulator sim;
    ASSERT_TRUE(sim.started()) << sim.diagnostics();
    Terminal term(sim.port("uart"));
    expect_banner(term, sim);
    if (HasFatalFailure()) {
        return;
    }
    utf8_after_a_command(term);
    if (HasFatalFailure()) {
        return;
    }
    delete_and_page_up_mid_line(term);
}

}  // namespace
