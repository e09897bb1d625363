/*
 * Lets outside programs steer the simulation through text lines on a Unix stream socket: keys,
 * USB, resets, I2C faults and the time. A socket thread in run() accepts clients and cuts their
 * bytes into lines, and submit() posts each line to the core, where handle() carries it out and
 * answers through send(). The two sides share the map of client descriptors, under a mutex, and an
 * atomic count of waiting requests. start() opens the socket and launches the thread; the
 * destructor stops and joins it before it closes the descriptors.
 */
#include <errno.h>
#include <fcntl.h>
#include <kernel/simcore.h>
#include <poll.h>
#include <sim/board/board.h>
#include <sim/control/control_endpoint.h>

#include <sim/board/socket_path.h>
#include <sim/usb/usb_port.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {

using namespace control_protocol;

namespace {
// A client beyond this number is accepted just long enough to be told so, then closed.
constexpr size_t kMaxClients = 64;
}  // namespace

// Held by shared_ptr so that callbacks queued in the core can keep a weak_ptr: one that runs after
// the endpoint is gone finds nothing to lock and does nothing.
struct ControlEndpoint::Impl : std::enable_shared_from_this<Impl> {
    Impl(Chip& c, Board* b, usb::UsbPort* u, std::string p)
        : chip(c), board(b), usb(u), path(std::move(p)) {}

    Chip& chip;
    // May be null, as may `usb`: requests that need the absent part are answered "error not
    // simulated".
    Board* board;
    usb::UsbPort* usb;
    std::string path;
    // -1 means not listening. The destructor also goes by it when it decides whether to remove the
    // socket file.
    int listen_fd = -1;
    // A pipe that gets the socket thread out of poll: the destructor writes to [1], run() polls
    // [0].
    int wake_fd[2] = {-1, -1};
    std::thread thread;
    std::atomic<bool> stopping{false};
    // Requests posted but not yet taken by the core. The socket thread raises it, the core lowers
    // it, and run() stops reading clients at 256.
    std::atomic<int> in_flight{0};

    std::mutex mutex;  // guards `fds`
    // Keyed by client id because the system reuses descriptor numbers: a late reply must not reach
    // a newer client that got the same number.
    std::map<uint64_t, int> fds;

    // Device context only: bumped by every request for a key, so that the release of an older
    // tap does not cut a later press short.
    std::array<uint64_t, kKeyCount> key_generation{};

    void send(uint64_t client, const std::string& line) {
        // Held for the whole write. run() removes an entry under this lock before closing its
        // descriptor, so the descriptor cannot be closed or reused halfway through a reply.
        std::lock_guard<std::mutex> lock(mutex);
        auto it = fds.find(client);
        if (it == fds.end()) {
            return;
        }
        const std::string data = line + "\n";
        size_t done = 0;
        // A stream socket may take just part of the data, so the loop goes on from `done`.
        while (done < data.size()) {
            const ssize_t n = ::send(it->second, data.data() + done, data.size() - done,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // A client that does not read its replies loses its connection, never the
                // simulation its time.
                ::shutdown(it->second, SHUT_RDWR);
                // The descriptor is left open and in the map. The shutdown makes the socket
                // thread's poll report a hang-up, and run() then removes and closes it.
                return;
            }
            done += static_cast<size_t>(n);
        }
    }

    // Socket thread: hands a request line to the core; an empty line stands for one that was
    // too long. Replies keep the order of the lines.
    void submit(uint64_t id, std::string line) {
        // Raised before posting, so that the core cannot lower the count first.
        in_flight++;
        std::weak_ptr<Impl> weak = weak_from_this();
        simcore::post([weak, id, line = std::move(line)] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            // Lowered before the request is carried out, so the count covers waiting requests and
            // not the one being handled.
            self->in_flight--;
            if (line.empty()) {
                self->send(id, "error line too long");
                return;
            }
            self->handle(line, [self, id](const std::string& s) { self->send(id, s); });
        });
    }

    void handle(const std::string& line, const Reply& reply);
    void key(const Key& k, const Reply& reply);
    void i2c(const I2c& request, const Reply& reply);
    void run();
};

// Each path sends exactly one reply, so a client can match answers to its lines by order. No lock
// is taken for the key state: the caller has to be in device context, as the posted callback in
// submit() is.
void ControlEndpoint::Impl::handle(const std::string& line, const Reply& reply) {
    Request request;
    std::string error;
    if (!parse_request(line, request, error)) {
        reply("error " + error);
        return;
    }
    if (auto* k = std::get_if<Key>(&request)) {
        key(*k, reply);
    } else if (auto* u = std::get_if<Usb>(&request)) {
        if (!usb) {
            reply("error not simulated");
            return;
        }
        switch (u->action) {
            case Usb::Action::Plug:
                usb->plug();
                break;
            case Usb::Action::Unplug:
                usb->unplug();
                break;
            case Usb::Action::Suspend:
                usb->suspend();
                break;
            case Usb::Action::Resume:
                usb->resume();
                break;
        }
        reply("ok");
    } else if (auto* r = std::get_if<Reset>(&request)) {
        // The answer goes out before the core stops: nothing runs on this thread afterwards.
        reply("ok");
        chip.request_reset(r->kind);
    } else if (auto* i = std::get_if<I2c>(&request)) {
        i2c(*i, reply);
    } else if (std::holds_alternative<Time>(request)) {
        reply("ok " + std::to_string(simcore::now_us()));
    } else if (std::holds_alternative<Help>(request)) {
        reply(std::string("ok ") + help_text());
    } else {
        reply("error not simulated");
    }
}

// k.bit must be below kKeyCount, since it indexes key_generation directly.
void ControlEndpoint::Impl::key(const Key& k, const Reply& reply) {
    if (!board) {
        reply("error not simulated");
        return;
    }
    // Counts releases too. If a tap takes generation 1 and a press follows with 2 before kTapUs
    // has passed, the tap's callback finds 2 instead of 1 and leaves the key down.
    const uint64_t generation = ++key_generation[k.bit];
    switch (k.action) {
        case Key::Action::Press:
            board->set_key(k.bit, true);
            break;
        case Key::Action::Release:
            board->set_key(k.bit, false);
            break;
        case Key::Action::Tap: {
            board->set_key(k.bit, true);
            std::weak_ptr<Impl> weak = weak_from_this();
            const unsigned bit = k.bit;
            // The tap is answered right after the key goes down; the release follows later without
            // a reply of its own.
            simcore::schedule_in(kTapUs, [weak, bit, generation] {
                auto self = weak.lock();
                if (self && self->key_generation[bit] == generation) {
                    self->board->set_key(bit, false);
                }
            });
            break;
        }
    }
    reply("ok");
}

void ControlEndpoint::Impl::i2c(const I2c& request, const Reply& reply) {
    I2cBus* bus = nullptr;
    switch (request.bus) {
        case I2c::Bus::Main:
            bus = &chip.bus_main;
            break;
        case I2c::Bus::Control:
            bus = &chip.bus_control;
            break;
        case I2c::Bus::Cpu:
            bus = &chip.bus_cpu;
            break;
    }
    I2cFault fault;
    switch (request.action) {
        case I2c::Action::Stuck:
            // Stuck and Release act on the whole bus; the other actions concern the one address in
            // the request.
            bus->set_stuck(true);
            break;
        case I2c::Action::Release:
            bus->set_stuck(false);
            break;
        // Both undo an earlier Absent, Nack or Timeout by dropping the fault set for the address.
        case I2c::Action::Present:
        case I2c::Action::Clear:
            bus->clear_fault(request.address);
            break;
        case I2c::Action::Absent:
            fault.kind = I2cFault::Kind::Absent;
            bus->set_fault(request.address, fault);
            break;
        case I2c::Action::Nack:
            fault.kind = I2cFault::Kind::NackByte;
            fault.byte_index = request.byte_index;
            bus->set_fault(request.address, fault);
            break;
        case I2c::Action::Timeout:
            fault.kind = I2cFault::Kind::Timeout;
            bus->set_fault(request.address, fault);
            break;
    }
    reply("ok");
}

void ControlEndpoint::Impl::run() {
    struct Client {
        uint64_t id;
        int fd;
        std::string buffer;
        // True from the moment a line grows too long until its newline arrives.
        bool discarding = false;
    };
    std::vector<Client> clients;
    uint64_t next_id = 1;
    bool accept_failed = false;
    while (!stopping.load()) {
        // Rebuilt each round, as the wanted events change. Entry 0 is the listener, 1 the wake
        // pipe, and i + 2 belongs to clients[i].
        std::vector<pollfd> pfds;
        // After a failed accept (out of descriptors) the listener rests for one round instead
        // of waking the thread again at once.
        pfds.push_back({listen_fd, static_cast<short>(accept_failed ? 0 : POLLIN), 0});
        pfds.push_back({wake_fd[0], POLLIN, 0});
        // Requests waiting for the core are bounded: past that, the sockets are not read.
        const bool room = in_flight.load() < 256;
        for (auto& c : clients) {
            // With no events requested, poll still reports hang-ups and errors, so a lost client
            // is noticed while reading is paused.
            pfds.push_back({c.fd, static_cast<short>(room ? POLLIN : 0), 0});
        }
        // Nothing wakes the thread when the core catches up or descriptors become free, so in
        // those two cases it looks again after 10 ms. Otherwise it sleeps until there is an event.
        const int wait_ms = room && !accept_failed ? -1 : 10;
        accept_failed = false;
        if (::poll(pfds.data(), pfds.size(), wait_ms) < 0 && errno != EINTR) {
            break;
        }
        if (stopping.load()) {
            break;
        }
        if (pfds[1].revents & POLLIN) {
            char buf[64];
            (void)!::read(wake_fd[0], buf, sizeof buf);
        }
        for (size_t i = 0; i < clients.size(); i++) {
            Client& c = clients[i];
            const short ev = pfds[i + 2].revents;
            // Data that arrives together with a hang-up is still read once below before the client
            // is removed.
            bool gone = (ev & (POLLHUP | POLLERR | POLLNVAL)) != 0;
            if (ev & POLLIN) {
                char buf[4096];
                const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
                // 0 means that the peer has closed its sending side. The connection is dropped
                // then, so a client has to keep that side open until it has its replies.
                if (n <= 0) {
                    gone = true;
                } else {
                    for (ssize_t k = 0; k < n; k++) {
                        const char ch = buf[k];
                        if (ch != '\n') {
                            if (!c.discarding) {
                                c.buffer.push_back(ch);
                                // The one extra character leaves room for a carriage return, which
                                // is taken off only at the newline.
                                if (c.buffer.size() > kMaxLine + 1) {
                                    c.buffer.clear();
                                    c.discarding = true;
                                    // Answered in turn, after the requests before it.
                                    submit(c.id, std::string());
                                }
                            }
                            continue;
                        }
                        std::string line = std::move(c.buffer);
                        c.buffer.clear();
                        // Kept before the flag is reset: this newline ends the over-long line,
                        // whose error has already been submitted, and the next line starts afresh.
                        const bool discarded = c.discarding;
                        c.discarding = false;
                        if (!line.empty() && line.back() == '\r') {
                            line.pop_back();
                        }
                        if (discarded || line.find_first_not_of(" \t") == std::string::npos) {
                            continue;  // the rest of an over-long line, or an empty one
                        }
                        submit(c.id, std::move(line));
                    }
                }
            }
            if (gone) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    fds.erase(c.id);
                }
                ::close(c.fd);
                clients.erase(clients.begin() + static_cast<long>(i));
                pfds.erase(pfds.begin() + static_cast<long>(i + 2));
                // The next client has moved into slot i, in both vectors. For i = 0 the unsigned
                // index wraps around and the loop's increment brings it back to 0.
                i--;
            }
        }
        // Comes after the client loop, because a client added before it would have no entry in
        // pfds this round.
        if (pfds[0].revents & POLLIN) {
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            accept_failed = fd < 0 && errno != EINTR && errno != EAGAIN;
            if (fd >= 0 && clients.size() >= kMaxClients) {
                // Sent without its terminating zero, hence the - 1 below.
                const char refusal[] = "error too many connections\n";
                (void)!::send(fd, refusal, sizeof refusal - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                ::close(fd);
            } else if (fd >= 0) {
                const uint64_t id = next_id++;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    // Entered before any line of this client can be submitted, so that its first
                    // reply finds the descriptor.
                    fds[id] = fd;
                }
                clients.push_back({id, fd, {}, false});
            }
        }
    }
    // The lock spans closing and clearing, so a reply on the core's side either goes out before or
    // finds no entry.
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& c : clients) {
        ::close(c.fd);
    }
    fds.clear();
}

ControlEndpoint::ControlEndpoint(Chip& chip, Board* board, usb::UsbPort* usb, std::string path)
    : impl_(std::make_shared<Impl>(chip, board, usb, std::move(path))) {}

ControlEndpoint::~ControlEndpoint() {
    if (impl_->thread.joinable()) {
        // Set before the byte is written, so that the woken thread sees it. The join has to
        // precede the closing below, since the thread polls those descriptors.
        impl_->stopping = true;
        (void)!::write(impl_->wake_fd[1], "x", 1);
        impl_->thread.join();
    }
    for (int fd : {impl_->listen_fd, impl_->wake_fd[0], impl_->wake_fd[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // True only after a successful start(). One that failed because the path was in use leaves the
    // other simulator's socket file in place.
    if (impl_->listen_fd >= 0) {
        ::unlink(impl_->path.c_str());
    }
}

const std::string& ControlEndpoint::path() const {
    return impl_->path;
}

// Runs the request at once on the calling thread, past the socket and the queue, so the caller
// must itself be in device context.
void ControlEndpoint::handle_line(const std::string& line, const Reply& reply) {
    impl_->handle(line, reply);
}

bool ControlEndpoint::start(std::string* error) {
    Impl& d = *impl_;
    sockaddr_un addr{};
    // The >= keeps one byte for the terminating zero: with a 108-byte sun_path the longest path is
    // 107 characters.
    if (d.path.size() >= sizeof addr.sun_path) {
        *error = "socket path too long: " + d.path;
        return false;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, d.path.c_str(), d.path.size() + 1);
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at this path is refused as not being a
    // socket.
    if (::lstat(d.path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = d.path + " exists and is not a socket";
            return false;
        }
        // bind fails on an existing path, so a leftover file has to go, but not while another
        // process still serves it.
        if (unix_socket_in_use(d.path)) {
            *error = d.path + " is in use by another simulator";
            return false;
        }
        ::unlink(d.path.c_str());  // left by an earlier run, or by the run before a restart
    }
    d.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (d.listen_fd < 0 ||
        ::bind(d.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(d.listen_fd, 8) != 0 || ::pipe2(d.wake_fd, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = d.path + ": " + strerror(errno);
        // The message above is built first because close may change errno.
        if (d.listen_fd >= 0) {
            ::close(d.listen_fd);
        }
        // Keeps the destructor from closing the descriptor a second time.
        d.listen_fd = -1;
        return false;
    }
    // The thread holds its own shared_ptr, so the Impl exists for as long as run() does.
    d.thread = std::thread([impl = impl_] { impl->run(); });
    return true;
}

}  // namespace sim
