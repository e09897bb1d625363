// The device core: bus state, standard requests on endpoint 0, configuration.
#include <string.h>

#include <molt/core/check.h>
#include <molt/core/kernel.h>

#include "usbd_internal.h"

namespace tusb {
namespace {

constexpr uint8_t kReqGetStatus = 0, kReqClearFeature = 1, kReqSetFeature = 3, kReqSetAddress = 5,
                  kReqGetDescriptor = 6, kReqGetConfiguration = 8, kReqSetConfiguration = 9,
                  kReqGetInterface = 10, kReqSetInterface = 11;
constexpr uint8_t kFeatureEndpointHalt = 0;

// Reads go DataIn, DataInZlp if needed, StatusOut, Idle. Writes with data go DataOut, StatusIn,
// Idle; requests without data go straight to StatusIn.
enum class CtrlStage { Idle, DataIn, DataInZlp, StatusOut, DataOut, StatusIn };

struct Device {
    bool inited = false;
    bool connected = false;  // a setup packet arrived since the last reset
    bool suspended = false;
    uint8_t config = 0;      // 0: not configured
};

struct Control {
    CtrlStage stage = CtrlStage::Idle;
    // Kept because a class request with data from the host is passed on after the data stage, when
    // the events that carried the packet are gone.
    uint8_t setup[8] = {};
    uint16_t requested = 0;      // wLength
    uint16_t length = 0;         // bytes of the data stage
    bool class_data_out = false; // the data stage goes to the class when it ends
    // Holds the data stage in either direction. The controller driver works from it after the
    // request handler has returned, so a reply must not point at a local variable.
    uint8_t buffer[CFG_TUD_CTRL_BUFSIZE] = {};
    const uint8_t* in_data = nullptr;
};

Device g_dev;
Control g_ctrl;

// The fields are little-endian: bytes 2 and 3 of {0x80, 6, 0, 2, ...} give 0x0200.
uint16_t setup_value(const uint8_t* s) { return static_cast<uint16_t>(s[2] | (s[3] << 8)); }
uint16_t setup_index(const uint8_t* s) { return static_cast<uint16_t>(s[4] | (s[5] << 8)); }
uint16_t setup_length(const uint8_t* s) { return static_cast<uint16_t>(s[6] | (s[7] << 8)); }

// Both directions are stalled since the host's next step may be a read or a write. Endpoint 0
// recovers at the next setup packet.
void ctrl_stall() {
    g_ctrl.stage = CtrlStage::Idle;
    dcd_edpt_stall(0x80);
    dcd_edpt_stall(0x00);
}

// An empty IN packet tells the host that the request was accepted.
void ctrl_status_in() {
    g_ctrl.stage = CtrlStage::StatusIn;
    dcd_edpt_xfer(0x80, nullptr, 0);
}

// Answers with `length` bytes of `data` (at most what the host asked for).
void ctrl_reply(const uint8_t* data, uint16_t length) {
    // A 75-byte configuration asked for with a length of 64 is cut to 64; asked for with 255 it
    // goes as 75, and the host sees the short end. The data is not copied, so it must stay valid
    // until sent.
    g_ctrl.length = length < g_ctrl.requested ? length : g_ctrl.requested;
    g_ctrl.in_data = data;
    g_ctrl.stage = CtrlStage::DataIn;
    dcd_edpt_xfer(0x80, const_cast<uint8_t*>(data), g_ctrl.length);
}

// For replies that live in locals or may change before they are sent. Longer data than the control
// buffer fails the check.
void ctrl_reply_copy(const void* data, uint16_t length) {
    molt_check(length <= sizeof g_ctrl.buffer);
    memcpy(g_ctrl.buffer, data, length);
    ctrl_reply(g_ctrl.buffer, length);
}

// Shared by bus reset and unplug. `inited` is left alone, so the stack keeps running and can be
// enumerated again.
void reset_state() {
    g_dev.connected = false;
    g_dev.suspended = false;
    g_dev.config = 0;
    g_ctrl.stage = CtrlStage::Idle;
    dcd_edpt_close_all();
    cdcd_reset();
}

// Opens the endpoints of configuration `value` and binds the CDC function to them.
bool configure(uint8_t value) {
    const uint8_t* desc = tud_descriptor_configuration_cb(0);
    // Byte 5 of the configuration descriptor is its configuration value, which is what the host
    // selects by, not the descriptor's index.
    if (!desc || value != desc[5]) {
        return false;
    }
    const uint16_t total = static_cast<uint16_t>(desc[2] | (desc[3] << 8));
    uint8_t current_class = 0;
    uint8_t comm_itf = 0xFF;
    uint8_t notify_ep = 0, out_ep = 0, in_ep = 0;
    // Steps from descriptor to descriptor by their length byte, starting behind the configuration
    // header. A length below 2 ends the walk; a zero would otherwise loop forever.
    for (uint16_t at = desc[0]; at + 1 < total && desc[at] >= 2; at = static_cast<uint16_t>(at + desc[at])) {
        const uint8_t* d = desc + at;
        if (d[1] == TUSB_DESC_INTERFACE) {
            current_class = d[5];
            // The first communication interface wins, so a second CDC function would not replace
            // it.
            if (current_class == TUSB_CLASS_CDC && comm_itf == 0xFF) {
                comm_itf = d[2];
            }
        } else if (d[1] == TUSB_DESC_ENDPOINT) {
            const auto type = static_cast<tusb_xfer_type_t>(d[3] & 3);
            const uint16_t mps = static_cast<uint16_t>(d[4] | (d[5] << 8));
            dcd_edpt_open(d[2], type, mps);
            // An endpoint belongs to the interface descriptor before it: an interrupt endpoint
            // under the communication interface is for notifications, bulk endpoints under the
            // data interface carry the data.
            if (current_class == TUSB_CLASS_CDC && type == TUSB_XFER_INTERRUPT) {
                notify_ep = d[2];
            } else if (current_class == TUSB_CLASS_CDC_DATA && type == TUSB_XFER_BULK) {
                ((d[2] & 0x80) ? in_ep : out_ep) = d[2];
            }
        }
    }
    g_dev.config = value;
    // Both bulk endpoints are required, while `notify_ep` may stay 0. The configuration value is
    // stored first, so usbd_mounted() already holds inside cdcd_open().
    if (comm_itf != 0xFF && out_ep && in_ep) {
        cdcd_open(comm_itf, notify_ep, out_ep, in_ep);
    }
    return true;
}

bool get_descriptor(const uint8_t* s) {
    // The value field packs two numbers: 0x0302 asks for type 3, a string, with index 2.
    const uint8_t type = static_cast<uint8_t>(setup_value(s) >> 8);
    const uint8_t index = static_cast<uint8_t>(setup_value(s));
    switch (type) {
        case TUSB_DESC_DEVICE: {
            const uint8_t* d = tud_descriptor_device_cb();
            if (!d) {
                return false;
            }
            ctrl_reply(d, d[0]);
            return true;
        }
        case TUSB_DESC_CONFIGURATION: {
            const uint8_t* d = tud_descriptor_configuration_cb(index);
            if (!d) {
                return false;
            }
            // Uses the total length in bytes 2 and 3 rather than `d[0]`, which covers just the
            // 9-byte header; the host wants the interfaces and endpoints behind it too.
            ctrl_reply(d, static_cast<uint16_t>(d[2] | (d[3] << 8)));
            return true;
        }
        case TUSB_DESC_STRING: {
            const uint16_t* d = tud_descriptor_string_cb(index, setup_index(s));
            if (!d) {
                return false;
            }
            // The first 16-bit unit holds the length in its low byte and the type in its high
            // byte: 0x0304 means 4 bytes of type 3.
            ctrl_reply(reinterpret_cast<const uint8_t*>(d), static_cast<uint16_t>(d[0] & 0xFF));
            return true;
        }
        default:
            return false;  // full speed only: no qualifier; no other descriptors
    }
}

// True means that a reply or a status stage has been armed; false makes handle_setup() stall the
// request.
bool standard_device_request(const uint8_t* s) {
    const uint8_t request = s[1];
    switch (request) {
        case kReqGetDescriptor:
            return (s[0] & 0x80) && get_descriptor(s);
        case kReqSetAddress:
            // USB addresses have seven bits, and the address may not change while a configuration
            // is active.
            if (setup_value(s) > 127 || g_dev.config != 0) {
                return false;
            }
            dcd_set_address(static_cast<uint8_t>(setup_value(s)));
            ctrl_status_in();
            return true;
        case kReqSetConfiguration: {
            const uint8_t value = static_cast<uint8_t>(setup_value(s));
            // Selecting the current configuration again is acknowledged without closing anything,
            // so data transfers go on and no second mount is reported.
            if (value == g_dev.config) {
                ctrl_status_in();
                return true;
            }
            // The old endpoints are closed before new ones open. With `config` already 0, a
            // failing configure() on an unknown value leaves the device unconfigured.
            if (g_dev.config != 0) {
                dcd_edpt_close_all();
                cdcd_reset();
                g_dev.config = 0;
            }
            if (value != 0 && !configure(value)) {
                return false;
            }
            ctrl_status_in();
            if (value != 0) {
                // Called after the status packet is armed, so a slow callback does not hold up the
                // host's answer.
                tud_mount_cb();
            }
            return true;
        }
        case kReqGetConfiguration:
            ctrl_reply_copy(&g_dev.config, 1);
            return true;
        case kReqGetStatus: {
            const uint8_t status[2] = {0, 0};  // bus powered, no remote wake-up
            ctrl_reply_copy(status, 2);
            return true;
        }
        default:
            return false;  // no remote wake-up, no test modes
    }
}

bool interface_request(const uint8_t* s) {
    const uint8_t itf = static_cast<uint8_t>(setup_index(s));
    if (g_dev.config == 0 || !cdcd_owns_interface(itf)) {
        return false;
    }
    // Bits 5 and 6 of the first byte give the request type: 0x21 and 0xA1 both yield 0x20, class,
    // and bit 7 tells their direction.
    if ((s[0] & 0x60) == 0x20) {  // class request
        uint16_t in_length = 0;
        // The class is not asked yet, because its data has not arrived. ctrl_xfer_complete() calls
        // it once the data stage ends; data that would not fit the buffer is refused beforehand.
        if (!(s[0] & 0x80) && setup_length(s) > 0) {
            if (setup_length(s) > sizeof g_ctrl.buffer) {
                return false;
            }
            g_ctrl.class_data_out = true;
            g_ctrl.stage = CtrlStage::DataOut;
            g_ctrl.length = setup_length(s);
            dcd_edpt_xfer(0x00, g_ctrl.buffer, g_ctrl.length);
            return true;
        }
        if (!cdcd_control(ControlStage::Setup, s, g_ctrl.buffer, &in_length)) {
            return false;
        }
        if (s[0] & 0x80) {
            ctrl_reply(g_ctrl.buffer, in_length);
        } else {
            ctrl_status_in();
        }
        return true;
    }
    switch (s[1]) {
        case kReqGetStatus: {
            const uint8_t status[2] = {0, 0};
            ctrl_reply_copy(status, 2);
            return true;
        }
        case kReqGetInterface: {
            const uint8_t alt = 0;
            ctrl_reply_copy(&alt, 1);
            return true;
        }
        case kReqSetInterface:
            if (setup_value(s) != 0) {
                return false;
            }
            ctrl_status_in();
            return true;
        default:
            return false;
    }
}

bool endpoint_request(const uint8_t* s) {
    const uint8_t ep = static_cast<uint8_t>(setup_index(s));
    // Bits 4 to 6 of an endpoint address are reserved and must be zero: 0x82 passes, 0x92 is
    // refused.
    if (g_dev.config == 0 || (ep & 0x70) != 0) {
        return false;
    }
    switch (s[1]) {
        case kReqGetStatus: {
            const uint8_t status[2] = {static_cast<uint8_t>(dcd_edpt_stalled(ep) ? 1 : 0), 0};
            ctrl_reply_copy(status, 2);
            return true;
        }
        case kReqClearFeature:
        case kReqSetFeature:
            // Endpoint halt is the one feature handled here, and endpoint 0 is excluded because it
            // must stay able to take requests.
            if (setup_value(s) != kFeatureEndpointHalt || (ep & 0x0F) == 0) {
                return false;
            }
            if (s[1] == kReqSetFeature) {
                dcd_edpt_stall(ep);
            } else {
                dcd_edpt_clear_stall(ep);
                cdcd_xfer_complete(ep, 0xFFFF);  // the class re-arms what the stall stopped
            }
            ctrl_status_in();
            return true;
        default:
            return false;
    }
}

// Starts afresh whatever stage the last request had reached, since a host may abandon a transfer
// by sending a new setup packet. The low five bits of the first byte choose the recipient: device,
// interface or endpoint.
void handle_setup(const uint8_t* s) {
    g_dev.connected = true;
    memcpy(g_ctrl.setup, s, 8);
    g_ctrl.requested = setup_length(s);
    g_ctrl.class_data_out = false;
    g_ctrl.stage = CtrlStage::Idle;
    bool ok = false;
    switch (s[0] & 0x1F) {
        case 0:
            ok = (s[0] & 0x60) == 0 && standard_device_request(s);
            break;
        case 1:
            ok = interface_request(s);
            break;
        case 2:
            ok = (s[0] & 0x60) == 0 && endpoint_request(s);
            break;
        default:
            break;
    }
    if (!ok) {
        ctrl_stall();
    }
}

// Moves the control transfer one stage on. Completions in the direction the current data stage
// does not use are ignored.
void ctrl_xfer_complete(uint8_t ep_addr, uint16_t length) {
    switch (g_ctrl.stage) {
        case CtrlStage::DataIn:
            if (ep_addr != 0x80) {
                return;
            }
            // A reply shorter than asked that ends on a packet boundary needs a zero-length
            // packet, or the host keeps waiting for more.
            if (g_ctrl.length < g_ctrl.requested && g_ctrl.length > 0 &&
                g_ctrl.length % CFG_TUD_ENDPOINT0_SIZE == 0) {
                // With 64-byte packets, 128 bytes sent for a request of 255 need the empty packet;
                // 75 bytes end in a short packet, and 64 sent for exactly 64 are already complete.
                g_ctrl.stage = CtrlStage::DataInZlp;
                dcd_edpt_xfer(0x80, nullptr, 0);
                return;
            }
            g_ctrl.stage = CtrlStage::StatusOut;
            dcd_edpt_xfer(0x00, nullptr, 0);
            return;
        case CtrlStage::DataInZlp:
            if (ep_addr == 0x80) {
                g_ctrl.stage = CtrlStage::StatusOut;
                dcd_edpt_xfer(0x00, nullptr, 0);
            }
            return;
        case CtrlStage::DataOut: {
            if (ep_addr != 0x00) {
                return;
            }
            // Fewer bytes than the setup packet announced means an incomplete request, so the
            // class does not see it.
            if (length != g_ctrl.length) {
                ctrl_stall();
                return;
            }
            uint16_t in_length = 0;
            if (!cdcd_control(ControlStage::Data, g_ctrl.setup, g_ctrl.buffer, &in_length)) {
                ctrl_stall();
                return;
            }
            ctrl_status_in();
            return;
        }
        case CtrlStage::StatusIn:
        case CtrlStage::StatusOut:
            g_ctrl.stage = CtrlStage::Idle;
            return;
        case CtrlStage::Idle:
            return;
    }
}

}  // namespace

// Unlike tud_mounted(), this is false during a suspend, so it tells whether data can move now.
bool usbd_mounted() { return g_dev.config != 0 && !g_dev.suspended; }

}  // namespace tusb

using namespace tusb;

extern "C" {

bool tud_rhport_init(uint8_t rhport, const tusb_rhport_init_t* rh_init) {
    molt_check(!molt_kernel_is_irq_or_masked());
    // A repeated call succeeds without looking at its arguments or disturbing a running stack.
    if (g_dev.inited) {
        return true;
    }
    if (rhport != 0 || !rh_init || rh_init->role != TUSB_ROLE_DEVICE ||
        (rh_init->speed != TUSB_SPEED_AUTO && rh_init->speed != TUSB_SPEED_FULL)) {
        return false;
    }
    g_dev = Device{};
    g_ctrl = Control{};
    cdcd_reset();
    // The driver starts last because it connects the device to the bus; the state must be reset
    // before the first events come in.
    dcd_init();
    g_dev.inited = true;
    return true;
}

bool tud_inited(void) { return g_dev.inited; }

// Handles one batch of events per call, so the caller has to loop. The batch does not record the
// order in which events arrived, so the order of the steps below decides how they combine.
void tud_task_ext(uint32_t timeout_ms, bool in_isr) {
    molt_check(g_dev.inited && !in_isr && !molt_kernel_is_irq_or_masked());
    DcdEvents events;
    if (!dcd_wait_events(timeout_ms, events)) {
        return;
    }
    if (events.suspend && g_dev.connected) {
        // Plugging and unplugging pass through bus states that look like a suspend: only a
        // device the host has talked to is suspended.
        g_dev.suspended = true;
        tud_suspend_cb(false);
    }
    if (events.unplugged) {
        reset_state();
    }
    if (events.bus_reset) {
        // Comes before the setup packet: the interrupt drops packets older than a reset, so one
        // found in this batch is newer and must meet clean state.
        reset_state();
    }
    // Read after the resets, so a suspend ended by a bus reset does not count as a resume and the
    // class is not told to start endpoints that were just closed.
    const bool was_suspended = g_dev.suspended;
    if (events.resume && g_dev.suspended) {
        g_dev.suspended = false;
    }
    if (events.setup) {
        g_dev.suspended = false;  // the host is talking again
        handle_setup(events.setup_packet);
    }
    // Covers both ways out of a suspend, a resume signal and a new request.
    if (was_suspended && !g_dev.suspended) {
        cdcd_bus_active();
    }
    for (unsigned index = 0; index < 32; index++) {
        if (!(events.done & (1u << index))) {
            continue;
        }
        // The same mapping as in the driver: bit 5 is endpoint 2 OUT, address 0x02, and goes to
        // the CDC class.
        const uint8_t ep_addr = static_cast<uint8_t>((index / 2) | ((index & 1) ? 0x00 : 0x80));
        const uint16_t length = events.done_length[index];
        if ((ep_addr & 0x0F) == 0) {
            ctrl_xfer_complete(ep_addr, length);
        } else {
            cdcd_xfer_complete(ep_addr, length);
        }
    }
}

bool tud_connected(void) { return g_dev.connected; }
bool tud_mounted(void) { return g_dev.config != 0; }
bool tud_suspended(void) { return g_dev.suspended; }

}  // extern "C"
