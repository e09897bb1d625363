// The simulated device as one program: chip, board, firmware and endpoints.
#pragma once

#include <sim/program/options.h>

namespace sim {

// Runs the simulated device until the run time is over (0), the firmware crashes (1), or the
// firmware resets the chip, in which case the program re-executes itself with the board state
// handed over (flash and OTP live in the state directory) and never returns.
int run_simulator(const Options& options);

}  // namespace sim
