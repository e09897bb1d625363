// The expanders' board layer against the PCAL6416 models: bring-up, the outputs, the main
// expander's worker and callbacks, the Mcu/Cpu hand-over, the main-board reset and the
// behaviour with a chip that does not answer or a read that fails.
#include <molt_bsp/expander.h>

#include <gtest/gtest.h>

#include <molt/core/kernel.h>
#include <molt/core/testing/testing.h>

#include <string>
#include <vector>

#include "board_fixture.h"

namespace {

using board_test::Board;
using board_test::Flaky;
using molt::testing::plain;
using molt::testing::run_crash;
using molt::testing::run_ok;

constexpr const char* kCheckFailed = "molt_check failed";

bool contains(const std::string& log, const std::string& line) {
    return plain(log).find(line) != std::string::npos;
}


std::vector<std::string>* g_calls = nullptr;
void record_call(void* context) { g_calls->push_back(static_cast<const char*>(context)); }

TEST(BspExpander, BringUpConfiguresBothExpanders) {
    const auto run = run_ok([] {
        Board b;
        molt_bsp_expander_init();
        MoltBspDevice device{};
        EXPECT_TRUE(molt_bsp_expander_is_initialized(&device));
        EXPECT_EQ(device, MoltBspDeviceAllInit);
        // Control: keys in, LED power out and off, interrupts and latching on the keys only.
        EXPECT_EQ(b.control.reg(0x06) | b.control.reg(0x07) << 8, 0x1FFF);
        EXPECT_EQ(b.control.levels() & StatusLedPowerMask, 0u);
        EXPECT_EQ(b.control.reg(0x4A) | b.control.reg(0x4B) << 8, 0xE000);
        EXPECT_EQ(b.control.reg(0x44) | b.control.reg(0x45) << 8, 0x1FFF);
        // Main: port 0 in, port 1 out with only VCC5V0_DEVICE_S0_EN on.
        EXPECT_EQ(b.main.reg(0x06) | b.main.reg(0x07) << 8, 0x00FF);
        EXPECT_EQ(b.main_outputs(), OutputExpMainVcc5v0DevS0En);
        EXPECT_EQ(molt_bsp_expander_main_get_control(), MoltBspControlExpanderMainMcu);
    });
    EXPECT_TRUE(contains(run.log, "[I][BspExpander] Initializing Control Expander\r\n"));
    EXPECT_TRUE(contains(run.log, "[I][BspExpander] Initializing Main Expander\r\n"));
}

TEST(BspExpander, RestartKeepsTheOutputsThatAreOnAndAddsDeviceSupply) {
    run_ok([] {
        Board b;
        // The application processor runs: its supply and USB path are driven high.
        sim::Pcal6416::State running = b.main.state();
        running.config[1] = 0x00;
        running.output[1] = 0x11;
        b.main.restore(running);
        molt_bsp_expander_init();
        EXPECT_EQ(b.main_outputs(), 0x1900);
    });
}

TEST(BspExpander, FailedOutputReadAtBringUpFallsBackToTheResetOutputs) {
    run_ok([] {
        Board b;
        Flaky& flaky = b.flaky(b.chip.bus_main, 0x20, b.main);
        flaky.fail = {2};  // 1: the probe, 2: the read of the present outputs
        molt_bsp_expander_init();
        // Not "every output on" (0xFF00 | 0x0800): that would switch every rail and the strap.
        EXPECT_EQ(b.main_outputs(), OutputExpMainVcc5v0DevS0En);
        EXPECT_EQ(b.main.reg(0x06) | b.main.reg(0x07) << 8, 0x00FF);
    });
}

struct MissingCase {
    bool control;
    bool main;
    uint32_t device;
};

class BspExpanderMissing : public ::testing::TestWithParam<MissingCase> {};

TEST_P(BspExpanderMissing, MissingChipsAreReportedAndCallsDoNothing) {
    const MissingCase c = GetParam();
    const auto run = run_ok([c] {
        Board b;
        if (!c.control) {
            b.chip.bus_control.detach(0x20);
        }
        if (!c.main) {
            b.chip.bus_main.detach(0x20);
        }
        molt_bsp_expander_init();
        MoltBspDevice device{};
        EXPECT_EQ(molt_bsp_expander_is_initialized(&device), c.control && c.main);
        EXPECT_EQ(static_cast<uint32_t>(device), c.device);
        EXPECT_FALSE(molt_bsp_expander_is_initialized(nullptr) != (c.control && c.main));
        if (!c.control) {
            EXPECT_EQ(molt_bsp_expander_control_read_buttons(), 0);
            molt_bsp_expander_control_led_power(0xFFFF);
        }
        if (!c.main) {
            EXPECT_EQ(molt_bsp_expander_main_read_output(), 0);
            EXPECT_FALSE(molt_bsp_expander_main_write_output(0xFF00));
            molt_bsp_expander_main_set_control(MoltBspControlExpanderMainCpu);
            molt_bsp_expander_main_attach_bq2579x_callback(record_call, nullptr);
            molt_bsp_main_reset();
        }
    });
    if (!c.control) {
        EXPECT_TRUE(contains(run.log, "[E][Pcal6416] PCAL6416 device not ready at address 0x20"));
        EXPECT_TRUE(contains(run.log, "[E][BspExpander] Failed to initialize Control Expander"));
        EXPECT_TRUE(contains(run.log, "Not initialized Control Expander"));
    }
    if (!c.main) {
        EXPECT_TRUE(contains(run.log, "[E][BspExpander] Failed to initialize Main Expander"));
        EXPECT_TRUE(contains(run.log, "Not initialized Main Expander"));
        EXPECT_EQ(run.log.find("ExpanderMainWorker"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Chips, BspExpanderMissing,
                         ::testing::Values(MissingCase{true, false, 1}, MissingCase{false, true, 2},
                                           MissingCase{false, false, 0}));

TEST(BspExpander, InputChangedDuringBringUpIsReportedOnceTheWorkerRuns) {
    run_ok([] {
        Board b;
        Flaky& flaky = b.flaky(b.chip.bus_main, 0x20, b.main);
        std::vector<std::string> calls;
        g_calls = &calls;
        // After the last reading of bring-up (probe, output read, output write, three mode
        // writes, input reading) the charger asserts its line: the edge comes before anyone
        // listens.
        flaky.after = [&b](unsigned transaction) {
            if (transaction == 7) {
                b.main_input(2, true);
            }
        };
        molt_bsp_expander_init();
        // The test runs above the worker: the callback is in place before the worker looks.
        molt_bsp_expander_main_attach_bq2579x_callback(record_call, const_cast<char*>("bq2579x"));
        molt_delay_ms(5);
        EXPECT_EQ(calls, (std::vector<std::string>{"bq2579x"}));
        EXPECT_TRUE(b.chip.gpio.net(board_test::kMainInt).level());
    }, 20);
}

TEST(BspExpander, OutputMasksKeepToTheirPorts) {
    run_ok([] {
        Board b;
        molt_bsp_expander_init();
        EXPECT_TRUE(molt_bsp_expander_main_write_output(0xFFFF));
        EXPECT_EQ(b.main_outputs(), 0xFF00);
        EXPECT_EQ(b.main.reg(0x02), 0x00);  // port 0 written as 0 (its pins are inputs)
        // Port 0 reads high (pulled up, nothing asserted) but is never reported.
        EXPECT_EQ(b.main.levels() & 0xFF, 0xFF);
        EXPECT_EQ(molt_bsp_expander_main_read_output(), 0xFF00);

        molt_bsp_expander_control_led_power(0xFFFF);
        EXPECT_EQ(b.control.output_pins() & b.control.levels(), StatusLedPowerMask);
        EXPECT_EQ(b.control.levels() & 0x1FFF, 0x1FFF);
    });
}

TEST(BspExpander, ButtonsReadActiveLowAndTheCallbackRunsOnEveryFallingEdge) {
    run_ok([] {
        Board b;
        molt_bsp_expander_init();
        static int edges = 0;
        static bool in_interrupt = false;
        molt_bsp_expander_control_attach_buttons_callback(
            [](void*) {
                edges++;
                in_interrupt = molt_kernel_is_irq_or_masked();
            },
            nullptr);
        EXPECT_EQ(molt_bsp_expander_control_read_buttons(), 0x1FFF);
        b.key(0, true);   // Key2
        b.key(12, true);  // Ptt
        molt_delay_ms(2);
        EXPECT_EQ(edges, 1);
        EXPECT_TRUE(in_interrupt);
        EXPECT_EQ(molt_bsp_expander_control_read_buttons(), 0x1FFF & ~0x1001);
        // The reading released the line: the next change is a new edge.
        EXPECT_TRUE(b.chip.gpio.net(board_test::kControlInt).level());
        b.key(0, false);
        molt_delay_ms(2);
        EXPECT_EQ(edges, 2);
        EXPECT_EQ(molt_bsp_expander_control_read_buttons(), 0x1FFF & ~0x1000);
    });
}

TEST(BspExpander, MainInputsFireOncePerAssertionInBitOrder) {
    run_ok([] {
        Board b;
        molt_bsp_expander_init();
        molt_delay_ms(2);  // the worker's first look after bring-up
        std::vector<std::string> calls;
        g_calls = &calls;
        molt_bsp_expander_main_attach_bq2579x_callback(record_call, const_cast<char*>("bq2579x"));
        molt_bsp_expander_main_attach_fusb302_callback(record_call, const_cast<char*>("fusb302"));
        // Both in one reading: charger (bit 2) before the PD controller (bit 3).
        b.main_input(3, true);
        b.main_input(2, true);
        molt_delay_ms(5);
        EXPECT_EQ(calls, (std::vector<std::string>{"bq2579x", "fusb302"}));
        // Still asserted at the next interrupt: no second call.
        b.main_input(4, true);
        molt_delay_ms(5);
        EXPECT_EQ(calls.size(), 2u);
        // Released (not reported), then asserted again: reported again.
        b.main_input(2, false);
        molt_delay_ms(5);
        EXPECT_EQ(calls.size(), 2u);
        b.main_input(2, true);
        molt_delay_ms(5);
        EXPECT_EQ(calls, (std::vector<std::string>{"bq2579x", "fusb302", "bq2579x"}));
    });
}

TEST(BspExpander, HandOverToTheCpuSilencesTheWorkerUntilControlReturns) {
    run_ok([] {
        Board b;
        molt_bsp_expander_init();
        molt_delay_ms(2);  // the worker's first look after bring-up
        std::vector<std::string> calls;
        g_calls = &calls;
        molt_bsp_expander_main_attach_bq2579x_callback(record_call, const_cast<char*>("bq2579x"));
        molt_bsp_expander_main_attach_fusb302_callback(record_call, const_cast<char*>("fusb302"));
        molt_bsp_expander_main_set_control(MoltBspControlExpanderMainCpu);
        molt_bsp_expander_main_set_control(MoltBspControlExpanderMainCpu);  // already: nothing
        EXPECT_EQ(molt_bsp_expander_main_get_control(), MoltBspControlExpanderMainCpu);
        b.main_input(2, true);
        molt_delay_ms(5);
        EXPECT_TRUE(calls.empty());
        EXPECT_FALSE(b.chip.gpio.net(board_test::kMainInt).level());  // nobody read it
        // Back to the controller: the change made meanwhile is reported against the mask from
        // before the hand-over, and the line comes back up.
        molt_bsp_expander_main_set_control(MoltBspControlExpanderMainMcu);
        molt_delay_ms(5);
        EXPECT_EQ(calls, (std::vector<std::string>{"bq2579x"}));
        EXPECT_TRUE(b.chip.gpio.net(board_test::kMainInt).level());
        b.main_input(3, true);
        molt_delay_ms(5);
        EXPECT_EQ(calls, (std::vector<std::string>{"bq2579x", "fusb302"}));
    });
}

TEST(BspExpander, MainResetLeavesOnlyTheDeviceSupplyAndReturnsControl) {
    run_ok([] {
        Board b;
        molt_bsp_expander_init();
        EXPECT_TRUE(molt_bsp_expander_main_write_output(0xFF00));
        molt_bsp_expander_main_set_control(MoltBspControlExpanderMainCpu);
        std::vector<std::pair<bool, uint32_t>> edges;
        b.chip.gpio.net(board_test::kMainReset).watch([&edges](bool level) {
            edges.emplace_back(level, molt_get_tick());
        });
        molt_bsp_main_reset();
        ASSERT_EQ(edges.size(), 2u);
        EXPECT_FALSE(edges[0].first);
        EXPECT_TRUE(edges[1].first);
        EXPECT_GE(edges[1].second - edges[0].second, 50u);
        EXPECT_EQ(b.main_outputs(), OutputExpMainVcc5v0DevS0En);
        EXPECT_EQ(b.main.reg(0x06) | b.main.reg(0x07) << 8, 0x00FF);
        EXPECT_EQ(molt_bsp_expander_main_get_control(), MoltBspControlExpanderMainMcu);
    });
}

TEST(BspExpander, AttachMisuseIsFatal) {
    run_crash(
        [] {
            Board b;
            molt_bsp_expander_init();
            molt_bsp_expander_main_attach_fusb302_callback(nullptr, nullptr);
        },
        kCheckFailed);
}

TEST(BspExpander, SecondAttachOfASlotIsFatal) {
    run_crash(
        [] {
            Board b;
            molt_bsp_expander_init();
            molt_bsp_expander_main_attach_fusb302_callback(record_call, nullptr);
            molt_bsp_expander_main_attach_fusb302_callback(record_call, nullptr);
        },
        kCheckFailed);
}

TEST(BspExpander, SecondButtonsAttachIsFatal) {
    run_crash(
        [] {
            Board b;
            molt_bsp_expander_init();
            molt_bsp_expander_control_attach_buttons_callback(record_call, nullptr);
            molt_bsp_expander_control_attach_buttons_callback(record_call, nullptr);
        },
        kCheckFailed);
}

}  // namespace
