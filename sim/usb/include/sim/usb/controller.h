// The simulated USB controller of the chip in device mode: the registers behind
// <platform/usb_device.h> on one side, the bus (transactions from the host) on the other.
//
// Every member runs with the simulated core held (firmware calls through the platform layer,
// device models in device context, the harness while the core is paused).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <platform/usb_device.h>

namespace sim::usb {

// What a transaction got back from the device.
enum class Handshake { Ack, Nak, Stall, NoResponse };

class Controller {
public:
    // The bus side wants to know when the firmware changes something it waits for.
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void on_pullup_changed(bool enabled) = 0;
        virtual void on_endpoint_armed(uint8_t ep_addr) = 0;
    };

    Controller();
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // The controller the platform layer drives (the latest one constructed and alive).
    static Controller* active();

    void set_listener(Listener* listener) { listener_ = listener; }

    // ---- firmware side (the platform calls) ----
    void init(UsbDeviceIrqHandler handler);
    void set_pullup(bool enable);
    uint32_t irq_status() const { return status_; }
    void irq_clear(uint32_t bits);
    void read_setup(uint8_t setup[8]) const;
    void set_address(uint8_t address);
    void ep_open(uint8_t ep_addr, UsbEpType type, uint16_t max_packet_size);
    void ep_close(uint8_t ep_addr);
    void ep_start(uint8_t ep_addr, const uint8_t* data, uint16_t length);
    bool ep_busy(uint8_t ep_addr) const;
    uint16_t ep_read(uint8_t ep_addr, uint8_t* dst, uint16_t max) const;
    void ep_stall(uint8_t ep_addr, bool stall);
    uint32_t buffer_done() const { return buffer_done_; }
    void buffer_done_clear(uint32_t bits);

    // ---- bus side (the host model) ----
    bool pullup() const { return pullup_; }
    bool vbus() const { return vbus_; }
    uint8_t address() const { return address_; }
    void set_vbus(bool present);
    void bus_reset();
    void bus_suspend();
    void bus_resume();
    // A setup packet to `address`; NoResponse when nobody answers to that address.
    Handshake setup(uint8_t address, const uint8_t packet[8]);
    // An IN token: on Ack `data` holds the packet (possibly empty).
    Handshake in(uint8_t address, uint8_t ep_num, std::vector<uint8_t>& data);
    // An OUT token with its data packet.
    Handshake out(uint8_t address, uint8_t ep_num, const uint8_t* data, size_t length);

    // Inspection for tests.
    bool ep_is_open(uint8_t ep_addr) const { return ep(ep_addr).open; }
    uint16_t ep_max_packet(uint8_t ep_addr) const { return ep(ep_addr).max_packet; }
    UsbEpType ep_type(uint8_t ep_addr) const { return ep(ep_addr).type; }

private:
    struct Endpoint {
        bool open = false;
        UsbEpType type = UsbEpTypeControl;
        uint16_t max_packet = 0;
        bool armed = false;
        bool stalled = false;
        uint16_t length = 0;  // IN: bytes armed; OUT: room offered, then bytes received
        std::array<uint8_t, USB_MAX_PACKET_SIZE> buffer{};
    };
    static unsigned index(uint8_t ep_addr) { return (ep_addr & 0x0Fu) * 2u + ((ep_addr & 0x80u) ? 0u : 1u); }
    Endpoint& ep(uint8_t ep_addr) { return endpoints_[index(ep_addr)]; }
    const Endpoint& ep(uint8_t ep_addr) const { return endpoints_[index(ep_addr)]; }
    bool answers(uint8_t address) const;
    void raise(uint32_t bits);
    void complete(uint8_t ep_addr);
    void reset_endpoints();

    Listener* listener_ = nullptr;
    bool initialised_ = false;
    bool pullup_ = false;
    bool vbus_ = false;
    bool suspended_ = false;
    uint8_t address_ = 0;
    uint32_t status_ = 0;
    uint32_t buffer_done_ = 0;
    std::array<uint8_t, 8> setup_{};
    std::array<Endpoint, USB_NUM_ENDPOINTS * 2> endpoints_{};
};

}  // namespace sim::usb
