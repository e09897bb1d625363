/*
 * Converts between text lines and the endpoint's request and result types, keeping no state
 * between calls. parse_request() splits a line into words, takes the first as the tag and the
 * second as the command, and builds the matching body from the rest with the small parsers above
 * it. The reply formatters walk the master's flat list of op results beside the request that
 * produced it, so they must be given that same request: the results alone do not tell where a
 * segment begins or what kind an op was.
 */
#include <sim/endpoints/ap_protocol.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include <sim/endpoints/line_protocol.h>

namespace sim {

// ---------------------------------------------------------------- the message format

namespace ap_protocol {
namespace {

using line_protocol::split;

// Returns -1 for anything but a hex digit; callers must test for it before shifting or adding.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits make one byte, so "1aFf" gives 0x1a, 0xff and an odd length is refused. Empty text
// succeeds with no bytes. Bytes are appended, and those before a bad digit stay in `out` on
// failure, so callers must discard it then.
bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>& out) {
    if (text.size() % 2) {
        return false;
    }
    for (size_t i = 0; i < text.size(); i += 2) {
        const int h = hex_digit(text[i]), l = hex_digit(text[i + 1]);
        if (h < 0 || l < 0) {
            return false;
        }
        out.push_back(static_cast<uint8_t>(h << 4 | l));
    }
    return true;
}

// Takes one or two hex digits of a 7-bit address: "69" is 6 * 16 + 9 = 105, while "80" is 128 and
// refused. `address` is left alone on failure.
bool parse_address(const std::string& text, uint8_t& address) {
    if (text.empty() || text.size() > 2) {
        return false;
    }
    unsigned v = 0;
    for (char c : text) {
        const int d = hex_digit(c);
        if (d < 0) {
            return false;
        }
        v = v * 16 + static_cast<unsigned>(d);
    }
    if (v > 0x7F) {
        return false;
    }
    address = static_cast<uint8_t>(v);
    return true;
}

// Five digits at most keep the value at 99999 or less, so the sum cannot overflow. The useful
// range, zero included, is left to the caller.
bool parse_count(const std::string& text, size_t& count) {
    if (text.empty() || text.size() > 5) {
        return false;
    }
    size_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<size_t>(c - '0');
    }
    count = v;
    return true;
}

bool valid_tag(const std::string& tag) {
    if (tag.empty() || tag.size() > 16) {
        return false;
    }
    for (char c : tag) {
        // isalnum() is undefined for negative values, which a plain char may hold for bytes above
        // 0x7F, hence the cast.
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// Input echoed in an error reply: printable ASCII as it is, anything else as \xHH, and at most
// 64 characters of it, so a reply is always one short line of text.
std::string quoted(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        // Tested before each character, so an escape added at 63 ends at 67 and the dots make 70
        // the longest result.
        if (out.size() >= 64) {
            out += "...";
            break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        // The backslash is escaped too, so a \x in the reply is always an escape and not the
        // client's own text.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

// No bytes give "-", so that an ok reply to a transfer has a word in the data position even when
// nothing was read.
std::string hex(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) {
        return "-";
    }
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

}  // namespace

bool parse_request(const std::string& line, Request& request, std::string& error) {
    request = Request{};
    if (line.size() > kMaxLine) {
        error = "line too long";
        return false;
    }
    const std::vector<std::string> t = split(line);
    if (t.empty() || !valid_tag(t[0])) {
        error = "bad tag";
        return false;
    }
    // Set before the remaining checks, so that the errors below can be answered under the client's
    // own tag.
    request.tag = t[0];
    if (t.size() < 2) {
        error = "missing command";
        return false;
    }
    const std::string& cmd = t[1];
    if (cmd == "xfer") {
        Xfer x;
        if (t.size() < 4 || !parse_address(t[2], x.address)) {
            error = "usage: xfer ADDR SEGMENT...";
            return false;
        }
        if (t.size() - 3 > 64) {
            error = "too many segments";
            return false;
        }
        size_t total_read = 0;
        for (size_t i = 3; i < t.size(); i++) {
            ApI2cMaster::Segment s;
            const std::string body = t[i].substr(1);
            if (t[i][0] == 'w') {
                // A bare "w" passes as a write of no bytes, which addresses the device and sends
                // no data.
                if (!parse_hex_bytes(body, s.data)) {
                    error = "bad write segment " + quoted(t[i]);
                    return false;
                }
            } else if (t[i][0] == 'r') {
                s.read = true;
                if (!parse_count(body, s.read_length) || s.read_length == 0 ||
                    s.read_length > kMaxReadLength) {
                    error = "bad read segment " + quoted(t[i]);
                    return false;
                }
                total_read += s.read_length;
            } else {
                error = "bad segment " + quoted(t[i]);
                return false;
            }
            x.segments.push_back(std::move(s));
        }
        // The limit holds for the whole request as well as for each segment: "r3000 r3000" passes
        // the check above but is refused here.
        if (total_read > kMaxReadLength) {
            error = "read too long";
            return false;
        }
        request.body = std::move(x);
        return true;
    }
    if (cmd == "raw") {
        Raw r;
        using K = ApI2cMaster::Op::Kind;
        if (t.size() < 3) {
            error = "usage: raw OP...";
            return false;
        }
        // Each word is one bus op. For example, "S A69w W00 S A69r N P" writes the byte 00,
        // restarts, reads one byte without acknowledging it and stops.
        for (size_t i = 2; i < t.size(); i++) {
            const std::string& op = t[i];
            ApI2cMaster::Op o;
            std::vector<uint8_t> b;
            if (op == "S") {
                o.kind = K::Start;
            } else if (op == "P") {
                o.kind = K::Stop;
            } else if (op == "R" || op == "N") {
                o.kind = K::Read;
                // R acknowledges the byte read and so asks for another; N does not, which ends the
                // read.
                o.ack = op == "R";
            } else if (op.size() == 3 && op[0] == 'W' && parse_hex_bytes(op.substr(1), b)) {
                o.kind = K::Write;
                // The length test leaves exactly two digits, so a successful parse has put one
                // byte in b.
                o.byte = b[0];
            } else if (op.size() == 4 && op[0] == 'A' && (op[3] == 'r' || op[3] == 'w') &&
                       parse_address(op.substr(1, 2), o.byte)) {
                o.kind = K::Address;
                o.read = op[3] == 'r';
            } else {
                error = "bad op " + quoted(op);
                return false;
            }
            r.ops.push_back(o);
        }
        request.body = std::move(r);
        return true;
    }
    if (cmd == "watch") {
        if (t.size() != 3 || (t[2] != "on" && t[2] != "off")) {
            error = "usage: watch on|off";
            return false;
        }
        request.body = Watch{t[2] == "on"};
        return true;
    }
    // Queries take no arguments. A name not in this table falls through to the unknown command
    // error.
    static const std::pair<const char*, Query::Kind> queries[] = {{"int", Query::Kind::Int},
                                                                  {"id", Query::Kind::Id},
                                                                  {"power", Query::Kind::Power},
                                                                  {"time", Query::Kind::Time}};
    for (const auto& [name, kind] : queries) {
        if (cmd == name) {
            if (t.size() != 2) {
                error = std::string("usage: ") + name;
                return false;
            }
            request.body = Query{kind};
            return true;
        }
    }
    error = "unknown command " + quoted(cmd);
    return false;
}

// Relies on the op order of a transaction: each segment is a start, an address and then one op per
// data byte. `op` is the index where the current segment begins.
std::string format_xfer_reply(const std::string& tag, const Xfer& xfer,
                              const ApI2cMaster::Result& result) {
    using S = ApI2cMaster::Status;
    switch (result.status) {
        case S::Ok: {
            std::vector<uint8_t> read;
            size_t op = 0;
            // For "w01 r2" the write takes ops 0 to 2 and the read starts at 3. Skipping its start
            // and address leaves op at 5, so the bytes come from results 5 and 6.
            for (const auto& s : xfer.segments) {
                op += 2;
                const size_t n = s.read ? s.read_length : s.data.size();
                for (size_t i = 0; i < n && op + i < result.ops.size(); i++) {
                    if (s.read) {
                        read.push_back(result.ops[op + i].byte);
                    }
                }
                op += n;
            }
            return tag + " ok " + hex(read);
        }
        // Finds the segment that holds the failed op. With "w01 r2", failed_at 2 is "nack data 0
        // 0"; failed_at 4 lies past segment 0, which ends at 3, and is below 3 + 2, so it is "nack
        // address 1".
        case S::Nack: {
            size_t op = 0;
            for (size_t seg = 0; seg < xfer.segments.size(); seg++) {
                const auto& s = xfer.segments[seg];
                const size_t n = s.read ? s.read_length : s.data.size();
                if (result.failed_at < op + 2) {
                    return tag + " nack address " + std::to_string(seg);
                }
                if (result.failed_at < op + 2 + n) {
                    return tag + " nack data " + std::to_string(seg) + " " +
                           std::to_string(result.failed_at - op - 2);
                }
                op += 2 + n;
            }
            // Reached only if failed_at lies beyond the last segment's data.
            return tag + " nack address 0";
        }
        case S::Timeout:
            return tag + " timeout";
        case S::Busy:
            return tag + " error busy";
        case S::Invalid:
            return tag + " error invalid";
    }
    return tag + " error internal";
}

// A NACK does not make the reply an error here: it appears as the word "nack" in the place of its
// op, after "ok" or "timeout".
std::string format_raw_reply(const std::string& tag, const Raw& raw,
                             const ApI2cMaster::Result& result) {
    using K = ApI2cMaster::Op::Kind;
    std::string out = tag;
    if (result.status == ApI2cMaster::Status::Timeout) {
        out += " timeout " + std::to_string(result.failed_at);
    } else if (result.status == ApI2cMaster::Status::Ok) {
        out += " ok";
    } else if (result.status == ApI2cMaster::Status::Invalid && result.failed_at < raw.ops.size()) {
        const ApI2cMaster::Op& op = raw.ops[result.failed_at];
        const char* what = op.kind == K::Address ? "an address" : op.kind == K::Write ? "a write" : "a read";
        return tag + " error op " + std::to_string(result.failed_at) + " is " + what +
               " outside a transaction (send S first); nothing ran";
    } else {
        return tag + " error invalid";
    }
    // One word per op that has a result, in request order, so "S A69w W00 P" with both bytes
    // acknowledged gives "ok S ack ack P". After a timeout the list can be shorter than the
    // request.
    for (size_t i = 0; i < result.ops.size() && i < raw.ops.size(); i++) {
        char buf[8];
        switch (raw.ops[i].kind) {
            case K::Start:
                out += " S";
                break;
            case K::Stop:
                out += " P";
                break;
            case K::Address:
            case K::Write:
                out += result.ops[i].ack ? " ack" : " nack";
                break;
            case K::Read:
                snprintf(buf, sizeof buf, " %02x", result.ops[i].byte);
                out += buf;
                break;
        }
    }
    return out;
}

}  // namespace ap_protocol

}  // namespace sim
