// The simulated USB device port: the chip's controller, the cable, and a host computer on the
// other end that enumerates the device as an operating system does and runs a CDC-ACM driver
// whose serial port is a pseudo-terminal.
//
// Enumeration: after the device switches its pull-up on with VBUS present, the host resets the
// bus and fetches the device descriptor (first 64 bytes at address 0), sets an address, fetches
// the device descriptor again (18 bytes), the configuration descriptor (9 bytes, then its total
// length), the language list and every string the descriptors name, checking each (lengths,
// types, the descriptor chain, UTF-16 strings). Only a device that passes all checks is
// configured (SET_CONFIGURATION 1); a failure is kept in `error()` and the device is left
// unconfigured.
//
// CDC-ACM driver: while the pseudo-terminal's slave side is open the host reads the bulk IN
// endpoint and writes what the terminal sends to the bulk OUT endpoint; reads are bulk IN
// transfers of kHostReadSize bytes as a host's driver posts them: a transfer ends with a short
// or zero-length packet (or when it is full), and only a finished transfer reaches the terminal,
// so a device that ends a transfer on a full packet without a zero-length one is not heard; opening the slave side
// sends SET_LINE_CODING and SET_CONTROL_LINE_STATE with DTR and RTS, closing it drops both and
// cancels what the terminal wrote that the device has not taken yet.
//
// Threads: the pseudo-terminal is watched by a host thread that posts what it sees to the
// simulated core (simcore::post), so construct the port after simcore::init. Everything else
// runs with the core held: construct the port and call plug/unplug/suspend/resume from the
// harness while the core is paused, from a test task, or from device context (a posted
// function, which is how a control endpoint on another host thread reaches it).
//
// Unplugging stops the bus at once; the device sees the idle bus as a suspend after 3 ms and
// VBUS falling below its threshold after 10 ms, in that order, as the board's capacitance makes
// it on the real device.
#pragma once

#include <sim/core/input_log.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sim/usb/controller.h>

namespace sim::endpoints {
class Pty;
}

namespace sim::usb {

struct LineCoding {
    uint32_t baud = 0;
    uint8_t stop_bits = 0;  // 0: 1, 1: 1.5, 2: 2
    uint8_t parity = 0;     // 0: none
    uint8_t data_bits = 0;
};

class UsbPort final : private Controller::Listener {
public:
    enum class State {
        Detached,     // no cable (no VBUS)
        Attached,     // cable in, waiting for the device's pull-up
        Enumerating,  // descriptors being fetched and checked
        Configured,   // SET_CONFIGURATION done: the serial port works
        Suspended,    // the host stopped the bus
        Failed,       // enumeration failed: see error()
    };

    struct Options {
        bool create_pty = true;  // false: no pseudo-terminal (tests that drive the host directly)
        bool plugged = true;     // the cable is in from the start
    };

    // Size of one bulk IN read transfer the host posts (a whole number of packets).
    static constexpr size_t kHostReadSize = 4096;

    UsbPort();
    explicit UsbPort(const Options& options);
    ~UsbPort() override;
    UsbPort(const UsbPort&) = delete;
    UsbPort& operator=(const UsbPort&) = delete;

    Controller& controller() { return controller_; }

    // ---- the world (core held) ----
    void plug();     // VBUS on; enumeration follows once the device pulls D+ up
    void unplug();   // the bus goes idle (the device sees a suspend), then VBUS goes
    void suspend();  // the host suspends the bus (the device sees it after 3 ms of idle)
    void resume();   // the host resumes the bus
    State state() const { return state_; }
    const std::string& error() const { return error_; }
    // Number of completed enumerations (each plug or bus reset that reached Configured).
    unsigned enumerations() const { return enumerations_; }

    // What enumeration read.
    const std::vector<uint8_t>& device_descriptor() const { return device_descriptor_; }
    const std::vector<uint8_t>& configuration_descriptor() const { return configuration_; }
    const std::vector<uint16_t>& languages() const { return languages_; }
    // Strings by index, decoded from UTF-16 (ASCII kept as is, others as UTF-8).
    const std::map<uint8_t, std::string>& strings() const { return strings_; }
    // Raw string descriptors by index as received.
    const std::map<uint8_t, std::vector<uint8_t>>& raw_strings() const { return raw_strings_; }

    // Any control transfer on endpoint 0, after the ones already queued: `done` gets whether the
    // device completed it (false: stalled, no answer or timed out) and the data stage it sent.
    void control_request(const std::vector<uint8_t>& setup, std::vector<uint8_t> out,
                         std::function<void(bool ok, std::vector<uint8_t> data)> done);

    // ---- the host's serial port (core held) ----
    // The terminal side: open or close the port (what the pseudo-terminal watcher does when the
    // slave side is opened and closed) and the bytes the terminal sends.
    void host_open(bool open);
    bool host_is_open() const { return host_open_; }
    void host_send(const uint8_t* data, size_t length);
    // Bytes read from the device and not yet handed to the terminal. Without a pseudo-terminal
    // they collect here (`host_take` drains them); with one they go to its master side.
    std::vector<uint8_t> host_take();
    // The host stops (false) or resumes (true) reading the bulk IN endpoint.
    void host_set_reading(bool reading);
    const LineCoding& line_coding_sent() const { return line_coding_; }
    // The last SET_CONTROL_LINE_STATE value the device acknowledged (bit 0 DTR, bit 1 RTS).
    uint8_t control_lines_sent() const { return control_lines_; }

    // ---- the pseudo-terminal ----
    // Path of the slave side ("" without a pseudo-terminal).
    std::string pty_path() const;
    // Keeps a symbolic link at `link_path` to the slave side (replacing an older link there,
    // never a regular file). Returns false when it could not be made.
    bool set_link_path(const std::string& link_path);
    // For tests: the watcher's count of opens and closes seen, and of terminal bytes read, that
    // it has posted to the core; and waiting (on the host's clock, at most `timeout_ms`) until a
    // count is reached. The waits return whether it was.
    uint64_t pty_line_notices() const;
    uint64_t pty_terminal_bytes() const;
    bool wait_pty_line_notices(uint64_t count, int timeout_ms = 5000) const;
    bool wait_pty_terminal_bytes(uint64_t count, int timeout_ms = 5000) const;

    // Log of what the host did ("enumerated", errors, ...), for the simulator to print.
    void set_log(std::function<void(const std::string&)> log) { log_ = std::move(log); }

private:
    struct ControlTransfer;

    // Controller::Listener
    void on_pullup_changed(bool enabled) override;
    void on_endpoint_armed(uint8_t ep_addr) override;

    void schedule(uint64_t delay_us, std::function<void()> fn);
    void note(const std::string& text);
    void fail(const std::string& why);
    void start_enumeration();
    void control(std::vector<uint8_t> setup, std::vector<uint8_t> out,
                 std::function<void(bool ok, std::vector<uint8_t> data)> done);
    void control_step();
    void control_finish(bool ok);
    void get_descriptor(uint8_t type, uint8_t index, uint16_t lang, uint16_t length,
                        std::function<void(bool ok, std::vector<uint8_t> data)> done);
    void enumerate_step(unsigned step);
    bool check_configuration(std::string& why);
    void fetch_strings(std::vector<uint8_t> indices, size_t at);
    void configured();
    void send_line_state();
    void pump_bulk();
    void deliver_to_host(const std::vector<uint8_t>& data);
    void drop_to_device();
    void pty_room_freed();
    void pty_data(std::vector<uint8_t> data);

    Controller controller_;
    std::shared_ptr<bool> alive_;
    std::unique_ptr<simcore::input_log::Channel> input_;  // before the bridge that posts to it
    std::unique_ptr<endpoints::Pty> pty_;
    std::function<void(const std::string&)> log_;

    State state_ = State::Detached;
    State state_before_suspend_ = State::Detached;
    std::string error_;
    unsigned enumerations_ = 0;
    uint64_t generation_ = 0;  // bumped at every reset/unplug: stale callbacks check it
    uint8_t address_ = 0;      // the address the host talks to
    uint8_t assigned_address_ = 0;

    std::vector<uint8_t> device_descriptor_;
    std::vector<uint8_t> configuration_;
    std::vector<uint16_t> languages_;
    std::map<uint8_t, std::string> strings_;
    std::map<uint8_t, std::vector<uint8_t>> raw_strings_;
    uint8_t data_in_ep_ = 0;
    uint16_t data_in_max_packet_ = 0;
    uint8_t data_out_ep_ = 0;
    uint8_t comm_interface_ = 0;

    std::unique_ptr<ControlTransfer> control_;
    std::vector<std::unique_ptr<ControlTransfer>> control_queue_;

    bool host_open_ = false;
    bool host_reading_ = true;
    bool line_state_busy_ = false;
    bool line_state_dirty_ = false;
    LineCoding line_coding_;
    uint8_t control_lines_ = 0;
    std::vector<uint8_t> to_device_;
    std::vector<uint8_t> in_transfer_;  // the bulk IN read in progress: packets so far
    std::vector<uint8_t> from_device_;  // without a pseudo-terminal
    bool pump_scheduled_ = false;
    bool suspend_pending_ = false;
};

}  // namespace sim::usb
