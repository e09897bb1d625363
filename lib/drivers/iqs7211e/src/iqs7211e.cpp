// IQS7211E driver: one step of the start-up sequence or one finger data read per window.
//
// A window is held across the transfers of one step (the bus stays acquired, repeated starts
// between them); the step's last transfer ends with a stop, which closes the window. Whatever
// ends a window, the last transfer or a failed one, releases the bus and clears `ready`, then
// looks at RDY again: a window that opened meanwhile is served, not lost with its edge.
#include <iqs7211e/iqs7211e.h>

#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <platform/rp2350/ram_func.h>

#include <new>
#include <string.h>

namespace {

// Runs the trackpad from its RDY line: the interrupt sets `ready`, the caller polls it and calls
// iqs7211e_run, and each transfer step ends in window_end, which clears it. iqs7211e_init must
// come first, as it resets the chip and installs the interrupt. iqs7211e_run then drives init_step
// until the sequence is done, and after that alternates between reading a block and checking it
// for a reset. The getters return the last good block from `data` without a lock, so they belong
// on the thread that calls iqs7211e_run.
constexpr const char* kTag = "Iqs7211e";
constexpr uint32_t kTimeoutUs = 1000000;
constexpr uint32_t kRdyPulseMs = 20;
constexpr size_t kDataBlockSize = 20;  // registers 0x0E..0x17

// System control (0x33) and config settings (0x34) bits the driver sets.
constexpr uint16_t kSysControlTpReAti = 1u << 5;
constexpr uint16_t kSysControlAckReset = 1u << 7;
constexpr uint16_t kSysControlSwReset = 1u << 9;
constexpr uint16_t kConfigEventMode = 1u << 8;

// `size` counts the bytes used in `data`, two per register address: 14 bytes at 0x21 fill 0x21 to
// 0x27, and the next block starts at 0x28. The limit of 30 must agree with the frame in
// write_block.
struct SettingsBlock {
    uint8_t start;
    uint8_t size;
    uint8_t data[30];
};

// The settings image, one transfer per block; 16-bit registers low byte first.
constexpr SettingsBlock kSettings[] = {
    {0x1F, 4, {0xA1, 0x00, 0x19, 0x00}},
    {0x21, 14, {0xE1, 0x0B, 0x08, 0x32, 0x2C, 0x01, 0x32, 0x00, 0x23, 0x02, 0x02, 0x14, 0xC8, 0x00}},
    {0x28, 22, {0x0A, 0x00, 0x32, 0x00, 0x14, 0x00, 0x50, 0x00, 0xA0, 0x00, 0x0A,
                0x00, 0x3C, 0x00, 0x0A, 0x00, 0x0A, 0x00, 0x05, 0x08, 0x64, 0x00}},
    {0x33, 6, {0x00, 0x00, 0x2C, 0x06, 0x00, 0x00}},
    {0x36, 4, {0x2A, 0x03, 0x00, 0x0E}},
    {0x38, 6, {0x4B, 0x32, 0x08, 0x00, 0x04, 0x04}},
    {0x3B, 4, {0xDC, 0x08, 0xF0, 0x10}},
    {0x3D, 8, {0x02, 0x1A, 0x02, 0x1A, 0x03, 0x8C, 0x67, 0x9C}},
    {0x41, 18, {0x28, 0x07, 0x05, 0x01, 0xE8, 0x03, 0x20, 0x03, 0x06,
                0x00, 0x7C, 0x00, 0x07, 0x80, 0x14, 0x03, 0x14, 0x14}},
    {0x4A, 2, {0x00, 0x00}},
    {0x4B, 22, {0x0B, 0x0F, 0x96, 0x00, 0x96, 0x00, 0x32, 0x00, 0x2C, 0x01, 0x96,
                0x00, 0xC8, 0x00, 0xC8, 0x00, 0x64, 0x00, 0x64, 0x00, 0x17, 0x1E}},
    {0x56, 14, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0C, 0x00}},
    {0x5D, 30, {0x05, 0xFF, 0x04, 0x05, 0x01, 0x05, 0x05, 0x02, 0xFF, 0x05, 0x03, 0xFF, 0x05, 0x07, 0x0B,
                0x05, 0x08, 0x0C, 0x05, 0x09, 0x0D, 0x05, 0x0A, 0xFF, 0x05, 0x0E, 0x12, 0x05, 0x0F, 0x13}},
    {0x6C, 30, {0x05, 0x10, 0x14, 0x05, 0x11, 0xFF, 0x05, 0x15, 0x19, 0x05, 0x16, 0x1A, 0x05, 0x17, 0x1B,
                0x05, 0x18, 0xFF, 0x05, 0xFF, 0x20, 0x05, 0x1D, 0x21, 0x05, 0x1E, 0xFF, 0x05, 0x1F, 0xFF}},
    {0x7B, 3, {0x05, 0xFF, 0xFF}},
};

}  // namespace

struct Iqs7211e {
    const MoltHalI2cBusHandle* i2c_handle;
    const GpioPin* pin_rdy;
    uint8_t address;
    // Written by the interrupt as well as by the thread, hence volatile.
    volatile bool ready;
    // True while the driver holds the bus. Only session_begin and window_end change it, which
    // keeps acquire and release paired.
    volatile bool i2c_session_active;
    Iqs7211eState state;
    Iqs7211eInitState init_state;
    // All zero until the first block is read, then replaced as a whole.
    Iqs7211eData data;
    Iqs7211eCallback input_callback;
    Iqs7211eCallback event_callback;
    // Shared by both callbacks.
    void* callback_context;
};

namespace {

// `ready` is set before the callback, so a thread woken by it already sees the window. The
// callback runs in interrupt context and must not block or use the bus.
PLATFORM_RAM_FUNC void iqs7211e_interrupt_handler(void* context) {
    auto* d = static_cast<Iqs7211e*>(context);
    d->ready = true;
    if (d->input_callback) {
        d->input_callback(d->callback_context);
    }
}

void session_begin(Iqs7211e& d) {
    // Each transfer of a step calls this, but only the first takes the bus; a second acquire
    // without a release would break the pairing.
    if (!d.i2c_session_active) {
        molt_hal_i2c_acquire(d.i2c_handle);
        d.i2c_session_active = true;
    }
}

// The window is over: the bus goes back and `ready` waits for the next one. After a served
// window RDY is read again, since the next window may have opened before `ready` was cleared and
// its edge would be lost. After a failed transfer the next edge is awaited instead: a line that
// stays low (a chip that does not answer, a fault on the board) must not make a retry loop.
void window_end(Iqs7211e& d, bool served = true) {
    if (d.i2c_session_active) {
        d.i2c_session_active = false;
        molt_hal_i2c_release(d.i2c_handle);
    }
    // The clear must come before the pin is read. A window that opens between the two is seen as a
    // low line; in the opposite order its edge would set `ready` and the clear would wipe it out.
    d.ready = false;
    if (served && !molt_hal_gpio_read(d.pin_rdy)) {
        d.ready = true;
    }
}

// `last` picks the ending: a stop that closes the window, or no stop so that the step can go on.
// On false the window has already been ended, so the caller must simply return.
bool read_reg(Iqs7211e& d, uint8_t reg, uint16_t* value, bool last) {
    session_begin(d);
    // No stop after the register number, since a stop would close the window before the value is
    // read.
    if (molt_hal_i2c_master_tx_blocking_nostop(d.i2c_handle, d.address, &reg, 1, kTimeoutUs) < 0) {
        molt_log_print_format(MoltLogLevelError, kTag,
                              "Failed to write reg address 0x%02X for reading", reg);
        window_end(d, false);
        return false;
    }
    // The low byte arrives first: 58 04 is 0x0458.
    uint8_t bytes[2] = {};
    const int result =
        last ? molt_hal_i2c_master_rx_blocking(d.i2c_handle, d.address, bytes, 2, kTimeoutUs)
             : molt_hal_i2c_master_rx_blocking_nostop(d.i2c_handle, d.address, bytes, 2,
                                                      kTimeoutUs);
    if (result < 0) {
        molt_log_print_format(MoltLogLevelError, kTag, "Failed to read reg 0x%02X", reg);
        window_end(d, false);
        return false;
    }
    *value = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    // Otherwise the bus stays held for the next transfer of the same step.
    if (last) {
        window_end(d);
    }
    return true;
}

bool write_block(Iqs7211e& d, uint8_t reg, const uint8_t* data, size_t size, bool last) {
    // One byte for the register number plus the largest settings block; register and data have to
    // travel in one transfer.
    uint8_t frame[1 + 30];
    molt_check(size <= sizeof(frame) - 1);
    frame[0] = reg;
    memcpy(frame + 1, data, size);
    session_begin(d);
    const int result =
        last ? molt_hal_i2c_master_tx_blocking(d.i2c_handle, d.address, frame, size + 1, kTimeoutUs)
             : molt_hal_i2c_master_tx_blocking_nostop(d.i2c_handle, d.address, frame, size + 1,
                                                      kTimeoutUs);
    if (result < 0) {
        molt_log_print_format(MoltLogLevelError, kTag, "Failed to write reg 0x%02X", reg);
        window_end(d, false);
        return false;
    }
    if (last) {
        window_end(d);
    }
    return true;
}

// Read-modify-write of a control bit; the write ends the window.
bool set_bit(Iqs7211e& d, uint8_t reg, uint16_t bit) {
    // The register is read first so that its other bits survive, and without a stop so that the
    // write falls in the same window.
    uint16_t value = 0;
    if (!read_reg(d, reg, &value, false)) {
        return false;
    }
    value |= bit;
    // Low byte first: the software reset bit 0x0200 alone would go out as 00 02.
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    return write_block(d, reg, bytes, 2, true);
}

// Sends the whole image in one window. If a block fails, the next window starts again from the
// first block, so the chip is not left with a partly loaded image.
bool write_settings(Iqs7211e& d) {
    constexpr size_t count = sizeof(kSettings) / sizeof(kSettings[0]);
    for (size_t i = 0; i < count; i++) {
        // Only the final block ends with a stop; one sent earlier would close the window with
        // settings still to come.
        if (!write_block(d, kSettings[i].start, kSettings[i].data, kSettings[i].size,
                         i + 1 == count)) {
            return false;
        }
    }
    return true;
}

bool iqs7211e_read_data(Iqs7211e& d) {
    // Without an open window there is nothing to read, and the bus is not touched.
    if (!d.ready) {
        return false;
    }
    session_begin(d);
    const uint8_t reg = Iqs7211eRegGestures;
    uint8_t bytes[kDataBlockSize] = {};
    bool ok = molt_hal_i2c_master_tx_blocking_nostop(d.i2c_handle, d.address, &reg, 1,
                                                     kTimeoutUs) >= 0;
    // Skipped when the register number could not be sent; both failures share the log line and the
    // cleanup below.
    ok = ok && molt_hal_i2c_master_rx_blocking(d.i2c_handle, d.address, bytes, sizeof(bytes),
                                               kTimeoutUs) >= 0;
    // `data` changes only after a complete read, so a failed one leaves the previous block for the
    // getters.
    if (ok) {
        uint16_t words[kDataBlockSize / 2];
        for (size_t i = 0; i < kDataBlockSize / 2; i++) {
            words[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
        }
        // The copy maps words straight onto the bit fields, lowest bit first, so the struct must
        // have no padding. The finger count, for example, is bits 8 and 9 of the second word.
        static_assert(sizeof(Iqs7211eData) == sizeof(words));
        memcpy(&d.data, words, sizeof(words));
    } else {
        molt_log_print_format(MoltLogLevelError, kTag, "Failed to read data block");
    }
    // A failed read waits for a new edge, a good one also looks at the line.
    window_end(d, ok);
    return ok;
}

// One step of the start-up sequence; a failed transfer leaves the step to the next window.
void init_step(Iqs7211e& d) {
    switch (d.init_state) {
        case Iqs7211eInitStateVerifyProduct: {
            uint16_t product = 0, major = 0, minor = 0;
            // All three reads share one window, and the third carries the stop. A failed read
            // skips the rest, having already ended the window.
            if (!read_reg(d, Iqs7211eRegProductNum, &product, false) ||
                !read_reg(d, Iqs7211eRegMajorVersion, &major, false) ||
                !read_reg(d, Iqs7211eRegMinorVersion, &minor, true)) {
                return;
            }
            if (product != IQS7211E_PRODUCT_NUMBER) {
                // Something else answers at this address: leave it alone from now on.
                molt_log_print_format(MoltLogLevelError, kTag,
                                      "\t\tDevice is not a IQS7211E! Read 0x%04X, need 0x%04X",
                                      product, IQS7211E_PRODUCT_NUMBER);
                // With both states cleared, iqs7211e_run makes no more transfers for this
                // instance.
                d.state = Iqs7211eStateNone;
                d.init_state = Iqs7211eInitStateNone;
                return;
            }
            d.init_state = Iqs7211eInitStateReadReset;
            return;
        }
        case Iqs7211eInitStateReadReset: {
            uint16_t flags = 0;
            if (read_reg(d, Iqs7211eRegInfoFlags, &flags, true)) {
                Iqs7211eInfoFlags info;
                memcpy(&info, &flags, sizeof(info));
                // A set flag means the chip has come out of reset and needs its settings. If it is
                // clear, for example because the chip kept running through a restart of the
                // processor, a reset is forced and the flag is read again.
                d.init_state = info.show_reset ? Iqs7211eInitStateUpdateSettings
                                               : Iqs7211eInitStateChipReset;
            }
            return;
        }
        case Iqs7211eInitStateChipReset:
            if (set_bit(d, Iqs7211eRegSysControl, kSysControlSwReset)) {
                // Goes back to the flag check and not on to the settings, so the upload waits
                // until the chip itself reports the reset.
                d.init_state = Iqs7211eInitStateReadReset;
            }
            return;
        case Iqs7211eInitStateUpdateSettings:
            if (write_settings(d)) {
                // The settings precede the ATI step, so that the tuning works with them.
                d.init_state = Iqs7211eInitStateAckReset;
            }
            return;
        case Iqs7211eInitStateAckReset:
            // If the flag stayed set, the reset check after the first finger read would take it
            // for a new reset and start the sequence again.
            if (set_bit(d, Iqs7211eRegSysControl, kSysControlAckReset)) {
                d.init_state = Iqs7211eInitStateAti;
            }
            return;
        case Iqs7211eInitStateAti:
            if (set_bit(d, Iqs7211eRegSysControl, kSysControlTpReAti)) {
                d.init_state = Iqs7211eInitStateWaitForAti;
            }
            return;
        case Iqs7211eInitStateWaitForAti: {
            uint16_t flags = 0;
            if (read_reg(d, Iqs7211eRegInfoFlags, &flags, true)) {
                Iqs7211eInfoFlags info;
                memcpy(&info, &flags, sizeof(info));
                // While the flag is set the state stays as it is, and the flags are read again in
                // the next window.
                if (!info.re_ati_occurred) {
                    d.init_state = Iqs7211eInitStateReadData;
                }
            }
            return;
        }
        case Iqs7211eInitStateReadData:
            // Fills `data` before normal running begins. The event callback is not called for this
            // block.
            if (iqs7211e_read_data(d)) {
                d.init_state = Iqs7211eInitStateActivateEventMode;
            }
            return;
        case Iqs7211eInitStateActivateEventMode:
            // Left until last because event mode stops the chip from opening a window every cycle,
            // and the earlier steps need windows even when nobody touches the pad.
            if (set_bit(d, Iqs7211eRegConfigSettings, kConfigEventMode)) {
                d.init_state = Iqs7211eInitStateDone;
            }
            return;
        case Iqs7211eInitStateNone:
        case Iqs7211eInitStateCheckReset:
        case Iqs7211eInitStateDone:
            return;
    }
}

}  // namespace

extern "C" Iqs7211e* iqs7211e_init(const MoltHalI2cBusHandle* i2c_handle, const GpioPin* pin_rdy,
                                   uint8_t address) {
    molt_check(i2c_handle && pin_rdy);
    // The braces zero the whole instance, so both callbacks start as null and `ready` as false
    // before the interrupt can see them.
    auto* d = new (molt_malloc(sizeof(Iqs7211e))) Iqs7211e{};
    d->i2c_handle = i2c_handle;
    d->pin_rdy = pin_rdy;
    d->address = address;

    // RDY doubles as the chip's reset input: a low pulse outside a window restarts it. The line
    // is let go afterwards, or the chip would stay in reset and never open a window.
    molt_hal_gpio_init_simple(pin_rdy, GpioModeOutputOpenDrain);
    molt_hal_gpio_add_int_callback(pin_rdy, GpioConditionFall, iqs7211e_interrupt_handler, d);
    // The handler is off during the pulse, or the falling edge made by the driver itself would
    // count as a window.
    molt_hal_gpio_remove_int_callback(pin_rdy);
    molt_hal_gpio_write_open_drain(pin_rdy, true);
    molt_delay_ms(kRdyPulseMs);
    molt_hal_gpio_write_open_drain(pin_rdy, false);
    molt_delay_ms(kRdyPulseMs);
    molt_hal_gpio_write_open_drain(pin_rdy, true);
    molt_delay_ms(kRdyPulseMs);  // the chip boots
    molt_hal_gpio_add_int_callback(pin_rdy, GpioConditionFall, iqs7211e_interrupt_handler, d);

    d->state = Iqs7211eStateStart;
    d->init_state = Iqs7211eInitStateVerifyProduct;

    molt_hal_i2c_acquire(i2c_handle);
    const bool present = molt_hal_i2c_device_ready(i2c_handle, address, kTimeoutUs);
    molt_hal_i2c_release(i2c_handle);
    if (present) {
        molt_log_print_format(MoltLogLevelInfo, kTag, "IQS7211E device ready at address 0x%02X",
                              address);
        // Drops any window flagged while the chip booted or was probed; the first step waits for
        // the next edge.
        d->ready = false;
        return d;
    }
    molt_log_print_format(MoltLogLevelError, kTag, "IQS7211E device not ready at address 0x%02X",
                          address);
    // The handler holds a pointer to the instance, so it must be removed before the memory is
    // freed.
    molt_hal_gpio_remove_int_callback(pin_rdy);
    // Stops the driver from acting on the line once no instance owns it.
    molt_hal_gpio_init_ex(pin_rdy, GpioModeInput, GpioPullNo, GpioSpeedLow, GpioAltFnUnused);
    molt_free(d);
    return nullptr;
}

extern "C" void iqs7211e_set_input_callback(Iqs7211e* d, Iqs7211eCallback input_callback,
                                            Iqs7211eCallback event_callback, void* context) {
    molt_check(d);
    // Keeps the RDY interrupt from running between the assignments and calling a new callback with
    // the old context. Either callback may be null.
    molt::CriticalSection cs;
    d->input_callback = input_callback;
    d->event_callback = event_callback;
    d->callback_context = context;
}

extern "C" bool iqs7211e_get_ready(Iqs7211e* d) {
    molt_check(d);
    return d->ready;
}

extern "C" Iqs7211eState iqs7211e_get_state(Iqs7211e* d) {
    molt_check(d);
    return d->state;
}

extern "C" Iqs7211eInitState iqs7211e_get_init_state(Iqs7211e* d) {
    molt_check(d);
    return d->init_state;
}

// Some calls only change state and leave `ready` set. With one window open, the first call goes
// from Start to Init and the second does the product check in that same window. A caller that
// loops while iqs7211e_get_ready is true therefore passes through these steps by itself.
extern "C" void iqs7211e_run(Iqs7211e* d) {
    molt_check(d);
    switch (d->state) {
        case Iqs7211eStateNone:
            // Not an IQS7211E: windows are acknowledged by letting them time out.
            d->ready = false;
            return;
        case Iqs7211eStateStart:
            d->state = Iqs7211eStateInit;
            return;
        case Iqs7211eStateInit:
            if (d->init_state == Iqs7211eInitStateDone) {
                d->state = Iqs7211eStateRun;
                return;
            }
            if (d->ready) {
                init_step(*d);
            }
            return;
        case Iqs7211eStateRun:
            // A failed read stays in this state and raises no event.
            if (d->ready && iqs7211e_read_data(*d)) {
                // Called on the thread of iqs7211e_run after the bus has been released, so the
                // callback may use the getters.
                if (d->event_callback) {
                    d->event_callback(d->callback_context);
                }
                d->state = Iqs7211eStateCheckReset;
            }
            return;
        case Iqs7211eStateCheckReset:
            // Judges the block just read, after its event has been delivered. It needs no
            // transfer: a caller that waits for `ready` gets here at the next window, and the same
            // window then serves the next read.
            if (d->data.info_flags.show_reset) {
                d->state = Iqs7211eStateStart;
                d->init_state = Iqs7211eInitStateVerifyProduct;
            } else {
                d->state = Iqs7211eStateRun;
            }
            return;
        case Iqs7211eStateSwReset:
            d->state = Iqs7211eStateInit;
            return;
    }
}

extern "C" uint8_t iqs7211e_get_fingers_num(Iqs7211e* d) {
    molt_check(d);
    // A two-bit field, so it can be 0 to 3, while `data` holds two fingers. A loop over the count
    // must stop at 2, or finger_of fails its check.
    return d->data.info_flags.num_of_fingers;
}

namespace {
// Fingers count from 1: finger 2 is index 1. The reference points into `data`, which the next read
// overwrites.
const Iqs7211eFinger& finger_of(Iqs7211e* d, uint8_t finger) {
    molt_check(d);
    molt_check(finger == 1 || finger == 2);
    return d->data.finger[finger - 1];
}
}  // namespace

// Call it together with the y getter, with no iqs7211e_run between them, or the pair may mix two
// blocks.
extern "C" uint16_t iqs7211e_get_finger_abs_x(Iqs7211e* d, uint8_t finger) {
    return finger_of(d, finger).abs_x;
}

extern "C" uint16_t iqs7211e_get_finger_abs_y(Iqs7211e* d, uint8_t finger) {
    return finger_of(d, finger).abs_y;
}

// Like the coordinates, this is 0 until a first block has been read.
extern "C" uint16_t iqs7211e_get_finger_touch_strength(Iqs7211e* d, uint8_t finger) {
    return finger_of(d, finger).touch_strength;
}
