// A logic analyser on the board: chosen GPIOs written as a value-change dump (VCD, 1 ns steps),
// with simulated timestamps.
//
// Every chosen pin is traced as its net changes. The models that also have a byte-level path
// (the I2C masters and the slave, the UARTs, the WS2812 lines) switch to their pin-level one for
// the chosen pins and drive each edge with its time in nanoseconds; the others (the PIO debug
// UART, PWM, interrupt and ready lines, the frame link) always make their edges. A pin not
// chosen costs nothing: no watcher, no pin-level path.
//
// Edges are written as they happen: each waits only until the simulated clock has passed it
// (the models draw a bit, byte or word when it starts), so the file grows with the run and
// holds no more than a frame's edges in memory.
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
    ~PinTrace();  // closes the file
    PinTrace(const PinTrace&) = delete;
    PinTrace& operator=(const PinTrace&) = delete;

    // Writes what is still waiting and closes the file; later changes are not traced.
    void close();

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace trace
}  // namespace sim
