/*
 * Reads single ADC conversions from a pin, raw or in volts. The ADC is initialised once, then each
 * pin, and only then may it be read; a mutex serialises pin set-up and conversions.
 */
#include <molt_hal/adc.h>

#include <molt/core/check.h>
#include <molt/core/log.h>
#include <molt/core/mutex.h>
#include <platform/rp2350/adc.h>

namespace {

constexpr const char* kTag = "MoltHalAdc";
constexpr uint32_t kFirstPin = ADC_BASE_PIN;
constexpr uint32_t kLastPin = ADC_BASE_PIN + NUM_ADC_CHANNELS - 1;

MoltMutex* adc_mutex;
uint8_t initialised_channels;

// Maps pin to channel and stops on a null or non-ADC pin, so the shifts by channel stay in range.
uint32_t channel_of(const GpioPin* gpio) {
    molt_check(gpio);
    molt_check(gpio->pin >= kFirstPin && gpio->pin <= kLastPin);
    return gpio->pin - kFirstPin;
}

}  // namespace

extern "C" void molt_hal_adc_init(void) {
    molt_check(adc_mutex == nullptr);
    adc_init();
    adc_mutex = molt_mutex_alloc(MoltMutexTypeNormal);
    MOLT_LOG_I(kTag, "Init OK");
}

extern "C" void molt_hal_adc_gpio_init(const GpioPin* gpio) {
    const uint32_t channel = channel_of(gpio);
    molt_check(adc_mutex);
    molt::MutexLock lock(adc_mutex);
    initialised_channels = static_cast<uint8_t>(initialised_channels | (1u << channel));
    adc_gpio_init(gpio->pin);
}

extern "C" uint16_t molt_hal_adc_read(const GpioPin* gpio) {
    const uint32_t channel = channel_of(gpio);
    molt_check(adc_mutex);
    molt_check(initialised_channels & (1u << channel));
    // The lock spans both steps, otherwise another thread could select its own input before this
    // conversion.
    molt::MutexLock lock(adc_mutex);
    adc_select_input(channel);
    return adc_read();
}

extern "C" float molt_hal_adc_read_voltage(const GpioPin* gpio) {
    // A raw 2048 gives 2048 * 3.3 / 4096 = 1.65 V.
    return static_cast<float>(molt_hal_adc_read(gpio)) * molt_hal_adc_conversion_factor;
}
