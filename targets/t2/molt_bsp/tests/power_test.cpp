// The application processor's power sequences, the display supply and bring-up, against the
// expander and converter models.
#include <molt_bsp/molt_bsp.h>

#include <gtest/gtest.h>

#include <molt/core/testing/testing.h>
#include <tps62868x/tps62868x.h>

#include <string>

#include "board_fixture.h"

namespace {

using board_test::Board;
using board_test::Flaky;
using molt::testing::plain;
using molt::testing::run_crash;
using molt::testing::run_ok;

// The fatal-path tests below look for this text in a crashing run, so a crash for another reason
// does not count as a pass.
constexpr const char* kCheckFailed = "molt_check failed";

bool contains(const std::string& log, const std::string& text) {
    return plain(log).find(text) != std::string::npos;
}


enum class Op { Start, MaskromOn, MaskromOff, Reset };

// One table row: `before` is driven onto the main expander, `op` runs, then the outputs must equal
// `after` and the expander's owner must equal `control`.
struct SequenceCase {
    const char* name;
    uint16_t before;
    Op op;
    uint16_t after;
    MoltBspControlExpanderMain control;
};

class LinuxPower : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(LinuxPower, SequenceWritesTheExpectedOutputs) {
    const SequenceCase c = GetParam();
    run_ok([c] {
        Board b;
        molt_bsp_expander_init();
        // Replaces whatever initialisation left on the outputs, so each row starts from its own
        // known state. ASSERT ends the case here, since a failed seed would make the later
        // comparison meaningless.
        ASSERT_TRUE(molt_bsp_expander_main_write_output(c.before));
        switch (c.op) {
        case Op::Start: molt_bsp_linux_start(); break;
        case Op::MaskromOn: molt_bsp_linux_maskrom(true); break;
        case Op::MaskromOff: molt_bsp_linux_maskrom(false); break;
        case Op::Reset: molt_bsp_linux_reset(); break;
        }
        // The outputs come from the expander model and the owner from the driver, so both the
        // hardware effect and the bookkeeping are checked.
        EXPECT_EQ(b.main_outputs(), c.after);
        EXPECT_EQ(molt_bsp_expander_main_get_control(), c.control);
    });
}

// Start sets 0x1100 and keeps the rest: 0x2800 | 0x1100 = 0x3900. Maskrom on sets 0x9100: 0x0800
// becomes 0x9900. Maskrom off clears only 0x8000, so 0x9900 becomes 0x1900 and 0x0800 stays as it
// is, without turning the supplies on. Reset clears all of 0x9100 and is the one row that gives
// control back to the MCU.
INSTANTIATE_TEST_SUITE_P(
    Sequences, LinuxPower,
    ::testing::Values(
        SequenceCase{"StartFromReset", 0x0800, Op::Start, 0x1900, MoltBspControlExpanderMainCpu},
        SequenceCase{"StartKeepsOthers", 0x2800, Op::Start, 0x3900, MoltBspControlExpanderMainCpu},
        SequenceCase{"MaskromOn", 0x0800, Op::MaskromOn, 0x9900, MoltBspControlExpanderMainCpu},
        SequenceCase{"MaskromOff", 0x9900, Op::MaskromOff, 0x1900, MoltBspControlExpanderMainCpu},
        SequenceCase{"MaskromOffFromReset", 0x0800, Op::MaskromOff, 0x0800,
                     MoltBspControlExpanderMainCpu},
        SequenceCase{"Reset", 0x9900, Op::Reset, 0x0800, MoltBspControlExpanderMainMcu}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

// No output is written between initialisation and start, so the first line also pins what
// initialisation leaves behind, 0x0800. The log prints it without the leading zero.
TEST(LinuxPowerLog, StartLogsCurrentAndNewOutputs) {
    const auto run = run_ok([] {
        Board b;
        molt_bsp_expander_init();
        molt_bsp_linux_start();
    });
    EXPECT_TRUE(contains(run.log, "[I][MoltHalBspLinux] Current expander output status: 0x800\r\n"));
    EXPECT_TRUE(contains(run.log, "[I][MoltHalBspLinux] Setting expander output status: 0x1900\r\n"));
}

// The load is on only when both 0x0100 and 0x1000 are set. Either bit alone is not enough, and
// other bits do not matter: 0xFF00 contains 0x1100 and counts as on.
TEST(LinuxPowerIsLoad, NeedsBothSupplyBits) {
    run_ok([] {
        Board b;
        molt_bsp_expander_init();
        const struct {
            uint16_t outputs;
            bool load;
        } cases[] = {{0x0000, false}, {0x0100, false}, {0x1000, false}, {0x0800, false},
                     {0x1100, true},  {0x1900, true},  {0xFF00, true}};
        for (const auto& c : cases) {
            ASSERT_TRUE(molt_bsp_expander_main_write_output(c.outputs));
            EXPECT_EQ(molt_bsp_linux_is_load(), c.load) << std::hex << c.outputs;
        }
    });
}

TEST(LinuxPowerFailure, FailedReadWritesNothingAndKeepsControl) {
    run_ok([] {
        Board b;
        Flaky& flaky = b.flaky(b.chip.bus_main, 0x20, b.main);
        molt_bsp_expander_init();
        ASSERT_TRUE(molt_bsp_expander_main_write_output(0x0800));
        // Transactions are numbered from the creation of the wrapper. Counting from the current
        // total hits the very next one, the read that starts the sequence, however many transfers
        // initialisation took.
        flaky.fail = {flaky.transactions + 1};
        molt_bsp_linux_maskrom(true);
        EXPECT_EQ(b.main_outputs(), 0x0800);  // not 0xFF00 | 0x9100
        // A successful maskrom sequence ends with the CPU in control, so the MCU value shows that
        // the failed one stopped before the handover.
        EXPECT_EQ(molt_bsp_expander_main_get_control(), MoltBspControlExpanderMainMcu);
        // The count has moved on since the last failure, so the next transaction has to be named
        // again.
        flaky.fail = {flaky.transactions + 1};
        EXPECT_FALSE(molt_bsp_linux_is_load());  // a failed read reports no supply on
    });
}

TEST(Vci, BringUpSetsForcedPwmAnd3V3) {
    const auto run = run_ok([] {
        Board b;
        molt_bsp_vci_init();
        EXPECT_TRUE(b.vci.enabled());
        // The voltage code counts 10 mV steps from 0.8 V: 0xFA is 250, and 0.8 + 250 * 0.01 = 3.3
        // V.
        EXPECT_EQ(b.vci.reg(0x01), 0xFA);
        EXPECT_EQ(b.vci.reg(0x03), 0x28 | 0x10);  // its reset value plus EN_FPWM_MODE
        EXPECT_NEAR(b.vci.output_volts(), 3.3, 1e-9);
    });
    EXPECT_TRUE(contains(run.log, "[I][BspVci] Initializing VCI power supply\r\n"));
}

TEST(Vci, MissingConverterIsLoggedAndLeavesEnableHigh) {
    const auto run = run_ok([] {
        Board b;
        // Detaching the model before bring-up leaves the address unanswered. The run must still
        // finish normally: a missing display supply is logged, not fatal.
        b.chip.bus_control.detach(0x47);
        molt_bsp_vci_init();
        EXPECT_TRUE(b.chip.gpio.net(board_test::kVciEnable).level());
    });
    EXPECT_TRUE(contains(run.log, "[E][TPS62868x] TPS62868x device not ready at address 0x47\r\n"));
    EXPECT_TRUE(contains(run.log, "[E][BspVci] Failed to initialize VCI power supply\r\n"));
}

TEST(Vci, FailedControlReadIsNotWrittenBack) {
    const auto run = run_ok([] {
        Board b;
        // Wraps the converter model at its own address, so chosen transactions fail while the
        // others still reach its registers.
        Flaky& flaky = b.flaky(b.chip.bus_control, 0x47, b.vci);
        flaky.fail = {2};  // 1: the probe, 2: the control read
        molt_bsp_vci_init();
        EXPECT_EQ(b.vci.reg(0x03), 0x28);  // untouched: no guess of 0 | FPWM written over it
        EXPECT_EQ(b.vci.reg(0x01), 0xFA);  // the voltage is still set
    });
    EXPECT_TRUE(contains(run.log, "[E][TPS62868x] Failed to write reg 0x03\r\n"));
}

TEST(Vci, VoltageCodes) {
    // Both ends of the range are covered: 0.8 V is code 0, and 3.35 V is 255, the largest value
    // that fits the 8-bit code.
    const struct {
        float volt;
        uint8_t code;
    } cases[] = {{0.8f, 0}, {1.8f, 100}, {3.3f, 250}, {3.35f, 255}};
    for (const auto& c : cases) {
        EXPECT_EQ(tps62868x_voltage_code(c.volt), c.code) << c.volt;
    }
}

// At 10 mV a step 3.4 V would need code 260, which would wrap to 4 in eight bits and select a far
// lower voltage. It must stop at the check instead.
TEST(Vci, VoltageAboveRangeIsFatal) {
    run_crash([] { (void)tps62868x_voltage_code(3.4f); }, kCheckFailed);
}

// One step below 0.8 V would be code -1, which has no unsigned form.
TEST(Vci, VoltageBelowRangeIsFatal) {
    run_crash([] { (void)tps62868x_voltage_code(0.79f); }, kCheckFailed);
}

TEST(BspInit, BringsUpEverythingInOrder) {
    const auto run = run_ok([] {
        Board b;
        molt_bsp_init();
        EXPECT_TRUE(molt_bsp_expander_is_initialized(nullptr));
        EXPECT_TRUE(b.vci.enabled());
        EXPECT_EQ(molt_bsp_saradc_get_id(), MoltBspSaradcId1);
    });
    const std::string log = plain(run.log);
    const size_t expander = log.find("Initializing Main Expander");
    const size_t vci = log.find("Initializing VCI power supply");
    const size_t stdio = log.find("[I][MoltBspStdio] Stdio initialized");
    const size_t saradc = log.find(
        "[I][MoltBspSaradc] SARADC PWM initialized on pin 4 with frequency 2000 Hz and resolution "
        "12 bits");
    // A missing message gives npos, the largest size_t, which would pass as the right-hand side of
    // the last comparison below. Presence is therefore asserted before order.
    ASSERT_NE(expander, std::string::npos);
    ASSERT_NE(vci, std::string::npos);
    ASSERT_NE(stdio, std::string::npos);
    ASSERT_NE(saradc, std::string::npos);
    EXPECT_LT(expander, vci);
    EXPECT_LT(vci, stdio);
    EXPECT_LT(stdio, saradc);
}

}  // namespace
