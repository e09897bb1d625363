// A Unix stream socket that carries one request per line, for the simulator's endpoints.
//
// A host thread accepts connections and assembles lines; every line is handed to the simulated
// core through simcore::post, so handlers run in device context, in the order the lines came.
// Misbehaving clients cannot hurt the simulation: lines, connections and lines waiting for the
// core are bounded, a client that does not read its replies is disconnected, and a failed
// accept (out of descriptors) rests the listener instead of spinning.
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

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// True when something accepts connections on `path`: another simulator uses this run directory.
bool unix_socket_in_use(const std::string& path);

}  // namespace sim
