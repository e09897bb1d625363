// PCAL6416 driver: register transfers on the expander's bus and its interrupt line.
#include <pcal6416/pcal6416.h>
#include <platform/rp2350/ram_func.h>

#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>

#include <array>

namespace {

// Each public call checks its arguments, then moves one 16-bit register pair through the two
// transfer helpers, which take the bus for a single transfer and give it back. Nothing holds the
// bus between transfers, so other users can get in between the writes of one mode change. Input
// changes come in on a separate path: the falling interrupt line runs the handler, which calls the
// stored callback and does no bus traffic itself. pcal6416_init must succeed first, since it makes
// the instance that the other functions need.
constexpr const char* kTag = "Pcal6416";
constexpr uint32_t kTimeoutUs = 1'000'000;
constexpr uint32_t kResetReleaseMs = 10;

// Writes [reg, low, high]; the chip moves on from port 0 to port 1 by itself.
bool write_reg16(Pcal6416* p, uint8_t reg, uint16_t value) {
    // A value of 0x1234 for register 0x02 goes out as 0x02, 0x34, 0x12, so port 0 gets 0x34 and
    // port 1 gets 0x12.
    const std::array<uint8_t, 3> tx = {reg, static_cast<uint8_t>(value & 0xFF),
                                       static_cast<uint8_t>(value >> 8)};
    molt_hal_i2c_acquire(p->i2c_handle);
    const int result =
        molt_hal_i2c_master_tx_blocking(p->i2c_handle, p->address, tx.data(), tx.size(), kTimeoutUs);
    molt_hal_i2c_release(p->i2c_handle);
    if (result >= 0) {
        return true;
    }
    if (result == Pcal6416StatusError || result == Pcal6416StatusTimeout) {
        molt_log_print_format(MoltLogLevelError, kTag, "Failed to write reg 0x%02X", reg);
    }
    return false;
}

// Sends the register number and reads two bytes in one transaction, then joins them low byte
// first: 0x34, 0x12 becomes 0x1234. `*value` is assigned only after success, which
// pcal6416_read_input_ex relies on.
bool read_reg16(Pcal6416* p, uint8_t reg, uint16_t* value) {
    std::array<uint8_t, 2> rx{};
    molt_hal_i2c_acquire(p->i2c_handle);
    const int result = molt_hal_i2c_master_trx_blocking(p->i2c_handle, p->address, &reg, 1,
                                                        rx.data(), rx.size(), kTimeoutUs);
    molt_hal_i2c_release(p->i2c_handle);
    if (result < 0) {
        molt_log_print_format(MoltLogLevelError, kTag, "Failed to read reg 0x%02X", reg);
        return false;
    }
    *value = static_cast<uint16_t>(rx[0] | (rx[1] << 8));
    return true;
}

PLATFORM_RAM_FUNC void pcal6416_interrupt_handler(void* context) {
    auto* p = static_cast<Pcal6416*>(context);
    // The pointer is volatile, so it is read once into a local; the null test and the call then
    // use the same value.
    const Pcal6416CallbackInput callback = p->input_callback;
    if (callback != nullptr) {
        callback(p->callback_context);
    }
}

}  // namespace

extern "C" Pcal6416* pcal6416_init(const MoltHalI2cBusHandle* i2c_handle, const GpioPin* pin_reset,
                                   const GpioPin* pin_interrupt, uint8_t address) {
    molt_check(i2c_handle != nullptr && pin_reset != nullptr && pin_interrupt != nullptr);
    auto* p = static_cast<Pcal6416*>(molt_malloc(sizeof(Pcal6416)));
    p->i2c_handle = i2c_handle;
    p->pin_reset = pin_reset;
    p->pin_interrupt = pin_interrupt;
    p->address = address;
    // Cleared before the interrupt is attached below, so an edge that comes before a callback is
    // set does nothing.
    p->input_callback = nullptr;
    p->callback_context = nullptr;

    // The high level is set before the pin becomes an output, so that the mode change does not
    // pull reset low.
    molt_hal_gpio_write(pin_reset, true);
    molt_hal_gpio_init_simple(pin_reset, GpioModeOutputOpenDrain);
    molt_hal_gpio_write_open_drain(pin_reset, true);
    molt_delay_ms(kResetReleaseMs);

    molt_hal_i2c_acquire(i2c_handle);
    const bool ready = molt_hal_i2c_device_ready(i2c_handle, address, kTimeoutUs);
    molt_hal_i2c_release(i2c_handle);

    if (ready) {
        molt_hal_gpio_init_simple(pin_interrupt, GpioModeInput);
        molt_hal_gpio_add_int_callback(pin_interrupt, GpioConditionFall,
                                       pcal6416_interrupt_handler, p);
        return p;
    }
    molt_log_print_format(MoltLogLevelError, kTag, "PCAL6416 device not ready at address 0x%02X",
                          address);
    // The interrupt line has not been attached on this path, so nothing else holds `p` when it is
    // freed.
    molt_hal_gpio_init_ex(pin_reset, GpioModeInput, GpioPullNo, GpioSpeedLow, GpioAltFnUnused);
    molt_free(p);
    return nullptr;
}

extern "C" void pcal6416_set_input_callback(Pcal6416* instance, Pcal6416CallbackInput callback,
                                            void* context) {
    molt_check(instance != nullptr);
    // Callback and context change as a pair, so the handler cannot run the new callback with the
    // old context.
    molt::CriticalSection cs;
    instance->input_callback = callback;
    instance->callback_context = context;
}

extern "C" bool pcal6416_write_mode(Pcal6416* instance, uint16_t port_mask) {
    molt_check(instance != nullptr);
    // With port_mask 0x00FF, pins 0..7 become inputs: configuration 0x00FF, interrupt mask 0xFF00
    // (a set bit silences the pin), latch 0x00FF. Writes that succeeded before a failure are not
    // undone.
    return write_reg16(instance, Pcal6416RegConfigurationPort0, port_mask) &&
           write_reg16(instance, Pcal6416RegInterruptMaskPort0,
                       static_cast<uint16_t>(~port_mask)) &&
           write_reg16(instance, Pcal6416RegInputLatchPort0, port_mask);
}

extern "C" bool pcal6416_write_output(Pcal6416* instance, uint16_t output_mask) {
    molt_check(instance != nullptr);
    return write_reg16(instance, Pcal6416RegOutputPort0, output_mask);
}

extern "C" bool pcal6416_read_input_ex(Pcal6416* instance, uint16_t* value) {
    molt_check(instance != nullptr && value != nullptr);
    return read_reg16(instance, Pcal6416RegInputPort0, value);
}

extern "C" uint16_t pcal6416_read_input(Pcal6416* instance) {
    uint16_t value = 0;
    // 0xFFFF is also what a good read gives when every pin is high.
    if (!pcal6416_read_input_ex(instance, &value)) {
        return 0xFFFF;
    }
    return value;
}
