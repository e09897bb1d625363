/*
 * Carries lines from connections and in-process clients to the handlers, and replies back. The
 * socket thread in State::run polls, assembles lines and calls to_core, which writes an event as
 * short text and posts it to the input channel; the channel's callback, take, decodes it and calls
 * the handler. Local clients join at to_core, without the thread. Replies go through State::send,
 * which looks the number up in fds and then in locals, both under one mutex. The constructor makes
 * the channel and start the thread, which the destructor joins before it closes the listener.
 */
#include <errno.h>
#include <fcntl.h>
#include <sim/core/simcore.h>
#include <poll.h>
#include <sim/core/input_log.h>
#include <sim/endpoints/line_server.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {

// Held by a shared_ptr so that callbacks queued in the core can keep a weak_ptr: one that runs
// after the server is gone does nothing.
struct LineServer::State : std::enable_shared_from_this<LineServer::State> {
    State(std::string p, Limits l, Handlers h)
        : path(std::move(p)), limits(std::move(l)), handlers(std::move(h)) {}

    std::string path;
    Limits limits;
    Handlers handlers;
    int listen_fd = -1;
    // The destructor writes to this pipe to end a poll that may be waiting without a timeout.
    int wake_fd[2] = {-1, -1};
    std::thread thread;
    std::atomic<bool> stopping{false};
    // Lines of local clients count here too, so they can also pause the reading of the sockets.
    std::atomic<int> waiting{0};
    std::atomic<uint64_t> next_id{1};  // client numbers, for connections and local clients
    std::mutex mutex;  // guards `fds` and `locals`
    // Only the socket thread adds, removes and closes descriptors. Others use one only under the
    // mutex, so it cannot be closed and its number reused meanwhile.
    std::map<uint64_t, int> fds;
    std::map<uint64_t, Sink> locals;

    void send(uint64_t client, const std::string& line) {
        // A replayed line came from a client of the recorded run: a live client that has the
        // same number now did not ask.
        if (simcore::input_log::replaying()) {
            return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        auto it = fds.find(client);
        if (it == fds.end()) {
            auto local = locals.find(client);
            if (local == locals.end()) {
                return;
            }
            // Copied and called without the lock: close_local may erase the entry meanwhile, and a
            // sink that calls back into the server would deadlock on the held mutex.
            const Sink sink = local->second;
            lock.unlock();
            sink(line);
            return;
        }
        const std::string data = line + "\n";
        size_t done = 0;
        while (done < data.size()) {
            // One call may take only part of the data, hence the loop. The flags make a full
            // buffer or a vanished peer return an error instead of blocking or raising SIGPIPE.
            const ssize_t n = ::send(it->second, data.data() + done, data.size() - done,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // A reader that does not keep up loses its connection, never the simulation.
                ::shutdown(it->second, SHUT_RDWR);
                return;
            }
            done += static_cast<size_t>(n);
        }
    }

    // Every event of the sockets reaches the core through one channel, recorded and replayed
    // under the socket's file name: "l<client> <line>", "o<client>" over-long, "c<client>" gone.
    std::unique_ptr<simcore::input_log::Channel> input;

    // Must run once a shared_ptr owns the State, because weak_from_this is empty before that. The
    // directory is cut from the channel's name, so a recording also fits a run directory
    // elsewhere.
    void make_channel() {
        const size_t slash = path.rfind('/');
        std::weak_ptr<State> weak = weak_from_this();
        input = std::make_unique<simcore::input_log::Channel>(
            slash == std::string::npos ? path : path.substr(slash + 1),
            [weak](const std::string& event) {
                if (auto self = weak.lock()) {
                    self->take(event);
                }
            });
    }

    // Device context: one event, live or replayed.
    void take(const std::string& event) {
        if (event.size() < 2) {
            return;
        }
        char* end = nullptr;
        const uint64_t id = std::strtoull(event.c_str() + 1, &end, 10);
        switch (event[0]) {
        case 'l':
            if (*end == ' ') {
                handlers.line(id, std::string(end + 1));
            }
            break;
        case 'o':
            if (handlers.overlong) {
                handlers.overlong(id);
            }
            break;
        case 'c':
            if (handlers.closed) {
                handlers.closed(id);
            }
            break;
        default:
            break;
        }
    }

    // Hands an event to the core, in order with everything posted before (the socket thread,
    // or a local client's). False while a replay ignores live input.
    bool to_core(char kind, uint64_t client, const std::string& line = std::string()) {
        std::string event = kind + std::to_string(client);
        if (kind == 'l') {
            event += ' ' + line;
        }
        // Counted before the post, since the core may take the event and lower the count before
        // this thread goes on.
        waiting++;
        std::weak_ptr<State> weak = weak_from_this();
        // The count of lines waiting drops when the event is taken (or at once in a replay,
        // which does not hear the sockets).
        if (!input->post(std::move(event))) {
            waiting--;
            return false;
        }
        simcore::post([weak] {
            if (auto self = weak.lock()) {
                self->waiting--;
            }
        });
        return true;
    }

    void run();
};

void LineServer::State::run() {
    // While `discarding` is set, the client's bytes are dropped up to the next line end.
    struct Client {
        uint64_t id;
        int fd;
        std::string buffer;
        bool discarding = false;
    };
    std::vector<Client> clients;
    bool accept_failed = false;
    while (!stopping.load()) {
        // Entry 0 is the listener, entry 1 the wake pipe, and client i has entry i + 2.
        std::vector<pollfd> pfds;
        // After a failed accept (out of descriptors) the listener rests for one round.
        pfds.push_back({listen_fd, static_cast<short>(accept_failed ? 0 : POLLIN), 0});
        pfds.push_back({wake_fd[0], POLLIN, 0});
        // Lines waiting for the core are bounded: past that, the sockets are not read.
        const bool room = waiting.load() < limits.max_waiting;
        for (auto& c : clients) {
            pfds.push_back({c.fd, static_cast<short>(room ? POLLIN : 0), 0});
        }
        // Nothing wakes the poll when the core catches up or a descriptor comes free, so in these
        // two cases it looks again after 10 ms.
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
            // poll reports these flags even when no events are asked for, so a hang-up is noticed
            // while reading is paused.
            bool gone = (ev & (POLLHUP | POLLERR | POLLNVAL)) != 0;
            if (ev & POLLIN) {
                char buf[4096];
                const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    gone = true;
                } else {
                    for (ssize_t k = 0; k < n; k++) {
                        const char ch = buf[k];
                        if (ch != '\n') {
                            if (!c.discarding) {
                                c.buffer.push_back(ch);
                                // With a limit of 1024 the buffer may hold 1025 bytes; the next
                                // one reports the line, once, without waiting for its end.
                                if (c.buffer.size() > limits.max_line + 1) {  // + a '\r'
                                    c.buffer.clear();
                                    c.discarding = true;
                                    const uint64_t id = c.id;
                                    to_core('o', id);
                                }
                            }
                            continue;
                        }
                        std::string line = std::move(c.buffer);
                        c.buffer.clear();
                        const bool discarded = c.discarding;
                        c.discarding = false;
                        if (!line.empty() && line.back() == '\r') {
                            line.pop_back();
                        }
                        if (discarded || line.find_first_not_of(" \t") == std::string::npos) {
                            continue;  // the rest of an over-long line, or an empty one
                        }
                        const uint64_t id = c.id;
                        to_core('l', id, line);
                    }
                }
            }
            // The number leaves `fds` before the descriptor is closed, so that send cannot write
            // to a new file that got the same descriptor. The event comes last, after the lines
            // already read from this client.
            if (gone) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    fds.erase(c.id);
                }
                ::close(c.fd);
                const uint64_t id = c.id;
                to_core('c', id);
                clients.erase(clients.begin() + static_cast<long>(i));
                pfds.erase(pfds.begin() + static_cast<long>(i + 2));
                // The next client has moved into this place. At 0 the unsigned index wraps, and
                // the loop's increment brings it back to 0.
                i--;
            }
        }
        // Accepted last: the poll entries above belong to the clients polled.
        if (pfds[0].revents & POLLIN) {
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            accept_failed = fd < 0 && errno != EINTR && errno != EAGAIN;
            // A refused connection gets the refusal text but no client number, so no handler hears
            // of it.
            if (fd >= 0 && clients.size() >= limits.max_clients) {
                const std::string refusal = limits.refusal + "\n";
                (void)!::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                ::close(fd);
            } else if (fd >= 0) {
                const uint64_t id = next_id++;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    // Entered before the client's first line is read, so that a reply to it finds
                    // the connection.
                    fds[id] = fd;
                }
                clients.push_back({id, fd, {}, false});
            }
        }
    }
    // Connections still open when the thread ends are closed without a `closed` event.
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& c : clients) {
        ::close(c.fd);
    }
    fds.clear();
}

LineServer::LineServer(std::string path, Limits limits, Handlers handlers)
    : state_(std::make_shared<State>(std::move(path), std::move(limits), std::move(handlers))) {
    state_->make_channel();
}

// The flag is set before the wake byte, so the woken thread sees it. The join comes before the
// closing because the thread still polls these descriptors; without a successful start there is no
// thread to join.
LineServer::~LineServer() {
    State& s = *state_;
    if (s.thread.joinable()) {
        s.stopping = true;
        (void)!::write(s.wake_fd[1], "x", 1);
        s.thread.join();
    }
    for (int fd : {s.listen_fd, s.wake_fd[0], s.wake_fd[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Only a server that holds the listener removes the file; after a failed start the path may
    // belong to another one.
    if (s.listen_fd >= 0) {
        ::unlink(s.path.c_str());
    }
}

const std::string& LineServer::path() const {
    return state_->path;
}

void LineServer::send(uint64_t client, const std::string& line) {
    state_->send(client, line);
}

uint64_t LineServer::open_local(Sink sink) {
    State& s = *state_;
    // Numbers start at 1 and are not handed out again, so 0 never names a client.
    const uint64_t id = s.next_id++;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.locals[id] = std::move(sink);
    return id;
}

bool LineServer::post_local(uint64_t client, const std::string& line) {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.locals.count(client) == 0) {
            return false;
        }
    }
    if (line.find_first_of("\r\n") != std::string::npos) {
        return false;
    }
    // Checked before the test for blanks, so an over-long line of spaces is still reported as
    // over-long.
    if (line.size() > s.limits.max_line) {
        return s.to_core('o', client);
    }
    if (line.find_first_not_of(" \t") == std::string::npos) {
        return false;  // an empty line, skipped as on a socket
    }
    return s.to_core('l', client, line);
}

// The sink is erased first: lines already posted are still handled, but their replies find no one.
// A second call finds nothing to erase and posts no second event.
void LineServer::close_local(uint64_t client) {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.locals.erase(client) == 0) {
            return;
        }
    }
    s.to_core('c', client);
}

// Looks only at connections; the number of a local client is ignored.
void LineServer::disconnect(uint64_t client) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->fds.find(client);
    if (it != state_->fds.end()) {
        ::shutdown(it->second, SHUT_RDWR);  // the socket thread sees it go and closes it
    }
}

bool LineServer::start(std::string* error) {
    State& s = *state_;
    sockaddr_un addr{};
    // The name needs room for its closing zero as well, so a path that exactly fills sun_path is
    // refused.
    if (s.path.size() >= sizeof addr.sun_path) {
        *error = "socket path too long: " + s.path;
        return false;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, s.path.c_str(), s.path.size() + 1);
    struct stat st {};
    // lstat does not follow links, so a symbolic link at the path is refused like an ordinary
    // file. The file is removed only after the probe found nobody listening.
    if (::lstat(s.path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = s.path + " exists and is not a socket";
            return false;
        }
        if (unix_socket_in_use(s.path)) {
            *error = s.path + " is in use by another simulator";
            return false;
        }
        ::unlink(s.path.c_str());  // left by an earlier run, or by the run before a restart
    }
    s.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.listen_fd < 0 ||
        ::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s.listen_fd, 8) != 0 || ::pipe2(s.wake_fd, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = s.path + ": " + strerror(errno);
        // Back at -1, the listener is not closed a second time by the destructor, which then also
        // leaves the path alone.
        if (s.listen_fd >= 0) {
            ::close(s.listen_fd);
            s.listen_fd = -1;
        }
        return false;
    }
    // Started last, when the listener and the pipe exist. The plain reference holds because the
    // destructor joins the thread before the State can go.
    s.thread = std::thread([&s] { s.run(); });
    return true;
}

bool unix_socket_in_use(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        return false;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // A socket file that nobody listens on refuses the connection, so one left behind by an ended
    // process does not count as in use.
    const bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return answered;
}

}  // namespace sim
