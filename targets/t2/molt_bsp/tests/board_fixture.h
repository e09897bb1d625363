// The part of the board the board-support tests need, built inside the test task: the simulated
// chip, both PCAL6416 expanders at 0x20 (control and main bus) with their reset and interrupt
// lines, the TPS62868x at 0x47 on the control bus with its enable line, and the buses of the
// hardware layer.
#pragma once

#include <molt/core/record.h>
#include <molt/core/thread.h>
#include <molt/core/testing/testing.h>
#include <molt_hal/gpio.h>
#include <molt_hal/i2c.h>
#include <sim/chip/chip.h>
#include <sim/devices/pcal6416.h>
#include <sim/devices/tps62868x.h>

#include <cstdint>
#include <set>

namespace board_test {

inline constexpr unsigned kControlReset = 43, kControlInt = 46;
inline constexpr unsigned kMainReset = 38, kMainInt = 39;
inline constexpr unsigned kVciEnable = 24;
inline constexpr unsigned kSaradcPin = 4;

struct Board {
    sim::Chip chip;
    sim::Pcal6416 control{"control"};
    sim::Pcal6416 main{"main"};
    sim::Tps62868x vci;

    Board() {
        chip.bus_control.attach(0x20, &control);
        chip.bus_main.attach(0x20, &main);
        chip.bus_control.attach(0x47, &vci);
        wire_expander(control, kControlReset, kControlInt);
        wire_expander(main, kMainReset, kMainInt);
        chip.gpio.net(kVciEnable).set_external_pull(sim::Pull::Down);
        chip.gpio.net(kVciEnable).watch([this](bool level) { vci.set_enable(level); });
        molt_thread_init();
        molt::testing::spawn("Scrub", 4, [] { molt_thread_scrub(); });
        molt_record_init();
        molt_hal_gpio_interrupt_init();
        molt_hal_i2c_init_control();
        molt_hal_i2c_init_main();
        molt_hal_i2c_init_cpu();
    }

    // Reset line (pulled up on the board) into RESET, INT output (open drain) onto its line.
    void wire_expander(sim::Pcal6416& chip_model, unsigned reset_pin, unsigned int_pin) {
        sim::Net& reset = chip.gpio.net(reset_pin);
        reset.set_external_pull(sim::Pull::Up);
        reset.watch([&chip_model](bool level) { chip_model.set_reset(!level); });
        sim::Net& line = chip.gpio.net(int_pin);
        line.set_external_pull(sim::Pull::Up);
        const sim::Net::DriverId id = line.add_driver("expander int");
        chip_model.set_interrupt_listener([&line, id](bool asserted) {
            line.drive(id, asserted ? sim::Drive::Low : sim::Drive::Release);
        });
    }

    // A port-0 input of the main expander asserted (driven low by its part) or released.
    void main_input(unsigned bit, bool asserted) {
        main.set_pin(bit, asserted ? sim::Pcal6416::PinDrive::Low : sim::Pcal6416::PinDrive::Release);
    }
    void key(unsigned bit, bool held) {
        control.set_pin(bit, held ? sim::Pcal6416::PinDrive::Low : sim::Pcal6416::PinDrive::Release);
    }
    uint16_t main_outputs() const { return main.levels() & 0xFF00; }
};

}  // namespace board_test

namespace board_test {

// A device that fails chosen transactions (counted from 1 by first start): its address is not
// acknowledged, the wrapped model never sees them.
struct Flaky : sim::I2cDevice {
    explicit Flaky(sim::I2cDevice& inner_device) : inner(inner_device) {}
    sim::I2cDevice& inner;
    std::set<unsigned> fail;
    unsigned transactions = 0;
    bool failing = false;

    bool i2c_address(bool read, bool repeated) override {
        if (!repeated) {
            transactions++;
            failing = fail.count(transactions) != 0;
        }
        return !failing && inner.i2c_address(read, repeated);
    }
    bool i2c_write(uint8_t byte) override { return !failing && inner.i2c_write(byte); }
    uint8_t i2c_read() override { return failing ? 0xFF : inner.i2c_read(); }
    void i2c_read_ack(bool ack) override {
        if (!failing) {
            inner.i2c_read_ack(ack);
        }
    }
    void i2c_stop() override {
        if (!failing) {
            inner.i2c_stop();
        }
        failing = false;
    }
};

}  // namespace board_test
