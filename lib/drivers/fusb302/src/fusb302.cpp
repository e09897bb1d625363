// FUSB302 driver.
#include <fusb302/fusb302.h>

#include <molt/core/check.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>

namespace {
// Probes the controller on the I2C bus, allocates an instance for it and resets it with one
// register write. Each bus access takes the bus and gives it back before the next step, because
// the reset that ends the bring-up takes the bus again itself. The caller gets a pointer for a
// chip that answered the probe, or null with the memory released.
constexpr const char* kTag = "Fusb302";
constexpr uint32_t kTimeoutUs = 1'000'000;
}  // namespace

extern "C" {

int fusb302_sw_reset(const Fusb302* instance) {
    molt_check(instance != nullptr);
    const uint8_t tx[2] = {FUSB302_REG_RESET, FUSB302_RESET_SW_RES};
    molt_hal_i2c_acquire(instance->i2c_handle);
    const int result = molt_hal_i2c_master_tx_blocking(instance->i2c_handle, instance->address,
                                                       tx, sizeof(tx), kTimeoutUs);
    molt_hal_i2c_release(instance->i2c_handle);
    // Zero counts as success too; only negative results go on to the error path.
    if (result >= 0) {
        return 1;
    }
    if (result == -1 || result == -2) {
        molt_log_print_format(MoltLogLevelError, kTag, "Failed to write reg 0x%02X",
                              FUSB302_REG_RESET);
    }
    molt_log_print_format(MoltLogLevelError, kTag, "Failed to reset FUSB302!");
    // The codes -1 and -2 pass through, while another negative result such as -3 becomes 0, so a
    // caller has to compare with 1.
    return result == -1 || result == -2 ? result : 0;
}

Fusb302* fusb302_init(const MoltHalI2cBusHandle* i2c_handle, uint8_t address,
                      const GpioPin* pin_interrupt) {
    molt_check(i2c_handle != nullptr);
    auto* f = static_cast<Fusb302*>(molt_malloc(sizeof(Fusb302)));
    f->i2c_handle = i2c_handle;
    f->address = address;
    f->pin_interrupt = pin_interrupt;
    molt_hal_i2c_acquire(i2c_handle);
    const bool ready = molt_hal_i2c_device_ready(i2c_handle, address, kTimeoutUs);
    molt_hal_i2c_release(i2c_handle);
    if (!ready) {
        molt_log_print_format(MoltLogLevelError, kTag, "FUSB302 device not ready at address 0x%02X",
                              address);
        molt_free(f);
        return nullptr;
    }
    molt_log_print_format(MoltLogLevelInfo, kTag, "FUSB302 device ready at address 0x%02X", address);
    // The instance is the interrupt's context, so it must stay allocated while the callback is
    // registered.
    if (pin_interrupt != nullptr) {
        molt_hal_gpio_init_simple(pin_interrupt, GpioModeInput);
        molt_hal_gpio_add_int_callback(
            pin_interrupt, GpioConditionFall,
            [](void* context) {
                auto* self = static_cast<Fusb302*>(context);
                if (self->callback != nullptr) {
                    self->callback(self->context);
                }
            },
            f);
    }
    (void)fusb302_sw_reset(f);
    return f;
}

}  // extern "C"
