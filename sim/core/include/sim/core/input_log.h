// Recording and replay of outside input.
//
// Every source of outside input (a pseudo-terminal, a socket) posts through a Channel: a name
// that is the same from run to run and a handler that runs in device context. While recording,
// each input is written to the recording when the core takes it, with the simulated time and
// the take moment (see simcore::InputTap); while replaying, live input is ignored and the
// recorded input is handed to the channel's handler at the same take moment (a recording made
// in virtual time) or at the same simulated time (one made in real time). The format is in
// docs/recording.md.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace simcore::input_log {

inline constexpr int kFormatVersion = 1;

class Channel {
  public:
    using Handler = std::function<void(const std::string& data)>;
    // Core thread. A replay hands a name's input to the latest channel of that name.
    Channel(std::string name, Handler handler);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Any thread: queues `data` for the handler. Returns false (and queues nothing) while a
    // recording is replayed: the live source is not heard then.
    bool post(std::string data);
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    Handler handler_;
    std::shared_ptr<Channel*> self_;  // live input reaches this channel, not another of its name
    friend struct Registry;
};

// One run of the firmware (one process, from boot to halt, reset or stop) is a segment.
struct Segment {
    bool virtual_time = true;
    std::string cause;     // the reset that started it ("" at power-on)
    uint64_t elapsed_us = 0;
};

// Starts recording to `path` (core thread, after simcore::init). `append` continues a recording
// across a restart of the simulator; otherwise the file is started anew.
bool start_recording(const std::string& path, bool append, const Segment& segment,
                     std::string* error);
// Loads segment `index` (0: the first boot) of a recording and starts feeding it.
bool start_replay(const std::string& path, unsigned index, std::string* error);
bool recording();
bool replaying();

// How the segment ended, for the recording: "stop", "reset <cause>" or "halt <message>".
void end_segment(const std::string& how);
// Replay: the simulated time at which the recorded segment stopped (UINT64_MAX: it ended in a
// reset or a halt, which the replay reaches by itself).
uint64_t replay_stop_us();
// Replay: recorded inputs not yet handed over, and the reason a replay went wrong ("" if none).
size_t replay_remaining();

// Hex form used in the file (exposed for tests and tools).
std::string to_hex(const std::string& data);
bool from_hex(const std::string& text, std::string* data);

}  // namespace simcore::input_log
