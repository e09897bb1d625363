// The RP2350 USB controller driver: transfers split into single-packet buffers, and the
// controller's interrupt collected into a set of pending events for the stack thread.
//
// The interrupt never queues: it only merges what it saw into `g_pending` (a newer setup packet
// replaces an older one, a bus reset supersedes everything before it) and wakes the stack
// thread, so no amount of bus activity can overflow anything.
#include <platform/usb_device.h>

#include <string.h>

#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt/core/semaphore.h>

#include "usbd_internal.h"

namespace tusb {
namespace {

// Progress of one endpoint direction. `actual` grows packet by packet towards `total`; clearing
// `active` drops the transfer, and a completion that arrives afterwards is ignored.
struct Transfer {
    uint8_t* buffer = nullptr;
    uint16_t total = 0;
    uint16_t actual = 0;
    uint16_t chunk = 0;  // bytes in the packet buffer now armed
    uint16_t max_packet = 0;
    bool open = false;
    bool active = false;
    bool stalled = false;
};

// Indexed by ep_index(): endpoint n IN sits at 2n and OUT at 2n + 1, so 0x82 is slot 4 and 0x02 is
// slot 5.
Transfer g_xfer[32];
DcdEvents g_pending;        // guarded by critical sections (shared with the interrupt)
bool g_any_pending = false;
uint8_t g_pending_address = 0;
bool g_address_pending = false;
MoltSemaphore* g_wake = nullptr;

// The inverse of ep_index(): 4 gives 0x82, 5 gives 0x02.
uint8_t ep_of_index(unsigned index) {
    return static_cast<uint8_t>((index / 2) | ((index & 1) ? 0x00 : 0x80));
}

// Arms one packet, so 150 bytes at 64 per packet go as 64, 64 and 22. A transfer of zero bytes
// still arms an empty packet, which the status stages rely on. OUT passes no buffer because
// buffer_done() fetches the data after it arrives.
void arm_next(uint8_t ep_addr, Transfer& x) {
    const uint16_t left = static_cast<uint16_t>(x.total - x.actual);
    x.chunk = left < x.max_packet ? left : x.max_packet;
    usb_device_ep_start(ep_addr, (ep_addr & 0x80) ? x.buffer + x.actual : nullptr, x.chunk);
}

void abort_all() {
    for (Transfer& x : g_xfer) {
        x.active = false;
    }
}

void finish(unsigned index, Transfer& x) {
    x.active = false;
    g_pending.done |= 1u << index;
    g_pending.done_length[index] = x.actual;
}

// Runs in the interrupt. A transfer with packets left is armed again here without waking the
// thread; the thread hears of it when the whole transfer ends.
void buffer_done(uint32_t done) {
    for (unsigned index = 0; index < 32; index++) {
        if (!(done & (1u << index))) {
            continue;
        }
        Transfer& x = g_xfer[index];
        const uint8_t ep_addr = ep_of_index(index);
        if (!x.active) {
            continue;  // aborted by a setup packet or a reset
        }
        if (ep_addr & 0x80) {
            x.actual = static_cast<uint16_t>(x.actual + x.chunk);
            if (x.actual < x.total) {
                arm_next(ep_addr, x);
                continue;
            }
            // The host expects the status packet from the old address, so the new one is set after
            // that empty IN packet has gone.
            if (ep_addr == 0x80 && x.total == 0 && g_address_pending) {
                usb_device_set_address(g_pending_address);  // status stage of SET_ADDRESS done
                g_address_pending = false;
            }
        } else {
            const uint16_t n = usb_device_ep_read(ep_addr, x.buffer ? x.buffer + x.actual : nullptr,
                                                  x.buffer ? static_cast<uint16_t>(x.total - x.actual) : 0);
            x.actual = static_cast<uint16_t>(x.actual + n);
            // A packet shorter than the one armed ends the transfer early: with 512 asked for,
            // packets of 64 and 10 finish it with `actual` at 74.
            if (n == x.chunk && x.actual < x.total) {
                arm_next(ep_addr, x);
                continue;
            }
        }
        finish(index, x);
        g_any_pending = true;
    }
}

void usbctrl_irq() {
    const uint32_t status = usb_device_irq_status();
    if (status & UsbIntBusReset) {
        abort_all();
        g_address_pending = false;
        const bool unplugged = g_pending.unplugged;
        // The reset is handled before the other bits, so a setup packet seen in the same interrupt
        // survives as the newer event. An unplug not yet taken is carried over.
        g_pending = DcdEvents{};
        g_pending.unplugged = unplugged;
        g_pending.bus_reset = true;
        g_any_pending = true;
    }
    if (status & UsbIntSetupReq) {
        for (unsigned index = 0; index < 2; index++) {
            // A setup packet ends the previous control transfer. Dropping both directions of
            // endpoint 0 and their finished bits keeps old completions from being taken for the
            // new request's.
            g_xfer[index].active = false;
            g_pending.done &= ~(1u << index);
        }
        usb_device_read_setup(g_pending.setup_packet);
        g_pending.setup = true;
        g_any_pending = true;
    }
    if (status & UsbIntBuffStatus) {
        const uint32_t done = usb_device_buffer_done();
        // Cleared before the buffers are handled: buffer_done() may arm the next packet, and a
        // later clear could wipe its completion.
        usb_device_buffer_done_clear(done);
        buffer_done(done);
    }
    if (status & UsbIntDevSuspend) {
        g_pending.suspend = true;
        // The thread applies suspend before resume, so both flags together mean suspended, then
        // resumed. A new suspend must therefore cancel an older resume.
        g_pending.resume = false;
        g_any_pending = true;
    }
    if (status & UsbIntDevResume) {
        g_pending.resume = true;
        g_any_pending = true;
    }
    if ((status & UsbIntDevConnDis) && !usb_device_vbus_present()) {
        abort_all();
        g_address_pending = false;
        g_pending.unplugged = true;
        g_pending.setup = false;
        g_pending.done = 0;
        g_any_pending = true;
    }
    usb_device_irq_clear(status & ~static_cast<uint32_t>(UsbIntBuffStatus));
    if (g_any_pending) {
        (void)molt_semaphore_release(g_wake);  // already given: the thread wakes anyway
    }
}

}  // namespace

// Runs once, as the check enforces. The pull-up comes last because it makes the host start
// enumerating, and by then the semaphore, endpoint 0 and the handler must be in place.
void dcd_init() {
    molt_check(g_wake == nullptr);
    g_wake = molt_semaphore_alloc(1, 0);
    for (Transfer& x : g_xfer) {
        x = Transfer{};
    }
    for (unsigned index = 0; index < 2; index++) {
        g_xfer[index].open = true;
        g_xfer[index].max_packet = CFG_TUD_ENDPOINT0_SIZE;
    }
    usb_device_init(usbctrl_irq);
    usb_device_pullup(true);
}

bool dcd_wait_events(uint32_t timeout_ms, DcdEvents& events) {
    {
        molt::CriticalSection cs;
        if (g_any_pending) {
            events = g_pending;
            g_pending = DcdEvents{};
            g_any_pending = false;
            return true;
        }
    }
    const uint32_t wait = timeout_ms == UINT32_MAX ? static_cast<uint32_t>(MoltWaitForever) : timeout_ms;
    if (molt_semaphore_acquire(g_wake, wait) != MoltStatusOk) {
        return false;
    }
    molt::CriticalSection cs;
    // The quick path above takes events without taking the semaphore, so a later call can wake to
    // find nothing. False can thus come back before the timeout.
    if (!g_any_pending) {
        return false;
    }
    events = g_pending;
    g_pending = DcdEvents{};
    g_any_pending = false;
    return true;
}

void dcd_edpt_open(uint8_t ep_addr, tusb_xfer_type_t type, uint16_t max_packet_size) {
    // A packet size of zero would make arm_next() send empty packets without progress. Endpoint 0
    // is set up in dcd_init() instead.
    molt_check((ep_addr & 0x0F) != 0 && max_packet_size >= 1 && max_packet_size <= 64);
    molt::CriticalSection cs;
    Transfer& x = g_xfer[ep_index(ep_addr)];
    x = Transfer{};
    x.open = true;
    x.max_packet = max_packet_size;
    usb_device_ep_open(ep_addr, static_cast<UsbEpType>(type), max_packet_size);
}

void dcd_edpt_close_all() {
    molt::CriticalSection cs;
    for (unsigned index = 2; index < 32; index++) {
        if (g_xfer[index].open) {
            usb_device_ep_close(ep_of_index(index));
        }
        g_xfer[index] = Transfer{};
    }
}

bool dcd_edpt_xfer(uint8_t ep_addr, uint8_t* buffer, uint16_t length) {
    molt::CriticalSection cs;
    Transfer& x = g_xfer[ep_index(ep_addr)];
    // The controller is asked as well, because abort_all() clears `active` but leaves an armed
    // buffer armed.
    if (!x.open || x.active || x.stalled || usb_device_ep_busy(ep_addr)) {
        return false;
    }
    x.buffer = buffer;
    x.total = length;
    x.actual = 0;
    x.active = true;
    arm_next(ep_addr, x);
    return true;
}

bool dcd_edpt_busy(uint8_t ep_addr) {
    molt::CriticalSection cs;
    return g_xfer[ep_index(ep_addr)].active;
}

// A transfer under way is dropped without a finished event, so whoever started it must start it
// again once the stall is cleared.
void dcd_edpt_stall(uint8_t ep_addr) {
    molt::CriticalSection cs;
    Transfer& x = g_xfer[ep_index(ep_addr)];
    x.active = false;
    if ((ep_addr & 0x0F) != 0) {
        x.stalled = true;  // endpoint 0 clears its stall at the next setup packet by itself
    }
    usb_device_ep_stall(ep_addr);
}

void dcd_edpt_clear_stall(uint8_t ep_addr) {
    molt::CriticalSection cs;
    g_xfer[ep_index(ep_addr)].stalled = false;
    usb_device_ep_clear_stall(ep_addr);
}

bool dcd_edpt_stalled(uint8_t ep_addr) {
    molt::CriticalSection cs;
    return g_xfer[ep_index(ep_addr)].stalled;
}

// Must be called before the status stage is armed, since buffer_done() looks at the flag when that
// packet completes. A bus reset or an unplug discards the address.
void dcd_set_address(uint8_t address) {
    molt::CriticalSection cs;
    g_pending_address = address;
    g_address_pending = true;
}

}  // namespace tusb
