// A Unix stream socket that carries one request per line, for the simulator's endpoints.
//
// A host thread accepts connections and assembles lines; every line is handed to the simulated
// core through simcore::post, so handlers run in device context, in the order the lines came.
// Misbehaving clients cannot hurt the simulation: lines, connections and lines waiting for the
// core are bounded, a client that does not read its replies is disconnected, and a failed
// accept (out of descriptors) rests the listener instead of spinning.
//
// A part of the simulator itself may be a client too (the device page): its lines take the
// socket's one way into the core, the same input channel, recorded and replayed with the
// socket's lines, and its replies go to a function instead of a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sim {

class LineServer {
  public:
    struct Handlers {
        std::function<void(uint64_t client, const std::string& line)> line;  // required
        std::function<void(uint64_t client)> overlong;  // a line longer than the limit
        std::function<void(uint64_t client)> closed;    // the connection went away
    };
    struct Limits {
        size_t max_line = 1024;   // bytes, without the line end
        size_t max_clients = 32;  // more are refused with `refusal`
        int max_waiting = 256;    // lines handed to the core and not yet taken
        std::string refusal = "error too many connections";
    };

    LineServer(std::string path, Limits limits, Handlers handlers);
    ~LineServer();  // stops the thread, closes every connection and removes the socket file
    LineServer(const LineServer&) = delete;
    LineServer& operator=(const LineServer&) = delete;

    // Creates the socket, replacing a file an earlier run left, never one in use.
    bool start(std::string* error);
    const std::string& path() const;
    // Sends one line (a line end is added) to a client; any thread. Unknown clients are ignored.
    void send(uint64_t client, const std::string& line);
    // Ends a client's connection (its `closed` handler follows); any thread.
    void disconnect(uint64_t client);

    // A client inside the simulator; any thread. Its replies (`send`) go to `sink`, called in
    // device context. Client numbers are shared with the connections.
    using Sink = std::function<void(const std::string& line)>;
    uint64_t open_local(Sink sink);
    // Hands one line (no line end in it) of a local client to the core as a socket's line is
    // handed; false when nothing was handed: a replay does not hear live clients, and an unknown
    // client or a line with a line end in it is refused. Over `max_line`, the `overlong` handler
    // follows instead.
    bool post_local(uint64_t client, const std::string& line);
    // The local client goes (its `closed` handler follows); replies to it go nowhere.
    void close_local(uint64_t client);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// True when something accepts connections on `path`: another simulator uses this run directory.
bool unix_socket_in_use(const std::string& path);

}  // namespace sim
