// "PowerSrv": bring-up of the charger, monitor and gauge, the request queue and the charger's
// interrupt log.
#include <power/power.h>

#include <molt/core/memmgr.h>
#include <molt/core/record.h>
#include <molt_bsp/expander.h>
#include <molt_hal/i2c.h>

#include <cstdio>
#include <cstring>

#include "power_request.h"

namespace {

using power_detail::kTag;

// Requests that can wait in the queue. A caller that finds it full blocks in request() until a
// place is free, since it puts its message with no time limit.
constexpr uint32_t kQueueDepth = 8;
// With 4 milliohms, the full 9 A drops 36 mV across the shunt. Both values are given to the driver
// at start-up and must match the board.
constexpr float kIna219ShuntOhm = 0.004f;
constexpr float kIna219MaxCurrentA = 9.0f;

// The names of the charger's flag bits, per flag register; none where a bit has no name.
constexpr const char* kFlagNames[4][8] = {
    {" VBUS_PRESENT", " AC1_PRESENT", " AC2_PRESENT", " PG", " POORSRC", " WD", " VINDPM",
     " IINDPM"},
    {" BC1.2_DONE", " VBAT_PRESENT", " TREG", nullptr, " VBUS", nullptr, " ICO", " CHG"},
    {" TOPOFF_TMR", " PRECHG_TMR", " TRICHG_TMR", " CHG_TMR", " VSYS", " ADC_DONE", " DPDM_DONE",
     nullptr},
    {" TS_HOT", " TS_WARM", " TS_COOL", " TS_COLD", " VBATOTG_LOW", nullptr, nullptr, nullptr},
};
// Indexed by flag register, like kFlagNames. The names bring their own leading space, so a log
// line has two spaces after the hex value.
constexpr const char* kFlagFormats[4] = {"  IRQ0:    0x%02X %s", "  IRQ1:    0x%02X %s",
                                         "  IRQ2:    0x%02X %s", "  IRQ3:    0x%02X %s"};

// Runs one queued request on the service thread. Since requests pass through here one at a time,
// their driver calls do not overlap each other.
void message_queue_callback(void* object, void* context) {
    (void)context;
    auto* queue = static_cast<MoltMessageQueue*>(object);
    PowerMessage message{};
    // The event loop calls this when a message is there, so the read does not wait, and an empty
    // queue is a failed check.
    molt_check(molt_message_queue_get(queue, &message, 0) == MoltStatusOk);
    molt_check(message.function != nullptr);
    molt_check(message.result != nullptr);
    message.function(message.context, message.param, message.result);
    // Unlocking must come last: param and result usually point into the waiting caller's stack,
    // which may be gone once the caller wakes. A message without a lock has nobody waiting for it.
    if (message.lock != nullptr) {
        molt_api_lock_unlock(message.lock);
    }
}

// Runs from the service's event loop and therefore calls the driver directly; going through
// request() from this thread would fail its thread check.
void otg_watchdog_timer_callback(void* context) {
    auto* power = static_cast<Power*>(context);
    if (bq2579x_watchdog_reset(power->bq2579x_header) != Bq2579xStatusOk) {
        molt_log_print_format(MoltLogLevelError, kTag, "OTG watchdog reset failed");
    }
}

}  // namespace

extern "C" {

// Reads the charger's flag registers straight through the driver, not through the request queue,
// then reports an OTG overcurrent and logs the flags.
void power_bq2579x_event_isr(void* context) {
    auto* power = static_cast<Power*>(context);
    molt_check(power != nullptr);
    Bq2579xChargerFlagReg flags{};
    // After a failed read the flags are cleared, so neither the callback nor the log below acts on
    // half-read data.
    if (bq2579x_get_charger_irq_flags(power->bq2579x_header, &flags) != Bq2579xStatusOk) {
        flags = Bq2579xChargerFlagReg{};
    }
    // The input current flag counts as an overcurrent only while OTG is on and somebody has
    // registered a callback.
    if (flags.iindpm_flag && power->otg_enabled && power->otg_overcurrent.callback != nullptr) {
        power->otg_overcurrent.callback(power->otg_overcurrent.context);
    }
    for (unsigned reg = 0; reg < 4; reg++) {
        char text[128] = "";
        for (unsigned bit = 0; bit < 8; bit++) {
            const char* name = kFlagNames[reg][bit];
            if ((flags.data[reg] >> bit & 1) && name != nullptr) {
                // strncat's limit excludes the terminator, hence the extra 1 taken off the
                // remaining space.
                strncat(text, name, sizeof(text) - strlen(text) - 1);
            }
        }
        // A register with no named bit set gives no line: 0x08 in the second register is left out.
        if (text[0] != '\0') {
            molt_log_print_format(MoltLogLevelInfo, kTag, kFlagFormats[reg], flags.data[reg], text);
        }
    }
}

// Sets up the shared Power object, probes the three chips and then serves requests for ever. A
// chip that does not answer is logged and its bit in `devices` stays clear, which makes later
// requests for it return false while the others keep working.
int32_t power_srv(void* context) {
    (void)context;
    auto* power = static_cast<Power*>(molt_malloc(sizeof(Power)));
    power->thread_id = molt_thread_get_current_id();
    power->event_loop = molt_event_loop_alloc();
    power->message_queue = molt_message_queue_alloc(kQueueDepth, sizeof(PowerMessage));
    power->otg_watchdog_timer = molt_event_loop_timer_alloc(
        power->event_loop, otg_watchdog_timer_callback, MoltEventLoopTimerTypePeriodic, power);
    power->devices = 0;
    power->otg_enabled = false;
    power->otg_overcurrent = {nullptr, nullptr};

    power->bq2579x_header =
        bq2579x_init(&molt_hal_i2c_handle_main, POWER_BQ2579X_ADDRESS, nullptr);
    if (power->bq2579x_header == nullptr) {
        molt_log_print_format(MoltLogLevelError, kTag, "Failed to initialize BQ2579X");
    } else {
        power->devices |= PowerDeviceBq2579x;
        (void)power_bq2579x_reset_and_load_config(power);
        // Attached only once the driver exists, because the handler uses it without checking for
        // null.
        molt_bsp_expander_main_attach_bq2579x_callback(power_bq2579x_event_isr, power);
    }
    power->ina219_header = ina219_init(&molt_hal_i2c_handle_main, POWER_INA219_ADDRESS,
                                       kIna219ShuntOhm, kIna219MaxCurrentA);
    if (power->ina219_header != nullptr) {
        power->devices |= PowerDeviceIna219;
    } else {
        molt_log_print_format(MoltLogLevelError, kTag, "Failed to initialize INA219");
    }
    power->bq28z620_header = bq28z620_init(&molt_hal_i2c_handle_main, POWER_BQ28Z620_ADDRESS);
    if (power->bq28z620_header != nullptr) {
        power->devices |= PowerDeviceBq28z620;
    } else {
        molt_log_print_format(MoltLogLevelError, kTag, "Failed to initialize BQ28Z620");
    }

    molt_event_loop_subscribe_message_queue(power->event_loop, power->message_queue,
                                            MoltEventLoopEventIn, message_queue_callback, power);
    power->event_pubsub = molt_pubsub_alloc();
    // Published last, so whoever opens the record finds the queue subscribed and the device bits
    // settled.
    molt_record_create(RECORD_POWER, power);
    molt_event_loop_run(power->event_loop);
    molt_crash("Service threads MUST NOT return");
}

}  // extern "C"
