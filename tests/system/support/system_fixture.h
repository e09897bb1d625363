// The firmware on the simulated board, in virtual time, in this process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <kernel/simcore.h>
#include <sim/chip/chip.h>

namespace system_test {

class Device {
public:
    // A fresh chip (flash and OTP in memory unless `state_dir` is given) with the board attached.
    explicit Device(const std::string& state_dir = "");
    ~Device();

    // Boots the firmware and runs until `text` appears in the debug log or `timeout_us` passes.
    bool boot_until(const std::string& text, uint64_t timeout_us = 10'000'000);
    bool run_until_log(const std::string& text, uint64_t timeout_us);
    void run_for(uint64_t us) { simcore::run_for(us); }

    sim::Chip& chip() { return *chip_; }
    const std::string& log() const { return log_; }
    // The debug log without colour sequences and ticks: "[I][Tag] text" lines.
    std::vector<std::string> log_lines() const;
    bool halted() const { return simcore::halted(); }

private:
    std::unique_ptr<sim::Chip> chip_;
    std::string log_;
    bool booted_ = false;
};

}  // namespace system_test
