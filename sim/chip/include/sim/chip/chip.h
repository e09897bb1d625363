// The simulated RP2350 and what is soldered to it on the board's side of its pins: the owner
// of every chip model. The simulator or a test creates one Chip after simcore::init and before
// simcore::boot; the platform layer's host implementation talks to Chip::current().
//
// Reset (watchdog reboot, USB boot entry, power cut) halts the simulated core with a message
// naming the cause; the harness then calls prepare_boot() and boots the firmware again (or
// re-executes itself with the state directory). Flash and OTP keep their contents (files in the
// state directory); the other models return to their reset state.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sim/chip/boot_rom.h>
#include <sim/chip/flash.h>
#include <sim/chip/gpio_bank.h>
#include <sim/chip/hstx.h>
#include <sim/chip/i2c_bus.h>
#include <sim/chip/i2c_controller.h>
#include <sim/chip/i2c_wire.h>
#include <sim/chip/otp.h>
#include <sim/chip/peripherals.h>
#include <sim/chip/pio.h>
#include <sim/chip/uart.h>

namespace sim {

struct ChipConfig {
    std::string state_dir;               // empty: flash and OTP in memory only
    size_t flash_size = 16u << 20;
    bool map_flash_window = true;        // flash readable at 0x1C000000 (one chip per process)
    uint64_t unique_id = 0x51A7C0DE2350A001ull;
    bool uart_instant = false;           // UART bytes take no time on the wire
    // The flash part's typical times (W25Q128JV: sector erase 45 ms, page program 0.7 ms). The
    // firmware runs its flash calls with interrupts masked, so these are also how long it is
    // deaf to the host link during a settings write. 0: instant.
    uint32_t flash_erase_us = 45000;     // per 4096-byte sector
    uint32_t flash_program_us = 700;     // per 256-byte page
};

enum class ResetKind : uint8_t { None, PowerOn, Watchdog, UsbBoot, PowerCut };
const char* to_string(ResetKind kind);

// The board's I2C wiring: which pins reach which bus.
struct I2cPins {
    unsigned sda, scl;
    I2cBus* bus;
};

class Chip {
public:
    explicit Chip(ChipConfig config = {});
    ~Chip();
    Chip(const Chip&) = delete;
    Chip& operator=(const Chip&) = delete;

    static Chip* current();
    const ChipConfig& config() const { return config_; }

    GpioBank gpio;
    I2cBus bus_main{"main"};        // GPIO 22/23, the PIO master
    I2cBus bus_control{"control"};  // GPIO 20/21, I2C0
    I2cBus bus_cpu{"cpu"};          // GPIO 2/3, I2C1 as slave of the application processor
    I2cController i2c_0{0, bus_control};
    I2cController i2c_1{1, bus_cpu};
    Uart uart_0{0};
    Uart uart_1{1};
    std::array<std::unique_ptr<PioBlock>, 3> pio;
    Timers timers;
    Pwm pwm{gpio};
    Adc adc;
    Dma dma;
    Clocks clocks;
    SioFifo fifo;
    Hstx hstx{gpio, dma, clocks};
    std::unique_ptr<Flash> flash;
    std::unique_ptr<Otp> otp;
    BootRom boot_rom;

    // The I2C bus a pair of pins reaches (null: none).
    I2cBus* i2c_bus_for_pins(unsigned sda, unsigned scl);

    // The pin-level path of the models that also have a byte-level one (a logic analyser
    // watches `pin`): the I2C bus whose SDA or SCL it is, the UART whose TX or RX it is, the
    // WS2812 line. The PIO UART, PWM and plain GPIO pins always make their edges.
    void set_pin_level(unsigned pin, bool on);

    // Bytes sent by a PIO UART transmitter on `pin`. GPIO 41 carries the debug log.
    static constexpr unsigned kDebugLogPin = 41;
    void set_pio_uart_sink(unsigned pin, std::function<void(uint8_t)> sink);
    void set_debug_log_sink(std::function<void(uint8_t)> sink) {
        set_pio_uart_sink(kDebugLogPin, std::move(sink));
    }
    void pio_uart_byte(unsigned pin, uint8_t byte);

    // ---- reset ----
    // From the platform (firmware context): records the cause and halts the core.
    [[noreturn]] void request_reset(ResetKind kind);
    ResetKind reset_request() const { return reset_request_; }
    // Puts every model back to its reset state (flash, OTP and the board's attachments stay),
    // lets the boot ROM choose the slot and records the boot type. Call before each boot.
    void prepare_boot(ResetKind cause = ResetKind::PowerOn);
    ResetKind last_reset() const { return last_reset_; }
    unsigned boot_count() const { return boot_count_; }

    // Whether the core has interrupts masked (flash work must).
    static bool interrupts_masked();

private:
    ChipConfig config_;
    std::map<unsigned, std::function<void(uint8_t)>> pio_uart_sinks_;
    std::vector<I2cPins> i2c_pins_;
    std::vector<std::unique_ptr<I2cWire>> i2c_wires_;  // one per entry of i2c_pins_
    ResetKind reset_request_ = ResetKind::None;
    ResetKind last_reset_ = ResetKind::None;
    unsigned boot_count_ = 0;
};

// Records chosen pins as a value-change dump (a logic-analyser view), microsecond resolution.
class VcdRecorder {
public:
    VcdRecorder(Chip& chip, const std::string& path, const std::vector<unsigned>& pins);
    ~VcdRecorder();
    VcdRecorder(const VcdRecorder&) = delete;
    VcdRecorder& operator=(const VcdRecorder&) = delete;

private:
    void change(unsigned index, bool level);
    Chip& chip_;
    FILE* out_ = nullptr;
    std::vector<unsigned> pins_;
    std::vector<unsigned> watch_ids_;
    uint64_t last_time_ = UINT64_MAX;
};

}  // namespace sim
