// Electrical nets of the board: each GPIO pad sits on one net, together with whatever the board
// connects to it (device models, test drivers, pull resistors).
//
// Resolution: any strong low wins (wired-AND, as open-drain buses need); otherwise any strong
// high; otherwise the pulls (external resistors, then the pad's own pulls); a net with neither
// keeps its last level (the pad's bus keeper when both pad pulls are on, or just the charge on
// the wire otherwise).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

enum class Drive : uint8_t { Release = 0, Low = 1, High = 2 };

// The simulated time, in nanoseconds, of the edge being driven now. The clock counts whole
// microseconds; a model whose waveform has finer steps (a bus at 1 MHz, a UART at 1.5 Mbaud)
// drives each edge inside an EdgeTime naming its exact time, and whoever watches a net (a
// logic analyser) asks here. Outside one it is the current time.
uint64_t edge_time_ns();
class EdgeTime {
public:
    explicit EdgeTime(uint64_t time_ns);
    ~EdgeTime();
    EdgeTime(const EdgeTime&) = delete;
    EdgeTime& operator=(const EdgeTime&) = delete;

private:
    uint64_t outer_;
};
enum class Pull : uint8_t { None = 0, Up = 1, Down = 2 };

class Net {
public:
    using DriverId = unsigned;
    using Watcher = std::function<void(bool level)>;

    explicit Net(std::string name = {});

    const std::string& name() const { return name_; }
    bool level() const { return level_; }
    // True while a strong high and a strong low fight (a board fault worth seeing in tests).
    bool contention() const { return contention_; }

    // A named driver on the net (a device model's output, a test's "finger on the line").
    DriverId add_driver(std::string name);
    void drive(DriverId id, Drive drive);
    Drive driver_state(DriverId id) const;

    // External pull resistor on the board.
    void set_external_pull(Pull pull);
    Pull external_pull() const { return external_pull_; }

    // Called on every level change, after the net has settled.
    unsigned watch(Watcher watcher);
    void unwatch(unsigned id);

    // Resolves the level again (a driver or pull changed).
    void resolve();

private:
    friend class GpioBank;
    struct Driver {
        std::string name;
        Drive drive = Drive::Release;
    };
    std::string name_;
    std::vector<Driver> drivers_;
    std::vector<std::pair<unsigned, Watcher>> watchers_;
    // While the watchers are being called: those watched meanwhile (called from the next change
    // on) and those unwatched (still called for this one), applied after the round.
    bool notifying_ = false;
    std::vector<std::pair<unsigned, Watcher>> added_;
    std::vector<unsigned> removed_;
    unsigned next_watch_ = 1;
    Pull external_pull_ = Pull::None;
    Pull pad_pull_ = Pull::None;  // set by the GPIO bank
    bool pad_keeper_ = false;
    bool level_ = false;
    bool contention_ = false;
    bool resolving_ = false;
    bool again_ = false;
};

}  // namespace sim
