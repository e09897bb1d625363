// "I2CIntercomSrv" and the transaction state machine that runs in the CPU bus interrupt.
#include <i2c_intercom/i2c_intercom.h>
#include <platform/rp2350/ram_func.h>
#include <i2c_intercom/i2c_registers.h>

#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt/core/record.h>

#include <array>

namespace {

// Serves register bytes to the I2C master, one bus event at a time. The thread prepares the
// instance and the register store, publishes the instance as a record and waits for
// i2c_intercom_setup_end before it starts the slave. From then on the interrupt drives the state:
// Start and Read are handled directly, other events go through a table of handlers that take an
// address, store data or drop bytes. mem_address carries the position from byte to byte and
// survives a stop. The thread collects and logs the error counters.
constexpr const char* kTag = "I2CIntercom";
constexpr uint32_t kFlagSetupEnd = 1u << 0;
constexpr uint32_t kReportPeriodMs = 1000;

using Handler = I2CIntercomState (*)(I2CIntercom* intercom, MoltHalI2cBusSlaveEvent event);

// TAKE ADDRESS: exactly two bytes, most significant first. False if fewer were there (a single
// byte taken is lost, the current address stays).
PLATFORM_RAM_FUNC bool take_address(I2CIntercom* ic) {
    std::array<uint8_t, 2> bytes{};
    const uint8_t n = molt_hal_i2c_slave_read_blocking(ic->bus_handle, bytes.data(), 2);
    if (n != 2) {
        return false;
    }
    // The address comes high byte first, unlike register data: 0x01, 0x02 give 0x0102.
    ic->mem_address = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
    return true;
}

// Takes bytes until the driver has no more and stores them at rising addresses. From mem_address
// 0x0102, with a writable register there, bytes 0x34, 0x12 make it 0x1234 and leave mem_address at
// 0x0104.
PLATFORM_RAM_FUNC void store_data(I2CIntercom* ic) {
    uint8_t byte = 0;
    while (molt_hal_i2c_slave_read_blocking(ic->bus_handle, &byte, 1) == 1) {
        const uint16_t address = ic->mem_address;
        bool ok;
        {
            molt::CriticalSection cs;
            ok = i2c_register_write(address, byte);
        }
        if (!ok) {
            ic->invalid_write_count = ic->invalid_write_count + 1;
        }
        // A refused byte still uses up its address, so later bytes land where the master meant
        // them. 0xFFFF wraps to 0.
        ic->mem_address = static_cast<uint16_t>(address + 1);
    }
}

PLATFORM_RAM_FUNC void drop(I2CIntercom* ic) {
    uint8_t byte = 0;
    while (molt_hal_i2c_slave_read_blocking(ic->bus_handle, &byte, 1) == 1) {
        ic->dropped_byte_count = ic->dropped_byte_count + 1;
    }
}

PLATFORM_RAM_FUNC I2CIntercomState on_idle(I2CIntercom* ic, MoltHalI2cBusSlaveEvent event) {
    switch (event) {
    case MoltHalI2cBusSlaveEventWrite: drop(ic); break;
    case MoltHalI2cBusSlaveEventRepeatedStart: ic->mem_address = 0; break;
    default: break;
    }
    return I2CIntercomStateIdle;
}

// The first two bytes are the address, and what follows them is data. A repeated start or a stop
// may come before any Write event, with the bytes still waiting in the FIFO, so those events take
// the address too.
PLATFORM_RAM_FUNC I2CIntercomState on_start(I2CIntercom* ic, MoltHalI2cBusSlaveEvent event) {
    switch (event) {
    case MoltHalI2cBusSlaveEventWrite:
        if (take_address(ic)) {
            store_data(ic);
            return I2CIntercomStateAddressSet;
        }
        return I2CIntercomStateAddressNoSet;
    case MoltHalI2cBusSlaveEventRepeatedStart:
        return take_address(ic) ? I2CIntercomStateAddressSet : I2CIntercomStateAddressNoSet;
    case MoltHalI2cBusSlaveEventStop:
        if (take_address(ic)) {
            store_data(ic);
        }
        return I2CIntercomStateIdle;
    default: return I2CIntercomStateStart;
    }
}

// The address is known, so further bytes are data. Stop stores what is still waiting before the
// state goes idle.
PLATFORM_RAM_FUNC I2CIntercomState on_address_set(I2CIntercom* ic,
                                                      MoltHalI2cBusSlaveEvent event) {
    switch (event) {
    case MoltHalI2cBusSlaveEventWrite: store_data(ic); return I2CIntercomStateAddressSet;
    case MoltHalI2cBusSlaveEventStop: store_data(ic); return I2CIntercomStateIdle;
    default: return I2CIntercomStateAddressSet;
    }
}

// Fewer than two address bytes came. Later bytes are dropped, because mem_address still belongs to
// an earlier access.
PLATFORM_RAM_FUNC I2CIntercomState on_address_no_set(I2CIntercom* ic,
                                                         MoltHalI2cBusSlaveEvent event) {
    switch (event) {
    case MoltHalI2cBusSlaveEventWrite: drop(ic); return I2CIntercomStateAddressNoSet;
    case MoltHalI2cBusSlaveEventRepeatedStart:
        ic->mem_address = 0;
        return I2CIntercomStateAddressNoSet;
    case MoltHalI2cBusSlaveEventStop: return I2CIntercomStateIdle;
    default: return I2CIntercomStateAddressNoSet;
    }
}

// After a read, only a repeated start can bring a new address; bytes from a Write event are
// dropped.
PLATFORM_RAM_FUNC I2CIntercomState on_data_transmitted(I2CIntercom* ic,
                                                           MoltHalI2cBusSlaveEvent event) {
    switch (event) {
    case MoltHalI2cBusSlaveEventWrite: drop(ic); return I2CIntercomStateDataTransmitted;
    case MoltHalI2cBusSlaveEventRepeatedStart:
        return take_address(ic) ? I2CIntercomStateAddressSet : I2CIntercomStateAddressNoSet;
    case MoltHalI2cBusSlaveEventStop: return I2CIntercomStateIdle;
    default: return I2CIntercomStateDataTransmitted;
    }
}

// One handler per state, indexed by I2CIntercomState.
// In RAM with the handlers: read while the flash may be busy.
PLATFORM_RAM_DATA constexpr std::array<Handler, 5> i2c_intercom_state_handlers = {
    on_idle, on_start, on_address_set, on_address_no_set, on_data_transmitted};

// Sends one byte per Read event. Read-to-clear waits for the commit, so a register keeps its bits
// if the driver does not take the byte; mem_address then stays as well, and the next Read tries
// the same address.
PLATFORM_RAM_FUNC void transmit(I2CIntercom* ic) {
    const uint16_t address = ic->mem_address;
    uint8_t byte = 0;
    bool ok;
    {
        molt::CriticalSection cs;
        ok = i2c_register_read_start(address, &byte);
    }
    if (!ok) {
        // The master still expects a byte, so an unreadable address answers 0x00 and is counted.
        byte = 0x00;
        ic->invalid_read_count = ic->invalid_read_count + 1;
    }
    if (molt_hal_i2c_slave_write_blocking(ic->bus_handle, &byte, 1) == 1) {
        {
            molt::CriticalSection cs;
            (void)i2c_register_read_commit(address);
        }
        ic->mem_address = static_cast<uint16_t>(address + 1);
    }
}

}  // namespace

extern "C" PLATFORM_RAM_FUNC void i2c_intercom_isr(const MoltHalI2cBusHandle* handle,
                                                       MoltHalI2cBusSlaveEvent event,
                                                       void* context) {
    (void)handle;
    auto* ic = static_cast<I2CIntercom*>(context);
    // These two events override whatever state came before. Read needs no address phase: it
    // continues from the stored mem_address.
    switch (event) {
    case MoltHalI2cBusSlaveEventStart: ic->state = I2CIntercomStateStart; return;
    case MoltHalI2cBusSlaveEventRead:
        ic->state = I2CIntercomStateDataTransmitted;
        transmit(ic);
        return;
    default: break;
    }
    const auto state = static_cast<size_t>(ic->state);
    if (state < i2c_intercom_state_handlers.size()) {
        ic->state = i2c_intercom_state_handlers[state](ic, event);
    }
}

extern "C" void i2c_intercom_setup_end(I2CIntercom* instance) {
    molt_check(instance != nullptr);
    molt_thread_flags_set(instance->thread_id, kFlagSetupEnd);
}

extern "C" int32_t i2c_intercom_srv(void* context) {
    (void)context;
    molt_thread_set_current_priority(MoltThreadPriorityHigh);

    auto* ic = static_cast<I2CIntercom*>(molt_malloc(sizeof(I2CIntercom)));
    ic->thread_id = molt_thread_get_current_id();
    ic->bus_handle = &molt_hal_i2c_handle_cpu;
    ic->state = I2CIntercomStateIdle;
    ic->mem_address = 0;
    // Must precede the record: a client that gets the instance may add registers at once.
    i2c_registers_init();
    molt_record_create(RECORD_I2C_INTERCOM, ic);
    molt_log_print_format(MoltLogLevelInfo, kTag, "Started");

    const uint32_t flags = molt_thread_flags_wait(kFlagSetupEnd, MoltFlagWaitAny, MoltWaitForever);
    molt_check(!(flags & MoltFlagError));

    molt_log_print_format(MoltLogLevelInfo, kTag, "Setup completed, enabling I2C slave mode");
    molt_hal_i2c_acquire(ic->bus_handle);  // starts the slave; never released
    {
        // Done before the callback is set, so the first event it handles finds idle and address 0.
        molt::CriticalSection cs;
        ic->state = I2CIntercomStateIdle;
        ic->mem_address = 0;
    }
    molt_hal_i2c_slave_set_callback(ic->bus_handle, i2c_intercom_isr, ic);

    for (;;) {
        molt_delay_ms(kReportPeriodMs);
        uint32_t reads;
        uint32_t writes;
        uint32_t dropped;
        {
            // Copy and reset share one section; an error counted by the interrupt between them
            // would be lost.
            molt::CriticalSection cs;
            reads = ic->invalid_read_count;
            writes = ic->invalid_write_count;
            dropped = ic->dropped_byte_count;
            ic->invalid_read_count = 0;
            ic->invalid_write_count = 0;
            ic->dropped_byte_count = 0;
        }
        if (reads || writes || dropped) {
            molt_log_print_format(MoltLogLevelWarn, kTag,
                                  "invalid access: %lu reads, %lu writes, %lu dropped bytes",
                                  static_cast<unsigned long>(reads),
                                  static_cast<unsigned long>(writes),
                                  static_cast<unsigned long>(dropped));
        }
    }
}
