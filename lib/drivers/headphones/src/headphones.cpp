// Headphone detection driver.
#include <headphones/headphones.h>

#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt_hal/adc.h>
#include <platform/rp2350/ram_func.h>

namespace {

// Tracks one headset in a single global instance, fed by two paths. The detect interrupt passes
// the pin level straight to the callback and leaves the status alone; the status moves on only in
// headphones_update, which the owner has to call repeatedly. An update looks at the plug first,
// then waits for a steady key line, turns its voltage into a resistance and maps that to a key.
constexpr const char* kTag = "Headphones";
constexpr float kInitialMicBiasV = 1.5f;
constexpr float kBiasResistorOhm = 2200.0f;
constexpr uint32_t kSampleIntervalMs = 50;
constexpr int kStableCounts = 9;
constexpr int kUnstableBudget = 4;

struct Headphones {
    HeadphonesStatus state;
    const GpioPin* headphone_detect_pin;
    const GpioPin* headphone_key_pin;
    // Highest key-line voltage learnt for this headset, at least 1.5 V; the resistance is computed
    // against it.
    float max_mic_bias_v;
    HeadphonesCallback callback;
    void* callback_context;
};

// Set once and never cleared, which is why a second init fails its check.
Headphones* g_headphones = nullptr;

PLATFORM_RAM_FUNC void detect_isr(void* context) {
    auto* h = static_cast<Headphones*>(context);
    if (h->callback != nullptr) {
        h->callback(h->callback_context, molt_hal_gpio_read(h->headphone_detect_pin));
    }
}

// A sample of the key line once two readings 50 ms apart agree within 9 counts (the earlier of
// the two); false when the line never settles within the budget.
bool settled_sample(const GpioPin* pin, uint16_t* sample) {
    // Four unstable pairs may be retried, so at most five are compared: 5 x 50 ms is the 250 ms
    // limit.
    int budget = kUnstableBudget;
    uint16_t previous = molt_hal_adc_read(pin);
    for (;;) {
        molt_delay_ms(kSampleIntervalMs);
        const uint16_t next = molt_hal_adc_read(pin);
        const int diff = static_cast<int>(next) - static_cast<int>(previous);
        if (diff <= kStableCounts && diff >= -kStableCounts) {
            *sample = previous;
            return true;
        }
        if (budget == 0) {
            return false;
        }
        budget--;
        previous = next;
    }
}

}  // namespace

extern "C" {

// The bounds are exclusive: 100, 200 and everything from 360 to 380 match no key, nor do negative
// or infinite values.
HeadphonesStatus headphones_key_from_resistance(float r) {
    if (r > 0.0f && r < 100.0f) {
        return HeadphonesStatusKeyPressedA;
    }
    if (r > 100.0f && r < 200.0f) {
        return HeadphonesStatusKeyPressedD;
    }
    if (r > 200.0f && r < 360.0f) {
        return HeadphonesStatusKeyPressedB;
    }
    if (r > 380.0f && r < 800.0f) {
        return HeadphonesStatusKeyPressedC;
    }
    return HeadphonesStatusNone;
}

void headphones_init(const GpioPin* detect_pin, const GpioPin* key_pin, HeadphonesCallback callback,
                     void* context) {
    molt_check(g_headphones == nullptr);
    molt_check(detect_pin != nullptr && key_pin != nullptr);
    auto* h = static_cast<Headphones*>(molt_malloc(sizeof(Headphones)));
    h->headphone_detect_pin = detect_pin;
    h->headphone_key_pin = key_pin;
    h->callback = callback;
    h->callback_context = context;
    h->max_mic_bias_v = kInitialMicBiasV;
    h->state = HeadphonesStatusNone;
    g_headphones = h;

    molt_hal_gpio_init_simple(detect_pin, GpioModeInput);
    // The instance is complete before this call, as the interrupt may use it at once.
    molt_hal_gpio_add_int_callback(detect_pin, GpioConditionRiseFall, detect_isr, h);
    molt_hal_adc_gpio_init(key_pin);
    // A plug already in raises no edge, so it is reported here. The state stays None and the first
    // update still announces it.
    if (molt_hal_gpio_read(detect_pin)) {
        const float v = molt_hal_adc_read_voltage(key_pin);
        if (v > h->max_mic_bias_v) {
            h->max_mic_bias_v = v;
        }
        if (callback != nullptr) {
            callback(context, true);
        }
    }
    molt_log_print_format(MoltLogLevelInfo, kTag, "Headphones initialized");
}

bool headphones_is_plugged(void) {
    molt_check(g_headphones != nullptr);
    return molt_hal_gpio_read(g_headphones->headphone_detect_pin);
}

bool headphones_update(HeadphonesStatus* out) {
    Headphones* h = g_headphones;
    molt_check(h != nullptr);
    molt_check(out != nullptr);
    const HeadphonesStatus old = h->state;
    if (!molt_hal_gpio_read(h->headphone_detect_pin)) {
        // Removal drops the microphone and key bits together and forgets the learnt bias, so the
        // next headset starts from 1.5 V.
        h->state = HeadphonesStatusNone;
        h->max_mic_bias_v = kInitialMicBiasV;
        if (old != HeadphonesStatusNone) {
            *out = HeadphonesStatusNone;
            return true;
        }
        return false;
    }
    // The first update after insertion reports the plug without measuring; microphone and keys
    // wait for later calls.
    if (!(h->state & HeadphonesStatusPresent)) {
        h->state |= HeadphonesStatusPresent;
        *out = h->state;
        return true;
    }
    uint16_t sample = 0;
    if (!settled_sample(h->headphone_key_pin, &sample)) {
        return false;
    }
    const float v = static_cast<float>(sample) * molt_hal_adc_conversion_factor;
    // Voltage divider: 0.5 V against a bias of 2.0 V gives 0.5 / 1.5 * 2200, about 733 ohms, key
    // C. A line above the bias makes the result negative, 2.0 V against 1.5 V giving -8800, which
    // matches no key and so reaches the branch that learns the new bias.
    const float r = v / (h->max_mic_bias_v - v) * kBiasResistorOhm;
    // Clearing the old key first lets a release, or a direct change of key, leave no stale bit.
    h->state = static_cast<HeadphonesStatus>(h->state & ~HEADPHONES_KEY_MASK);
    const HeadphonesStatus key = headphones_key_from_resistance(r);
    if (key != HeadphonesStatusNone) {
        // A key-like resistance without a detected microphone is ignored.
        if (h->state & HeadphonesStatusMicrophonePresent) {
            h->state |= key;
        }
    } else if (v > h->max_mic_bias_v) {
        h->max_mic_bias_v = v;
        h->state |= HeadphonesStatusMicrophonePresent;
    }
    if (h->state != old) {
        *out = h->state;
        return true;
    }
    return false;
}

}  // extern "C"
