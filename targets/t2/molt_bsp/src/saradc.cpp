// The SARADC identification output.
#include <molt_bsp/saradc.h>

#include <molt/core/check.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt_hal/pwm.h>
#include <molt_hal/resources.h>

#include <array>

namespace {

// Signals an ID as a PWM duty on one pin. Initialization starts the channel, and setting an ID
// looks up its duty, applies it and remembers the ID for later queries. Initialization must run
// exactly once before an ID is set or queried, while the duty lookup needs no state.
constexpr const char* kTag = "MoltBspSaradc";
constexpr uint8_t kBits = 12;
constexpr uint32_t kFrequencyHz = 2000;

// Duty per ID on the 12-bit scale; index 0 is never used.
constexpr std::array<uint16_t, MoltBspSaradcIdMax> saradc_id_pwm = {
    0, 0, 416, 816, 1231, 1658, 2048, 2437, 2862, 3279, 3680, 4095};

struct MoltBspSaradc {
    MoltHalPwm* pwm_saradc;
    MoltBspSaradcId current_id;
};

MoltBspSaradc* g_saradc = nullptr;

}  // namespace

extern "C" uint16_t molt_bsp_saradc_duty(MoltBspSaradcId id) {
    // Rejects the unused index 0 and keeps an out-of-range ID from reading past the table.
    molt_check(id >= MoltBspSaradcId1 && id < MoltBspSaradcIdMax);
    // Index 6, for example, gives 2048, half of the 12-bit scale.
    return saradc_id_pwm[id];
}

extern "C" void molt_bsp_saradc_init(void) {
    molt_check(g_saradc == nullptr);
    g_saradc = static_cast<MoltBspSaradc*>(molt_malloc(sizeof(MoltBspSaradc)));
    g_saradc->pwm_saradc = molt_hal_pwm_init(&gpio_cpu_adc_in1_boot, kBits, kFrequencyHz, false);
    molt_hal_pwm_set_duty_cycle(g_saradc->pwm_saradc, 0);
    // The first ID has duty 0 in the table, so the remembered ID matches the output just set.
    g_saradc->current_id = MoltBspSaradcId1;
    molt_log_print_format(MoltLogLevelInfo, kTag,
                          "SARADC PWM initialized on pin %d with frequency %d Hz and resolution %d "
                          "bits",
                          static_cast<int>(gpio_cpu_adc_in1_boot.pin),
                          static_cast<int>(kFrequencyHz), static_cast<int>(kBits));
}

extern "C" void molt_bsp_saradc_set_id(MoltBspSaradcId id) {
    molt_check(g_saradc != nullptr);
    // Looked up before the PWM is touched, so an invalid ID stops here with the output unchanged.
    const uint16_t duty = molt_bsp_saradc_duty(id);
    molt_hal_pwm_set_duty_cycle(g_saradc->pwm_saradc, duty);
    g_saradc->current_id = id;
    molt_log_print_format(MoltLogLevelInfo, kTag, "SARADC ID set to %d with PWM duty cycle %d",
                          static_cast<int>(id), static_cast<int>(duty));
}

extern "C" MoltBspSaradcId molt_bsp_saradc_get_id(void) {
    molt_check(g_saradc != nullptr);
    return g_saradc->current_id;
}
