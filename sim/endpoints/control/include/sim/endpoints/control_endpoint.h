// The control endpoint: the physical world around the simulated device, through a Unix stream
// socket (RUN_DIR/control.sock). One request per line, one reply line ("ok ..." or
// "error ..."): keys held and released, fingers on the touchpad, the USB cable, reset and
// power, devices missing or failing on the I2C buses, the simulated time. The message format is described in
// docs/control-endpoint.md; tools/tern-ctl is a client.
//
// A socket thread reads request lines and posts them into the simulation (simcore::post); they
// run in device context, in the order they arrived, and the reply goes back on the connection
// that asked. A reset or power cut answers "ok" first and then halts the core with the cause
// recorded (Chip::request_reset); the simulator restarts the firmware.
#pragma once

#include <sim/chip/chip.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace sim {

class Board;
namespace usb {
class UsbPort;
}

namespace control_protocol {

inline constexpr size_t kMaxLine = 1024;
inline constexpr uint64_t kTapUs = 100'000;  // a tapped key is held this long
inline constexpr unsigned kKeyCount = 13;

// The key lines of the control expander by name, in bit order (bit 0 Key2 ... bit 12 Ptt).
const char* key_name(unsigned bit);
// A key by name (any case) or bit number; false when there is no such key.
bool parse_key(const std::string& text, unsigned& bit);

struct Key {
    enum class Action : uint8_t { Press, Release, Tap } action = Action::Press;
    unsigned bit = 0;
};
struct Usb {
    enum class Action : uint8_t { Plug, Unplug, Suspend, Resume } action = Action::Plug;
    // What the source on the cable supplies ("usb plug 5V 3A"; a host port without them).
    double volts = 5.0;
    double amps = 0.5;
};
struct Reset {
    ResetKind kind = ResetKind::Watchdog;  // Watchdog, PowerOn (the RUN pin), UsbBoot, PowerCut
};
struct I2c {
    enum class Bus : uint8_t { Main, Control, Cpu } bus = Bus::Main;
    enum class Action : uint8_t { Absent, Present, Nack, Timeout, Clear, Stuck, Release };
    Action action = Action::Clear;
    uint8_t address = 0;      // the device actions
    unsigned byte_index = 0;  // Nack: the data byte refused (0 = first)
};
// The trackpad: a finger (1 or 2) put down, moved or lifted; a reset of the chip.
struct Touch {
    enum class Action : uint8_t { Start, Move, End, Reset } action = Action::Start;
    unsigned finger = 0;  // 0: the first finger, 1: the second
    unsigned x = 0, y = 0;
};
// The power world: battery, loads, headset, and the "world" report.
struct World {
    enum class Action : uint8_t {
        BatteryCharge,  // value: percent
        BatteryTemp,    // value: degrees Celsius
        LoadAp,         // on
        HeadsetInsert,  // on: with a microphone
        HeadsetRemove,
        HeadsetKey,     // key 0 (released) .. 4
        World,
    } action = Action::World;
    double value = 0;
    bool on = false;
    unsigned key = 0;
};
// Parses the power world's requests (battery, load, headset, world); false with `error` set.
bool parse_power_request(const std::vector<std::string>& words, World& request,
                         std::string& error);
// "5V", "5", "5.0V" -> 5.0; false for anything else (or outside 0..max).
bool parse_quantity(const std::string& text, char unit, double max, double& value);
struct Time {};
struct Help {};
// The status LEDs and the backlight as the board's models show them.
struct Leds {};
// The panel's screen as it shows now.
struct Screen {};
// The application processor: its frame stream, its rate, a CPU state it reports, the link's
// path, and the "ap info" report.
struct Ap {
    enum class Action : uint8_t { Frames, Fps, State, Link, Info } action = Action::Info;
    std::string frames;  // Frames: off, numbered, pattern, png
    std::string dir;     // Frames png: the directory of PNG files
    unsigned value = 0;  // Fps: 1..60; State: 0..255
    bool pins = false;   // Link: every edge on the pins (true) or whole bytes
};
// A part of the world that has no model in this simulator (battery, headset).
struct NotSimulated {
    std::string what;
};

// A test of the crash path: the processor takes a hard fault (an undefined instruction) at the
// next step of firmware code. Refused unless the simulator allows it (tern-sim --allow-crash).
struct Crash {};

using Request =
    std::variant<Key, Usb, Reset, I2c, Time, Help, NotSimulated, Touch, Leds, Screen, World, Ap,
                 Crash>;

// Parses one request line (without its line feed). On a mistake returns false and fills `error`
// with the text after "error ".
bool parse_request(const std::string& line, Request& request, std::string& error);
// The text of the "help" reply (after "ok ").
const char* help_text();

}  // namespace control_protocol

class ControlEndpoint {
  public:
    // `board` and `usb` may be null: their requests are then answered "error not simulated".
    ControlEndpoint(Chip& chip, Board* board, usb::UsbPort* usb, std::string path);
    ~ControlEndpoint();
    ControlEndpoint(const ControlEndpoint&) = delete;
    ControlEndpoint& operator=(const ControlEndpoint&) = delete;

    // Creates the socket (replacing one left by an earlier run) and starts the socket thread.
    bool start(std::string* error);
    const std::string& path() const;

    // Device context (a posted function, on the core): handles one request line and sends the
    // one reply line to `reply`. Shared by the socket path and tests. A reset request replies
    // and then does not return.
    using Reply = std::function<void(const std::string& line)>;
    void handle_line(const std::string& line, const Reply& reply);

    // A client inside the simulator (the device page); any thread, after start(). Its request
    // lines go the socket's way, through the socket's input channel (so a recording holds them
    // and a replay plays them as it plays the socket's), and each reply line comes to `reply` in
    // device context. post() is false when the line was not taken: while a recording is
    // replayed, or for a line end in the line or an unknown client.
    uint64_t open_client(Reply reply);
    bool post(uint64_t client, const std::string& line);
    void close_client(uint64_t client);
    // Whether the "crash" request is taken (tests of the crash path); off by default.
    void set_crash_allowed(bool allowed);

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace sim
