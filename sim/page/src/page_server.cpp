#include <fcntl.h>
#include <kernel/simcore.h>
#include <sim/core/input_log.h>
#include <sim/board/board.h>
#include <sim/endpoints/control_endpoint.h>
#include <sim/page/page_server.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace sim {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kLogHistory = 256 * 1024;         // debug log kept for pages opened later
constexpr size_t kMaxQueuedBytes = 16 * 1024 * 1024;  // a page that reads slower is closed
constexpr size_t kMaxMessage = 64 * 1024;          // from the page
constexpr size_t kMaxWaiting = 256;  // control requests not yet answered, per page
constexpr size_t kMaxRequestLine = 1024;
// What the page shows is fetched on host timers of the server thread, never on events of the
// simulation: a recording made with a page open replays the same without it.
constexpr auto kScreenDelay = std::chrono::milliseconds(16);  // after the panel first changes
constexpr uint64_t kScreenQuietUs = 16'000;   // the panel's bus quiet this long: a whole frame
constexpr uint64_t kScreenLatestUs = 100'000;  // a panel that never goes quiet is shown anyway
constexpr auto kLedsDelay = std::chrono::milliseconds(10);
constexpr auto kWorldPeriod = std::chrono::milliseconds(500);
constexpr size_t kMaxPages = 16;

enum Channel : uint8_t { kScreen = 0, kUsb = 1, kUart = 2, kLog = 3 };

std::string read_file(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct Asset {
    const char* target;
    const char* file;
    const char* type;
    bool xterm;
};
constexpr std::array<Asset, 5> kAssets = {{
    {"/", "index.html", "text/html; charset=utf-8", false},
    {"/page.js", "page.js", "text/javascript; charset=utf-8", false},
    {"/page.css", "page.css", "text/css; charset=utf-8", false},
    {"/xterm/xterm.js", "lib/xterm.js", "text/javascript; charset=utf-8", true},
    {"/xterm/xterm.css", "css/xterm.css", "text/css; charset=utf-8", true},
}};

bool printable_line(const std::string& line) {
    for (unsigned char c : line) {
        if (c < 0x20 || c > 0x7E) {
            if (c != '\t') {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

class WsSession;

// One serial line of the device, opened through its pseudo-terminal link as a terminal program
// would, while pages are open.
struct SerialLine {
    const char* name;
    Channel channel;
    std::string path;
    std::unique_ptr<net::posix::stream_descriptor> fd;
    std::array<char, 4096> buffer{};
    std::unique_ptr<net::steady_timer> retry;
};

struct PageServer::Impl : std::enable_shared_from_this<Impl> {
    Impl(ControlEndpoint& c, Board& b, Config cfg)
        : control(c), board(b), config(std::move(cfg)), acceptor(ioc) {
        usb.name = "usb";
        usb.channel = kUsb;
        usb.path = config.usb_path;
        uart.name = "uart";
        uart.channel = kUart;
        uart.path = config.uart_path;
    }

    ControlEndpoint& control;
    Board& board;
    Config config;
    net::io_context ioc;
    tcp::acceptor acceptor;
    uint16_t port = 0;
    std::thread thread;

    // ---- io thread ----
    std::set<std::shared_ptr<WsSession>> sessions;
    SerialLine usb, uart;
    std::unique_ptr<net::steady_timer> world_timer;

    void accept();
    void add(const std::shared_ptr<WsSession>& s);
    void remove(const std::shared_ptr<WsSession>& s);
    void broadcast(bool binary, const std::shared_ptr<const std::string>& data);
    void open_serial(SerialLine& line);
    void close_serial(SerialLine& line);
    void read_serial(SerialLine& line);
    void write_serial(SerialLine& line, const char* data, size_t size);
    void request(const std::shared_ptr<WsSession>& s, const std::string& text);
    void world_tick();
    // From device context: runs `fn` in device context after `delay` of host time, if a page is
    // still open then.
    void in_device_after(std::chrono::milliseconds delay, std::function<void()> fn);
    bool host_allowed(beast::string_view host) const;
    bool origin_allowed(beast::string_view origin) const;

    // From device context (or any thread) to the pages.
    void post_broadcast(bool binary, std::string data) {
        std::weak_ptr<Impl> weak = weak_from_this();
        auto shared = std::make_shared<const std::string>(std::move(data));
        net::post(ioc, [weak, binary, shared] {
            if (auto self = weak.lock()) {
                self->broadcast(binary, shared);
            }
        });
    }

    // ---- device context ----
    struct Watch {
        bool active = false;
        bool screen_due = false, leds_due = false;
        uint64_t screen_first_us = 0, screen_last_us = 0;  // changes since the last push
        std::vector<uint8_t> screen;
        std::string leds, world;
    } watch;
    void start_watching();
    void stop_watching();
    void screen_changed();
    void screen_due_now();
    void leds_changed();
    void send_screen(bool always);
    void send_reply(const char* prefix, const std::string& request, std::string& last,
                    bool always);
    void snapshot_for(const std::weak_ptr<WsSession>& session);

    // ---- any thread ----
    std::atomic<bool> any_page{false};
    std::mutex log_mutex;
    std::string log_history;
};

class WsSession : public std::enable_shared_from_this<WsSession> {
  public:
    // The server outlives its sessions: they live in its io_context and its set.
    WsSession(PageServer::Impl* server, tcp::socket socket)
        : server_(server), ws_(std::move(socket)) {}

    void start(http::request<http::string_body> request) {
        ws_.read_message_max(kMaxMessage);
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        auto self = shared_from_this();
        ws_.async_accept(request, [self](error_code ec) {
            if (ec) {
                return;
            }
            self->server_->add(self);
            self->read();
        });
    }

    void send(bool binary, std::shared_ptr<const std::string> data) {
        if (closing_) {
            return;
        }
        queued_ += data->size();
        if (queued_ > kMaxQueuedBytes) {
            // The page does not keep up: it is closed rather than let memory grow.
            close();
            return;
        }
        queue_.emplace_back(binary, std::move(data));
        if (queue_.size() == 1) {
            write_next();
        }
    }

    void close() {
        if (closing_) {
            return;
        }
        closing_ = true;
        auto self = shared_from_this();
        beast::get_lowest_layer(ws_).cancel();
        server_->remove(self);
    }

    // The page's client of the control endpoint (io thread), and the ids of its requests
    // waiting for their replies, which come in order.
    uint64_t client = 0;
    std::deque<std::string> waiting;

    // The reply to the oldest request waiting.
    void answer(const std::string& reply) {
        if (waiting.empty()) {
            return;
        }
        const std::string id = std::move(waiting.front());
        waiting.pop_front();
        send(false, std::make_shared<const std::string>("reply " + id + " " + reply));
    }

  private:
    void read() {
        auto self = shared_from_this();
        ws_.async_read(buffer_, [self](error_code ec, size_t) {
            if (ec) {
                self->close();
                return;
            }
            const std::string data = beast::buffers_to_string(self->buffer_.data());
            self->buffer_.consume(self->buffer_.size());
            self->message(self->ws_.got_text(), data);
            self->read();
        });
    }

    void message(bool text, const std::string& data) {
        if (text) {
            server_->request(shared_from_this(), data);
            return;
        }
        if (data.empty()) {
            return;
        }
        const auto channel = static_cast<uint8_t>(data[0]);
        if (channel == kUsb) {
            server_->write_serial(server_->usb, data.data() + 1, data.size() - 1);
        } else if (channel == kUart) {
            server_->write_serial(server_->uart, data.data() + 1, data.size() - 1);
        }
    }

    void write_next() {
        auto self = shared_from_this();
        auto& front = queue_.front();
        ws_.binary(front.first);
        ws_.async_write(net::buffer(*front.second), [self](error_code ec, size_t) {
            self->queued_ -= self->queue_.front().second->size();
            self->queue_.pop_front();
            if (ec) {
                self->close();
                return;
            }
            if (!self->queue_.empty()) {
                self->write_next();
            }
        });
    }

    PageServer::Impl* server_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::pair<bool, std::shared_ptr<const std::string>>> queue_;
    size_t queued_ = 0;
    bool closing_ = false;
};

// Plain HTTP: the page's files, and the upgrade to the page's WebSocket at /ws.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(PageServer::Impl* server, tcp::socket socket)
        : server_(server), stream_(std::move(socket)) {}

    void read() {
        parser_.emplace();
        parser_->body_limit(8192);
        stream_.expires_after(std::chrono::seconds(30));
        auto self = shared_from_this();
        http::async_read(stream_, buffer_, *parser_, [self](error_code ec, size_t) {
            if (ec) {
                error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            self->handle(self->parser_->release());
        });
    }

  private:
    void handle(http::request<http::string_body> req) {
        if (!server_->host_allowed(req[http::field::host])) {
            respond(req, http::status::forbidden, "text/plain", "forbidden host\n");
            return;
        }
        if (websocket::is_upgrade(req)) {
            if (req.target() != "/ws" || !server_->origin_allowed(req[http::field::origin]) ||
                server_->sessions.size() >= kMaxPages) {
                respond(req, http::status::forbidden, "text/plain", "forbidden\n");
                return;
            }
            stream_.expires_never();
            std::make_shared<WsSession>(server_, stream_.release_socket())->start(std::move(req));
            return;
        }
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            respond(req, http::status::method_not_allowed, "text/plain", "GET only\n");
            return;
        }
        std::string target(req.target());
        if (const size_t q = target.find('?'); q != std::string::npos) {
            target.resize(q);
        }
        for (const Asset& a : kAssets) {
            if (target == a.target) {
                bool ok = false;
                const std::string dir = a.xterm ? server_->config.xterm_dir : server_->config.assets_dir;
                std::string body = read_file(dir + "/" + a.file, ok);
                if (!ok) {
                    respond(req, http::status::not_found, "text/plain",
                            std::string(a.file) + " is not installed (scripts/deps.sh installs it)\n");
                } else {
                    respond(req, http::status::ok, a.type, std::move(body));
                }
                return;
            }
        }
        respond(req, http::status::not_found, "text/plain", "not found\n");
    }

    void respond(const http::request<http::string_body>& req, http::status status,
                 const std::string& type, std::string body) {
        auto res = std::make_shared<http::response<http::string_body>>(status, req.version());
        res->set(http::field::server, "tern-sim");
        res->set(http::field::content_type, type);
        res->set(http::field::cache_control, "no-cache");
        res->keep_alive(req.keep_alive());
        if (req.method() != http::verb::head) {
            res->body() = std::move(body);
        }
        res->prepare_payload();
        auto self = shared_from_this();
        http::async_write(stream_, *res, [self, res](error_code ec, size_t) {
            if (ec || res->need_eof()) {
                error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            self->read();
        });
    }

    PageServer::Impl* server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

// ---- io thread ----

void PageServer::Impl::accept() {
    std::weak_ptr<Impl> weak = weak_from_this();
    acceptor.async_accept([weak](error_code ec, tcp::socket socket) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (!ec) {
            // A restart of the simulator (exec) must close the page's connection, so that the
            // page notices and reconnects to the new process.
            fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
            std::make_shared<HttpSession>(self.get(), std::move(socket))->read();
            self->accept();
            return;
        }
        if (ec == net::error::operation_aborted) {
            return;
        }
        // Out of descriptors or the like: rest instead of spinning.
        auto timer = std::make_shared<net::steady_timer>(self->ioc, std::chrono::milliseconds(200));
        timer->async_wait([weak, timer](error_code) {
            if (auto me = weak.lock()) {
                me->accept();
            }
        });
    });
}

bool PageServer::Impl::host_allowed(beast::string_view host) const {
    // Only names of this machine's loopback: a page of another site that a name of its own
    // points here (DNS rebinding) is refused.
    const std::string p = ":" + std::to_string(port);
    return host == "127.0.0.1" + p || host == "localhost" + p;
}

bool PageServer::Impl::origin_allowed(beast::string_view origin) const {
    // Browsers send the page's origin with a WebSocket handshake: only the device page itself
    // may drive the device, not a script of some other site open in the same browser.
    const std::string p = ":" + std::to_string(port);
    return origin.empty() || origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
}

void PageServer::Impl::add(const std::shared_ptr<WsSession>& s) {
    sessions.insert(s);
    std::weak_ptr<Impl> weak = weak_from_this();
    std::weak_ptr<WsSession> session = s;
    // The page is one more client of the control endpoint. Its replies come in device context;
    // what a request changed shows in the header at once, not at the next period.
    s->client = control.open_client([weak, session](const std::string& reply) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (self->watch.active) {
            self->send_reply("world", "world", self->watch.world, false);
        }
        auto line = std::make_shared<const std::string>(reply);
        net::post(self->ioc, [session, line] {
            if (auto sess = session.lock()) {
                sess->answer(*line);
            }
        });
    });
    if (sessions.size() == 1) {
        any_page = true;
        simcore::post([weak] {
            if (auto self = weak.lock()) {
                self->start_watching();
            }
        });
        open_serial(usb);
        open_serial(uart);
        world_timer = std::make_unique<net::steady_timer>(ioc);
        world_tick();
    }
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        if (!log_history.empty()) {
            s->send(true, std::make_shared<const std::string>(std::string(1, kLog) + log_history));
        }
    }
    for (SerialLine* line : {&usb, &uart}) {
        s->send(false, std::make_shared<const std::string>(
                           std::string("serial ") + line->name + (line->fd ? " open" : " closed")));
    }
    simcore::post([weak, session] {
        if (auto self = weak.lock()) {
            self->snapshot_for(session);
        }
    });
}

void PageServer::Impl::remove(const std::shared_ptr<WsSession>& s) {
    if (sessions.erase(s) == 0) {
        return;
    }
    control.close_client(s->client);
    if (!sessions.empty()) {
        return;
    }
    any_page = false;
    close_serial(usb);
    close_serial(uart);
    world_timer.reset();
    std::weak_ptr<Impl> weak = weak_from_this();
    simcore::post([weak] {
        if (auto self = weak.lock()) {
            self->stop_watching();
        }
    });
}

void PageServer::Impl::world_tick() {
    // The header's charging state, twice a second of host time while pages are open.
    std::weak_ptr<Impl> weak = weak_from_this();
    simcore::post([weak] {
        if (auto self = weak.lock(); self && self->watch.active) {
            self->send_reply("world", "world", self->watch.world, false);
        }
    });
    world_timer->expires_after(kWorldPeriod);
    world_timer->async_wait([weak](error_code ec) {
        auto self = weak.lock();
        if (!ec && self && self->world_timer) {
            self->world_tick();
        }
    });
}

void PageServer::Impl::in_device_after(std::chrono::milliseconds delay, std::function<void()> fn) {
    std::weak_ptr<Impl> weak = weak_from_this();
    net::post(ioc, [weak, delay, fn = std::move(fn)]() mutable {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        auto timer = std::make_shared<net::steady_timer>(self->ioc, delay);
        timer->async_wait([weak, timer, fn = std::move(fn)](error_code ec) mutable {
            auto me = weak.lock();
            if (!ec && me && !me->sessions.empty()) {
                simcore::post(std::move(fn));
            }
        });
    });
}

void PageServer::Impl::broadcast(bool binary, const std::shared_ptr<const std::string>& data) {
    // A session may close (and leave the set) while it is sent to.
    const auto copy = sessions;
    for (const auto& s : copy) {
        s->send(binary, data);
    }
}

void PageServer::Impl::open_serial(SerialLine& line) {
    if (line.fd || line.path.empty()) {
        return;
    }
    const int fd = ::open(line.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Not there yet (or gone with a restart of its side): try again while pages are open.
        line.retry = std::make_unique<net::steady_timer>(ioc, std::chrono::seconds(1));
        std::weak_ptr<Impl> weak = weak_from_this();
        SerialLine* l = &line;
        line.retry->async_wait([weak, l](error_code ec) {
            auto self = weak.lock();
            if (!ec && self && !self->sessions.empty()) {
                self->open_serial(*l);
            }
        });
        return;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
    }
    line.fd = std::make_unique<net::posix::stream_descriptor>(ioc, fd);
    post_broadcast(false, std::string("serial ") + line.name + " open");
    read_serial(line);
}

void PageServer::Impl::close_serial(SerialLine& line) {
    line.retry.reset();
    if (line.fd) {
        error_code ignored;
        line.fd->close(ignored);
        line.fd.reset();
    }
}

void PageServer::Impl::read_serial(SerialLine& line) {
    std::weak_ptr<Impl> weak = weak_from_this();
    SerialLine* l = &line;
    net::posix::stream_descriptor* fd = line.fd.get();
    fd->async_read_some(net::buffer(line.buffer), [weak, l, fd](error_code ec, size_t n) {
        auto self = weak.lock();
        if (!self || ec == net::error::operation_aborted || l->fd.get() != fd) {
            return;
        }
        if (ec) {
            // The other side went away (EIO on a pseudo-terminal): open it again.
            self->close_serial(*l);
            self->broadcast(false, std::make_shared<const std::string>(
                                       std::string("serial ") + l->name + " closed"));
            if (!self->sessions.empty()) {
                self->open_serial(*l);
            }
            return;
        }
        std::string data(1, static_cast<char>(l->channel));
        data.append(l->buffer.data(), n);
        self->broadcast(true, std::make_shared<const std::string>(std::move(data)));
        self->read_serial(*l);
    });
}

void PageServer::Impl::write_serial(SerialLine& line, const char* data, size_t size) {
    if (!line.fd || size == 0) {
        return;
    }
    // Typing is small; what a full line does not take now is dropped, as a terminal with no
    // flow control would.
    const ssize_t n = ::write(line.fd->native_handle(), data, size);
    (void)n;
}

void PageServer::Impl::request(const std::shared_ptr<WsSession>& s, const std::string& text) {
    // "ctl ID LINE"
    if (text.compare(0, 4, "ctl ") != 0) {
        return;
    }
    const size_t space = text.find(' ', 4);
    if (space == std::string::npos) {
        return;
    }
    const std::string id = text.substr(4, space - 4);
    const std::string line = text.substr(space + 1);
    if (id.empty() || id.size() > 16 || !printable_line(id) || id.find(' ') != std::string::npos) {
        return;
    }
    auto answer = [s, id](const std::string& reply) {
        s->send(false, std::make_shared<const std::string>("reply " + id + " " + reply));
    };
    if (line.size() > kMaxRequestLine) {
        answer("error line too long");
        return;
    }
    if (!printable_line(line)) {
        answer("error control characters in the request");
        return;
    }
    if (line.find_first_not_of(" \t") == std::string::npos) {
        answer("error empty request");
        return;
    }
    if (s->waiting.size() >= kMaxWaiting) {
        answer("error too many requests waiting");
        return;
    }
    // The control endpoint's own way in, as a line on control.sock takes it.
    if (!control.post(s->client, line)) {
        answer(simcore::input_log::replaying()
                   ? "error a recording is being replayed: the page's input is not taken"
                   : "error the control endpoint is not running");
        return;
    }
    s->waiting.push_back(id);
}

// ---- device context ----

void PageServer::Impl::start_watching() {
    if (watch.active) {
        return;
    }
    watch.active = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    board.panel().set_change_listener([weak] {
        if (auto self = weak.lock()) {
            self->screen_changed();
        }
    });
    board.feedback().set_change_listener([weak] {
        if (auto self = weak.lock()) {
            self->leds_changed();
        }
    });
}

void PageServer::Impl::stop_watching() {
    if (!watch.active) {
        return;
    }
    watch.active = false;
    board.panel().set_change_listener(nullptr);
    board.feedback().set_change_listener(nullptr);
    watch.screen_due = watch.leds_due = false;
    watch.screen.clear();
    watch.leds.clear();
    watch.world.clear();
}

void PageServer::Impl::screen_changed() {
    watch.screen_last_us = simcore::now_us();
    if (watch.screen_due) {
        return;
    }
    watch.screen_due = true;
    watch.screen_first_us = watch.screen_last_us;
    std::weak_ptr<Impl> weak = weak_from_this();
    in_device_after(kScreenDelay, [weak] {
        if (auto self = weak.lock()) {
            self->screen_due_now();
        }
    });
}

void PageServer::Impl::screen_due_now() {
    if (!watch.active || !watch.screen_due) {
        return;
    }
    // A frame still on its way is shown once the bus has been quiet for a while.
    const uint64_t now = simcore::now_us();
    if (now - watch.screen_last_us < kScreenQuietUs &&
        now - watch.screen_first_us < kScreenLatestUs) {
        std::weak_ptr<Impl> weak = weak_from_this();
        in_device_after(kScreenDelay, [weak] {
            if (auto self = weak.lock()) {
                self->screen_due_now();
            }
        });
        return;
    }
    watch.screen_due = false;
    send_screen(false);
}

void PageServer::Impl::leds_changed() {
    if (watch.leds_due) {
        return;
    }
    watch.leds_due = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    in_device_after(kLedsDelay, [weak] {
        auto self = weak.lock();
        if (self && self->watch.active && self->watch.leds_due) {
            self->watch.leds_due = false;
            self->send_reply("leds", "leds", self->watch.leds, false);
        }
    });
}

void PageServer::Impl::send_screen(bool always) {
    std::vector<uint8_t> screen = board.panel().screen();
    if (!always && screen == watch.screen) {
        return;
    }
    std::string data;
    data.reserve(5 + screen.size());
    data.push_back(static_cast<char>(kScreen));
    for (unsigned v : {Jd9853::kScreenWidth, Jd9853::kScreenHeight}) {
        data.push_back(static_cast<char>(v & 0xFF));
        data.push_back(static_cast<char>(v >> 8));
    }
    data.append(screen.begin(), screen.end());
    watch.screen = std::move(screen);
    post_broadcast(true, std::move(data));
}

// The answer of a control request (leds, world) as the page's view of it, when it changed.
void PageServer::Impl::send_reply(const char* prefix, const std::string& request,
                                  std::string& last, bool always) {
    std::string answer;
    control.handle_line(request, [&answer](const std::string& line) { answer = line; });
    if (answer.compare(0, 3, "ok ") != 0) {
        return;
    }
    answer.erase(0, 3);
    if (!always && answer == last) {
        return;
    }
    last = answer;
    post_broadcast(false, std::string(prefix) + " " + answer);
}

void PageServer::Impl::snapshot_for(const std::weak_ptr<WsSession>& session) {
    // A page that just opened gets the whole state; the others get it too, which costs them
    // one frame.
    (void)session;
    if (!watch.active) {
        return;
    }
    send_screen(true);
    send_reply("leds", "leds", watch.leds, true);
    send_reply("world", "world", watch.world, true);
}

// ---- PageServer ----

PageServer::PageServer(ControlEndpoint& control, Board& board, Config config)
    : impl_(std::make_shared<Impl>(control, board, std::move(config))) {}

PageServer::~PageServer() {
    Impl& d = *impl_;
    if (d.thread.joinable()) {
        net::post(d.ioc, [&d] {
            error_code ignored;
            d.acceptor.close(ignored);
            d.close_serial(d.usb);
            d.close_serial(d.uart);
            d.world_timer.reset();
            d.ioc.stop();
        });
        d.thread.join();
    }
}

bool PageServer::start(std::string* error) {
    Impl& d = *impl_;
    error_code ec;
    const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), d.config.port);
    d.acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        // A restarted simulator takes its port back at once.
        d.acceptor.set_option(net::socket_base::reuse_address(true), ec);
        fcntl(d.acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    }
    if (!ec) {
        d.acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        d.acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        if (error) {
            *error = "127.0.0.1:" + std::to_string(d.config.port) + ": " + ec.message();
        }
        return false;
    }
    d.port = d.acceptor.local_endpoint().port();
    d.accept();
    d.thread = std::thread([&d] { d.ioc.run(); });
    return true;
}

uint16_t PageServer::port() const {
    return impl_->port;
}

std::string PageServer::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

void PageServer::log(const char* data, size_t size) {
    Impl& d = *impl_;
    {
        std::lock_guard<std::mutex> lock(d.log_mutex);
        d.log_history.append(data, size);
        if (d.log_history.size() > kLogHistory) {
            size_t cut = d.log_history.size() - kLogHistory / 2;
            const size_t nl = d.log_history.find('\n', cut);
            cut = nl == std::string::npos ? cut : nl + 1;
            d.log_history.erase(0, cut);
        }
    }
    if (d.any_page.load()) {
        std::string message(1, static_cast<char>(kLog));
        message.append(data, size);
        d.post_broadcast(true, std::move(message));
    }
}

}  // namespace sim
