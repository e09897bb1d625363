// The firmware on the simulated board, in virtual time, in this process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <kernel/simcore.h>
#include <sim/board/board.h>
#include <sim/chip/chip.h>
#include <sim/usb/usb_port.h>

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
    sim::Board& board() { return *board_; }
    sim::usb::UsbPort& usb() { return *usb_; }
    // The debug log on the serial port (PIO UART, GPIO 41).
    const std::string& log() const { return log_; }
    // The debugger channel (RTT up-channel 0): the whole log from its first line on.
    const std::string& rtt() const { return rtt_; }
    // The debug log without colour sequences and ticks: "[I][Tag] text" lines.
    std::vector<std::string> log_lines() const { return lines_of(log_); }
    std::vector<std::string> rtt_lines() const { return lines_of(rtt_); }
    static std::vector<std::string> lines_of(const std::string& text);
    bool halted() const { return simcore::halted(); }

private:
    std::unique_ptr<sim::Chip> chip_;
    std::unique_ptr<sim::Board> board_;
    std::unique_ptr<sim::usb::UsbPort> usb_;
    std::string log_;
    std::string rtt_;
    bool booted_ = false;
};

}  // namespace system_test
