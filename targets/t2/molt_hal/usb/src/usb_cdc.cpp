// The USB virtual serial port layer: CDC send/receive over the device stack, and the stack's
// event callbacks (they run in the USB service's thread) passed on to the port's user.
#include <molt_hal/usb_cdc.h>

#include <platform/rp2350/timer.h>

#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt/core/mutex.h>

namespace {

// Carries bytes between firmware threads and TinyUSB's CDC port, and hands the stack's events to
// one registered callback set. Send and receive run in the caller's thread and take the same lock
// through PortLock, while the tud_ callbacks take no lock and work on the volatile fields of
// g_usb. Those callbacks also record connection and control lines, so a set installed later can be
// told the present state. The mutex must exist before data moves: init comes first, and send and
// receive check for it.
constexpr uint32_t kLockTimeoutMs = 1000;
// In microseconds, since it is compared with differences of time_us_64().
constexpr uint64_t kNoProgressUs = 500'000;
// One value covers several causes, so a caller cannot tell a missing host from an empty buffer or
// a busy port.
constexpr int32_t kNothingToRead = MoltStatusErrorResource;  // -3

struct UsbCdc {
    // The pointer is kept, not a copy of the set, so the struct must outlive its registration.
    const CdcCallbacks* volatile callbacks = nullptr;
    void* volatile context = nullptr;
    // Follows the mount and suspend events and gates only the state calls in
    // molt_hal_cdc_set_callbacks; send and receive ask the stack through host_present() instead.
    volatile bool connected = false;
    volatile uint8_t line_state = 0;
    // Time of the last accepted write; 0 makes the next send count from its own start.
    uint64_t last_write_us = 0;
    MoltMutex* mutex = nullptr;
};

UsbCdc g_usb;

bool host_present() { return tud_mounted() && !tud_suspended(); }

// Holds the port's mutex for a scope. Acquiring can time out, so users must ask held() before they
// rely on it.
class PortLock {
public:
    PortLock() {
        const MoltStatus status = molt_mutex_acquire(g_usb.mutex, kLockTimeoutMs);
        // A time-out is an expected outcome and leaves held_ false; any other failure is a failed
        // check.
        molt_check(status == MoltStatusOk || status == MoltStatusErrorTimeout);
        held_ = status == MoltStatusOk;
    }
    ~PortLock() {
        if (held_) {
            molt_check(molt_mutex_release(g_usb.mutex) == MoltStatusOk);
        }
    }
    // A copy would release the mutex a second time.
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;
    bool held() const { return held_; }

private:
    bool held_ = false;
};

}  // namespace

extern "C" {

void molt_hal_usb_cdc_init(void) {
    molt_check(g_usb.mutex == nullptr);
    g_usb.mutex = molt_mutex_alloc(MoltMutexTypeNormal);
}

void molt_hal_usb_cdc_deinit(void) {
    molt_check(g_usb.mutex != nullptr);
    molt_mutex_free(g_usb.mutex);
    g_usb.mutex = nullptr;
}

// The handlers called from here run in the caller's thread, not in the USB service's.
void molt_hal_cdc_set_callbacks(uint8_t if_num, const CdcCallbacks* callbacks, void* context) {
    molt_check(if_num == 0);
    const CdcCallbacks* old = g_usb.callbacks;
    void* old_context = g_usb.context;
    // The old set hears 0 before the swap, with its own context, so its view of the port is closed
    // before the new set hears 1.
    if (old && old->state_callback && g_usb.connected) {
        old->state_callback(old_context, 0);
    }
    g_usb.callbacks = callbacks;
    g_usb.context = context;
    if (callbacks && callbacks->state_callback && g_usb.connected) {
        callbacks->state_callback(context, 1);
    }
    // Not tied to the connection: without a host a new set still hears the stored value, 0 at
    // start.
    if (callbacks && callbacks->ctrl_line_callback) {
        callbacks->ctrl_line_callback(context, g_usb.line_state);
    }
}

void molt_hal_cdc_send(uint8_t if_num, const uint8_t* buf, size_t len) {
    molt_check(g_usb.mutex != nullptr);
    molt_check(buf != nullptr || len == 0);
    // Held across the waits below too, so the bytes of two senders never mix within one message.
    PortLock lock;
    if (!lock.held()) {
        return;  // the port stayed busy: dropped
    }
    if (!host_present()) {
        g_usb.last_write_us = 0;
        return;
    }
    // The no-progress window runs from the later of the last write and the start of this call:
    // a write long ago must not cut a fresh send short.
    const uint64_t start_us = time_us_64();
    while (len > 0) {
        const uint32_t room = tud_cdc_n_write_available(if_num);
        if (room > 0) {
            // With 1500 bytes to send and room for 256, this pass writes 256 and the loop comes
            // back for the other 1244.
            const uint32_t chunk = len < room ? static_cast<uint32_t>(len) : room;
            const uint32_t written = tud_cdc_n_write(if_num, buf, chunk);
            tud_cdc_n_write_flush(if_num);
            if (written > 0) {
                g_usb.last_write_us = time_us_64();
                buf += written;
                len -= written;
                continue;
            }
        }
        // Reached only when nothing was accepted; pushes out what is still queued so that room can
        // appear.
        tud_cdc_n_write_flush(if_num);
        if (!host_present()) {
            break;
        }
        if (tud_cdc_n_write_available(if_num) > 0) {
            continue;
        }
        // If the last write was 2 s before this call, the window starts at start_us and a stuck
        // host costs 500 ms, not an instant drop.
        const uint64_t since = g_usb.last_write_us > start_us ? g_usb.last_write_us : start_us;
        if (time_us_64() - since >= kNoProgressUs) {
            break;  // the host does not read: the rest is dropped
        }
        // Sleeping lets the USB service thread run and drain the buffer.
        molt_delay_tick(1);
    }
}

int32_t molt_hal_cdc_receive(uint8_t if_num, uint8_t* buf, size_t length) {
    molt_check(g_usb.mutex != nullptr);
    molt_check(buf != nullptr || length == 0);
    // Asked before locking, so polling an empty port returns at once even while a send holds the
    // lock.
    if (!host_present() || tud_cdc_n_available(if_num) == 0) {
        return kNothingToRead;
    }
    PortLock lock;
    // Asked again because the host or the data may have gone during the wait for the lock.
    if (!lock.held() || !host_present() || tud_cdc_n_available(if_num) == 0) {
        return kNothingToRead;
    }
    const uint32_t max = length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
    const uint32_t count = tud_cdc_n_read(if_num, buf, max);
    // A zero count, as with a length of 0, also becomes -3, so callers never see 0.
    return count == 0 ? kNothingToRead : static_cast<int32_t>(count > INT32_MAX ? INT32_MAX : count);
}

void molt_hal_cdc_receive_flush(uint8_t if_num) {
    molt_check(g_usb.mutex != nullptr);
    PortLock lock;
    tud_cdc_n_read_flush(if_num);
}

// ---- stack callbacks (USB service thread) ----

void tud_mount_cb(void) {
    g_usb.connected = true;
    const CdcCallbacks* cb = g_usb.callbacks;
    if (cb && cb->state_callback) {
        cb->state_callback(g_usb.context, 1);
    }
}

void tud_suspend_cb(bool remote_wakeup_en) {
    (void)remote_wakeup_en;
    g_usb.connected = false;
    // Cleared without a ctrl_line_callback; the user hears only state 0.
    g_usb.line_state = 0;
    const CdcCallbacks* cb = g_usb.callbacks;
    if (cb && cb->state_callback) {
        cb->state_callback(g_usb.context, 0);
    }
}

void tud_cdc_line_state_cb(uint8_t itf, bool dtr, bool rts) {
    molt_check(itf == 0);
    // DTR and RTS both set give 1 | 2 = 3; DTR alone gives 1.
    const uint8_t state = static_cast<uint8_t>((dtr ? 1 : 0) | (rts ? 2 : 0));
    // Stored even with no callbacks installed, for the set that comes later.
    g_usb.line_state = state;
    const CdcCallbacks* cb = g_usb.callbacks;
    if (cb && cb->ctrl_line_callback) {
        cb->ctrl_line_callback(g_usb.context, state);
    }
}

// Only a signal: the bytes stay in the stack until molt_hal_cdc_receive fetches them.
void tud_cdc_rx_cb(uint8_t itf) {
    molt_check(itf == 0);
    const CdcCallbacks* cb = g_usb.callbacks;
    if (cb && cb->rx_ep_callback) {
        cb->rx_ep_callback(g_usb.context);
    }
}

void tud_cdc_tx_complete_cb(uint8_t itf) {
    molt_check(itf == 0);
    const CdcCallbacks* cb = g_usb.callbacks;
    if (cb && cb->tx_ep_callback) {
        cb->tx_ep_callback(g_usb.context);
    }
}
}  // extern "C"
