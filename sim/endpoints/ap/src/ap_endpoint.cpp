/*
 * Runs the request lines of socket clients against the board's application processor. The server's
 * line handler passes each line to Impl::handle, which answers queries and watches at once and
 * queues bus requests; next() takes these one at a time to the processor's I2C master, and the
 * completion callback sends the reply and calls next() again. The flags running, retry_scheduled
 * and open_by decide whether the queue may move and who may use an open transaction. Callbacks
 * hold only weak pointers to Impl, so one that fires after the endpoint is gone does nothing.
 */
#include <errno.h>
#include <fcntl.h>
#include <kernel/simcore.h>
#include <poll.h>
#include <sim/endpoints/ap_endpoint.h>
#include <sim/board/board.h>
#include <sim/endpoints/line_server.h>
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

// ---------------------------------------------------------------- the endpoint

using namespace ap_protocol;

// Must be owned by a shared_ptr, since next() uses weak_from_this() for its timer and completion
// callbacks.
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
    std::deque<Pending> queue;
    bool running = false;
    bool retry_scheduled = false;  // waiting for the processor's own transaction to end
    static constexpr uint64_t kMasterRetryUs = 100;
    // 0 stands for no connection.
    uint64_t open_by = 0;  // the connection whose raw ops left a transaction open
    std::set<uint64_t> closed_while_running;  // gone while their request was on the bus
    static constexpr size_t kMaxQueuedPerClient = 64;
    static constexpr size_t kMaxRefusedPerClient = 1024;
    static constexpr size_t kMaxClients = 32;
    std::set<uint64_t> watchers;
    std::map<uint64_t, Reply> watcher_replies;
    unsigned line_listener = 0;

    // There is no server when lines come through handle_line() without start(), or once the
    // destructor has dropped it; the line is then discarded.
    void send(uint64_t client, const std::string& line) {
        if (server) {
            server->send(client, line);
        }
    }

    // Parse errors, queries and watches are answered here without queueing, so their replies can
    // overtake those of bus requests sent earlier on the same connection. A line without a usable
    // tag is answered under "?".
    void handle(uint64_t client, const std::string& line, Reply reply) {
        Request request;
        std::string error;
        if (!parse_request(line, request, error)) {
            reply((request.tag.empty() ? std::string("?") : request.tag) + " error " + error);
            return;
        }
        if (auto* q = std::get_if<Query>(&request.body)) {
            answer(*q, request.tag, reply);
            return;
        }
        if (auto* w = std::get_if<Watch>(&request.body)) {
            if (w->on) {
                watchers.insert(client);
                watcher_replies[client] = reply;
            } else {
                watchers.erase(client);
                watcher_replies.erase(client);
            }
            reply(request.tag + " ok");
            return;
        }
        // Only waiting entries are counted: the request on the bus has already left the queue.
        // With one running and 64 waiting, the next is marked refused; once 1024 refused ones wait
        // as well, a further request closes the connection.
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
        // Client 0 matches the open_by of 0 set below, so next() does not reject this stop as
        // coming from another connection. It goes to the front because other clients' requests
        // would be refused while the transaction is open.
        Pending p{0, Request{}, [](const std::string&) {}};
        p.request.body = Raw{{ApI2cMaster::Op{ApI2cMaster::Op::Kind::Stop}}};
        open_by = 0;
        queue.push_front(std::move(p));
    }

    void answer(const Query& q, const std::string& tag, const Reply& reply) {
        char buf[128];
        ApProcessor& ap = board.ap();
        switch (q.kind) {
            case Query::Kind::Int:
                // Prints the electrical level, not the asserted state: the line is active low, so
                // asserted gives 0.
                snprintf(buf, sizeof buf, " ok %d", ap.interrupt_asserted() ? 0 : 1);
                break;
            case Query::Kind::Id:
                // Volts become millivolts and the duty is scaled so that 1.0 prints 4095: 1.25 V
                // at a duty of 0.5 gives "1250 2048".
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

    // Moves the queue on as far as it can. It may be called at any time: while a request is
    // running or a retry is pending it changes nothing.
    void next() {
        ApI2cMaster& master = board.ap().master();
        // The processor's own software (its CPU state writes) may hold the master for one short
        // transaction: the request waits for it instead of failing as busy.
        if (!running && !queue.empty() && master.busy() && !retry_scheduled) {
            retry_scheduled = true;
            std::weak_ptr<Impl> weak = weak_from_this();
            simcore::schedule_in(kMasterRetryUs, [weak] {
                if (auto self = weak.lock()) {
                    self->retry_scheduled = false;
                    self->next();
                }
            });
            return;
        }
        // Only the timer may resume the queue, and it clears the flag before calling back. Without
        // this return, a request arriving in the meantime would start the queue early.
        if (retry_scheduled) {
            return;
        }
        // Requests answered without the bus fall through to the next one; the loop ends once a
        // request has started or the queue is empty.
        while (!running && !queue.empty()) {
            Pending p = std::move(queue.front());
            queue.pop_front();
            if (p.refused) {
                p.reply(p.request.tag + " error busy");
                continue;
            }
            // Power is checked when the request's turn comes, not when it arrived, so it may have
            // changed while the request waited.
            if (board.config().ap_link_needs_power && !board.ap().powered()) {
                p.reply(p.request.tag + " error processor off");
                continue;
            }
            // Raw ops may leave a transaction open across requests. Only the connection that
            // opened it may continue, or its byte sequence would be mixed with another's.
            if (master.in_transaction() && open_by != p.client) {
                p.reply(p.request.tag + " error bus held by another connection");
                continue;
            }
            // Set before run(): a completion called from inside run() clears it, and setting it
            // afterwards would block the queue for good.
            running = true;
            std::weak_ptr<Impl> weak = weak_from_this();
            // The callback keeps its own copy of the request, as the local one ends with this loop
            // pass and the reply needs the tag and the segments or ops.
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
                // Raw ops "S A69w" without a P leave the master in a transaction, so the client
                // keeps the bus for its next request; after a P this becomes 0.
                self->open_by = self->board.ap().master().in_transaction() ? p.client : 0;
                self->running = false;
                // The client went away during its own request, so closed() left the decision to
                // this point. The stop must be queued before next() picks another request.
                if (self->closed_while_running.erase(p.client) && self->open_by == p.client) {
                    self->end_abandoned_transaction();
                }
                self->next();
            };
            if (auto* x = std::get_if<Xfer>(&p.request.body)) {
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
            next();
        }
    }

    // The leading "*" cannot be confused with a reply, because valid_tag() does not accept it in a
    // tag.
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

// The board keeps the listener by its id, so it is removed here; the board must therefore outlive
// the endpoint.
ApEndpoint::~ApEndpoint() {
    impl_->server.reset();  // no more lines from the socket
    if (impl_->line_listener) {
        impl_->board.ap().remove_line_listener(impl_->line_listener);
    }
}

const std::string& ApEndpoint::path() const {
    return impl_->path;
}

void ApEndpoint::handle_line(uint64_t client, const std::string& line, Reply reply) {
    // Works without start(), so the listener is added on first use. A nonzero id means one is
    // already registered, and a second would send each event twice.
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
    handlers.line = [weak](uint64_t client, const std::string& line) {
        if (auto self = weak.lock()) {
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
    // On failure the server is dropped and no line listener has been added yet, so nothing is left
    // to undo.
    if (!d.server->start(error)) {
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
