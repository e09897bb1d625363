// The CDC-ACM class: line coding and control lines, and the receive and transmit buffers
// between the bulk endpoints and the application.
//
// Received data is never dropped: the OUT endpoint is armed only while the receive buffer has
// room for a whole packet, so a host that sends faster than the application reads is held
// back with NAKs. It is armed again whenever room appears (a read, a flush, the bus resuming),
// so the port never stays deaf. The buffers are shared between the stack thread and the application's
// threads and are touched inside critical sections.
#include <molt/core/kernel.h>
#include <string.h>

#include "usbd_internal.h"

namespace tusb {
namespace {

constexpr uint8_t kCdcSetLineCoding = 0x20, kCdcGetLineCoding = 0x21,
                  kCdcSetControlLineState = 0x22, kCdcSendBreak = 0x23;

template <size_t N>
struct Fifo {
    uint8_t data[N];
    size_t head = 0;  // next to read
    size_t count = 0;
    size_t room() const { return N - count; }
    size_t push(const uint8_t* src, size_t n) {
        n = n < room() ? n : room();
        for (size_t i = 0; i < n; i++) {
            data[(head + count + i) % N] = src[i];
        }
        count += n;
        return n;
    }
    // Copies up to n bytes from the front without taking them.
    size_t peek(uint8_t* dst, size_t n) const {
        n = n < count ? n : count;
        for (size_t i = 0; i < n; i++) {
            dst[i] = data[(head + i) % N];
        }
        return n;
    }
    void drop(size_t n) {
        n = n < count ? n : count;
        head = (head + n) % N;
        count -= n;
    }
    size_t pop(uint8_t* dst, size_t n) {
        n = peek(dst, n);
        drop(n);
        return n;
    }
    void clear() { head = count = 0; }
};

struct Cdc {
    bool open = false;
    uint8_t comm_itf = 0;
    uint8_t notify_ep = 0, out_ep = 0, in_ep = 0;
    uint8_t line_state = 0;
    cdc_line_coding_t coding = {115200, 0, 0, 8};
    bool out_armed = false;
    bool in_busy = false;
    uint16_t in_length = 0;  // bytes of the transfer in progress
    Fifo<CFG_TUD_CDC_RX_BUFSIZE> rx;
    Fifo<CFG_TUD_CDC_TX_BUFSIZE> tx;
    uint8_t out_buf[CFG_TUD_CDC_EP_BUFSIZE];
    uint8_t in_buf[CFG_TUD_CDC_EP_BUFSIZE];
};

Cdc g_cdc;

// Arms the OUT endpoint when the receive buffer can take a whole packet. Critical section held.
void arm_out_locked() {
    if (g_cdc.open && !g_cdc.out_armed && usbd_mounted() &&
        g_cdc.rx.room() >= CFG_TUD_CDC_EP_BUFSIZE) {
        g_cdc.out_armed = dcd_edpt_xfer(g_cdc.out_ep, g_cdc.out_buf, CFG_TUD_CDC_EP_BUFSIZE);
    }
}

// Starts an IN transfer of what the transmit buffer holds; `zlp` sends an empty packet when it
// holds nothing. Critical section held. Returns the bytes handed over.
uint32_t start_in_locked(bool zlp) {
    if (!g_cdc.open || g_cdc.in_busy || !usbd_mounted()) {
        return 0;
    }
    const size_t n = g_cdc.tx.peek(g_cdc.in_buf, CFG_TUD_CDC_EP_BUFSIZE);
    if (n == 0 && !zlp) {
        return 0;
    }
    if (!dcd_edpt_xfer(g_cdc.in_ep, g_cdc.in_buf, static_cast<uint16_t>(n))) {
        return 0;  // halted by the host: the bytes stay queued until it clears the halt
    }
    g_cdc.tx.drop(n);
    g_cdc.in_busy = true;
    g_cdc.in_length = static_cast<uint16_t>(n);
    return static_cast<uint32_t>(n);
}

bool valid(uint8_t itf) {
    return itf < CFG_TUD_CDC;
}

}  // namespace

void cdcd_reset() {
    molt::CriticalSection cs;
    const cdc_line_coding_t coding = g_cdc.coding;
    g_cdc.open = false;
    g_cdc.line_state = 0;
    g_cdc.out_armed = false;
    g_cdc.in_busy = false;
    g_cdc.rx.clear();
    g_cdc.tx.clear();
    g_cdc.coding = coding;
}

void cdcd_open(uint8_t comm_itf, uint8_t notify_ep, uint8_t out_ep, uint8_t in_ep) {
    molt::CriticalSection cs;
    g_cdc.open = true;
    g_cdc.comm_itf = comm_itf;
    g_cdc.notify_ep = notify_ep;
    g_cdc.out_ep = out_ep;
    g_cdc.in_ep = in_ep;
    g_cdc.line_state = 0;
    g_cdc.out_armed = false;
    g_cdc.in_busy = false;
    arm_out_locked();
}

bool cdcd_owns_interface(uint8_t itf_num) {
    return g_cdc.open && (itf_num == g_cdc.comm_itf || itf_num == g_cdc.comm_itf + 1);
}

bool cdcd_control(ControlStage stage, const uint8_t setup[8], uint8_t* data, uint16_t* in_length) {
    if ((setup[4] | (setup[5] << 8)) != g_cdc.comm_itf) {
        return false;  // class requests go to the communication interface
    }
    switch (setup[1]) {
        case kCdcSetLineCoding:
            if (stage != ControlStage::Data || (setup[6] | (setup[7] << 8)) != 7) {
                return false;
            }
            g_cdc.coding.bit_rate =
                static_cast<uint32_t>(data[0] | (data[1] << 8) | (data[2] << 16) |
                                      (static_cast<uint32_t>(data[3]) << 24));
            g_cdc.coding.stop_bits = data[4];
            g_cdc.coding.parity = data[5];
            g_cdc.coding.data_bits = data[6];
            return true;
        case kCdcGetLineCoding: {
            const uint32_t b = g_cdc.coding.bit_rate;
            const uint8_t reply[7] = {static_cast<uint8_t>(b),       static_cast<uint8_t>(b >> 8),
                                      static_cast<uint8_t>(b >> 16), static_cast<uint8_t>(b >> 24),
                                      g_cdc.coding.stop_bits,        g_cdc.coding.parity,
                                      g_cdc.coding.data_bits};
            memcpy(data, reply, sizeof reply);
            *in_length = sizeof reply;
            return true;
        }
        case kCdcSetControlLineState: {
            const uint8_t lines = static_cast<uint8_t>(setup[2] & 0x03);
            g_cdc.line_state = lines;
            tud_cdc_line_state_cb(0, (lines & 1) != 0, (lines & 2) != 0);
            return true;
        }
        case kCdcSendBreak:
            return true;
        default:
            return false;
    }
}

void cdcd_xfer_complete(uint8_t ep_addr, uint16_t length) {
    if (!g_cdc.open) {
        return;
    }
    if (ep_addr == g_cdc.out_ep) {
        bool received = false;
        {
            molt::CriticalSection cs;
            if (length != 0xFFFF) {  // 0xFFFF: a halt was cleared, nothing arrived
                g_cdc.out_armed = false;
                received = g_cdc.rx.push(g_cdc.out_buf, length) > 0;
            } else if (!dcd_edpt_busy(ep_addr)) {
                g_cdc.out_armed = false;
            }
            arm_out_locked();
        }
        if (received) {
            tud_cdc_rx_cb(0);
        }
    } else if (ep_addr == g_cdc.in_ep) {
        uint16_t sent;
        {
            molt::CriticalSection cs;
            if (length == 0xFFFF && dcd_edpt_busy(ep_addr)) {
                return;
            }
            sent = g_cdc.in_length;
            g_cdc.in_busy = false;
        }
        if (length != 0xFFFF) {
            tud_cdc_tx_complete_cb(0);
        }
        molt::CriticalSection cs;
        // A full last packet ends the host's read only with an empty packet after it.
        if (start_in_locked(false) == 0 && sent == CFG_TUD_CDC_EP_BUFSIZE && length != 0xFFFF) {
            start_in_locked(true);
        }
    }
}

void cdcd_bus_active() {
    molt::CriticalSection cs;
    arm_out_locked();
    start_in_locked(false);
}

}  // namespace tusb

using namespace tusb;

extern "C" {

uint32_t tud_cdc_n_available(uint8_t itf) {
    if (!valid(itf)) {
        return 0;
    }
    molt::CriticalSection cs;
    return static_cast<uint32_t>(g_cdc.rx.count);
}

uint32_t tud_cdc_n_read(uint8_t itf, void* buffer, uint32_t bufsize) {
    if (!valid(itf) || !buffer) {
        return 0;
    }
    molt::CriticalSection cs;
    const size_t n = g_cdc.rx.pop(static_cast<uint8_t*>(buffer), bufsize);
    arm_out_locked();
    return static_cast<uint32_t>(n);
}

void tud_cdc_n_read_flush(uint8_t itf) {
    if (!valid(itf)) {
        return;
    }
    molt::CriticalSection cs;
    g_cdc.rx.clear();
    arm_out_locked();
}

uint32_t tud_cdc_n_write(uint8_t itf, const void* buffer, uint32_t bufsize) {
    if (!valid(itf) || !buffer) {
        return 0;
    }
    molt::CriticalSection cs;
    const size_t n = g_cdc.tx.push(static_cast<const uint8_t*>(buffer), bufsize);
    if (g_cdc.tx.count >= CFG_TUD_CDC_EP_BUFSIZE) {
        start_in_locked(false);
    }
    return static_cast<uint32_t>(n);
}

uint32_t tud_cdc_n_write_flush(uint8_t itf) {
    if (!valid(itf)) {
        return 0;
    }
    molt::CriticalSection cs;
    return start_in_locked(false);
}

uint32_t tud_cdc_n_write_available(uint8_t itf) {
    if (!valid(itf)) {
        return 0;
    }
    molt::CriticalSection cs;
    return static_cast<uint32_t>(g_cdc.tx.room());
}

bool tud_cdc_n_connected(uint8_t itf) {
    return valid(itf) && usbd_mounted() && (g_cdc.line_state & 1);
}

uint8_t tud_cdc_n_get_line_state(uint8_t itf) {
    return valid(itf) ? g_cdc.line_state : 0;
}

void tud_cdc_n_get_line_coding(uint8_t itf, cdc_line_coding_t* coding) {
    if (valid(itf) && coding) {
        *coding = g_cdc.coding;
    }
}

}  // extern "C"
