// <platform/usb_device.h> over the simulated controller. Every call is a switch point of the
// simulated core, as every platform call is.
#include <platform/usb_device.h>

#include <sim/core/simcore.h>
#include <sim/usb/controller.h>

namespace {
// Forwards each USB device call to the active simulated controller. The functions below all fetch
// it through this helper, so even a plain status query first gives the simulated core a switch
// point. The controller is looked up after that switch and on every call, so no pointer to it is
// kept between calls. If no controller is active, the simulation is halted with a message instead
// of going through a null pointer.
sim::usb::Controller& controller() {
    simcore::switch_point();
    sim::usb::Controller* c = sim::usb::Controller::active();
    if (!c) {
        simcore::halt("USB controller used but no USB device port is simulated");
    }
    return *c;
}
}  // namespace

extern "C" {

void usb_device_init(UsbDeviceIrqHandler handler) { controller().init(handler); }
void usb_device_pullup(bool enable) { controller().set_pullup(enable); }
bool usb_device_vbus_present(void) { return controller().vbus(); }
uint32_t usb_device_irq_status(void) { return controller().irq_status(); }
void usb_device_irq_clear(uint32_t bits) { controller().irq_clear(bits); }
void usb_device_read_setup(uint8_t setup[8]) { controller().read_setup(setup); }
void usb_device_set_address(uint8_t address) { controller().set_address(address); }
void usb_device_ep_open(uint8_t ep_addr, UsbEpType type, uint16_t max_packet_size) {
    controller().ep_open(ep_addr, type, max_packet_size);
}
void usb_device_ep_close(uint8_t ep_addr) { controller().ep_close(ep_addr); }
void usb_device_ep_start(uint8_t ep_addr, const uint8_t* data, uint16_t length) {
    controller().ep_start(ep_addr, data, length);
}
bool usb_device_ep_busy(uint8_t ep_addr) { return controller().ep_busy(ep_addr); }
uint16_t usb_device_ep_read(uint8_t ep_addr, uint8_t* dst, uint16_t max) {
    return controller().ep_read(ep_addr, dst, max);
}
// Stalling and clearing share one controller call; only the flag differs.
void usb_device_ep_stall(uint8_t ep_addr) { controller().ep_stall(ep_addr, true); }
void usb_device_ep_clear_stall(uint8_t ep_addr) { controller().ep_stall(ep_addr, false); }
uint32_t usb_device_buffer_done(void) { return controller().buffer_done(); }
void usb_device_buffer_done_clear(uint32_t bits) { controller().buffer_done_clear(bits); }

}  // extern "C"
