// The PD and USB mux services on the simulated board: presence, the controller's reset on request,
// and what they answer when their chip is missing.
#include <pd/pd.h>
#include <usb_mux/usb_mux.h>

#include <gtest/gtest.h>

#include <molt/core/kernel.h>
#include <molt/core/record.h>
#include <molt/core/thread.h>
#include <molt/core/testing/testing.h>
#include <molt_bsp/expander.h>
#include <molt_hal/gpio.h>
#include <molt_hal/i2c.h>
#include <sim/board/board.h>
#include <sim/chip/chip.h>

#include <memory>
#include <string>

namespace {

using molt::testing::plain;
using molt::testing::run_ok;

// Builds a simulated board with the kernel, buses and expander running, then checks both services
// against it. Each test constructs the fixture inside a simulated run, starts the services and
// opens their records; log text is checked after the run has ended. Chip faults that should be
// seen at start-up must be set between construction and start.
struct Fixture {
    sim::Chip chip;
    std::unique_ptr<sim::Board> board = sim::Board::attach(chip, sim::BoardConfig{});
    Fixture() {
        molt_thread_init();
        molt::testing::spawn("Scrub", 4, [] { molt_thread_scrub(); });
        molt_record_init();
        molt_hal_gpio_interrupt_init();
        molt_hal_i2c_init_control();
        molt_hal_i2c_init_main();
        molt_hal_i2c_init_cpu();
        molt_bsp_expander_init();
    }
    // Kept apart from the constructor so that a test can make chips disappear before the services
    // look for them.
    void start() {
        molt_thread_start(molt_thread_alloc_service("PdSrv", 1024, pd_srv, nullptr));
        molt_thread_start(molt_thread_alloc_service("UsbMuxSrv", 1024, usb_mux_srv, nullptr));
    }
    // The body runs before the members are destroyed, so the threads get 10 ms while the board
    // still exists.
    ~Fixture() { molt_delay_ms(10); }
};

bool contains(const std::string& log, const std::string& text) {
    return plain(log).find(text) != std::string::npos;
}

TEST(PdService, PresentControllersAndTheResetOnRequest) {
    const auto run = run_ok([] {
        Fixture f;
        f.start();
        auto* pd = static_cast<Pd*>(molt_record_open(RECORD_PD));
        auto* mux = static_cast<UsbMux*>(molt_record_open(RECORD_USB_MUX));
        PdDevice pd_device{};
        EXPECT_TRUE(pd_is_device_initialized(pd, &pd_device));
        EXPECT_EQ(pd_device, PdDeviceFusb302);
        UsbMuxDevice mux_device{};
        EXPECT_TRUE(usb_mux_is_device_initialized(mux, &mux_device));
        EXPECT_EQ(mux_device, UsbMuxDeviceHd3ss3220);
        // Start-up accounts for the first reset and the request below for the second. The request
        // returns only after the service has handled it, so the count can be read at once.
        const unsigned resets = f.board->power().fusb302().resets();
        EXPECT_EQ(resets, 1u) << "brought up in its reset state";
        EXPECT_TRUE(pd_reset_config(pd));
        EXPECT_EQ(f.board->power().fusb302().resets(), 2u);
        // A failed reset is logged but not returned.
        f.chip.bus_main.set_fault(0x22, {sim::I2cFault::Kind::NackByte, 0, 1});
        EXPECT_TRUE(pd_reset_config(pd));
    });
    EXPECT_TRUE(contains(run.log, "[E][Fusb302] Failed to reset FUSB302!\r\n"));
}

TEST(PdService, MissingControllers) {
    const auto run = run_ok([] {
        Fixture f;
        // 0x22 is the power-delivery controller; the device at 0x47 is the one the USB mux service
        // needs.
        f.chip.bus_main.set_fault(0x22, {sim::I2cFault::Kind::Absent});
        f.chip.bus_main.set_fault(0x47, {sim::I2cFault::Kind::Absent});
        f.start();
        auto* pd = static_cast<Pd*>(molt_record_open(RECORD_PD));
        auto* mux = static_cast<UsbMux*>(molt_record_open(RECORD_USB_MUX));
        EXPECT_FALSE(pd_reset_config(pd));
        // Preset to the present value, so that reading 0 afterwards proves the output is written
        // even when the call returns false.
        PdDevice pd_device = PdDeviceFusb302;
        EXPECT_FALSE(pd_is_device_initialized(pd, &pd_device));
        EXPECT_EQ(pd_device, 0);
        // A null output is accepted when only the answer matters.
        EXPECT_FALSE(usb_mux_is_device_initialized(mux, nullptr));
    });
    EXPECT_TRUE(contains(run.log, "[E][Pd] Failed to initialize FUSB302\r\n"));
    // Both the refused reset and the presence query log this text, so either one satisfies the
    // check.
    EXPECT_TRUE(contains(run.log, "[E][Pd] PD device not initialized\r\n"));
    EXPECT_TRUE(contains(run.log, "[E][UsbMux] Failed to initialize HD3SS3220\r\n"));
    EXPECT_TRUE(contains(run.log, "[E][UsbMux] UsbMux device not initialized\r\n"));
}

}  // namespace
