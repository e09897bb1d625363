// The board for the board-support tests, built inside the test task: the simulated chip with the
// board's models wired on (sim::Board: both PCAL6416 expanders, the TPS62868x, the application
// processor), and the hardware layer's buses.
#pragma once

#include <molt/core/kernel.h>
#include <molt/core/record.h>
#include <molt/core/thread.h>
#include <molt/core/testing/testing.h>
#include <molt_hal/gpio.h>
#include <molt_hal/i2c.h>
#include <sim/chip/chip.h>
#include <sim/board/board.h>
#include <sim/devices/pcal6416.h>
#include <sim/devices/tps62868x.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace board_test {

inline constexpr unsigned kControlReset = 43, kControlInt = 46;
inline constexpr unsigned kMainReset = 38, kMainInt = 39;
inline constexpr unsigned kVciEnable = 24;
inline constexpr unsigned kSaradcPin = 4;

// A device that fails chosen transactions (counted from 1 by first start): its address is not
// acknowledged, the wrapped model never sees them.
struct Flaky : sim::I2cDevice {
    explicit Flaky(sim::I2cDevice& inner_device) : inner(inner_device) {}
    sim::I2cDevice& inner;
    std::set<unsigned> fail;
    std::function<void(unsigned transaction)> after;  // called at the stop of each transaction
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
        if (after) {
            after(transactions);
        }
    }
};

struct Board {
    sim::Chip chip;
    std::unique_ptr<sim::Board> board = sim::Board::attach(chip, sim::BoardConfig{});
    sim::Pcal6416& control = board->expander_control();
    sim::Pcal6416& main = board->expander_main();
    sim::Tps62868x& vci = board->vci();

    Board() {
        molt_thread_init();
        molt::testing::spawn("Scrub", 4, [] { molt_thread_scrub(); });
        molt_record_init();
        molt_hal_gpio_interrupt_init();
        molt_hal_i2c_init_control();
        molt_hal_i2c_init_main();
        molt_hal_i2c_init_cpu();
    }

    void main_input(unsigned bit, bool asserted) { board->set_main_input(bit, asserted); }
    void key(unsigned bit, bool held) { board->set_key(bit, held); }
    uint16_t main_outputs() const { return board->main_outputs(); }

    // Puts a Flaky in front of the model at `address` on `bus`; it lives as long as the board.
    Flaky& flaky(sim::I2cBus& bus, uint8_t address, sim::I2cDevice& model) {
        flakies.push_back(std::make_unique<Flaky>(model));
        bus.detach(address);
        bus.attach(address, flakies.back().get());
        return *flakies.back();
    }
    std::vector<std::unique_ptr<Flaky>> flakies;

    // Lets the worker finish what it was woken for while the chip still exists.
    ~Board() { molt_delay_ms(10); }

};

}  // namespace board_test
