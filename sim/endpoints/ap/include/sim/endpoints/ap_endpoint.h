// The application-processor endpoint: a Unix stream socket (RUN_DIR/ap.sock) through which a
// program plays the application processor: I2C transactions on the CPU bus (whole, or byte by
// byte), the interrupt line's level and its changes, the identification level and the
// processor's power. The message format is described in docs/ap-endpoint.md.
//
// A socket thread reads request lines, checks them, and posts them into the simulation; bus
// requests run one after another on the processor's master in simulated time; replies and
// events go back on the connection that asked (events to every connection that watches).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <sim/endpoints/ap_protocol.h>

namespace sim {

class Board;

class ApEndpoint {
public:
    ApEndpoint(Board& board, std::string path);
    ~ApEndpoint();
    ApEndpoint(const ApEndpoint&) = delete;
    ApEndpoint& operator=(const ApEndpoint&) = delete;

    bool start(std::string* error);
    const std::string& path() const;

    // Device context: handles one request line as if it came from connection `client` and
    // sends the reply lines to `reply` (tests and the socket path share this).
    using Reply = std::function<void(const std::string& line)>;
    void handle_line(uint64_t client, const std::string& line, Reply reply);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace sim
