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
#include <variant>
#include <vector>

#include <sim/board/ap_master.h>

namespace sim {

class Board;

namespace ap_protocol {

inline constexpr size_t kMaxLine = 8192;
inline constexpr size_t kMaxReadLength = 4096;

struct Xfer {
    uint8_t address = 0x69;
    std::vector<ApI2cMaster::Segment> segments;
};
struct Raw {
    std::vector<ApI2cMaster::Op> ops;
};
struct Query {
    enum class Kind : uint8_t { Int, Id, Power, Time } kind = Kind::Int;
};
struct Watch {
    bool on = false;
};
struct Request {
    std::string tag;
    std::variant<Xfer, Raw, Query, Watch> body;
};

// Parses one request line (without its line feed). On a mistake returns false, fills `error`
// and, when the line began with a usable tag, `request.tag`.
bool parse_request(const std::string& line, Request& request, std::string& error);
// The reply line to a bus request (without the line feed).
std::string format_xfer_reply(const std::string& tag, const Xfer& xfer,
                              const ApI2cMaster::Result& result);
std::string format_raw_reply(const std::string& tag, const Raw& raw,
                             const ApI2cMaster::Result& result);

}  // namespace ap_protocol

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
