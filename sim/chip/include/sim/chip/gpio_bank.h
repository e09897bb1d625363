// The RP2350's user GPIO bank (48 pins): pad controls, function select, overrides, the SIO
// output and output-enable registers, the peripherals' pad signals, and edge/level interrupt
// detection raising IO_IRQ_BANK0.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include <sim/chip/net.h>

namespace sim {

inline constexpr unsigned kGpioCount = 48;
inline constexpr unsigned kIrqIoBank0 = 21;

// Pin functions (the chip's function-select numbers).
enum GpioFunction : uint8_t {
    kFuncHstx = 0, kFuncSpi = 1, kFuncUart = 2, kFuncI2c = 3, kFuncPwm = 4, kFuncSio = 5,
    kFuncPio0 = 6, kFuncPio1 = 7, kFuncPio2 = 8, kFuncGpck = 9, kFuncUsb = 10,
    kFuncUartAux = 11, kFuncNull = 31,
};

// Interrupt event bits per pin.
inline constexpr uint32_t kGpioLevelLow = 1, kGpioLevelHigh = 2, kGpioEdgeFall = 4,
                          kGpioEdgeRise = 8;

// Override settings (out, oe, in, irq): normal, invert, force low, force high.
enum class Override : uint8_t { Normal = 0, Invert = 1, Low = 2, High = 3 };

struct PadState {
    bool slew_fast = false;
    bool schmitt = true;
    bool pull_down = true;  // the pads come out of reset with the pull-down on
    bool pull_up = false;
    uint8_t drive = 1;      // 0..3: 2, 4, 8, 12 mA
    bool input_enable = false;
    bool output_disable = true;
    bool isolation = true;
};

struct PinState {
    PadState pad;
    uint8_t function = kFuncNull;
    Override outover = Override::Normal;
    Override oeover = Override::Normal;
    Override inover = Override::Normal;
    Override irqover = Override::Normal;
    bool sio_out = false;
    bool sio_oe = false;
    // What each peripheral function would put on the pad.
    std::array<bool, 12> fn_out{};
    std::array<bool, 12> fn_oe{};
    uint32_t irq_edges = 0;    // latched edge events
    uint32_t irq_enable = 0;   // proc0 enable mask
    bool input = false;        // last input seen by the chip (after IE and inover)
};

class GpioBank {
public:
    GpioBank();
    GpioBank(const GpioBank&) = delete;
    GpioBank& operator=(const GpioBank&) = delete;

    // Back to the power-on state (the nets and what the board attached stay).
    void reset();

    Net& net(unsigned pin);
    const PinState& pin(unsigned pin) const;

    // Register-like controls (the platform's gpio_* calls).
    void set_function(unsigned pin, uint8_t function);  // also IE on, OD off, ISO off
    void set_pad(unsigned pin, const PadState& pad);
    PadState pad(unsigned pin) const { return pin_checked(pin).pad; }
    void set_overrides(unsigned pin, Override out, Override oe, Override in, Override irq);
    void set_sio(unsigned pin, bool out, bool oe);
    // Set by peripheral models for their function.
    void set_function_output(unsigned pin, uint8_t function, bool out, bool oe);

    // The level the chip reads on the pin (SIO input register, peripherals' inputs).
    bool input(unsigned pin) const;
    // What the pad drives: Release, Low or High.
    Drive pad_drive(unsigned pin) const;

    // Edge/level interrupt detection.
    uint32_t irq_status(unsigned pin) const;  // latched edges | live levels
    void irq_acknowledge(unsigned pin, uint32_t events);
    void irq_set_enable(unsigned pin, uint32_t events, bool enabled);
    uint32_t irq_enabled(unsigned pin) const { return pin_checked(pin).irq_enable; }

    // Raises or clears IO_IRQ_BANK0 from the enabled, active events.
    void update_irq();

private:
    // Inline: every pin access of every peripheral model goes through them.
    PinState& pin_checked(unsigned pin) {
        if (pin >= kGpioCount) {
            out_of_range(pin);
        }
        return pins_[pin];
    }
    const PinState& pin_checked(unsigned pin) const {
        if (pin >= kGpioCount) {
            out_of_range(pin);
        }
        return pins_[pin];
    }
    [[noreturn]] static void out_of_range(unsigned pin);
    void apply(unsigned pin);          // pad drive and pulls onto the net
    void sample(unsigned pin);         // net level into the input path
    static bool apply_override(Override o, bool value);

    std::array<PinState, kGpioCount> pins_{};
    std::array<std::unique_ptr<Net>, kGpioCount> nets_{};
    std::array<Net::DriverId, kGpioCount> pad_driver_{};
};

}  // namespace sim
