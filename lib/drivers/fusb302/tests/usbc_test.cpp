// The USB-C controllers' drivers against their models: the FUSB302's bring-up and software reset,
// the HD3SS3220's detection, and what the models show on their registers.
#include <fusb302/fusb302.h>
#include <hd3ss3220/hd3ss3220.h>

#include <gtest/gtest.h>

#include <molt/core/record.h>
#include <molt/core/thread.h>
#include <molt/core/testing/testing.h>
#include <molt_hal/gpio.h>
#include <molt_hal/i2c.h>
#include <sim/chip/chip.h>
#include <sim/devices/fusb302.h>
#include <sim/devices/hd3ss3220.h>
#include <sim/devices/i2c_trace.h>

#include <string>
#include <vector>

namespace {

using molt::testing::plain;
using molt::testing::run_ok;

// Runs both drivers on a simulated chip, with a model of each controller attached to the main I2C
// bus. The drivers reach the models through the HAL, while the fixture's write and read drive the
// same bus directly, so a test can prepare or inspect registers without the driver. Both tests
// pass a null interrupt pin, and they check the log once the simulated run has returned.
struct Fixture {
    sim::Chip chip;
    sim::Fusb302Model pd;
    sim::Hd3ss3220Model mux;
    Fixture() {
        molt_thread_init();
        molt::testing::spawn("Scrub", 4, [] { molt_thread_scrub(); });
        molt_record_init();
        molt_hal_gpio_interrupt_init();
        molt_hal_i2c_init_main();
        chip.bus_main.attach(0x22, &pd);
        chip.bus_main.attach(0x47, &mux);
    }
    // The models are declared after the chip and so are destroyed before it; detaching first keeps
    // the bus from holding pointers to dead models.
    ~Fixture() {
        chip.bus_main.detach(0x22);
        chip.bus_main.detach(0x47);
    }
    void write(uint8_t address, std::vector<uint8_t> bytes) {
        chip.bus_main.start();
        chip.bus_main.address(address, false);
        for (uint8_t b : bytes) {
            chip.bus_main.write(b);
        }
        chip.bus_main.stop();
    }
    // Sends no sub-address, so the bytes come from wherever the model's register pointer stands. A
    // write of one byte beforehand sets it.
    std::vector<uint8_t> read(uint8_t address, size_t n) {
        std::vector<uint8_t> out(n);
        chip.bus_main.start();
        chip.bus_main.address(address, true);
        for (size_t i = 0; i < n; i++) {
            // The flag is false for the last byte only: for n = 3 it is true, true, false, the way
            // an I2C master ends a read.
            chip.bus_main.read(&out[i], i + 1 < n);
        }
        chip.bus_main.stop();
        return out;
    }
};

bool contains(const std::string& log, const std::string& text) {
    return plain(log).find(text) != std::string::npos;
}

TEST(Fusb302, BringUpResetsTheControllerToItsResetState) {
    const auto run = run_ok([] {
        Fixture f;
        f.write(0x22, {0x06, 0x04});  // INT_MASK cleared by someone before us
        EXPECT_EQ(f.pd.reg(0x06), 0x04);
        // Drops the fixture's own write, so the list below holds the driver's traffic alone.
        f.chip.bus_main.clear_log();
        Fusb302* pd = fusb302_init(&molt_hal_i2c_handle_main, 0x22, nullptr);
        ASSERT_NE(pd, nullptr);
        // The first entry comes from the readiness probe, the second is the reset register write.
        EXPECT_EQ(sim::i2c_transactions(f.chip.bus_main.log(), 0x22),
                  (std::vector<std::string>{"W 00", "W 0C 01"}));
        EXPECT_EQ(f.pd.reg(0x06), 0x24);
        EXPECT_EQ(f.pd.reg(0x0C), 0x00);
        EXPECT_EQ(f.pd.resets(), 1u);
        EXPECT_EQ(fusb302_sw_reset(pd), 1);
        EXPECT_EQ(f.pd.resets(), 2u);
        // With INT_MASK set after reset, VBUS changes latch but never pull INT_N low.
        f.pd.set_vbus(5.0);
        EXPECT_FALSE(f.pd.interrupt_asserted());
        // Sets the register pointer only; the three-byte read then advances through 0x40, 0x41 and
        // 0x42.
        f.write(0x22, {0x40});
        EXPECT_EQ(f.read(0x22, 3), (std::vector<uint8_t>{0x80, 0x28, 0x80}));  // burst 0x40-0x42
        f.write(0x22, {0x42});
        EXPECT_EQ(f.read(0x22, 1)[0], 0x00) << "Interrupt clears on read";
        // The failed write must return the bus code itself and log two lines, the register first
        // and then the reset.
        f.chip.bus_main.set_fault(0x22, {sim::I2cFault::Kind::NackByte, 0, 1});
        EXPECT_EQ(fusb302_sw_reset(pd), -1);
    });
    EXPECT_TRUE(contains(run.log, "[I][Fusb302] FUSB302 device ready at address 0x22\r\n"));
    EXPECT_TRUE(contains(run.log, "[E][Fusb302] Failed to write reg 0x0C\r\n"
                                  "[E][Fusb302] Failed to reset FUSB302!\r\n"));
}

TEST(Hd3ss3220, DetectionAndTheModelsRegisters) {
    const auto run = run_ok([] {
        Fixture f;
        Hd3ss3220* mux = hd3ss3220_init(&molt_hal_i2c_handle_main, 0x47, nullptr);
        ASSERT_NE(mux, nullptr);
        // One sub-address serves the next four reads: 4 + 4 + 1 + 1 bytes cover registers 0x00 to
        // 0x09.
        f.write(0x47, {0x00});
        EXPECT_EQ(f.read(0x47, 4), (std::vector<uint8_t>{0x32, 0x32, 0x33, 0x42}));
        EXPECT_EQ(f.read(0x47, 4), (std::vector<uint8_t>{0x53, 0x55, 0x54, 0x00}))
            << "a read without a sub-address continues";
        EXPECT_EQ(f.read(0x47, 1)[0], 0x00) << "0x08 after reset";
        EXPECT_EQ(f.read(0x47, 1)[0], 0x20) << "0x09: CABLE_DIR set after reset";
        f.mux.attach_source(3.0);
        EXPECT_EQ(f.mux.reg(0x09) & 0xD0, 0x90);  // Attached.SNK, interrupt pending
        f.write(0x47, {0x09, 0x00});
        EXPECT_EQ(f.mux.reg(0x09) & 0x10, 0x10) << "writing 0 leaves INTERRUPT_STATUS";
        // The status bit clears by writing 1 to it: 0x00 above left it set, 0x10 removes it.
        f.write(0x47, {0x09, 0x10});
        EXPECT_EQ(f.mux.reg(0x09) & 0x10, 0x00);
        // With both chips absent the probes fail, so each init has to return null.
        f.chip.bus_main.set_fault(0x22, {sim::I2cFault::Kind::Absent});
        f.chip.bus_main.set_fault(0x47, {sim::I2cFault::Kind::Absent});
        EXPECT_EQ(hd3ss3220_init(&molt_hal_i2c_handle_main, 0x47, nullptr), nullptr);
        EXPECT_EQ(fusb302_init(&molt_hal_i2c_handle_main, 0x22, nullptr), nullptr);
    });
    EXPECT_TRUE(contains(run.log, "[I][Hd3ss3220] HD3SS3220 device ready at address 0x47\r\n"));
    EXPECT_TRUE(contains(run.log, "[E][Hd3ss3220] HD3SS3220 device not ready at address 0x47\r\n"));
    EXPECT_TRUE(contains(run.log, "[E][Fusb302] FUSB302 device not ready at address 0x22\r\n"));
}

}  // namespace
