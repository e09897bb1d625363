// The simulated USB controller in device mode.
#include <sim/usb/controller.h>

#include <algorithm>
#include <cstring>

#include <sim/core/simcore.h>

namespace sim::usb {
namespace {
// Points at the most recently constructed controller. The destructor clears it only when it still
// refers to that same object, so destroying an older controller leaves a newer one active.
Controller* g_active = nullptr;
}

Controller::Controller() { g_active = this; }

Controller::~Controller() {
    if (g_active == this) {
        g_active = nullptr;
    }
}

Controller* Controller::active() { return g_active; }

// Puts the device side back to its start state before the interrupt is enabled, so no event from
// an earlier run reaches the handler. vbus_ is deliberately left alone: the cable belongs to the
// outside world and may already be plugged in.
void Controller::init(UsbDeviceIrqHandler handler) {
    initialised_ = true;
    pullup_ = false;
    suspended_ = false;
    address_ = 0;
    status_ = 0;
    buffer_done_ = 0;
    reset_endpoints();
    simcore::irq_clear(USBCTRL_IRQ);
    simcore::irq_set_handler(USBCTRL_IRQ, handler);
    simcore::irq_set_enabled(USBCTRL_IRQ, true);
    if (vbus_) {
        raise(UsbIntDevConnDis);  // the controller reports the cable it finds at start
    }
}

// After this only endpoint 0 is usable, in both directions; any other endpoint has to be opened
// again with ep_open.
void Controller::reset_endpoints() {
    for (auto& e : endpoints_) {
        e = Endpoint{};
    }
    for (uint8_t addr : {uint8_t{0x00}, uint8_t{0x80}}) {
        Endpoint& e = ep(addr);
        e.open = true;
        e.type = UsbEpTypeControl;
        e.max_packet = USB_MAX_PACKET_SIZE;
    }
}

void Controller::set_pullup(bool enable) {
    if (pullup_ == enable) {
        return;
    }
    pullup_ = enable;
    if (listener_) {
        listener_->on_pullup_changed(enable);
    }
}

void Controller::raise(uint32_t bits) {
    status_ |= bits;
    simcore::irq_raise(USBCTRL_IRQ);
}

// Clearing UsbIntBuffStatus while buffer_done_ still holds a bit has no lasting effect: the bit is
// set again and the interrupt raised once more. The handler has to empty the word through
// buffer_done_clear first.
void Controller::irq_clear(uint32_t bits) {
    status_ &= ~bits;
    if (buffer_done_ != 0) {
        status_ |= UsbIntBuffStatus;  // follows the buffer-done word, not clearable on its own
    }
    if (status_ != 0) {
        simcore::irq_raise(USBCTRL_IRQ);  // level-triggered: still asserted
    }
}

void Controller::read_setup(uint8_t setup[8]) const { std::memcpy(setup, setup_.data(), 8); }

void Controller::set_address(uint8_t address) {
    if (address > 127) {
        simcore::halt("USB controller: device address above 127");
    }
    address_ = address;
}

// Endpoint 0 is refused because reset_endpoints opens it. Bits 4 to 6 of the address must be zero,
// so 0x81 is accepted while 0x91 and 0x80 halt.
void Controller::ep_open(uint8_t ep_addr, UsbEpType type, uint16_t max_packet_size) {
    if ((ep_addr & 0x0F) == 0 || (ep_addr & 0x70) != 0 || max_packet_size == 0 ||
        max_packet_size > USB_MAX_PACKET_SIZE) {
        simcore::halt("USB controller: bad endpoint opened");
    }
    Endpoint& e = ep(ep_addr);
    e = Endpoint{};
    e.open = true;
    e.type = type;
    e.max_packet = max_packet_size;
    buffer_done_ &= ~(1u << index(ep_addr));
}

void Controller::ep_close(uint8_t ep_addr) {
    ep(ep_addr) = Endpoint{};
    buffer_done_ &= ~(1u << index(ep_addr));
}

// For an IN endpoint, length is the packet to send and data is copied at once. For an OUT
// endpoint, data is not read and length is the room offered, which out() later replaces with the
// number of bytes received.
void Controller::ep_start(uint8_t ep_addr, const uint8_t* data, uint16_t length) {
    Endpoint& e = ep(ep_addr);
    if (!e.open || e.armed || length > e.max_packet) {
        simcore::halt("USB controller: endpoint buffer armed while closed, busy or too long");
    }
    if ((ep_addr & 0x80) && length) {
        std::memcpy(e.buffer.data(), data, length);
    }
    e.length = length;
    e.armed = true;
    // Told last, when the endpoint is already armed, so a host that was NAKed can go on with its
    // transfer.
    if (listener_) {
        listener_->on_endpoint_armed(ep_addr);
    }
}

bool Controller::ep_busy(uint8_t ep_addr) const { return ep(ep_addr).armed; }

uint16_t Controller::ep_read(uint8_t ep_addr, uint8_t* dst, uint16_t max) const {
    const Endpoint& e = ep(ep_addr);
    const uint16_t n = std::min(e.length, max);
    if (n) {
        std::memcpy(dst, e.buffer.data(), n);
    }
    return n;
}

// A stall also throws away the armed buffer. Lifting the stall does not bring it back: the
// endpoint NAKs until ep_start is called again.
void Controller::ep_stall(uint8_t ep_addr, bool stall) {
    Endpoint& e = ep(ep_addr);
    e.stalled = stall;
    if (stall) {
        e.armed = false;
    }
}

void Controller::buffer_done_clear(uint32_t bits) {
    buffer_done_ &= ~bits;
    if (buffer_done_ == 0) {
        status_ &= ~static_cast<uint32_t>(UsbIntBuffStatus);
    }
}

void Controller::complete(uint8_t ep_addr) {
    buffer_done_ |= 1u << index(ep_addr);
    raise(UsbIntBuffStatus);
}

// Plugging in and unplugging raise the same interrupt bit, so the handler must look at the VBUS
// level to tell them apart.
void Controller::set_vbus(bool present) {
    if (vbus_ == present) {
        return;
    }
    vbus_ = present;
    if (!present) {
        address_ = 0;
    }
    if (initialised_) {
        raise(UsbIntDevConnDis);
    }
}

// Address, endpoints and completions are cleared before the interrupt is raised, so the handler
// finds a device at address 0 with just endpoint 0 open.
void Controller::bus_reset() {
    if (!initialised_) {
        return;
    }
    address_ = 0;
    suspended_ = false;
    buffer_done_ = 0;
    reset_endpoints();
    raise(UsbIntBusReset);
}

void Controller::bus_suspend() {
    if (!initialised_ || suspended_) {
        return;
    }
    suspended_ = true;
    raise(UsbIntDevSuspend);
}

void Controller::bus_resume() {
    if (!initialised_ || !suspended_) {
        return;
    }
    suspended_ = false;
    raise(UsbIntDevResume);
}

bool Controller::answers(uint8_t address) const {
    return initialised_ && pullup_ && vbus_ && !suspended_ && address == address_;
}

// A SETUP packet is taken even when endpoint 0 is stalled or armed. Both directions are disarmed
// and unstalled first, so a buffer left from an abandoned transfer cannot answer the new request.
Handshake Controller::setup(uint8_t address, const uint8_t packet[8]) {
    if (!answers(address)) {
        return Handshake::NoResponse;
    }
    std::memcpy(setup_.data(), packet, 8);
    for (uint8_t addr : {uint8_t{0x00}, uint8_t{0x80}}) {
        Endpoint& e = ep(addr);
        e.armed = false;
        e.stalled = false;
    }
    buffer_done_ &= ~3u;
    raise(UsbIntSetupReq);
    return Handshake::Ack;
}

// The checks run from strongest to weakest: silence for a wrong address or closed endpoint, then
// stall, then NAK when nothing is armed.
Handshake Controller::in(uint8_t address, uint8_t ep_num, std::vector<uint8_t>& data) {
    const uint8_t addr = static_cast<uint8_t>(0x80 | (ep_num & 0x0F));
    Endpoint& e = ep(addr);
    if (!answers(address) || !e.open) {
        return Handshake::NoResponse;
    }
    if (e.stalled) {
        return Handshake::Stall;
    }
    if (!e.armed) {
        return Handshake::Nak;
    }
    data.assign(e.buffer.begin(), e.buffer.begin() + e.length);
    // Disarmed before complete() raises the interrupt, because ep_start halts on an endpoint that
    // is still armed.
    e.armed = false;
    complete(addr);
    return Handshake::Ack;
}

Handshake Controller::out(uint8_t address, uint8_t ep_num, const uint8_t* data, size_t length) {
    const uint8_t addr = static_cast<uint8_t>(ep_num & 0x0F);
    Endpoint& e = ep(addr);
    if (!answers(address) || !e.open) {
        return Handshake::NoResponse;
    }
    if (e.stalled) {
        return Handshake::Stall;
    }
    // A packet larger than the offered room is NAKed and leaves the buffer armed.
    if (!e.armed || length > e.length) {
        return Handshake::Nak;
    }
    if (length) {
        std::memcpy(e.buffer.data(), data, length);
    }
    // From here length means bytes received: with 64 offered and 10 sent, ep_read returns at most
    // 10.
    e.length = static_cast<uint16_t>(length);
    e.armed = false;
    complete(addr);
    return Handshake::Ack;
}

}  // namespace sim::usb
