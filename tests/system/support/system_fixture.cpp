/*
 * Builds a simulated chip and board in virtual time, boots the firmware on them in this process
 * and gathers its output. Construction installs two sinks that append to separate strings, one for
 * the debug log and one for RTT. Waiting calls run the simulation until the debug log holds the
 * wanted text.
 */
#include "system_fixture.h"

#include <platform/rtt_host.h>

extern "C" void molt_firmware_main(void);

namespace system_test {

Device::Device(const std::string& state_dir) {
    simcore::Config config;
    config.mode = simcore::TimeMode::Virtual;
    simcore::init(config);
    sim::ChipConfig chip_config;
    chip_config.state_dir = state_dir;
    chip_config.uart_instant = true;
    chip_ = std::make_unique<sim::Chip>(chip_config);
    chip_->set_debug_log_sink([this](uint8_t b) { log_.push_back(static_cast<char>(b)); });
    chip_->boot_rom.provision_factory_image(*chip_->flash);
    chip_->prepare_boot(sim::ResetKind::PowerOn);
    board_ = sim::Board::attach(*chip_, sim::BoardConfig{});
    sim::usb::UsbPort::Options usb_options;
    usb_options.create_pty = false;
    usb_ = std::make_unique<sim::usb::UsbPort>(usb_options);
    // The callback captures nothing, so the address of rtt_ travels as its context; the Device
    // must stay in place while output can arrive.
    rtt_host_set_sink(
        [](unsigned channel, const void* data, size_t size, void* context) {
            if (channel == 0) {
                static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
            }
        },
        &rtt_);
}

Device::~Device() = default;  // the core stays parked; one device per test process

bool Device::boot_until(const std::string& text, uint64_t timeout_us) {
    if (!booted_) {
        simcore::boot([] { molt_firmware_main(); });
        booted_ = true;
    }
    return run_until_log(text, timeout_us);
}

bool Device::run_until_log(const std::string& text, uint64_t timeout_us) {
    // Searches the log from its start, so text logged before the call counts too.
    return simcore::run_until_condition(
        [this, &text] { return log_.find(text) != std::string::npos; }, timeout_us, 10'000);
}

std::vector<std::string> Device::lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (c == '\033') {
            // Skip a colour sequence ESC [ ... m.
            while (i < text.size() && text[i] != 'm') {
                i++;
            }
            continue;
        }
        if (c == '\r') {
            continue;
        }
        if (c == '\n') {
            // Drop the leading tick: "1234 [I][Tag] text".
            const size_t space = line.find(' ');
            // Holds when the first non-digit is the first space: "1234 [I][Tag] text" becomes
            // "[I][Tag] text", while a line already starting with "[I]" stays whole.
            if (space != std::string::npos && space > 0 &&
                line.find_first_not_of("0123456789") == space) {
                line = line.substr(space + 1);
            }
            lines.push_back(line);
            line.clear();
            continue;
        }
        line.push_back(c);
    }
    // A last line without a newline is kept as it stands, tick included.
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace system_test
