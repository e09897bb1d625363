/*
 * Turns text request lines into I2C transactions on the application processor's master and sends
 * text replies back. The parser fills a typed request. Queries and watch changes are answered at
 * once, while bus requests wait in one queue shared by all connections and run one at a time, each
 * completion replying and then starting the next. Raw requests may leave the bus inside a
 * transaction, so the code remembers which connection holds it and ends the transaction when that
 * connection goes. The queue and its companions have no lock and belong to the device context;
 * callbacks hold weak pointers, so a late one finds nothing to do.
 */
#include <errno.h>
#include <fcntl.h>
#include <sim/core/simcore.h>
#include <poll.h>
#include <sim/board/ap_endpoint.h>
#include <sim/board/board.h>
#include <sim/board/line_server.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace sim {

// ---------------------------------------------------------------- the message format

namespace ap_protocol {
namespace {

// Only space and tab separate, and runs of them count as one, so no returned token is empty.
// parse_request relies on this when it reads the first character of a token and takes substr(1).
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : line) {
        if (c == ' ' || c == '\t') {
            if (!cur.empty()) {
                out.push_back(std::move(cur));
                // A moved-from string has an unspecified value, so it is cleared before it
                // collects the next token.
                cur.clear();
            }
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) {
        out.push_back(std::move(cur));
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends to `out` without clearing it and may leave the leading bytes there on failure, so
// callers pass a fresh vector. Empty text succeeds with no bytes, which makes a bare "w" segment
// valid: the address is sent and no data follows.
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

// One or two hex digits without a prefix, at most 7F. "69" gives 6 * 16 + 9 = 0x69, while "80" is
// refused because it does not fit in 7 bits. `address` is written only on success.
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

// The limit of five digits keeps the value at or below 99999, so the sum cannot overflow. Zero
// passes here; the caller applies its own range.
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

// The tag is echoed at the start of each reply. Since "?" and "*" are not allowed in it, a client
// can tell its tagged replies from "? error" lines and "* int" events.
bool valid_tag(const std::string& tag) {
    if (tag.empty() || tag.size() > 16) {
        return false;
    }
    for (char c : tag) {
        // The cast matters: isalnum is undefined for a negative value, which a plain char holds
        // for bytes above 0x7F where char is signed.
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
        if (out.size() >= 64) {
            out += "...";
            break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        // The backslash is escaped too, as \x5c, so a \x in the echo always stands for an escaped
        // byte.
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

std::string hex(const std::vector<uint8_t>& bytes) {
    // The dash keeps the data field present in the reply to a transfer that read nothing.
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

// Checks the form of a line only; whether raw ops come in a legal order is left to the master,
// which reports Invalid. On failure `request.body` keeps its default value and must not be run.
bool parse_request(const std::string& line, Request& request, std::string& error) {
    request = Request{};
    // The line server is given the same limit, but lines passed to ApEndpoint::handle_line reach
    // the parser without it. The tag is still empty here, so the reply starts with "?".
    if (line.size() > kMaxLine) {
        error = "line too long";
        return false;
    }
    const std::vector<std::string> t = split(line);
    if (t.empty() || !valid_tag(t[0])) {
        error = "bad tag";
        return false;
    }
    // Stored before the command is looked at, so that the errors below are answered under the
    // client's own tag.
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
        // Tokens 0 to 2 are the tag, the command and the address; the rest are segments.
        if (t.size() - 3 > 64) {
            error = "too many segments";
            return false;
        }
        size_t total_read = 0;
        for (size_t i = 3; i < t.size(); i++) {
            ApI2cMaster::Segment s;
            const std::string body = t[i].substr(1);
            if (t[i][0] == 'w') {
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
        // The limit holds for the whole transfer as well as for each segment: "r4096" passes, but
        // "r4000 r97" adds up to 4097 and is refused.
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
        // The number of ops has no limit of its own; the line length bounds it, as each op takes
        // at least two characters with its separator.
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
                // "R" reads a byte and acknowledges it, asking for more; "N" reads a byte and
                // refuses it, which is how a master ends a read.
                o.ack = op == "R";
            } else if (op.size() == 3 && op[0] == 'W' && parse_hex_bytes(op.substr(1), b)) {
                o.kind = K::Write;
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

// Maps op indexes back to segments, so it depends on the op layout of ApI2cMaster::transaction: a
// start, an address, then one op per data byte for each segment, and one stop at the end. A change
// of that layout must be followed here.
std::string format_xfer_reply(const std::string& tag, const Xfer& xfer,
                              const ApI2cMaster::Result& result) {
    using S = ApI2cMaster::Status;
    switch (result.status) {
        case S::Ok: {
            std::vector<uint8_t> read;
            size_t op = 0;
            for (const auto& s : xfer.segments) {
                // Skips the segment's start and address ops.
                op += 2;
                const size_t n = s.read ? s.read_length : s.data.size();
                // The second bound keeps the index inside the results if fewer ops were recorded
                // than the segments ask for.
                for (size_t i = 0; i < n && op + i < result.ops.size(); i++) {
                    if (s.read) {
                        read.push_back(result.ops[op + i].byte);
                    }
                }
                op += n;
            }
            return tag + " ok " + hex(read);
        }
        case S::Nack: {
            size_t op = 0;
            for (size_t seg = 0; seg < xfer.segments.size(); seg++) {
                const auto& s = xfer.segments[seg];
                const size_t n = s.read ? s.read_length : s.data.size();
                // Example: "w0040 r2" runs as start 0, address 1, data 2 and 3, start 4, address
                // 5, reads 6 and 7, stop 8. A failure at op 5 is past the first segment (0 to 3),
                // so `op` becomes 4 and 5 < 6 gives "nack address 1". A failure at op 3 gives
                // "nack data 0 1": segment 0, byte 1.
                if (result.failed_at < op + 2) {
                    return tag + " nack address " + std::to_string(seg);
                }
                if (result.failed_at < op + 2 + n) {
                    return tag + " nack data " + std::to_string(seg) + " " +
                           std::to_string(result.failed_at - op - 2);
                }
                op += 2 + n;
            }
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

// Replies with one word per op result, so acknowledged ops S, A69w, W00, P give "ok S ack ack P".
// A NACK is not a failure here, because raw runs are started without stop_on_nack and the refusal
// shows in the op's own word. After a timeout the index of the failing op comes first, then the
// results that were recorded.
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

// ---------------------------------------------------------------- the endpoint

using namespace ap_protocol;

// Must be owned by a shared_ptr, because next() takes a weak pointer to itself for the completion
// callback.
struct ApEndpoint::Impl : std::enable_shared_from_this<Impl> {
    Impl(Board& b, std::string p) : board(b), path(std::move(p)) {}

    Board& board;
    std::unique_ptr<LineServer> server;  // made by start()
    std::string path;

    // Device context only.
    struct Pending {
        uint64_t client;
        Request request;
        Reply reply;
        bool refused = false;  // over the limit: answered "error busy" in its turn
    };
    // Bus requests still waiting, in arrival order; the one on the bus has already been taken out.
    std::deque<Pending> queue;
    bool running = false;
    // Zero stands for no connection, and is also the client number of the internal stop request.
    uint64_t open_by = 0;  // the connection whose raw ops left a transaction open
    std::set<uint64_t> closed_while_running;  // gone while their request was on the bus
    static constexpr size_t kMaxQueuedPerClient = 64;
    static constexpr size_t kMaxRefusedPerClient = 1024;
    static constexpr size_t kMaxClients = 32;
    std::set<uint64_t> watchers;
    std::map<uint64_t, Reply> watcher_replies;
    unsigned line_listener = 0;

    void send(uint64_t client, const std::string& line) {
        // Without start() there is no server and nothing is sent; requests given to handle_line
        // carry their own reply function.
        if (server) {
            server->send(client, line);
        }
    }

    void handle(uint64_t client, const std::string& line, Reply reply) {
        Request request;
        std::string error;
        if (!parse_request(line, request, error)) {
            reply((request.tag.empty() ? std::string("?") : request.tag) + " error " + error);
            return;
        }
        // Queries and watches skip the queue, so their replies can overtake those of bus requests
        // sent earlier on the same connection; clients match replies by tag.
        if (auto* q = std::get_if<Query>(&request.body)) {
            answer(*q, request.tag, reply);
            return;
        }
        if (auto* w = std::get_if<Watch>(&request.body)) {
            if (w->on) {
                watchers.insert(client);
                // The reply function is kept beyond this request, since interrupt events are
                // delivered through it until the watch ends or the connection closes.
                watcher_replies[client] = reply;
            } else {
                watchers.erase(client);
                watcher_replies.erase(client);
            }
            reply(request.tag + " ok");
            return;
        }
        // Counted per client, so one busy connection does not use up another's share. The request
        // on the bus is not in the queue: with one running and none finishing, 64 more wait and
        // the 66th is marked refused.
        size_t queued = 0, refused = 0;
        for (const Pending& p : queue) {
            if (p.client == client) {
                (p.refused ? refused : queued)++;
            }
        }
        if (queued >= kMaxQueuedPerClient) {
            // Not run, but answered in request order. A connection that keeps sending far
            // ahead of its replies is closed.
            if (refused >= kMaxRefusedPerClient) {
                if (server) {
                    server->disconnect(client);
                }
                return;
            }
            Pending p{client, std::move(request), std::move(reply), true};
            queue.push_back(std::move(p));
            next();
            return;
        }
        queue.push_back({client, std::move(request), std::move(reply)});
        next();
    }

    // Ends a transaction left open by a connection that has gone, so the bus is free again.
    void end_abandoned_transaction() {
        Pending p{0, Request{}, [](const std::string&) {}};
        p.request.body = Raw{{ApI2cMaster::Op{ApI2cMaster::Op::Kind::Stop}}};
        // Both this and the stop's client number are 0, so the stop passes the ownership test in
        // next(). It goes to the front because requests ahead of it would be refused as "bus
        // held". Only queues the stop: the caller must call next().
        open_by = 0;
        queue.push_front(std::move(p));
    }

    void answer(const Query& q, const std::string& tag, const Reply& reply) {
        char buf[128];
        ApProcessor& ap = board.ap();
        switch (q.kind) {
            case Query::Kind::Int:
                // Reports the line's level, not its assertion: the line is active low, so asserted
                // prints 0.
                snprintf(buf, sizeof buf, " ok %d", ap.interrupt_asserted() ? 0 : 1);
                break;
            case Query::Kind::Id:
                // Millivolts, then the duty on a scale of 0 to 4095, both rounded: 1.65 V prints
                // 1650 and a duty of 0.5 prints 2048.
                snprintf(buf, sizeof buf, " ok %ld %ld",
                         std::lround(board.identification_volts() * 1000.0),
                         std::lround(board.identification_duty() * 4095.0));
                break;
            case Query::Kind::Power:
                snprintf(buf, sizeof buf, " ok %s %d %d", ap.powered() ? "on" : "off",
                         ap.maskrom_strap() ? 1 : 0, ap.booted_maskrom() ? 1 : 0);
                break;
            case Query::Kind::Time:
                snprintf(buf, sizeof buf, " ok %llu", (unsigned long long)simcore::now_us());
                break;
        }
        reply(tag + buf);
    }

    // Loops because entries refused here finish at once and the next one must get its turn; it
    // stops when a request occupies the master. Calling it while one is running does nothing, so
    // it may follow any change to the queue.
    void next() {
        ApI2cMaster& master = board.ap().master();
        while (!running && !queue.empty()) {
            Pending p = std::move(queue.front());
            queue.pop_front();
            if (p.refused) {
                p.reply(p.request.tag + " error busy");
                continue;
            }
            // Tested when the request's turn comes, not when it arrives, so the supply may have
            // changed while it waited.
            if (board.config().ap_link_needs_power && !board.ap().powered()) {
                p.reply(p.request.tag + " error processor off");
                continue;
            }
            // Only the connection that left the transaction open may continue it; another's ops
            // would land in the middle of it.
            if (master.in_transaction() && open_by != p.client) {
                p.reply(p.request.tag + " error bus held by another connection");
                continue;
            }
            // Set before run(), so that a completion arriving from within run() can clear it
            // without being overwritten afterwards.
            running = true;
            std::weak_ptr<Impl> weak = weak_from_this();
            // Captures a copy of the request, because `p` ends with this loop pass while the
            // transaction may still be going, and the reply needs the request to interpret the
            // results.
            auto done = [weak, p](const ApI2cMaster::Result& result) {
                auto self = weak.lock();
                if (!self) {
                    return;
                }
                if (auto* x = std::get_if<Xfer>(&p.request.body)) {
                    p.reply(format_xfer_reply(p.request.tag, *x, result));
                } else if (auto* r = std::get_if<Raw>(&p.request.body)) {
                    p.reply(format_raw_reply(p.request.tag, *r, result));
                }
                // Ownership and `running` are brought up to date before next(), which decides by
                // both.
                self->open_by = self->board.ap().master().in_transaction() ? p.client : 0;
                self->running = false;
                // The erase comes first in the condition so that the mark is removed even when the
                // transaction was closed properly.
                if (self->closed_while_running.erase(p.client) && self->open_by == p.client) {
                    self->end_abandoned_transaction();
                }
                self->next();
            };
            if (auto* x = std::get_if<Xfer>(&p.request.body)) {
                // A transfer stops at the first NACK, which gives format_xfer_reply its failing
                // index; a raw request runs every op regardless.
                master.run(ApI2cMaster::transaction(x->address, x->segments), true, done);
            } else if (auto* r = std::get_if<Raw>(&p.request.body)) {
                master.run(r->ops, false, done);
            }
        }
    }

    void closed(uint64_t client) {
        watchers.erase(client);
        watcher_replies.erase(client);
        // Requests the connection left queued are for nobody now.
        for (auto it = queue.begin(); it != queue.end();) {
            it = it->client == client ? queue.erase(it) : it + 1;
        }
        if (running) {
            // Its request may be on the bus right now: decide when it is done.
            closed_while_running.insert(client);
        } else if (open_by == client) {
            // Whoever left the bus in a transaction has gone: end it.
            end_abandoned_transaction();
            // Runs the stop just queued, and after it whatever other connections have waiting.
            next();
        }
    }

    // Sends each watcher an event such as "* int 0 1500" for a line that went low at 1500 us.
    void line_changed(bool high, uint64_t time_us) {
        char buf[64];
        snprintf(buf, sizeof buf, "* int %d %llu", high ? 1 : 0, (unsigned long long)time_us);
        for (uint64_t c : watchers) {
            watcher_replies[c](buf);
        }
    }
};

ApEndpoint::ApEndpoint(Board& board, std::string path)
    : impl_(std::make_shared<Impl>(board, std::move(path))) {}

// The board must outlive the endpoint, as its processor is used here to remove the listener.
ApEndpoint::~ApEndpoint() {
    impl_->server.reset();  // no more lines from the socket
    // Listener numbers start at 1, so 0 means none was added.
    if (impl_->line_listener) {
        impl_->board.ap().remove_line_listener(impl_->line_listener);
    }
}

const std::string& ApEndpoint::path() const {
    return impl_->path;
}

void ApEndpoint::handle_line(uint64_t client, const std::string& line, Reply reply) {
    // Adds the interrupt listener on first use, so that watches also work when start() was not
    // called.
    if (!impl_->line_listener) {
        std::weak_ptr<Impl> weak = impl_;
        impl_->line_listener = impl_->board.ap().add_line_listener([weak](bool high, uint64_t t) {
            if (auto self = weak.lock()) {
                self->line_changed(high, t);
            }
        });
    }
    impl_->handle(client, line, std::move(reply));
}

bool ApEndpoint::start(std::string* error) {
    Impl& d = *impl_;
    std::weak_ptr<Impl> weak = impl_;
    LineServer::Handlers handlers;
    // These handlers change the queue and the watchers without a lock, so the server must call
    // them in device context.
    handlers.line = [weak](uint64_t client, const std::string& line) {
        if (auto self = weak.lock()) {
            // The reply refers to the connection by number and to the endpoint weakly, so it can
            // be kept in the queue or as a watcher without keeping either alive.
            self->handle(client, line, [weak, client](const std::string& reply) {
                if (auto me = weak.lock()) {
                    me->send(client, reply);
                }
            });
        }
    };
    handlers.overlong = [weak](uint64_t client) {
        if (auto self = weak.lock()) {
            self->send(client, "? error line too long");
        }
    };
    handlers.closed = [weak](uint64_t client) {
        if (auto self = weak.lock()) {
            self->closed(client);
        }
    };
    LineServer::Limits limits;
    limits.max_line = kMaxLine;
    limits.max_clients = Impl::kMaxClients;
    limits.refusal = "? error too many connections";
    d.server = std::make_unique<LineServer>(d.path, limits, std::move(handlers));
    if (!d.server->start(error)) {
        // Drops the failed server so that send() does not use it. The listener is added only after
        // success, so a failed start leaves none behind.
        d.server.reset();
        return false;
    }
    d.line_listener = d.board.ap().add_line_listener([weak](bool high, uint64_t t) {
        if (auto self = weak.lock()) {
            self->line_changed(high, t);
        }
    });
    return true;
}

}  // namespace sim
