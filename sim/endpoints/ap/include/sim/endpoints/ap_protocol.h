// The message format of the application-processor endpoint (docs/ap-endpoint.md): request
// lines parsed into requests, results formatted into reply lines. No sockets, no core: the
// endpoint (ap_endpoint.h) runs the requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <sim/board/ap_master.h>

namespace sim {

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

}  // namespace sim
