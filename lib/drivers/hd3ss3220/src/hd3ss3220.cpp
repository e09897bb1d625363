// HD3SS3220 driver.
#include <hd3ss3220/hd3ss3220.h>

#include <molt/core/check.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>

namespace {
// Detects the controller with a single I2C probe and hands back an allocated instance, or null
// when nothing answers. The bus is held for the probe alone. No register is configured here; a
// given interrupt pin is set up to forward falling edges to the instance's callback.
constexpr const char* kTag = "Hd3ss3220";
constexpr uint32_t kTimeoutUs = 1'000'000;
}  // namespace

extern "C" Hd3ss3220* hd3ss3220_init(const MoltHalI2cBusHandle* i2c_handle, uint8_t address,
                                     const GpioPin* pin_interrupt) {
    molt_check(i2c_handle != nullptr);
    auto* h = static_cast<Hd3ss3220*>(molt_malloc(sizeof(Hd3ss3220)));
    h->i2c_handle = i2c_handle;
    h->address = address;
    h->pin_interrupt = pin_interrupt;
    molt_hal_i2c_acquire(i2c_handle);
    const bool ready = molt_hal_i2c_device_ready(i2c_handle, address, kTimeoutUs);
    molt_hal_i2c_release(i2c_handle);
    if (!ready) {
        molt_log_print_format(MoltLogLevelError, kTag,
                              "HD3SS3220 device not ready at address 0x%02X", address);
        // No interrupt has been registered yet at this point, so nothing else refers to the
        // instance.
        molt_free(h);
        return nullptr;
    }
    molt_log_print_format(MoltLogLevelInfo, kTag, "HD3SS3220 device ready at address 0x%02X",
                          address);
    // From here on the interrupt holds the instance as its context, so it must outlive the
    // registration.
    if (pin_interrupt != nullptr) {
        molt_hal_gpio_init_simple(pin_interrupt, GpioModeInput);
        molt_hal_gpio_add_int_callback(
            pin_interrupt, GpioConditionFall,
            [](void* context) {
                auto* self = static_cast<Hd3ss3220*>(context);
                if (self->callback != nullptr) {
                    self->callback(self->context);
                }
            },
            h);
    }
    return h;
}
