// TPS62868x driver.
#include <tps62868x/tps62868x.h>

#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt_hal/gpio.h>
#include <molt_hal/resources.h>

#include <array>
#include <cmath>

namespace {

constexpr const char* kTag = "TPS62868x";
constexpr uint32_t kTimeoutUs = 1'000'000;
constexpr uint32_t kEnableSettleMs = 100;
constexpr uint8_t kRegVout = 0x01;
constexpr uint8_t kRegControl = 0x03;
constexpr float kMinVolt = 0.8f;
constexpr float kMaxVolt = 3.35f;

// Only -1 and -2 are logged here; tps62868x_set_voltage still hands every result back to its
// caller, logged or not.
void log_write_failure(int result, uint8_t reg) {
    if (result == -1 || result == -2) {
        molt_log_print_format(MoltLogLevelError, kTag, "Failed to write reg 0x%02X", reg);
    }
}

}  // namespace

extern "C" uint8_t tps62868x_voltage_code(float volt) {
    // NaN fails both comparisons, so it stops here too. The limits also keep the result within one
    // byte: 0.8 V gives 0 and 3.35 V gives 255.
    molt_check(volt >= kMinVolt && volt <= kMaxVolt);
    const float code = std::fma(0.5f, volt, -0.4f) / 0.005f;
    return static_cast<uint8_t>(code);
}

extern "C" Tps62868x* tps62868x_init(const MoltHalI2cBusHandle* i2c_handle, uint8_t address) {
    molt_check(i2c_handle != nullptr);
    auto* t = static_cast<Tps62868x*>(molt_malloc(sizeof(Tps62868x)));
    // Only the pointer is stored, so the bus handle must outlive the instance.
    t->i2c_handle = i2c_handle;
    t->address = address;

    // The enable line has to be up, and the delay over, before the probe below, or the converter
    // may not answer yet.
    molt_hal_gpio_init_simple(&gpio_display_vci_en, GpioModeOutputPushPull);
    molt_hal_gpio_write(&gpio_display_vci_en, true);
    molt_delay_ms(kEnableSettleMs);

    molt_hal_i2c_acquire(i2c_handle);
    if (!molt_hal_i2c_device_ready(i2c_handle, address, kTimeoutUs)) {
        // This early exit has to give back both the bus and the allocation, as the caller gets no
        // instance to free.
        molt_hal_i2c_release(i2c_handle);
        molt_log_print_format(MoltLogLevelError, kTag,
                              "TPS62868x device not ready at address 0x%02X", address);
        molt_free(t);
        return nullptr;
    }
    uint8_t control = 0;
    const uint8_t reg = kRegControl;
    const int read = molt_hal_i2c_master_trx_blocking(i2c_handle, address, &reg, 1, &control, 1,
                                                      kTimeoutUs);
    if (read < 0) {
        // Writing back a guess would switch off whatever the chip had set; leave it alone.
        molt_log_print_format(MoltLogLevelError, kTag, "Failed to write reg 0x%02X", kRegControl);
    } else {
        // Setting one bit in the value just read keeps the other settings: 0x24 becomes 0x34.
        control |= TPS62868XControlEnFpwmMode;
        const std::array<uint8_t, 2> tx = {kRegControl, control};
        const int write =
            molt_hal_i2c_master_tx_blocking(i2c_handle, address, tx.data(), tx.size(), kTimeoutUs);
        if (write < 0) {
            molt_log_print_format(MoltLogLevelError, kTag, "Failed to write reg 0x%02X",
                                  kRegControl);
        }
    }
    // Reached even when the control register could not be read or written; the caller then still
    // gets a usable instance, and the log is the only sign.
    molt_hal_i2c_release(i2c_handle);
    return t;
}

extern "C" int tps62868x_set_voltage(Tps62868x* instance, float volt) {
    molt_check(instance != nullptr);
    // The voltage is checked and converted before the bus is acquired, so a failed check never
    // happens with the bus held. The register number goes out first, then its value.
    const std::array<uint8_t, 2> tx = {kRegVout, tps62868x_voltage_code(volt)};
    molt_hal_i2c_acquire(instance->i2c_handle);
    const int result = molt_hal_i2c_master_tx_blocking(instance->i2c_handle, instance->address,
                                                       tx.data(), tx.size(), kTimeoutUs);
    molt_hal_i2c_release(instance->i2c_handle);
    log_write_failure(result, kRegVout);
    return result;
}
