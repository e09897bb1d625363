/*
 * Runs two master buses, one on PIO and one on I2C0, and a slave bus on I2C1 through one set of
 * functions. Each bus carries pointers for locking and transfers, and each handle carries a
 * callback that brings its hardware up and down. Acquiring locks the bus, records the handle in
 * current_handle and starts the hardware; releasing goes back in the opposite order. Transfers
 * check current_handle, so they work only between the two. Slave traffic arrives by interrupt and
 * passes through cpu_slave_event and dispatch_slave_event to the registered callback.
 */
#include <molt_hal/i2c.h>

#include <i2c_slave/i2c_slave.h>

#include <initializer_list>

#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt/core/thread.h>
#include <molt_hal/interrupt.h>
#include <molt_hal/power.h>
#include <molt_hal/resources.h>
#include <platform/rp2350/i2c.h>
#include <platform/rp2350/pio_i2c.h>
#include <platform/rp2350/timer.h>

#include <platform/rp2350/ram_func.h>

namespace {

constexpr uint32_t kMainSpeedHz = 400000;
constexpr uint32_t kControlSpeedHz = 400000;
constexpr uint32_t kCpuSpeedHz = 1000000;
constexpr uint8_t kCpuSlaveAddress = 0x69;
// At 400 kHz one clock period is 2.5 us, so this covers four periods.
constexpr uint32_t kReleaseSettleUs = 10;
// The transfer functions take an absolute time, so the relative time-out is added to the current
// time at each call.
uint64_t deadline_after(uint32_t timeout_us) { return delayed_by_us(time_us_64(), timeout_us); }

// ---- bus drivers ----

int hw_read(void* instance, uint8_t address, uint8_t* buffer, size_t length, bool no_stop,
            uint64_t deadline_us) {
    // The cast holds because the buses that use this function keep an i2c_inst_t in their data
    // field.
    return i2c_read_blocking_until(static_cast<i2c_inst_t*>(instance), address, buffer, length,
                                   no_stop, deadline_us);
}

int hw_write(void* instance, uint8_t address, const uint8_t* buffer, size_t length, bool no_stop,
             uint64_t deadline_us) {
    return i2c_write_blocking_until(static_cast<i2c_inst_t*>(instance), address, buffer, length,
                                    no_stop, deadline_us);
}

int pio_read(void* instance, uint8_t address, uint8_t* buffer, size_t length, bool no_stop,
             uint64_t deadline_us) {
    // The instance exists only while the bus is acquired; master_bus_of has checked that before
    // this is reached.
    return pio_i2c_read_blocking(static_cast<pio_i2c_inst_t*>(instance), address, buffer, length,
                                 no_stop, deadline_us);
}

int pio_write(void* instance, uint8_t address, const uint8_t* buffer, size_t length, bool no_stop,
              uint64_t deadline_us) {
    return pio_i2c_write_blocking(static_cast<pio_i2c_inst_t*>(instance), address, buffer, length,
                                  no_stop, deadline_us);
}

// Init, deinit, lock and unlock, common to every bus.
void common_bus_event(MoltHalI2cBus* bus, MoltHalI2cBusEvent event) {
    switch (event) {
    case MoltHalI2cBusEventInit:
        // A second initialisation would lose the first mutex, so it fails here.
        molt_check(bus->mutex == nullptr);
        bus->mutex = molt_mutex_alloc(MoltMutexTypeNormal);
        bus->current_handle = nullptr;
        break;
    case MoltHalI2cBusEventDeinit:
        molt_mutex_free(bus->mutex);
        bus->mutex = nullptr;
        break;
    case MoltHalI2cBusEventLock:
        // Waits without a limit; any result but success is a failed check, so callers have no
        // status to handle.
        molt_check(molt_mutex_acquire(bus->mutex, MoltWaitForever) == MoltStatusOk);
        break;
    case MoltHalI2cBusEventUnlock:
        molt_check(molt_mutex_release(bus->mutex) == MoltStatusOk);
        break;
    case MoltHalI2cBusEventActivate:
    // Nothing is common to all buses here; hw_bus_event adds its own step for these two.
    case MoltHalI2cBusEventDeactivate:
        break;
    }
}

// The PIO bus has no enable register to switch; its hardware comes and goes in main_handle_event.
void pio_bus_event(MoltHalI2cBus* bus, MoltHalI2cBusEvent event) { common_bus_event(bus, event); }

void hw_bus_event(MoltHalI2cBus* bus, MoltHalI2cBusEvent event) {
    common_bus_event(bus, event);
    // Looked up for every event, Init included, so a bus using this function needs its data set
    // from the start.
    i2c_hw_t* hw = i2c_get_hw(static_cast<i2c_inst_t*>(bus->data));
    if (event == MoltHalI2cBusEventActivate) {
        hw->enable = I2C_IC_ENABLE_ENABLE_BITS;
    } else if (event == MoltHalI2cBusEventDeactivate) {
        hw->enable = 0;
    }
}

void configure_i2c_pins(const MoltHalI2cBus* bus) {
    for (const GpioPin* pin : {bus->sda, bus->scl}) {
        // With the I2C function selected the controller drives the pins, and the direction set by
        // the push-pull mode has no effect on them. No internal pull is enabled, so the lines
        // depend on pull-ups outside the chip.
        molt_hal_gpio_init_ex(pin, GpioModeOutputPushPull, GpioPullNo, GpioSpeedFast,
                              GpioAltFn3I2c);
        molt_hal_gpio_set_drive_strength(pin, GpioDriveStrengthMedium);
    }
}

void release_i2c_pins(const MoltHalI2cBus* bus) {
    for (const GpioPin* pin : {bus->sda, bus->scl}) {
        // Detaches the pins from the controller and leaves them as inputs, so an idle bus is not
        // driven from this side.
        molt_hal_gpio_init_ex(pin, GpioModeInput, GpioPullNo, GpioSpeedLow, GpioAltFnUnused);
    }
}

// ---- handle activation ----

void main_handle_event(const MoltHalI2cBusHandle* handle, MoltHalI2cBusHandleEvent event) {
    MoltHalI2cBus* bus = handle->bus;
    if (event == MoltHalI2cBusHandleEventActivate) {
        // Created anew at each acquire; the pointer is what pio_read and pio_write later receive
        // as their instance.
        bus->data = pio_i2c_init(bus->sda->pin, bus->scl->pin, kMainSpeedHz);
    } else {
        pio_i2c_deinit(static_cast<pio_i2c_inst_t*>(bus->data));
        // Keeps the bus from pointing at an instance that has been shut down.
        bus->data = nullptr;
    }
}

void control_handle_event(const MoltHalI2cBusHandle* handle, MoltHalI2cBusHandleEvent event) {
    MoltHalI2cBus* bus = handle->bus;
    if (event == MoltHalI2cBusHandleEventActivate) {
        i2c_init(i2c0, kControlSpeedHz);
        // The pins are handed over only once the controller has been initialised.
        configure_i2c_pins(bus);
    } else {
        i2c_deinit(i2c0);
        release_i2c_pins(bus);
    }
}

// ---- the CPU bus: I2C1 as a slave of the application processor ----

PLATFORM_RAM_FUNC void dispatch_slave_event(MoltHalI2cBusSlaveEvent event) {
    // The bus is named directly because the driver's callback passes on only the controller
    // instance, and just one bus is a slave.
    MoltHalI2cBus& bus = molt_hal_i2c_bus_cpu;
    // Copied once, so the test and the call use the same pointer.
    const MoltHalI2cBusSlaveCallback callback = bus.api.slave.callback;
    if (callback) {
        callback(&molt_hal_i2c_handle_cpu, event, bus.api.slave.context);
        return;
    }
    // Nobody listens: keep the controller from holding the bus or raising the same request
    // again and again.
    if (event == MoltHalI2cBusSlaveEventWrite) {
        uint8_t byte = 0;
        // Takes single bytes until none is left: with three bytes waiting, the fourth read ends
        // the loop.
        while (i2c_slave_read(i2c1, &byte, 1) == 1) {
        }
    } else if (event == MoltHalI2cBusSlaveEventRead) {
        // All ones leaves the data line released, so the master reads what an undriven bus would
        // give. One byte answers one request; a master that reads on raises the next.
        const uint8_t idle = 0xFF;
        (void)i2c_slave_write(i2c1, &idle, 1);
    }
}

// The slave driver decodes the controller's interrupt (and keeps transactions that queued up
// while interrupts were held back apart); its events map one to one onto the bus's.
PLATFORM_RAM_FUNC void cpu_slave_event(i2c_inst_t*, I2cSlaveEvent event) {
    switch (event) {
    case I2cSlaveEventStart: dispatch_slave_event(MoltHalI2cBusSlaveEventStart); break;
    // The driver names events from the slave's side and the bus from the master's: what is
    // received here is a write there, and a request for data is a read.
    case I2cSlaveEventReceive: dispatch_slave_event(MoltHalI2cBusSlaveEventWrite); break;
    case I2cSlaveEventRequest: dispatch_slave_event(MoltHalI2cBusSlaveEventRead); break;
    case I2cSlaveEventRepeatedStart:
        dispatch_slave_event(MoltHalI2cBusSlaveEventRepeatedStart);
        break;
    case I2cSlaveEventStop: dispatch_slave_event(MoltHalI2cBusSlaveEventStop); break;
    }
}

PLATFORM_RAM_FUNC uint8_t slave_write(const MoltHalI2cBusHandle*, const uint8_t* buffer,
                                      size_t length) {
    // The count may be smaller than length when the FIFO has no more room. The handle is not
    // needed, as this always works on i2c1.
    return static_cast<uint8_t>(i2c_slave_write(i2c1, buffer, length));
}

PLATFORM_RAM_FUNC uint8_t slave_read(const MoltHalI2cBusHandle*, uint8_t* buffer, size_t length) {
    // A count below length means the FIFO held fewer bytes.
    return static_cast<uint8_t>(i2c_slave_read(i2c1, buffer, length));
}

void slave_bus_reset(const MoltHalI2cBusHandle*) { i2c_slave_reset(i2c1); }

void cpu_handle_event(const MoltHalI2cBusHandle* handle, MoltHalI2cBusHandleEvent event) {
    MoltHalI2cBus* bus = handle->bus;
    if (event == MoltHalI2cBusHandleEventActivate) {
        i2c_init(i2c1, kCpuSpeedHz);
        configure_i2c_pins(bus);
        // Comes last: from here on the master's transactions can raise interrupts, so the
        // controller and pins must be ready. Shutting down starts with this step for the same
        // reason.
        i2c_slave_init(i2c1, bus->api.slave.address, &cpu_slave_event);
    } else {
        i2c_slave_deinit(i2c1);
        i2c_deinit(i2c1);
        release_i2c_pins(bus);
        // The pins are inputs by now, so these two writes only set the output latches high and
        // drive nothing.
        molt_hal_gpio_write(bus->sda, true);
        molt_hal_gpio_write(bus->scl, true);
    }
}

// ---- transfer plumbing ----

MoltHalI2cBus& master_bus_of(const MoltHalI2cBusHandle* handle) {
    molt_check(handle);
    MoltHalI2cBus* bus = handle->bus;
    // Fails for a free bus too, because current_handle is then null and handle is not. The
    // comparison is by address, so another handle to the same bus does not pass.
    molt_check(bus->current_handle == handle);
    molt_check(bus->mode == MoltHalI2cModeMaster);
    return *bus;
}

int master_write(const MoltHalI2cBusHandle* handle, uint8_t address, const uint8_t* buffer,
                 size_t size, bool no_stop, uint32_t timeout_us) {
    // Checked before the deadline is worked out, so the time-out covers the transfer only and not
    // the wait for the bus in molt_hal_i2c_acquire.
    MoltHalI2cBus& bus = master_bus_of(handle);
    return bus.api.master.write_blocking(bus.data, address, buffer, size, no_stop,
                                         deadline_after(timeout_us));
}

int master_read(const MoltHalI2cBusHandle* handle, uint8_t address, uint8_t* buffer, size_t size,
                bool no_stop, uint32_t timeout_us) {
    MoltHalI2cBus& bus = master_bus_of(handle);
    return bus.api.master.read_blocking(bus.data, address, buffer, size, no_stop,
                                        deadline_after(timeout_us));
}

// Slave counterpart of master_bus_of, kept in RAM because the FIFO calls made from the interrupt
// callback go through it.
PLATFORM_RAM_FUNC MoltHalI2cBus& slave_bus_of(const MoltHalI2cBusHandle* handle) {
    molt_check(handle);
    MoltHalI2cBus* bus = handle->bus;
    molt_check(bus->current_handle == handle);
    molt_check(bus->mode == MoltHalI2cModeSlave);
    return *bus;
}

}  // namespace

extern "C" {

// The data field stays null until the handle is activated. The empty slave part is never reached,
// since slave_bus_of rejects a master bus.
MoltHalI2cBus molt_hal_i2c_bus_main = {
    nullptr, "PIO I2C", nullptr, &gpio_i2c_main_sda, &gpio_i2c_main_scl, MoltHalI2cModeMaster,
    nullptr, {&pio_bus_event, {&pio_read, &pio_write}, {}}};
MoltHalI2cBus molt_hal_i2c_bus_control = {
    i2c0, "I2C0", nullptr, &gpio_i2c_control_sda, &gpio_i2c_control_scl, MoltHalI2cModeMaster,
    nullptr, {&hw_bus_event, {&hw_read, &hw_write}, {}}};
// The master functions are left null; the mode check in master_bus_of keeps them from being
// called. The two nulls near the end are the callback and its context, filled in by
// molt_hal_i2c_slave_set_callback.
MoltHalI2cBus molt_hal_i2c_bus_cpu = {
    i2c1, "I2C1", nullptr, &gpio_cpu_i3c0_sda, &gpio_cpu_i3c0_scl, MoltHalI2cModeSlave, nullptr,
    {&hw_bus_event,
     {},
     {&slave_write, &slave_read, &slave_bus_reset, nullptr, nullptr, kCpuSlaveAddress}}};

const MoltHalI2cBusHandle molt_hal_i2c_handle_main = {&molt_hal_i2c_bus_main, &main_handle_event};
const MoltHalI2cBusHandle molt_hal_i2c_handle_control = {&molt_hal_i2c_bus_control,
                                                         &control_handle_event};
// Read by the interrupt path, also during a page program.
PLATFORM_RAM_DATA const MoltHalI2cBusHandle molt_hal_i2c_handle_cpu = {&molt_hal_i2c_bus_cpu,
                                                                      &cpu_handle_event};

// Creates the mutex, without which molt_hal_i2c_acquire fails its check; the hardware is not
// started until then.
void molt_hal_i2c_init_main(void) {
    molt_hal_i2c_bus_main.api.event(&molt_hal_i2c_bus_main, MoltHalI2cBusEventInit);
}

void molt_hal_i2c_init_control(void) {
    molt_hal_i2c_bus_control.api.event(&molt_hal_i2c_bus_control, MoltHalI2cBusEventInit);
}

void molt_hal_i2c_init_cpu(void) {
    molt_hal_i2c_bus_cpu.api.event(&molt_hal_i2c_bus_cpu, MoltHalI2cBusEventInit);
}

void molt_hal_i2c_acquire(const MoltHalI2cBusHandle* handle) {
    molt_check(handle);
    MoltHalI2cBus* bus = handle->bus;
    molt_check(bus->mutex);
    // Re-acquiring a bus this thread holds would wait on its own mutex for ever.
    molt_check(molt_mutex_get_owner(bus->mutex) != molt_thread_get_current_id());
    // Entered before the wait for the lock and left after the unlock in molt_hal_i2c_release, so
    // the pair encloses the whole time the bus is held. Each acquire therefore needs exactly one
    // release.
    molt_hal_power_insomnia_enter();
    bus->api.event(bus, MoltHalI2cBusEventLock);
    // Holds whenever the lock is free, because release clears the field before unlocking.
    molt_check(bus->current_handle == nullptr);
    bus->current_handle = handle;
    bus->api.event(bus, MoltHalI2cBusEventActivate);
    handle->callback(handle, MoltHalI2cBusHandleEventActivate);
}

void molt_hal_i2c_release(const MoltHalI2cBusHandle* handle) {
    molt_check(handle);
    MoltHalI2cBus* bus = handle->bus;
    // The last stop condition completes on the wire before the bus is powered down.
    molt_delay_us(kReleaseSettleUs);
    molt_check(bus->current_handle == handle);
    // Undoes acquire step by step: the handle's hardware first, then the bus.
    handle->callback(handle, MoltHalI2cBusHandleEventDeactivate);
    bus->api.event(bus, MoltHalI2cBusEventDeactivate);
    // Must come before the unlock: a thread waiting in molt_hal_i2c_acquire could otherwise take
    // the lock, still see the old handle and fail its check.
    bus->current_handle = nullptr;
    bus->api.event(bus, MoltHalI2cBusEventUnlock);
    molt_hal_power_insomnia_exit();
}

int molt_hal_i2c_master_tx_blocking(const MoltHalI2cBusHandle* handle, uint8_t device_address,
                                    const uint8_t* tx_buffer, size_t size, uint32_t timeout_us) {
    return master_write(handle, device_address, tx_buffer, size, false, timeout_us);
}

// Leaves the bus claimed after the last byte, so the next transfer begins with a repeated start.
// Keep the handle until a transfer with a stop has ended the sequence.
int molt_hal_i2c_master_tx_blocking_nostop(const MoltHalI2cBusHandle* handle,
                                           uint8_t device_address, const uint8_t* tx_buffer,
                                           size_t size, uint32_t timeout_us) {
    return master_write(handle, device_address, tx_buffer, size, true, timeout_us);
}

int molt_hal_i2c_master_rx_blocking(const MoltHalI2cBusHandle* handle, uint8_t device_address,
                                    uint8_t* rx_buffer, size_t size, uint32_t timeout_us) {
    return master_read(handle, device_address, rx_buffer, size, false, timeout_us);
}

int molt_hal_i2c_master_rx_blocking_nostop(const MoltHalI2cBusHandle* handle,
                                           uint8_t device_address, uint8_t* rx_buffer, size_t size,
                                           uint32_t timeout_us) {
    return master_read(handle, device_address, rx_buffer, size, true, timeout_us);
}

int molt_hal_i2c_master_trx_blocking(const MoltHalI2cBusHandle* handle, uint8_t device_address,
                                     const uint8_t* tx_buffer, size_t tx_size, uint8_t* rx_buffer,
                                     size_t rx_size, uint32_t timeout_us) {
    // Each half gets the full time-out: with timeout_us at 1000, the whole call may take about
    // 2000 us. On success the caller sees the result of the read, not the number of bytes written.
    const int written = master_write(handle, device_address, tx_buffer, tx_size, true, timeout_us);
    if (written < 0) {
        return written;
    }
    return master_read(handle, device_address, rx_buffer, rx_size, false, timeout_us);
}

bool molt_hal_i2c_device_ready(const MoltHalI2cBusHandle* handle, uint8_t device_address,
                               uint32_t timeout_us) {
    // Leaves 0x08 to 0x77 to be probed.
    if (device_address <= 0x07 || device_address >= 0x78) {
        return false;
    }
    // A device that answers really receives this zero byte, and many take a first byte as a
    // register number.
    const uint8_t probe = 0x00;
    // Zero has to count as success: the hardware buses return 1 for this byte, while the PIO bus
    // returns 0.
    return master_write(handle, device_address, &probe, 1, false, timeout_us) >= 0;
}

// Needs no acquired bus, as the name never changes here.
const char* molt_hal_i2c_bus_name(const MoltHalI2cBusHandle* handle) {
    molt_check(handle);
    return handle->bus->name;
}

void molt_hal_i2c_slave_set_callback(const MoltHalI2cBusHandle* handle,
                                     MoltHalI2cBusSlaveCallback callback, void* context) {
    MoltHalI2cBus& bus = slave_bus_of(handle);
    // Releasing the bus does not clear the callback, so it is set once and not again after each
    // acquire.
    molt_check(bus.api.slave.callback == nullptr);
    molt_check(callback);
    molt::CriticalSection critical;
    // Context goes in before the callback, and both inside the critical section, so
    // dispatch_slave_event does not pair a new callback with an old context.
    bus.api.slave.context = context;
    bus.api.slave.callback = callback;
}

PLATFORM_RAM_FUNC uint8_t molt_hal_i2c_slave_write_blocking(const MoltHalI2cBusHandle* handle,
                                                            const uint8_t* data, size_t size) {
    // The handle is checked on every call, so the CPU bus must still be held when the callback
    // runs.
    MoltHalI2cBus& bus = slave_bus_of(handle);
    return bus.api.slave.write_blocking(handle, data, size);
}

PLATFORM_RAM_FUNC uint8_t molt_hal_i2c_slave_read_blocking(const MoltHalI2cBusHandle* handle,
                                                           uint8_t* data, size_t size) {
    MoltHalI2cBus& bus = slave_bus_of(handle);
    // Goes through the bus's own pointer, which for the CPU bus is slave_read.
    return bus.api.slave.read_blocking(handle, data, size);
}

}  // extern "C"
