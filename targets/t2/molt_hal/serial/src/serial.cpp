/*
 * Drives two hardware UARTs and a transmit-only PIO port behind one handle interface. Calls turn
 * the handle's id into a row of fixed pin resources and an entry of changing state; a null uart in
 * the row selects the PIO path. Interrupt use needs init, then callbacks, then async_rx_start;
 * from there serial_irq reports events and the consumer fetches the bytes itself. The handler and
 * thread code share the callbacks, the throttle flag and the interrupt mask, so thread code
 * changes the mask inside a critical section.
 */
#include <molt_hal/serial.h>

#include <array>

#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt_hal/gpio.h>
#include <molt_hal/interrupt.h>
#include <molt_hal/resources.h>
#include <platform/rp2350/uart.h>
#include <uart_pio/uart_pio.h>

#include "serial_port.h"

namespace {

constexpr uint32_t kMinBaud = 10;
constexpr uint32_t kMaxBaud = 7800000;
// Receive FIFO trigger level "half full" (16 of 32) in UARTIFLS.RXIFLSEL.
constexpr uint32_t kRxTriggerHalf = 2;
// The level interrupt alone would leave a message shorter than the trigger, say 5 bytes, waiting
// in the FIFO unannounced; the receive time-out reports it.
constexpr uint32_t kRxInterrupts = UART_UARTIMSC_RXIM_BITS | UART_UARTIMSC_RTIM_BITS;
constexpr uint32_t kErrorInterrupts = UART_UARTIMSC_FEIM_BITS | UART_UARTIMSC_PEIM_BITS |
                                      UART_UARTIMSC_BEIM_BITS | UART_UARTIMSC_OEIM_BITS;

struct SerialResources {
    uart_inst_t* uart;  // null: the PIO transmitter
    GpioAltFn function;
    const GpioPin* tx;
    const GpioPin* rx;
    const GpioPin* rts;  // none on this board
    const GpioPin* cts;
    // MoltHalInterruptIdMax for the PIO port, which never attaches a handler.
    MoltHalInterruptId interrupt;
};

// Indexed by MoltHalSerialId, so the rows must stay in the order of that enum.
const std::array<SerialResources, MoltHalSerialIdMax> molt_hal_serial_resources = {{
    {uart0, GpioAltFn2Uart, &gpio_uart0_tx, &gpio_uart0_rx, nullptr, nullptr,
     MoltHalInterruptIdUart0},
    {uart1, GpioAltFn2Uart, &gpio_uart1_tx, &gpio_uart1_rx, nullptr, nullptr,
     MoltHalInterruptIdUart1},
    {nullptr, GpioAltFnUnused, &gpio_debug_tx, nullptr, nullptr, nullptr, MoltHalInterruptIdMax},
}};

// State of one port. The volatile fields are those that thread code and interrupt-time code may
// both touch.
struct MoltHalSerial {
    MoltHalSerialHandle* handle = nullptr;
    volatile MoltHalSerialRxCallback rx_callback = nullptr;
    volatile MoltHalSerialTxCallback tx_callback = nullptr;
    void* volatile callback_context = nullptr;
    uint32_t baud_rate = 0;
    bool initialised = false;
    volatile bool async = false;
    volatile bool rx_throttled = false;  // receive-level interrupt masked until bytes are taken
};

std::array<MoltHalSerial, MoltHalSerialIdMax> serials;

// Doubles as the argument check of the calls that take a handle: a null handle crashes, and an id
// of 3 or more fails the check before it can index the array.
MoltHalSerial& port_of(MoltHalSerialHandle* handle) {
    if (!handle) {
        molt_crash("Serial: handle is NULL");
    }
    molt_check(handle->id < MoltHalSerialIdMax);
    return serials[handle->id];
}

// Checks nothing itself, so a public call has to go through port_of first.
const SerialResources& resources_of(MoltHalSerialHandle* handle) {
    return molt_hal_serial_resources[handle->id];
}

// Null pins are skipped, which lets init pass the unwired RTS and CTS entries without testing
// them.
void configure_pin(const GpioPin* pin, GpioAltFn function) {
    if (pin) {
        molt_hal_gpio_init_ex(pin, GpioModeOutputPushPull, GpioPullUp, GpioSpeedFast, function);
    }
}

void release_pin(const GpioPin* pin) {
    if (pin) {
        molt_hal_gpio_init_ex(pin, GpioModeInput, GpioPullNo, GpioSpeedLow, GpioAltFnUnused);
    }
}

// Runs in the UART interrupt.
void serial_irq(void* context) {
    auto* handle = static_cast<MoltHalSerialHandle*>(context);
    MoltHalSerial& port = serials[handle->id];
    uart_hw_t* hw = uart_get_hw(resources_of(handle).uart);
    // One snapshot of the conditions that are both raised and unmasked. Only bits seen here are
    // cleared later, so another kind of condition arising in the meantime stays pending.
    const uint32_t mis = hw->mis;

    if (mis & UART_UARTMIS_TXMIS_BITS) {
        // Re-armed by the next non-blocking transmit.
        hw_clear_bits(&hw->imsc, UART_UARTIMSC_TXIM_BITS);
        // Masking and clearing come before the callback, because it may send the next byte and arm
        // the interrupt again; masking afterwards would undo that and the transmit chain would
        // stop.
        hw->icr = UART_UARTMIS_TXMIS_BITS;
        // Read once into a local, so the pointer tested is also the pointer called.
        if (MoltHalSerialTxCallback tx = port.tx_callback) {
            tx(handle, MoltHalSerialTxEventComplete, port.callback_context);
        }
    }

    // Conditions pending together are merged into one callback: data with an overrun gives 1 | 32
    // = 33.
    uint32_t events = 0;
    if (mis & UART_UARTMIS_RXMIS_BITS) {
        events |= MoltHalSerialRxEventData;
    }
    if (mis & UART_UARTMIS_RTMIS_BITS) {
        events |= MoltHalSerialRxEventIdle;
    }
    if (mis & UART_UARTMIS_OEMIS_BITS) {
        events |= MoltHalSerialRxEventOverrunError;
    }
    if (mis & UART_UARTMIS_BEMIS_BITS) {
        events |= MoltHalSerialRxEventBreakError;
    }
    if (mis & UART_UARTMIS_FEMIS_BITS) {
        events |= MoltHalSerialRxEventFrameError;
    }
    if (mis & UART_UARTMIS_PEMIS_BITS) {
        events |= MoltHalSerialRxEventParityError;
    }
    const uint32_t rx_conditions = mis & (kRxInterrupts | kErrorInterrupts);
    if (rx_conditions) {
        // Every reported condition is cleared, so a consumer that leaves bytes in the FIFO
        // (its buffer is full) is not called again until new data or a new time-out arrives.
        hw->icr = rx_conditions;
        if (MoltHalSerialRxCallback rx = port.rx_callback) {
            rx(handle, static_cast<MoltHalSerialRxEvent>(events), port.callback_context);
        }
        // A FIFO still at its trigger level means the consumer had no room. The level interrupt
        // would fire again at once, so it rests until the consumer takes bytes; meanwhile the
        // receive time-out still reports new arrivals.
        if ((hw->ris & UART_UARTMIS_RXMIS_BITS) && (hw->imsc & UART_UARTIMSC_RXIM_BITS)) {
            // The status is read again after the callback, so a consumer that drained the FIFO is
            // not throttled. Testing the mask as well leaves the flag alone if the callback has
            // just stopped reception.
            hw_clear_bits(&hw->imsc, UART_UARTIMSC_RXIM_BITS);
            port.rx_throttled = true;
        }
    }
}

}  // namespace

namespace molt::hal {
// Takes an id in place of a handle, so a port can be asked about without holding it;
// MoltHalSerialIdMax and above give false without indexing the array.
bool serial_is_initialised(MoltHalSerialId id) { return id < MoltHalSerialIdMax && serials[id].initialised; }
}  // namespace molt::hal

extern "C" void molt_hal_serial_init(MoltHalSerialHandle* handle, uint32_t baud_rate) {
    MoltHalSerial& port = port_of(handle);
    molt_check(!port.initialised);
    const SerialResources& res = resources_of(handle);
    port.handle = handle;
    if (!res.uart) {
        uart_pio_init(baud_rate, res.tx->pin);
        port.baud_rate = baud_rate;
        port.initialised = true;
        return;
    }
    // uart_init returns the rate its divider really achieves, which can differ slightly from the
    // request; the PIO branch stores the requested rate.
    port.baud_rate = uart_init(res.uart, baud_rate);
    configure_pin(res.tx, res.function);
    configure_pin(res.rx, res.function);
    configure_pin(res.rts, res.function);
    configure_pin(res.cts, res.function);
    uart_set_format(res.uart, 8, 1, UART_PARITY_NONE);
    uart_set_hw_flow(res.uart, false, false);
    uart_set_fifo_enabled(res.uart, true);
    // Each read of the data register takes one entry off the FIFO, so the loop ends when input
    // from before or during setup is gone and the first reader sees only new bytes.
    while (uart_is_readable(res.uart)) {
        (void)uart_get_hw(res.uart)->dr;
    }
    // Set last, so the port is not reported as initialised while it is half configured.
    port.initialised = true;
}

extern "C" void molt_hal_serial_deinit(MoltHalSerialHandle* handle) {
    MoltHalSerial& port = port_of(handle);
    const SerialResources& res = resources_of(handle);
    // The handler has to be masked and detached before the UART is shut down and the callbacks it
    // uses are cleared.
    if (port.async) {
        molt_hal_serial_async_rx_stop(handle);
    }
    if (!res.uart) {
        uart_pio_deinit();
    } else if (port.initialised) {
        // Skipped when the port is not initialised, so a repeated deinit touches neither the UART
        // nor its pins.
        uart_deinit(res.uart);
        // The pins become plain inputs without a pull, so a released port no longer drives its
        // transmit line.
        release_pin(res.tx);
        release_pin(res.rx);
        release_pin(res.rts);
        release_pin(res.cts);
    }
    port.rx_callback = nullptr;
    port.tx_callback = nullptr;
    port.callback_context = nullptr;
    port.initialised = false;
}

extern "C" void molt_hal_serial_set_config(MoltHalSerialHandle* handle,
                                           MoltHalSerialConfigDataBits data_bits,
                                           MoltHalSerialConfigParity parity,
                                           MoltHalSerialConfigStopBits stop_bits) {
    // Called only for its checks on the handle; the port state is not needed here.
    port_of(handle);
    const SerialResources& res = resources_of(handle);
    if (!res.uart) {
        return;
    }
    if (data_bits > MoltHalSerialConfigDataBits8) {
        molt_crash("Serial: Invalid data bits");
    }
    uart_parity_t sdk_parity = UART_PARITY_NONE;
    switch (parity) {
    case MoltHalSerialConfigParityNone:
        sdk_parity = UART_PARITY_NONE;
        break;
    case MoltHalSerialConfigParityEven:
        sdk_parity = UART_PARITY_EVEN;
        break;
    case MoltHalSerialConfigParityOdd:
        sdk_parity = UART_PARITY_ODD;
        break;
    default:
        molt_crash("Serial: Invalid parity");
    }
    if (stop_bits > MoltHalSerialConfigStopBits2) {
        molt_crash("Serial: Invalid stop bits");
    }
    // The line format must not change while the UART is enabled, so it is switched off around the
    // change. A UART that was already off stays off.
    const bool enabled = uart_is_enabled(res.uart);
    uart_hw_t* hw = uart_get_hw(res.uart);
    if (enabled) {
        hw_clear_bits(&hw->cr, UART_UARTCR_UARTEN_BITS);
    }
    // The enums count from zero: DataBits8 is 3 and gives 5 + 3 = 8 bits, StopBits2 is 1 and gives
    // 1 + 1 = 2.
    uart_set_format(res.uart, 5u + data_bits, 1u + stop_bits, sdk_parity);
    if (enabled) {
        hw_set_bits(&hw->cr, UART_UARTCR_UARTEN_BITS);
    }
}

extern "C" void molt_hal_serial_set_hw_flow_control(MoltHalSerialHandle* handle,
                                                    MoltHalSerialHwFlowControl flow_control) {
    port_of(handle);
    const SerialResources& res = resources_of(handle);
    molt_check(flow_control <= MoltHalSerialHwFlowControlRtsCts);
    // The modes are bit flags, so RtsCts, 3, sets both of these.
    const bool rts = flow_control & MoltHalSerialHwFlowControlRts;
    const bool cts = flow_control & MoltHalSerialHwFlowControlCts;
    // Flow control needs its pins; this board wires none.
    molt_check(!rts || res.rts);
    molt_check(!cts || res.cts);
    if (res.uart) {
        // The SDK call takes CTS before RTS.
        uart_set_hw_flow(res.uart, cts, rts);
    }
}

extern "C" bool molt_hal_serial_is_baud_rate_supported(MoltHalSerialHandle* handle,
                                                       uint32_t baud_rate) {
    port_of(handle);
    // The handle is only checked, as one range serves all the ports. Both ends are included: 10
    // passes, 9 does not.
    return baud_rate >= kMinBaud && baud_rate <= kMaxBaud;
}

extern "C" void molt_hal_serial_tx(MoltHalSerialHandle* handle, const uint8_t* buffer,
                                   size_t buffer_size, uint32_t) {
    MoltHalSerial& port = port_of(handle);
    molt_check(buffer);
    molt_check(buffer_size > 0);
    molt_check(port.initialised);
    const SerialResources& res = resources_of(handle);
    if (!res.uart) {
        uart_pio_blocking_tx(buffer, buffer_size);
        return;
    }
    uart_hw_t* hw = uart_get_hw(res.uart);
    for (size_t i = 0; i < buffer_size; i++) {
        // Spins while the transmit FIFO is full.
        while (!uart_is_writable(res.uart)) {
        }
        hw->dr = buffer[i];
    }
    // The loop ends with bytes possibly still in the FIFO. Waiting for them lets the caller
    // deinitialise the port or change its format straight afterwards without cutting off the tail.
    uart_tx_wait_blocking(res.uart);
}

extern "C" void molt_hal_serial_tx_non_blocking(MoltHalSerialHandle* handle, uint8_t byte) {
    MoltHalSerial& port = port_of(handle);
    molt_check(port.initialised);
    const SerialResources& res = resources_of(handle);
    if (!res.uart) {
        // The PIO port sends the byte with its blocking call, and no transmit callback follows.
        uart_pio_blocking_tx(&byte, 1);
        return;
    }
    uart_hw_t* hw = uart_get_hw(res.uart);
    // A byte written to a full FIFO would be lost, so having room is a precondition here and not
    // something to wait for.
    molt_check(uart_is_writable(res.uart));
    hw->dr = byte;
    // Without async no handler is attached, and an armed interrupt would have nobody to serve it.
    if (port.async && port.tx_callback) {
        // The handler masks the transmit interrupt once it fired; arm it again for this byte.
        molt::CriticalSection critical;
        hw_set_bits(&hw->imsc, UART_UARTIMSC_TXIM_BITS);
    }
}

extern "C" bool molt_hal_serial_tx_ready(MoltHalSerialHandle* handle) {
    MoltHalSerial& port = port_of(handle);
    const SerialResources& res = resources_of(handle);
    if (!res.uart) {
        // The PIO send does its own waiting, so its caller needs no check for room.
        return true;
    }
    molt_check(port.initialised);
    return uart_is_writable(res.uart);
}

extern "C" size_t molt_hal_serial_rx_data_non_blocking(MoltHalSerialHandle* handle, uint8_t* data,
                                                       size_t data_size) {
    MoltHalSerial& port = port_of(handle);
    const SerialResources& res = resources_of(handle);
    if (!res.uart) {
        return 0;
    }
    // A null buffer is accepted only with a size of zero, where the loop never writes.
    molt_check(data || data_size == 0);
    molt_check(port.initialised);
    uart_hw_t* hw = uart_get_hw(res.uart);
    size_t count = 0;
    while (count < data_size && uart_is_readable(res.uart)) {
        // The register carries error flags above the data; the mask keeps the eight data bits.
        data[count++] = static_cast<uint8_t>(hw->dr & 0xFF);
    }
    // Taking even one byte counts as the consumer having room again and ends the throttling. With
    // count at 0 the level interrupt stays masked.
    if (count > 0 && port.rx_throttled) {
        molt::CriticalSection critical;
        // Tested inside the critical section: if reception has been stopped, the mask must stay at
        // zero and only the flag is reset.
        if (port.async) {
            hw_set_bits(&hw->imsc, UART_UARTIMSC_RXIM_BITS);
        }
        port.rx_throttled = false;
    }
    return count;
}

extern "C" void molt_hal_serial_set_callback(MoltHalSerialHandle* handle,
                                             MoltHalSerialTxCallback tx_callback,
                                             MoltHalSerialRxCallback rx_callback, void* context) {
    MoltHalSerial& port = port_of(handle);
    // The three fields have to change as one, or an interrupt between the writes could pass the
    // old context to a new callback.
    molt::CriticalSection critical;
    port.tx_callback = tx_callback;
    port.rx_callback = rx_callback;
    port.callback_context = context;
}

extern "C" void molt_hal_serial_async_rx_start(MoltHalSerialHandle* handle, bool report_errors) {
    MoltHalSerial& port = port_of(handle);
    // One callback is enough: a port may run this way for transmit events alone.
    molt_check(port.rx_callback || port.tx_callback);
    const SerialResources& res = resources_of(handle);
    if (!res.uart) {
        return;
    }
    molt_check(port.initialised);
    molt_check(!port.async);
    uart_hw_t* hw = uart_get_hw(res.uart);
    // Keeps the handler from running until the callbacks, the async flag and the mask all agree.
    molt::CriticalSection critical;
    molt_hal_interrupt_set_isr(res.interrupt, &serial_irq, handle);
    uint32_t mask = 0;
    if (port.rx_callback) {
        // Only the receive field of the trigger register is rewritten; the transmit level keeps
        // its setting.
        mask |= kRxInterrupts;
        hw_write_masked(&hw->ifls, kRxTriggerHalf << UART_UARTIFLS_RXIFLSEL_LSB,
                        UART_UARTIFLS_RXIFLSEL_BITS);
    }
    // Armed from the start; serial_irq masks it after it fires, and the next non-blocking send
    // arms it again.
    if (port.tx_callback) {
        mask |= UART_UARTIMSC_TXIM_BITS;
    }
    // Without this the error bits stay masked and never reach the event mask handed to the
    // callback.
    if (report_errors) {
        mask |= kErrorInterrupts;
    }
    port.async = true;
    // Assigned whole, so bits left from earlier use are dropped, and written last, when the
    // handler is attached and async is set.
    hw->imsc = mask;
}

extern "C" void molt_hal_serial_async_rx_stop(MoltHalSerialHandle* handle) {
    MoltHalSerial& port = port_of(handle);
    const SerialResources& res = resources_of(handle);
    // Returns early when nothing is running, so stopping twice changes nothing.
    if (!res.uart || !port.async) {
        return;
    }
    uart_hw_t* hw = uart_get_hw(res.uart);
    molt::CriticalSection critical;
    // Clears the whole mask, which ends transmit events too. It precedes detaching the handler, so
    // no source is still enabled when the handler goes.
    hw->imsc = 0;
    port.async = false;
    // A throttle left over from this run must not carry into the next start.
    port.rx_throttled = false;
    molt_hal_interrupt_set_isr(res.interrupt, nullptr, nullptr);
}
