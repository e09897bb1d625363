// The host end of the simulated USB device port.
#include <sim/usb/usb_port.h>

#include <cstdlib>

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

#include <sim/core/simcore.h>

#include <sim/endpoints/pty.h>

namespace sim::usb {
namespace {

constexpr uint64_t kAttachDebounceUs = 100'000;  // the host waits after it sees the pull-up
constexpr uint64_t kResetUs = 10'000;            // bus reset, then the same for recovery
constexpr uint64_t kSetAddressRecoveryUs = 2'000;
constexpr uint64_t kTransactionUs = 20;          // one transaction on the bus
constexpr uint64_t kControlTimeoutUs = 5'000'000;
constexpr size_t kPtyMaxInFlight = 4096;  // terminal bytes posted, not yet taken
constexpr size_t kPtyMaxPending = 8192;   // device bytes not yet written to the terminal
constexpr uint64_t kSuspendIdleUs = 3'000;       // idle bus before the device calls it suspend
constexpr uint64_t kVbusDecayUs = 10'000;        // unplugged: VBUS falls below the threshold
constexpr size_t kHostBufferLimit = 64 * 1024;   // without a terminal: bytes kept for host_take

// Descriptor types, request codes and CDC subtypes below are the numbers defined by the USB and
// CDC specifications.
constexpr uint8_t kDescDevice = 1, kDescConfiguration = 2, kDescString = 3, kDescInterface = 4,
                  kDescEndpoint = 5, kDescInterfaceAssociation = 11, kDescCsInterface = 0x24;
constexpr uint8_t kReqSetAddress = 5, kReqGetDescriptor = 6, kReqSetConfiguration = 9;
constexpr uint8_t kCdcSetLineCoding = 0x20, kCdcSetControlLineState = 0x22;
constexpr uint8_t kCdcHeader = 0x00, kCdcCallManagement = 0x01, kCdcAcm = 0x02, kCdcUnion = 0x06;

// Builds the eight bytes of a SETUP packet, with the 16-bit fields low byte first: value 0x0302
// becomes 02 03. Bit 7 of type tells the direction of the data stage, which
// ControlTransfer::dir_in() reads back.
std::vector<uint8_t> setup_packet(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                                  uint16_t length) {
    return {type,
            request,
            static_cast<uint8_t>(value),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(index),
            static_cast<uint8_t>(index >> 8),
            static_cast<uint8_t>(length),
            static_cast<uint8_t>(length >> 8)};
}

// Does no range check; the caller must know that at + 1 lies inside d.
uint16_t le16(const std::vector<uint8_t>& d, size_t at) {
    return static_cast<uint16_t>(d[at] | (d[at + 1] << 8));
}

// Encodes one code point in one to four bytes. For example 0x20AC takes the three-byte branch and
// gives E2 82 AC. Surrogates are not filtered here, since decode_utf16 has already joined or
// refused them.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes the UTF-16LE body of a string descriptor; false on a lone surrogate.
bool decode_utf16(const std::vector<uint8_t>& d, std::string& out) {
    out.clear();
    // Starts at 2 to skip the descriptor's length and type bytes.
    for (size_t at = 2; at + 1 < d.size(); at += 2) {
        uint32_t unit = le16(d, at);
        if (unit >= 0xD800 && unit < 0xDC00) {
            // A high surrogate needs two more bytes after its own for the low half.
            if (at + 3 >= d.size()) {
                return false;
            }
            const uint32_t low = le16(d, at + 2);
            if (low < 0xDC00 || low >= 0xE000) {
                return false;
            }
            // Joins the pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
            // step over the low half follows, on top of the loop's own.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            at += 2;
        } else if (unit >= 0xDC00 && unit < 0xE000) {
            return false;
        }
        append_utf8(out, unit);
    }
    return true;
}

}  // namespace

// One control transfer as the host runs it, advanced by control_step() one transaction at a time.
// The phase records which transaction comes next; in collects the device's data, and out_at counts
// how much of out has been acknowledged.
struct UsbPort::ControlTransfer {
    enum class Phase { Setup, DataIn, DataOut, StatusIn, StatusOut };
    std::vector<uint8_t> setup;
    std::vector<uint8_t> out;
    std::vector<uint8_t> in;
    size_t out_at = 0;
    Phase phase = Phase::Setup;
    bool waiting = false;  // NAKed: waits for the device to arm endpoint 0
    simcore::EventId timeout = 0;
    // Called once by control_finish() with the result. It is not called when the transfer is
    // simply dropped, as on unplug or a new enumeration.
    std::function<void(bool, std::vector<uint8_t>)> done;
    // Reads bytes 6 and 7, so setup must hold eight bytes; setup_packet() and the check in
    // control_request() see to that.
    uint16_t length() const { return static_cast<uint16_t>(setup[6] | (setup[7] << 8)); }
    bool dir_in() const { return (setup[0] & 0x80) != 0; }
};

UsbPort::UsbPort() : UsbPort(Options{}) {}

// The listener is registered before plug() runs, so what the controller reports from then on
// reaches this object. Without a pseudo-terminal the port still works, with device output
// collected for host_take().
UsbPort::UsbPort(const Options& options) : alive_(std::make_shared<bool>(true)) {
    controller_.set_listener(this);
    if (options.create_pty) {
        // Callbacks hold a weak reference to this token, so one that runs after the port is
        // destroyed returns before touching any member.
        std::weak_ptr<bool> alive = alive_;
        endpoints::Pty::Sink sink;
        // What the terminal does reaches the port through one channel, recorded and replayed
        // as "usb": "o<baud>" opened, "c" closed, "d<bytes>" typed, "r" room for more output.
        input_ = std::make_unique<simcore::input_log::Channel>(
            "usb", [this, alive](const std::string& event) {
                if (!alive.lock() || event.empty()) {
                    return;
                }
                switch (event[0]) {
                case 'o':
                    // The text after the letter is the decimal rate: "o9600" sets 9600 and then
                    // opens the port.
                    line_coding_.baud = static_cast<uint32_t>(
                        std::strtoul(event.c_str() + 1, nullptr, 10));
                    host_open(true);
                    break;
                case 'c':
                    host_open(false);
                    break;
                case 'd':
                    pty_data(std::vector<uint8_t>(event.begin() + 1, event.end()));
                    break;
                case 'r':
                    pty_room_freed();
                    break;
                default:
                    break;
                }
            });
        // The sink functions run on the terminal's watcher side and keep this raw pointer, so pty_
        // has to be gone before input_ is; the destructor resets pty_ first. They only post text
        // to the channel and leave the port's state alone.
        simcore::input_log::Channel* input = input_.get();
        sink.on_open = [input](bool open, uint32_t baud) {
            input->post(open ? "o" + std::to_string(baud) : std::string("c"));
        };
        sink.on_data = [input](std::vector<uint8_t> data) {
            input->post("d" + std::string(data.begin(), data.end()));
        };
        sink.on_room = [input] { input->post("r"); };
        endpoints::Pty::Options pty_options;
        pty_options.hold_open = false;  // watched: a terminal opening the port is DTR
        pty_options.max_in_flight = kPtyMaxInFlight;
        pty_options.max_pending = kPtyMaxPending;
        pty_ = std::make_unique<endpoints::Pty>(pty_options, std::move(sink));
        if (!pty_->ok()) {
            note("no pseudo-terminal could be made; the USB serial port has no terminal");
            // From here on a null pty_ selects the in-memory path in deliver_to_host() and
            // pump_bulk().
            pty_.reset();
        }
    }
    if (options.plugged) {
        plug();
    }
}

UsbPort::~UsbPort() {
    pty_.reset();  // stops the watcher first: nothing posts any more
    *alive_ = false;
    // Dropping the last strong reference makes lock() fail in callbacks that are still scheduled.
    alive_.reset();
    controller_.set_listener(nullptr);
}

// Runs fn later unless the port has been destroyed or generation_ has changed by then. Raising
// generation_ is therefore how the port cancels everything it has scheduled so far, and work meant
// to survive must be scheduled after the increment.
void UsbPort::schedule(uint64_t delay_us, std::function<void()> fn) {
    std::weak_ptr<bool> alive = alive_;
    const uint64_t generation = generation_;
    simcore::schedule_in(delay_us, [this, alive, generation, fn = std::move(fn)] {
        if (alive.lock() && generation == generation_) {
            fn();
        }
    });
}

void UsbPort::note(const std::string& text) {
    if (log_) {
        log_(text);
    }
}

// Ends the enumeration and drops queued requests without calling their callbacks. The port stays
// Failed until it is plugged in again or the device toggles its pull-up.
void UsbPort::fail(const std::string& why) {
    error_ = why;
    state_ = State::Failed;
    control_.reset();
    control_queue_.clear();
    note("USB enumeration failed: " + why);
}

// ---- the world ----

void UsbPort::plug() {
    // Enumeration starts here only if the device already shows its pull-up. Otherwise
    // on_pullup_changed() starts it once the firmware enables the pull-up.
    if (controller_.vbus()) {
        return;
    }
    // Cancels callbacks left from the time before the cable was connected.
    generation_++;
    state_ = State::Attached;
    controller_.set_vbus(true);
    if (controller_.pullup()) {
        schedule(kAttachDebounceUs, [this] { start_enumeration(); });
    }
}

void UsbPort::unplug() {
    if (!controller_.vbus()) {
        return;
    }
    generation_++;  // the host is gone: nothing more happens on the bus
    control_.reset();
    control_queue_.clear();
    state_ = State::Detached;
    // The callbacks that would clear these two flags were cancelled with the old generation, so
    // they are cleared by hand. A pump_scheduled_ left true would keep on_endpoint_armed() from
    // scheduling another pump.
    pump_scheduled_ = false;
    suspend_pending_ = false;
    drop_to_device();
    in_transfer_.clear();
    // The bus stops at once; VBUS decays on the board's capacitance a little later.
    schedule(kSuspendIdleUs, [this] { controller_.bus_suspend(); });
    // Measured from the same moment as the suspend above, so the device sees the suspend at 3 ms
    // and the loss of VBUS 7 ms later. Both are scheduled after the generation change and so are
    // not cancelled by it.
    schedule(kVbusDecayUs, [this] { controller_.set_vbus(false); });
}

// The host stops its traffic at once by leaving the active state, but the device learns of the
// suspend only after the bus has been idle for kSuspendIdleUs. Until then suspend_pending_ tells
// resume() that the device has noticed nothing.
void UsbPort::suspend() {
    if (state_ != State::Configured && state_ != State::Enumerating) {
        return;
    }
    state_before_suspend_ = state_;
    state_ = State::Suspended;
    suspend_pending_ = true;
    schedule(kSuspendIdleUs, [this] {
        suspend_pending_ = false;
        controller_.bus_suspend();
    });
}

// Has two cases: a suspend the device has not seen yet is just cancelled, while one it has seen is
// ended with a resume signal, which raises the device's interrupt.
void UsbPort::resume() {
    if (state_ != State::Suspended) {
        return;
    }
    if (suspend_pending_) {
        generation_++;  // the suspend never reached the device
        suspend_pending_ = false;
    } else {
        controller_.bus_resume();
    }
    state_ = state_before_suspend_;
    // A step that came due during the suspend returned without doing anything, or was cancelled
    // with the old generation, so the transfer in progress needs a new one.
    if (control_) {
        schedule(kTransactionUs, [this] { control_step(); });
    }
    pump_bulk();
}

// ---- controller listener ----

void UsbPort::on_pullup_changed(bool enabled) {
    // Without VBUS the host takes no notice of the pull-up; plug() looks at it later.
    if (!controller_.vbus()) {
        return;
    }
    // A change in either direction ends the current connection. Switching the pull-up off leaves
    // the port Attached with nothing scheduled; switching it on starts over from the debounce.
    generation_++;
    control_.reset();
    control_queue_.clear();
    state_ = State::Attached;
    if (enabled) {
        schedule(kAttachDebounceUs, [this] { start_enumeration(); });
    }
}

void UsbPort::on_endpoint_armed(uint8_t ep_addr) {
    if (state_ == State::Suspended || state_ == State::Detached) {
        return;
    }
    if ((ep_addr & 0x0F) == 0) {
        // control_step() sets waiting when endpoint 0 NAKs. Arming either direction lets the
        // transfer try the same phase again; if it was the other direction, it is NAKed and waits
        // once more.
        if (control_ && control_->waiting) {
            control_->waiting = false;
            schedule(kTransactionUs, [this] { control_step(); });
        }
        return;
    }
    if (state_ == State::Configured && (ep_addr == data_in_ep_ || ep_addr == data_out_ep_) &&
        !pump_scheduled_) {
        pump_scheduled_ = true;
        schedule(kTransactionUs, [this] {
            pump_scheduled_ = false;
            pump_bulk();
        });
    }
}

// ---- control transfers ----

void UsbPort::control(std::vector<uint8_t> setup, std::vector<uint8_t> out,
                      std::function<void(bool ok, std::vector<uint8_t> data)> done) {
    auto t = std::make_unique<ControlTransfer>();
    t->setup = std::move(setup);
    t->out = std::move(out);
    t->done = std::move(done);
    // Endpoint 0 carries one transfer at a time, so later ones wait in order. Their timeout does
    // not run while queued, since control_finish() passes them through here again when their turn
    // comes.
    if (control_) {
        control_queue_.push_back(std::move(t));
        return;
    }
    control_ = std::move(t);
    const ControlTransfer* started = control_.get();
    // The timer is not cancelled when the transfer ends. It acts only if control_ still holds the
    // pointer captured at the start, which is compared and not dereferenced.
    schedule(kControlTimeoutUs, [this, started] {
        if (control_.get() == started) {
            note("USB control transfer timed out");
            control_finish(false);
        }
    });
    schedule(kTransactionUs, [this] { control_step(); });
}

// Performs one transaction and, if it was acknowledged, moves to the next phase and schedules
// itself again. Reading an 18-byte descriptor takes three calls: Setup, DataIn with one short
// packet, and StatusOut.
void UsbPort::control_step() {
    ControlTransfer* t = control_.get();
    if (!t || t->waiting || state_ == State::Suspended) {
        return;
    }
    using Phase = ControlTransfer::Phase;
    Handshake hs = Handshake::Ack;
    std::vector<uint8_t> packet;
    switch (t->phase) {
        case Phase::Setup:
            hs = controller_.setup(address_, t->setup.data());
            if (hs == Handshake::Ack) {
                // The status stage runs against the data direction, and a request without data has
                // an IN status. Hence a zero length leads to StatusIn whatever bit 7 of the
                // request type says.
                t->phase = t->length() == 0 ? Phase::StatusIn
                           : t->dir_in()    ? Phase::DataIn
                                            : Phase::DataOut;
            }
            break;
        case Phase::DataIn:
            hs = controller_.in(address_, 0, packet);
            if (hs == Handshake::Ack) {
                t->in.insert(t->in.end(), packet.begin(), packet.end());
                // Checked before the end of the stage, so a surplus fails the transfer instead of
                // being passed on.
                if (t->in.size() > t->length()) {
                    note("USB device sent more than asked in a control transfer");
                    control_finish(false);
                    return;
                }
                // A device may send less than asked and marks the end with a packet below the full
                // size. With 255 asked, 64 and then 10 bytes end the stage at 74; with exactly 64
                // bytes available, an empty packet has to follow.
                if (packet.size() < USB_MAX_PACKET_SIZE || t->in.size() == t->length()) {
                    t->phase = Phase::StatusOut;
                }
            }
            break;
        case Phase::DataOut: {
            // The stage ends when out is used up, not by the length field in setup, so a caller
            // must give both the same size. out_at advances only after an Ack, so a NAKed packet
            // is sent again unchanged.
            const size_t n = std::min<size_t>(USB_MAX_PACKET_SIZE, t->out.size() - t->out_at);
            hs = controller_.out(address_, 0, t->out.data() + t->out_at, n);
            if (hs == Handshake::Ack) {
                t->out_at += n;
                if (t->out_at >= t->out.size()) {
                    t->phase = Phase::StatusIn;
                }
            }
            break;
        }
        case Phase::StatusIn:
            hs = controller_.in(address_, 0, packet);
            if (hs == Handshake::Ack) {
                if (!packet.empty()) {
                    note("USB device sent data in a status stage");
                    control_finish(false);
                } else {
                    control_finish(true);
                }
                // control_finish() has released the transfer, so t must not be touched and the
                // switch below must not run.
                return;
            }
            break;
        case Phase::StatusOut:
            hs = controller_.out(address_, 0, nullptr, 0);
            if (hs == Handshake::Ack) {
                control_finish(true);
                return;
            }
            break;
    }
    switch (hs) {
        case Handshake::Ack:
            schedule(kTransactionUs, [this] { control_step(); });
            break;
        case Handshake::Nak:
            // Nothing is scheduled here, so a NAKed transfer costs no polling; its timeout still
            // ends it if the device never arms the endpoint.
            t->waiting = true;  // on_endpoint_armed continues
            break;
        case Handshake::Stall:
            control_finish(false);
            break;
        case Handshake::NoResponse:
            note("USB device does not answer at address " + std::to_string(address_));
            control_finish(false);
            break;
    }
}

// Ends the current transfer and starts the next queued one before reporting the result. A request
// made inside done therefore lines up behind those already waiting.
void UsbPort::control_finish(bool ok) {
    // Moved out first, so control_ is empty and control() starts the next transfer at once. The
    // local pointer keeps the finished one alive until its callback has run.
    std::unique_ptr<ControlTransfer> t = std::move(control_);
    if (!control_queue_.empty()) {
        std::unique_ptr<ControlTransfer> next = std::move(control_queue_.front());
        control_queue_.erase(control_queue_.begin());
        auto setup = std::move(next->setup);
        auto out = std::move(next->out);
        auto done = std::move(next->done);
        control(std::move(setup), std::move(out), std::move(done));
    }
    if (t && t->done) {
        t->done(ok, std::move(t->in));
    }
}

void UsbPort::control_request(const std::vector<uint8_t>& setup, std::vector<uint8_t> out,
                              std::function<void(bool ok, std::vector<uint8_t> data)> done) {
    // A setup of any other size would make the controller read past its end, or the length fields
    // be misplaced. The caller gets its answer immediately, before this function returns.
    if (setup.size() != 8) {
        done(false, {});
        return;
    }
    control(setup, std::move(out), std::move(done));
}

void UsbPort::get_descriptor(uint8_t type, uint8_t index, uint16_t lang, uint16_t length,
                             std::function<void(bool ok, std::vector<uint8_t> data)> done) {
    // The type goes into the high byte of value and the index into the low byte: string descriptor
    // 2 is requested as 0x0302. For strings the index field carries the language.
    control(setup_packet(0x80, kReqGetDescriptor, static_cast<uint16_t>(type << 8 | index), lang,
                         length),
            {}, std::move(done));
}

// ---- enumeration ----

void UsbPort::start_enumeration() {
    // Cancels steps of an enumeration that may still be under way.
    generation_++;
    control_.reset();
    control_queue_.clear();
    state_ = State::Enumerating;
    error_.clear();
    // A device answers at address 0 after a reset, so the host has to go back to it as well.
    // host_open_ and to_device_ are kept: bytes sent before the device is ready wait for it.
    address_ = 0;
    device_descriptor_.clear();
    configuration_.clear();
    languages_.clear();
    strings_.clear();
    raw_strings_.clear();
    control_lines_ = 0;
    in_transfer_.clear();
    controller_.bus_reset();
    // Twice kResetUs, once for the reset and once for the recovery time: the first request goes
    // out no sooner than 20 ms after this point.
    schedule(2 * kResetUs, [this] { enumerate_step(0); });
}

// A chain of callbacks: a step issues its request, checks the answer and starts the following
// step, while a failed check calls fail() and so ends the chain. The order is first device
// descriptor, address, full device descriptor, configuration, strings, and finally
// SET_CONFIGURATION.
void UsbPort::enumerate_step(unsigned step) {
    switch (step) {
        case 0:  // the first eight bytes tell the packet size of endpoint 0
            // Asks for 64 bytes but is content with eight, as the packet size in byte 7 is all
            // this first read needs.
            get_descriptor(kDescDevice, 0, 0, 64, [this](bool ok, std::vector<uint8_t> d) {
                if (!ok || d.size() < 8) {
                    return fail("device descriptor (first read) not received");
                }
                if (d[0] != 18 || d[1] != kDescDevice) {
                    return fail("device descriptor has a wrong length or type");
                }
                if (d[7] != 8 && d[7] != 16 && d[7] != 32 && d[7] != 64) {
                    return fail("device descriptor gives a bad endpoint 0 packet size");
                }
                enumerate_step(1);
            });
            break;
        case 1:
            // Walks through 1 to 127 and starts again: 0 gives 1, 126 gives 127, and 127 gives 1.
            // Address 0 is never assigned, as it belongs to devices without an address.
            assigned_address_ = static_cast<uint8_t>(assigned_address_ % 127 + 1);
            control(setup_packet(0x00, kReqSetAddress, assigned_address_, 0, 0), {},
                    [this](bool ok, std::vector<uint8_t>) {
                        if (!ok) {
                            return fail("SET_ADDRESS failed");
                        }
                        // Switched only now, because the status stage of SET_ADDRESS still takes
                        // place at the old address.
                        address_ = assigned_address_;
                        schedule(kSetAddressRecoveryUs, [this] { enumerate_step(2); });
                    });
            break;
        case 2:
            get_descriptor(kDescDevice, 0, 0, 18, [this](bool ok, std::vector<uint8_t> d) {
                if (!ok || d.size() != 18) {
                    return fail("device descriptor not received in full at the new address");
                }
                // Byte 17 is the number of configurations; a device with none could not be used.
                if (d[0] != 18 || d[1] != kDescDevice || d[17] == 0) {
                    return fail("device descriptor is malformed");
                }
                device_descriptor_ = std::move(d);
                enumerate_step(3);
            });
            break;
        case 3:
            get_descriptor(kDescConfiguration, 0, 0, 9, [this](bool ok, std::vector<uint8_t> d) {
                if (!ok || d.size() != 9 || d[0] != 9 || d[1] != kDescConfiguration) {
                    return fail("configuration descriptor header is malformed");
                }
                const uint16_t total = le16(d, 2);
                // The total includes this nine-byte header. The lower bound also lets
                // check_configuration() read the header fields without checking the size again.
                if (total < 9) {
                    return fail("configuration descriptor total length below 9");
                }
                // The first read served only to learn the total length; now the header is fetched
                // again together with everything that follows it.
                get_descriptor(kDescConfiguration, 0, 0, total,
                               [this, total](bool ok2, std::vector<uint8_t> full) {
                                   if (!ok2 || full.size() != total) {
                                       return fail("configuration descriptor not received in full");
                                   }
                                   configuration_ = std::move(full);
                                   std::string why;
                                   if (!check_configuration(why)) {
                                       return fail(why);
                                   }
                                   enumerate_step(4);
                               });
            });
            break;
        case 4: {
            std::vector<uint8_t> indices;
            std::set<uint8_t> seen;
            // Index 0 means that no string exists, and a string named several times is fetched
            // once: indices 1, 2, 3, 2 become 1, 2, 3 in that order.
            auto want = [&](uint8_t i) {
                if (i != 0 && seen.insert(i).second) {
                    indices.push_back(i);
                }
            };
            // Bytes 14 to 16 of the device descriptor name the manufacturer, product and serial
            // number strings.
            want(device_descriptor_[14]);
            want(device_descriptor_[15]);
            want(device_descriptor_[16]);
            want(configuration_[6]);
            // Relies on check_configuration() having passed: it refuses lengths below 2, with
            // which this loop might never advance, and interface or association descriptors too
            // short for the offsets read here.
            for (size_t at = 0; at + 1 < configuration_.size(); at += configuration_[at]) {
                if (configuration_[at + 1] == kDescInterface) {
                    want(configuration_[at + 8]);
                } else if (configuration_[at + 1] == kDescInterfaceAssociation) {
                    want(configuration_[at + 7]);
                }
            }
            // A device without strings need not have a language list, so none is requested.
            if (indices.empty()) {
                return enumerate_step(5);
            }
            get_descriptor(kDescString, 0, 0, 255,
                           [this, indices](bool ok, std::vector<uint8_t> d) {
                               // At least four bytes means at least one language, which
                               // fetch_strings() needs. The length must be even, since language
                               // codes take two bytes.
                               if (!ok || d.size() < 4 || d[0] != d.size() || (d[0] & 1) ||
                                   d[1] != kDescString) {
                                   return fail("language list is malformed");
                               }
                               for (size_t at = 2; at + 1 < d.size(); at += 2) {
                                   languages_.push_back(le16(d, at));
                               }
                               fetch_strings(indices, 0);
                           });
            break;
        }
        case 5:
            // The value sent is the one the configuration gives itself in byte 5, which need not
            // be 1.
            control(setup_packet(0x00, kReqSetConfiguration, configuration_[5], 0, 0), {},
                    [this](bool ok, std::vector<uint8_t>) {
                        if (!ok) {
                            return fail("SET_CONFIGURATION failed");
                        }
                        configured();
                    });
            break;
        default:
            break;
    }
}

// Fetches one string and calls itself from the callback for the next, so the requests follow one
// another. When the list is used up, enumeration goes on with step 5.
void UsbPort::fetch_strings(std::vector<uint8_t> indices, size_t at) {
    if (at == indices.size()) {
        return enumerate_step(5);
    }
    // 0x0409 is US English. Without it the device's first language is used; front() is valid
    // because step 4 refused an empty list.
    const auto lang_it = std::find(languages_.begin(), languages_.end(), 0x0409);
    const uint16_t lang = lang_it != languages_.end() ? 0x0409 : languages_.front();
    const uint8_t index = indices[at];
    get_descriptor(kDescString, index, lang, 255,
                   [this, indices, at, index](bool ok, std::vector<uint8_t> d) {
                       const std::string which = "string " + std::to_string(index);
                       if (!ok) {
                           return fail(which + " not received");
                       }
                       // Two bytes are enough here: unlike the language list, a string may be
                       // empty.
                       if (d.size() < 2 || d[0] != d.size() || (d[0] & 1) ||
                           d[1] != kDescString) {
                           return fail(which + " has a wrong length or type");
                       }
                       std::string text;
                       if (!decode_utf16(d, text)) {
                           return fail(which + " is not valid UTF-16");
                       }
                       // The decoded text is for display and the raw descriptor keeps the exact
                       // bytes the device sent.
                       strings_[index] = text;
                       raw_strings_[index] = std::move(d);
                       fetch_strings(indices, at + 1);
                   });
}

// Walks the descriptor chain once, checking the form of the descriptors it knows and noting what
// they say, then checks that the notes fit together. It also sets comm_interface_, the bulk
// endpoint addresses and the IN packet size that the serial port code uses later. On failure why
// holds the reason, which becomes the enumeration error.
bool UsbPort::check_configuration(std::string& why) {
    const std::vector<uint8_t>& c = configuration_;
    if ((c[7] & 0x80) == 0) {
        why = "configuration attributes lack bit 7";
        return false;
    }
    // The field counts in units of 2 mA, so 250 stands for 500 mA.
    if (c[8] > 250) {
        why = "configuration asks for more than 500 mA";
        return false;
    }
    // What the chain holds, for the checks by content after the walk.
    struct Association {
        uint8_t first, count, cls, subclass, protocol;
    };
    std::vector<Association> associations;
    std::map<uint8_t, std::array<uint8_t, 3>> interface_class;  // number -> class, sub, protocol
    struct CdcFunctional {
        bool header = false, call_management = false, acm = false, union_ = false;
        bool header_first = true;  // no other functional descriptor before the header
        uint16_t bcd_cdc = 0;
        uint8_t call_data_interface = 0xFF;
        uint8_t acm_capabilities = 0;
        uint8_t union_control = 0xFF, union_subordinate = 0xFF;
    } cdc;
    std::set<uint8_t> interfaces;
    // Endpoints the current interface has announced and the walk has not met yet.
    int endpoints_left = 0;
    uint8_t current_class = 0;
    uint8_t current_number = 0;
    bool comm_notify = false;
    bool comm_seen = false;
    // 0xFF stands for no data interface found.
    uint8_t data_interface = 0xFF;
    // Cleared so that endpoints found on an earlier connection cannot satisfy the check for a
    // complete function below.
    data_in_ep_ = data_out_ep_ = 0;
    data_in_max_packet_ = 0;
    std::set<uint8_t> endpoint_addresses;
    for (size_t at = c[0]; at < c.size();) {
        const uint8_t len = c[at];
        // A length below 2 has no room for the type byte, and a zero would keep the loop in place.
        // The second test keeps the reads below inside the configuration.
        if (len < 2 || at + len > c.size()) {
            why = "descriptor chain broken at byte " + std::to_string(at);
            return false;
        }
        const uint8_t type = c[at + 1];
        if (type == kDescInterface) {
            // A nonzero endpoints_left means the interface before this one announced more
            // endpoints than followed it.
            if (len != 9 || endpoints_left != 0) {
                why = "interface descriptor malformed or endpoints missing before it";
                return false;
            }
            current_number = c[at + 2];
            current_class = c[at + 5];
            endpoints_left = c[at + 4];
            // Alternate settings repeat the interface number, so only setting 0 counts towards the
            // number of interfaces and supplies the class for the association check.
            if (c[at + 3] == 0) {
                interfaces.insert(current_number);
                interface_class[current_number] = {c[at + 5], c[at + 6], c[at + 7]};
            }
            // Class 2 with subclass 2 is CDC with the abstract control model. The first such
            // interface is used and later ones are ignored.
            if (current_class == 0x02 && c[at + 6] == 0x02 && !comm_seen) {
                comm_interface_ = current_number;
                comm_seen = true;
            }
        } else if (type == kDescEndpoint) {
            if (len != 7 || endpoints_left == 0) {
                why = "endpoint descriptor malformed or not counted by its interface";
                return false;
            }
            endpoints_left--;
            const uint8_t addr = c[at + 2];
            // The low two bits give the transfer type: 2 is bulk and 3 is interrupt.
            const uint8_t kind = c[at + 3] & 3;
            const uint16_t mps = static_cast<uint16_t>(c[at + 4] | (c[at + 5] << 8));
            // The direction bit is part of the address, so 0x01 and 0x81 may both appear, but a
            // second 0x81 is refused.
            if ((addr & 0x0F) == 0 || !endpoint_addresses.insert(addr).second) {
                why = "endpoint address 0 or used twice";
                return false;
            }
            // At full speed a bulk endpoint may use just four sizes, whereas an interrupt endpoint
            // may have anything from 1 to 64: 10 is fine for the notification endpoint and refused
            // for a data endpoint.
            if (mps == 0 || mps > 64 ||
                (kind == 2 && mps != 8 && mps != 16 && mps != 32 && mps != 64)) {
                why = "endpoint packet size not allowed at full speed";
                return false;
            }
            if (current_class == 0x02 && kind == 3 && (addr & 0x80)) {
                comm_notify = true;
            }
            // Class 0x0A is CDC data. If the configuration has several such endpoints in one
            // direction, the last one is kept.
            if (current_class == 0x0A && kind == 2) {
                (addr & 0x80 ? data_in_ep_ : data_out_ep_) = addr;
                if (addr & 0x80) {
                    data_in_max_packet_ = mps;
                }
                data_interface = current_number;
            }
        } else if (type == kDescInterfaceAssociation) {
            if (len != 8) {
                why = "interface association descriptor malformed";
                return false;
            }
            associations.push_back({c[at + 2], c[at + 3], c[at + 4], c[at + 5], c[at + 6]});
        } else if (type == kDescCsInterface) {
            // current_class belongs to the latest interface descriptor, so functional descriptors
            // have to follow the communication interface before any other interface begins.
            if (current_class != 0x02) {
                why = "class-specific descriptor outside the communication interface";
                return false;
            }
            if (len < 3) {
                why = "CDC functional descriptor without a subtype";
                return false;
            }
            const uint8_t subtype = c[at + 2];
            if (subtype == kCdcHeader) {
                if (len != 5) {
                    why = "CDC header descriptor malformed";
                    return false;
                }
                cdc.header = true;
                cdc.bcd_cdc = static_cast<uint16_t>(c[at + 3] | (c[at + 4] << 8));
            } else {
                // Turns false as soon as any functional descriptor comes before the header, and a
                // header that follows later cannot make it true again.
                cdc.header_first = cdc.header_first && cdc.header;
                if (subtype == kCdcCallManagement) {
                    if (len != 5) {
                        why = "CDC call management descriptor malformed";
                        return false;
                    }
                    cdc.call_management = true;
                    cdc.call_data_interface = c[at + 4];
                } else if (subtype == kCdcAcm) {
                    if (len != 4) {
                        why = "CDC ACM descriptor malformed";
                        return false;
                    }
                    cdc.acm = true;
                    cdc.acm_capabilities = c[at + 3];
                } else if (subtype == kCdcUnion) {
                    // A union may list more than one subordinate interface, so longer forms are
                    // accepted; only the first subordinate is looked at.
                    if (len < 5) {
                        why = "CDC union descriptor malformed";
                        return false;
                    }
                    cdc.union_ = true;
                    cdc.union_control = c[at + 3];
                    cdc.union_subordinate = c[at + 4];
                }
            }
        }
        // Descriptors of other types are stepped over by their length.
        at += len;
    }
    // Needed for the last interface, which has no following interface descriptor to reveal the
    // shortage.
    if (endpoints_left != 0) {
        why = "an interface has fewer endpoints than it says";
        return false;
    }
    if (interfaces.size() != c[4]) {
        why = "number of interfaces does not match the configuration";
        return false;
    }
    if (!comm_seen || !comm_notify || data_in_ep_ == 0 || data_out_ep_ == 0) {
        why = "no CDC-ACM function (notification, bulk IN and bulk OUT endpoints)";
        return false;
    }
    // The CDC functional descriptors, by content: the header first, then call management, ACM
    // and union, all naming this function's own two interfaces.
    if (!cdc.header || !cdc.header_first) {
        why = "CDC header descriptor missing or not first";
        return false;
    }
    // The release is binary-coded decimal, so 0x0110 reads as 1.10.
    if (cdc.bcd_cdc < 0x0110) {
        why = "CDC header gives a CDC release below 1.10";
        return false;
    }
    if (!cdc.call_management || cdc.call_data_interface != data_interface) {
        why = "CDC call management descriptor missing or naming another data interface";
        return false;
    }
    // Bit 1 announces the line coding and control line requests, which send_line_state() issues.
    if (!cdc.acm || (cdc.acm_capabilities & 0x02) == 0) {
        why = "CDC ACM descriptor missing or without line coding and control lines";
        return false;
    }
    if (!cdc.union_ || cdc.union_control != comm_interface_ ||
        cdc.union_subordinate != data_interface) {
        why = "CDC union descriptor missing or naming other interfaces";
        return false;
    }
    // A function of two interfaces is grouped by an association, which the device announces
    // with its class 0xEF/0x02/0x01; the association covers exactly the function's interfaces
    // and carries its first interface's class.
    const std::vector<uint8_t>& d = device_descriptor_;
    const bool iad_class = d[4] == 0xEF && d[5] == 0x02 && d[6] == 0x01;
    if (associations.empty()) {
        if (iad_class) {
            why = "device class 0xEF/0x02/0x01 without an interface association";
            return false;
        }
    } else if (!iad_class) {
        why = "interface association in a device whose class is not 0xEF/0x02/0x01";
        return false;
    }
    // Without any association there is nothing to cover, so the final check passes from the start.
    // Otherwise one that begins at the communication interface has to turn this true.
    bool function_associated = associations.empty();
    for (const Association& a : associations) {
        const auto first = interface_class.find(a.first);
        // Only the first and last numbers are looked up: first 0 with count 2 needs interfaces 0
        // and 1. A zero count is refused beforehand, since it would put the last number below the
        // first.
        if (a.count == 0 || first == interface_class.end() ||
            !interface_class.count(static_cast<uint8_t>(a.first + a.count - 1))) {
            why = "interface association names interfaces that do not exist";
            return false;
        }
        if (a.cls != first->second[0] || a.subclass != first->second[1] ||
            a.protocol != first->second[2]) {
            why = "interface association class differs from its first interface";
            return false;
        }
        if (a.first == comm_interface_) {
            const uint8_t low = comm_interface_ < data_interface ? comm_interface_ : data_interface;
            const uint8_t high = comm_interface_ < data_interface ? data_interface : comm_interface_;
            // The association starts at the communication interface, so that interface must have
            // the lower number. Interfaces 0 and 1 with first 0 and count 2 pass, as 0 + 2 - 1 =
            // 1.
            if (a.first != low || a.first + a.count - 1 != high || a.count != 2) {
                why = "interface association does not cover the CDC function's two interfaces";
                return false;
            }
            function_associated = true;
        }
    }
    if (!function_associated) {
        why = "interface association does not cover the CDC function's two interfaces";
        return false;
    }
    return true;
}

void UsbPort::configured() {
    state_ = State::Configured;
    enumerations_++;
    note("USB device configured: " + (strings_.count(device_descriptor_[15])
                                           ? strings_[device_descriptor_[15]]
                                           : std::string("(no product string)")));
    // send_line_state() does nothing before the device is configured, so a port that was opened
    // earlier is marked as changed and tried again here.
    if (host_open_) {
        line_state_dirty_ = true;
        send_line_state();
    }
    // Moves bytes that were queued while the device was not ready.
    pump_bulk();
}

// ---- the serial port ----

void UsbPort::host_open(bool open) {
    // Set before the calls below, because send_line_state() and pump_bulk() both read it.
    host_open_ = open;
    if (!open) {
        from_device_.clear();
        in_transfer_.clear();  // the read in progress is cancelled with the port
        // Closing the port cancels the writes the device has not taken yet, as a host's serial
        // driver does when its port is closed: they belonged to the session that ended.
        drop_to_device();
    }
    line_state_dirty_ = true;
    send_line_state();
    pump_bulk();
}

// Tells the device about the port being open or closed, one exchange at a time. A change during an
// exchange only sets line_state_dirty_; the callback then calls this again and sends the state as
// it is by that time, so quick toggles may be merged.
void UsbPort::send_line_state() {
    if (state_ != State::Configured || line_state_busy_ || !line_state_dirty_) {
        return;
    }
    line_state_dirty_ = false;
    line_state_busy_ = true;
    const bool open = host_open_;
    // Bit 0 is DTR and bit 1 is RTS, so 3 raises both and 0 drops both.
    const uint8_t lines = open ? 3 : 0;
    auto set_lines = [this, lines] {
        control(setup_packet(0x21, kCdcSetControlLineState, lines, comm_interface_, 0), {},
                [this, lines](bool ok, std::vector<uint8_t>) {
                    line_state_busy_ = false;
                    // control_lines_ records what the device has accepted, not what was asked for.
                    // After a refusal the request is not repeated until something marks the state
                    // as changed.
                    if (ok) {
                        control_lines_ = lines;
                    }
                    send_line_state();
                });
    };
    // A closing port has no new line coding to announce, so only the control lines are sent.
    if (!open) {
        set_lines();
        return;
    }
    if (line_coding_.baud == 0) {
        line_coding_ = LineCoding{115200, 0, 0, 8};
    }
    line_coding_.data_bits = 8;
    // The rate goes out as four bytes, lowest first: 115200 is 0x0001C200 and becomes 00 C2 01 00.
    // Stop bits, parity and data bits fill the remaining three of the seven bytes.
    const uint32_t b = line_coding_.baud;
    std::vector<uint8_t> coding = {static_cast<uint8_t>(b),       static_cast<uint8_t>(b >> 8),
                                   static_cast<uint8_t>(b >> 16), static_cast<uint8_t>(b >> 24),
                                   line_coding_.stop_bits,        line_coding_.parity,
                                   line_coding_.data_bits};
    // The control lines follow once the coding is through, whether or not the device accepted it,
    // so DTR is still raised for a device that refuses the rate.
    control(setup_packet(0x21, kCdcSetLineCoding, 0, comm_interface_, 7), std::move(coding),
            [set_lines](bool, std::vector<uint8_t>) { set_lines(); });
}

// May be called in any state; bytes wait in to_device_ until the device is configured and takes
// them.
void UsbPort::host_send(const uint8_t* data, size_t length) {
    to_device_.insert(to_device_.end(), data, data + length);
    pump_bulk();
}

void UsbPort::pty_data(std::vector<uint8_t> data) {
    // Bytes that arrive for a closed port are dropped but still reported as consumed. Otherwise
    // they would use up the terminal's in-flight allowance for good and typing would stop.
    if (!host_open_) {
        if (pty_) {
            pty_->consumed(data.size());
        }
        return;
    }
    host_send(data.data(), data.size());
}

std::vector<uint8_t> UsbPort::host_take() {
    std::vector<uint8_t> out;
    // Taking the buffer makes room, so a read that was held back by a full buffer can be tried
    // now.
    out.swap(from_device_);
    pump_bulk();
    return out;
}

void UsbPort::host_set_reading(bool reading) {
    host_reading_ = reading;
    pump_bulk();
}

void UsbPort::pty_room_freed() { pump_bulk(); }

void UsbPort::deliver_to_host(const std::vector<uint8_t>& data) {
    if (data.empty()) {
        return;
    }
    if (pty_) {
        pty_->write(data.data(), data.size());
    } else {
        from_device_.insert(from_device_.end(), data.begin(), data.end());
    }
}

// The terminal counts these bytes as in flight, so they are reported as consumed before being
// thrown away; their number is lost once the queue is cleared.
void UsbPort::drop_to_device() {
    if (pty_) {
        pty_->consumed(to_device_.size());
    }
    to_device_.clear();
}

// Moves at most one packet in each direction per call. It does not repeat itself: the next call
// comes when the device arms an endpoint again, when the host side gets room, or when new data is
// sent.
void UsbPort::pump_bulk() {
    if (state_ != State::Configured) {
        return;
    }
    // The size test avoids a wrap of the unsigned subtraction when the buffer has reached or
    // passed the limit.
    const size_t room = pty_ ? pty_->room()
                             : (from_device_.size() >= kHostBufferLimit
                                    ? 0
                                    : kHostBufferLimit - from_device_.size());
    // A read is posted only when what it may bring has a place to go.
    if (host_open_ && host_reading_ && room >= kHostReadSize) {
        std::vector<uint8_t> packet;
        if (controller_.in(address_, data_in_ep_ & 0x0F, packet) == Handshake::Ack) {
            in_transfer_.insert(in_transfer_.end(), packet.begin(), packet.end());
            // A short or empty packet ends the transfer, as does a full buffer; after a full
            // packet the read stays pending.
            if (packet.size() < data_in_max_packet_ || in_transfer_.size() >= kHostReadSize) {
                std::vector<uint8_t> transfer;
                transfer.swap(in_transfer_);
                deliver_to_host(transfer);
            }
        }
    }
    if (!to_device_.empty()) {
        const size_t n = std::min<size_t>(USB_MAX_PACKET_SIZE, to_device_.size());
        // Bytes leave the queue only after an Ack, so a NAK loses nothing and the same data is
        // offered again when the endpoint is armed. Reporting them as consumed lets the terminal
        // supply more.
        if (controller_.out(address_, data_out_ep_, to_device_.data(), n) == Handshake::Ack) {
            to_device_.erase(to_device_.begin(), to_device_.begin() + static_cast<long>(n));
            if (pty_) {
                pty_->consumed(n);
            }
        }
    }
}

// ---- pseudo-terminal ----

std::string UsbPort::pty_path() const { return pty_ ? pty_->path() : std::string(); }

// Without a pseudo-terminal there is nothing to link to, and the result is false.
bool UsbPort::set_link_path(const std::string& link_path) {
    return pty_ && pty_->set_link(link_path);
}

uint64_t UsbPort::pty_line_notices() const { return pty_ ? pty_->line_notices() : 0; }
uint64_t UsbPort::pty_terminal_bytes() const { return pty_ ? pty_->terminal_bytes() : 0; }
// Returns false at once, without waiting, when there is no pseudo-terminal.
bool UsbPort::wait_pty_line_notices(uint64_t count, int timeout_ms) const {
    return pty_ && pty_->wait_line_notices(count, timeout_ms);
}
bool UsbPort::wait_pty_terminal_bytes(uint64_t count, int timeout_ms) const {
    return pty_ && pty_->wait_terminal_bytes(count, timeout_ms);
}

}  // namespace sim::usb
