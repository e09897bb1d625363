// "top" in a terminal program: tern-sim runs in virtual time, the terminal opens the USB serial
// port; what the terminal shows is checked on a terminal emulator's screen (libvterm).
#include <gtest/gtest.h>

#include <string>

#include <cli/testing/cli_testing.h>

#include "tern_sim_terminal.h"

namespace {

using namespace tern_sim_testing;

TEST(CommandsPty, TopRedrawsInPlaceAndStopsOnCtrlC) {
    Simulator sim;
    ASSERT_TRUE(sim.started()) << sim.diagnostics();
    Terminal term(sim.port("usb"));
    expect_banner(term, sim);
    if (HasFatalFailure()) {
        return;
    }
    term.type("top 200\r");
    ASSERT_TRUE(term.wait([&] { return term.screen().row(0).rfind("Threads: ", 0) == 0; }))
        << term.shown();
    const std::string first = term.screen().row(0);
    // Later tables are drawn over the first one: one table on the screen, its lines in place.
    ASSERT_TRUE(term.wait([&] {
        const std::string now = term.screen().row(0);
        return now.rfind("Threads: ", 0) == 0 && now != first;
    })) << term.shown();
    ASSERT_TRUE(term.wait([&] { return term.rows_with("CliVcpSrv") == 1; })) << term.shown();
    EXPECT_EQ(term.rows_with("Threads: "), 1) << term.shown();
    EXPECT_EQ(term.rows_with("Heap: total "), 1) << term.shown();
    EXPECT_EQ(term.screen().row(1).rfind("Heap: total ", 0), 0u) << term.shown();
    EXPECT_EQ(term.screen().row(2), "");
    const std::string header = term.screen().row(3);
    EXPECT_EQ(header.rfind("AppID                     Name                 State       Prio "
                           " Stack start  Stack  Stack Min    Heap  %CPU",
                           0),
              0u)
        << term.shown();
    EXPECT_EQ(term.rows_with("AppID"), 1) << term.shown();
    // "top " with its space: "DesktopSrv" holds the word too.
    for (const char* thread : {"UsbSrv", "GuiSrv", "LedSrv", "PowerSrv", "top "}) {
        EXPECT_EQ(term.rows_with(thread), 1) << thread << "\n" << term.shown();
    }
    EXPECT_EQ(term.rows_with("CliShell"), 2) << term.shown();  // the USB and the UART session
    EXPECT_EQ(term.rows_with("control>:"), 0) << term.shown();

    term.type("\x03");
    ASSERT_TRUE(term.wait([&] { return term.cursor_line() == "control>:"; })) << term.shown();

    // Interval 0: the screen is cleared, one table follows where the cursor was, then the prompt.
    term.type("top 0\r");
    ASSERT_TRUE(term.wait([&] {
        return term.rows_with("top 0") == 0 && term.rows_with("AppID") == 1 &&
               term.cursor_line() == "control>:";
    })) << term.shown();
    EXPECT_LT(term.last_row_with("AppID"), term.screen().cursor_row());
    EXPECT_EQ(term.rows_with("Threads: "), 1) << term.shown();
    EXPECT_TRUE(sim.running()) << sim.diagnostics();
}

}  // namespace
