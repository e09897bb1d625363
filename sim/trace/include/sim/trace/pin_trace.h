// A logic analyser on the board: chosen GPIOs written as a value-change dump (VCD, 1 ns steps),
// with simulated timestamps.
//
// Pins whose nets toggle (PWM, interrupt and ready lines, the frame link) are traced as their
// nets change. The buses the models run at byte level (the I2C buses, the UARTs, the PIO debug
// UART) and the WS2812 lines (whose program hands over its waveform as timed edges) are traced
// from what goes over them: every condition, byte and frame becomes the edges it makes on the
// wire at the bus's rate, from the simulated time at which it happens. A pin not chosen costs
// nothing: no watcher is set for it.
//
// Edges are kept in memory and written, in time order, when the trace is closed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class Chip;

namespace trace {

struct PinName {
    unsigned gpio;
    const char* label;  // the VCD signal's name, after "gpioN_"
};
// The pins a name stands for ("main-i2c", "uart1", "ws2812", ...; a GPIO number stands for
// itself). Empty when the name is unknown.
std::vector<PinName> pins_for(const std::string& name);
// Every name pins_for knows, for the usage text.
std::vector<std::string> pin_group_names();
// "main-i2c,41,backlight" -> the pins, without repeats; false (and `error`) on an unknown name.
bool parse_pin_list(const std::string& list, std::vector<PinName>* pins, std::string* error);

class PinTrace {
  public:
    // Starts tracing `pins` of `chip` (core thread, after the board is attached). Throws
    // std::runtime_error when the file cannot be written.
    PinTrace(Chip& chip, const std::string& path, std::vector<PinName> pins);
    ~PinTrace();  // writes the file
    PinTrace(const PinTrace&) = delete;
    PinTrace& operator=(const PinTrace&) = delete;

    // Writes what was traced so far and closes the file; later changes are not traced.
    void close();

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace trace
}  // namespace sim
