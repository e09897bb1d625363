/*
 * Turns text requests into calls on the simulated chip, board and USB port, and answers each with
 * a line that begins with ok or error. start() connects a LineServer to Impl::handle, which parses
 * the line and either acts at once or passes it to key, i2c, touch, ap or power_world. Replies
 * travel back through Impl::send to the client that asked, while handle_line bypasses the server.
 * The server's handlers and the key timer hold weak pointers to Impl, so whatever outlives the
 * endpoint is dropped. Clients inside the simulator share the server and therefore need a
 * successful start().
 */
#include <errno.h>
#include <fcntl.h>
#include <sim/core/simcore.h>
#include <poll.h>
#include <sim/board/board.h>
#include <sim/endpoints/line_server.h>
#include <sim/endpoints/control_endpoint.h>
#include <sim/screen/screen.h>
#include <sim/usb/usb_port.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {

using namespace control_protocol;

namespace {
constexpr size_t kMaxClients = 64;
}  // namespace

// Must be owned by a shared_ptr, as the constructor arranges: key() calls weak_from_this(), which
// would otherwise yield an empty pointer, and a tapped key would never be released.
struct ControlEndpoint::Impl : std::enable_shared_from_this<Impl> {
    Impl(Chip& c, Board* b, usb::UsbPort* u, std::string p)
        : chip(c), board(b), usb(u), path(std::move(p)) {}

    // Held by reference, so the chip has to outlive this object.
    Chip& chip;
    // May be null, as may `usb`; each use has to be preceded by a check.
    Board* board;
    usb::UsbPort* usb;
    std::string path;
    // Null until then and again after a failed start; replies are then dropped and local clients
    // get 0 or false.
    std::unique_ptr<LineServer> server;  // made by start()

    // Device context only: bumped by every request for a key, so that the release of an older
    // tap does not cut a later press short.
    std::array<uint64_t, kKeyCount> key_generation{};
    bool crash_allowed = false;

    void send(uint64_t client, const std::string& line) {
        if (server) {
            server->send(client, line);
        }
    }

    void handle(const std::string& line, const Reply& reply);
    void key(const Key& k, const Reply& reply);
    void i2c(const I2c& request, const Reply& reply);
    void touch(const Touch& request, const Reply& reply);
    void ap(const Ap& request, const Reply& reply);
    void power_world(const control_protocol::World& request, const Reply& reply);
};

void ControlEndpoint::Impl::touch(const Touch& t, const Reply& reply) {
    if (!board) {
        reply("error not simulated");
        return;
    }
    // Start and Move use the finger and the position, End only the finger, and Reset neither.
    Iqs7211e& pad = board->touchpad();
    const auto x = static_cast<uint16_t>(t.x), y = static_cast<uint16_t>(t.y);
    switch (t.action) {
        case Touch::Action::Start:
            pad.touch_start(t.finger, x, y);
            break;
        case Touch::Action::Move:
            pad.touch_move(t.finger, x, y);
            break;
        case Touch::Action::End:
            pad.touch_end(t.finger);
            break;
        case Touch::Action::Reset:
            pad.inject_reset();
            break;
    }
    reply("ok");
}

// Actions that change something share the "ok" at the end; the World report and the refused
// headset key answer for themselves and return, so that only one reply goes out.
void ControlEndpoint::Impl::power_world(const control_protocol::World& r,
                                        const Reply& reply) {
    using A = control_protocol::World::Action;
    if (!board) {
        reply("error not simulated");
        return;
    }
    sim::PowerWorld& world = board->power();
    switch (r.action) {
        case A::BatteryCharge:
            // The request carries percent and the model takes a fraction: 75 becomes 0.75.
            world.set_battery_charge(r.value / 100.0);
            break;
        case A::BatteryTemp:
            world.set_battery_temperature(r.value);
            break;
        case A::LoadAp:
            world.set_ap_load(r.on);
            break;
        case A::HeadsetInsert:
            world.headset().insert(r.on);
            break;
        case A::HeadsetRemove:
            world.headset().remove();
            break;
        case A::HeadsetKey:
            // Checked before press(), so a refused key leaves the headset model as it was.
            if (!world.headset().inserted()) {
                reply("error no headset inserted");
                return;
            }
            world.headset().press(r.key);
            break;
        case A::World:
            reply("ok " + world.describe());
            return;
    }
    reply("ok");
}

// Every path replies exactly once, either here or in the method it hands `reply` to. Keep that
// when adding a branch, since a client waits for one line per request.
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
        // Plugging and unplugging also make sense with a board alone, which models the supply.
        // Suspend and resume need the port: with a board but no port, "plug" passes this test and
        // "suspend" is refused. That is why those two cases below use `usb` without a check of
        // their own.
        const bool cable = u->action == Usb::Action::Plug || u->action == Usb::Action::Unplug;
        if (!usb && !(cable && board)) {
            reply("error not simulated");
            return;
        }
        switch (u->action) {
            case Usb::Action::Plug:
                // The source's supply first: VBUS is there before the data lines connect.
                if (board) {
                    board->power().usb_plug(u->volts, u->amps);
                }
                if (usb) {
                    usb->plug();
                }
                break;
            case Usb::Action::Unplug:
                // The reverse of plugging in: the data connection goes first, then the supply.
                if (usb) {
                    usb->unplug();
                }
                if (board) {
                    board->power().usb_unplug();
                }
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
    } else if (std::holds_alternative<Screen>(request)) {
        if (!board) {
            reply("error not simulated");
            return;
        }
        reply("ok " + screen::to_text(board->panel().screen(), Jd9853::kScreenWidth,
                                      Jd9853::kScreenHeight));
    } else if (auto* t = std::get_if<Touch>(&request)) {
        touch(*t, reply);
    } else if (auto* p = std::get_if<World>(&request)) {
        power_world(*p, reply);
    } else if (std::holds_alternative<Time>(request)) {
        reply("ok " + std::to_string(simcore::now_us()));
    } else if (std::holds_alternative<Leds>(request)) {
        if (!board) {
            reply("error not simulated");
            return;
        }
        reply("ok " + board->feedback().describe());
    } else if (auto* a = std::get_if<Ap>(&request)) {
        ap(*a, reply);
    } else if (std::holds_alternative<Help>(request)) {
        reply(std::string("ok ") + help_text());
    } else if (std::holds_alternative<Crash>(request)) {
        if (!crash_allowed) {
            reply("error crash requests are off (tern-sim --allow-crash)");
            return;
        }
        // Answered first, as for a reset, because the fault stops the normal course of the
        // firmware. The "ok" therefore says that the fault was requested, not that it has been
        // taken.
        reply("ok");
        simcore::inject_fault(SIGILL);
    } else {
        // NotSimulated is the one alternative left. A type added to Request without a branch above
        // would end up here too and be reported as not simulated.
        reply("error not simulated");
    }
}

void ControlEndpoint::Impl::ap(const Ap& a, const Reply& reply) {
    if (!board) {
        reply("error not simulated");
        return;
    }
    ApProcessor& p = board->ap();
    switch (a.action) {
        case Ap::Action::Info:
            reply("ok " + p.info());
            return;
        case Ap::Action::Frames: {
            using F = ApProcessor::Frames;
            // Numbered is the fallback of this chain and not compared by name, so a new mode needs
            // its own line here or it would run as Numbered.
            const F mode = a.frames == "off"       ? F::Off
                           : a.frames == "pattern" ? F::Pattern
                           : a.frames == "png"     ? F::Png
                                                   : F::Numbered;
            std::string error;
            // The directory is passed whatever the mode. On failure the processor's own text
            // becomes the reply, with the prefix added here.
            if (!p.set_frames(mode, a.dir, &error)) {
                reply("error " + error);
                return;
            }
            break;
        }
        case Ap::Action::Fps:
            if (!p.set_fps(a.value)) {
                reply("error bad rate");
                return;
            }
            break;
        case Ap::Action::State:
            // Fits a byte, as a state is 0..255. The processor can decline, and then the client
            // gets an error instead of "ok".
            if (!p.report_state(static_cast<uint8_t>(a.value))) {
                reply("error processor not running");
                return;
            }
            break;
        case Ap::Action::Link:
            p.link().set_path(a.pins ? FrameLinkSender::Path::Pins : FrameLinkSender::Path::Bytes);
            break;
    }
    reply("ok");
}

void ControlEndpoint::Impl::key(const Key& k, const Reply& reply) {
    if (!board) {
        reply("error not simulated");
        return;
    }
    // Counts presses and releases as well as taps, so that a tap's timer can tell whether it is
    // still the latest request for its key. The bit indexes the array unchecked and must be below
    // kKeyCount.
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
            // The timer may fire after the endpoint is gone; a weak pointer lets it do nothing
            // then, and does not keep Impl alive in the meantime.
            std::weak_ptr<Impl> weak = weak_from_this();
            const unsigned bit = k.bit;
            simcore::schedule_in(kTapUs, [weak, bit, generation] {
                auto self = weak.lock();
                // Example: a tap at 0 µs takes generation 1 and is due at 100,000. A press at
                // 50,000 makes it 2, so the timer finds 2 instead of 1 and the key stays down. Had
                // it been a second tap, its own timer would release the key at 150,000.
                if (self && self->key_generation[bit] == generation) {
                    self->board->set_key(bit, false);
                }
            });
            break;
        }
    }
    reply("ok");
}

// Needs no board, because the buses belong to the chip, which is always there.
void ControlEndpoint::Impl::i2c(const I2c& request, const Reply& reply) {
    // Set in each of the three cases below; a new bus needs a case here, or the pointer stays
    // null.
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
        // Stuck and Release concern the whole bus and ignore the address. Neither touches the
        // faults staged for single devices, which need a Clear of their own.
        case I2c::Action::Stuck:
            bus->set_stuck(true);
            break;
        case I2c::Action::Release:
            bus->set_stuck(false);
            break;
        // Both do the same, so "present" lifts a nack or timeout staged for this address as well
        // as an absence.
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
            // Only this kind of fault sets the index; the others leave it at its default.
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

// Opens nothing yet: handle_line works from here on, the socket and local clients only after
// start().
ControlEndpoint::ControlEndpoint(Chip& chip, Board* board, usb::UsbPort* usb, std::string path)
    : impl_(std::make_shared<Impl>(chip, board, usb, std::move(path))) {}

ControlEndpoint::~ControlEndpoint() = default;  // the line server stops with it

const std::string& ControlEndpoint::path() const {
    return impl_->path;
}

void ControlEndpoint::handle_line(const std::string& line, const Reply& reply) {
    impl_->handle(line, reply);
}

uint64_t ControlEndpoint::open_client(Reply reply) {
    // 0 stands for no client; post() returns false as well while there is no server.
    return impl_->server ? impl_->server->open_local(std::move(reply)) : 0;
}

bool ControlEndpoint::post(uint64_t client, const std::string& line) {
    return impl_->server && impl_->server->post_local(client, line);
}

void ControlEndpoint::close_client(uint64_t client) {
    if (impl_->server) {
        impl_->server->close_local(client);
    }
}

void ControlEndpoint::set_crash_allowed(bool allowed) { impl_->crash_allowed = allowed; }

bool ControlEndpoint::start(std::string* error) {
    Impl& d = *impl_;
    // Impl owns the server and the server owns the handlers, so a shared pointer in them would
    // close a cycle and Impl would never be freed.
    std::weak_ptr<Impl> weak = impl_;
    LineServer::Handlers handlers;
    handlers.line = [weak](uint64_t client, const std::string& line) {
        if (auto self = weak.lock()) {
            // Keeps the client number with the callback, so the answer reaches the connection the
            // line came from even with several open.
            self->handle(line, [weak, client](const std::string& reply) {
                if (auto me = weak.lock()) {
                    me->send(client, reply);
                }
            });
        }
    };
    // A line beyond kMaxLine never gets to the parser, yet its client still receives an answer.
    handlers.overlong = [weak](uint64_t client) {
        if (auto self = weak.lock()) {
            self->send(client, "error line too long");
        }
    };
    LineServer::Limits limits;
    limits.max_line = kMaxLine;
    limits.max_clients = kMaxClients;
    // Stored before it is started, because send() drops replies while `server` is null.
    d.server = std::make_unique<LineServer>(d.path, limits, std::move(handlers));
    if (!d.server->start(error)) {
        // Back to the state before the call, so that the other methods see no server rather than
        // one that is not running.
        d.server.reset();
        return false;
    }
    return true;
}

}  // namespace sim
