// A terminal on the booted firmware's USB serial port: types lines, collects what comes back and
// runs the device until a text shows up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "system_fixture.h"

namespace system_test {

struct UsbTerminal {
    Device& device;
    std::string text;

    void send(const std::string& line) {
        const std::string bytes = line + "\r";
        device.usb().host_send(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    // Runs the device until `needle` shows up on the terminal (or `timeout_us` passes).
    bool wait_for(const std::string& needle, uint64_t timeout_us = 2'000'000, size_t from = 0) {
        for (uint64_t waited = 0; waited < timeout_us; waited += 10'000) {
            collect();
            if (text.find(needle, from) != std::string::npos) {
                return true;
            }
            device.run_for(10'000);
        }
        collect();
        return text.find(needle, from) != std::string::npos;
    }
    void collect() {
        const std::vector<uint8_t> bytes = device.usb().host_take();
        text.append(bytes.begin(), bytes.end());
    }
    // Types a command line and returns what the command printed: the bytes between the line's
    // echo and the next prompt ("<no echo>" or "<no prompt>..." when they did not come).
    std::string run(const std::string& line, uint64_t timeout_us = 20'000'000) {
        static constexpr const char* kPrompt = "\r\ncontrol>: ";
        collect();
        const size_t from = text.size();
        send(line);
        const std::string echo = line + "\r\n";
        if (!wait_for(echo, timeout_us, from)) {
            return "<no echo>";
        }
        const size_t start = text.find(echo, from) + echo.size();
        if (!wait_for(kPrompt, timeout_us, start)) {
            return "<no prompt>" + text.substr(start);
        }
        return text.substr(start, text.find(kPrompt, start) - start);
    }
    // Types a command and waits for the next prompt.
    bool command(const std::string& line) {
        const size_t from = text.size();
        send(line);
        return wait_for(">: ", 2'000'000, from + line.size());
    }
};

}  // namespace system_test
