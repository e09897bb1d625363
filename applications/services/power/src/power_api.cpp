// The power service's public calls.
#include <power/power.h>

#include <type_traits>

#include "power_request.h"

using power_detail::get;
using power_detail::request;
using power_detail::value;

namespace {

// Turns each public call into a request that the service thread carries out while the caller
// waits. Plain getters are stamped out by two macros around the driver functions, while calls that
// need an argument or more than one driver step pass a captureless lambda with pointers to the
// caller's variables. The bool calls that build their own request succeed only if the request was
// carried out and the driver status is OK. Declared early because the reset request uses it before
// its definition.
Bq2579xStatus reset_and_load_config(Power* power);

// Checks the record before reading the driver pointer from it. This runs in the calling thread,
// while the arguments of the request are being built.
Bq2579x* charger(Power* power) {
    molt_check(power != nullptr);
    return power->bq2579x_header;
}
Bq28z620* gauge(Power* power) {
    molt_check(power != nullptr);
    return power->bq28z620_header;
}

}  // namespace

// Defines one public getter per driver getter. The output type is taken from the driver function's
// own parameter, so get_ibus_ma becomes a function with an int16_t pointer. It must agree with the
// declaration in power.h: both have C linkage, so a differing type does not compile. The
// stringized name gives the request its label, here "bq2579x_get_ibus_ma".
#define POWER_BQ2579X(name)                                                                \
    bool power_bq2579x_##name(Power* power, std::remove_pointer_t<decltype(                \
                                                power_detail::out_type(bq2579x_##name))>* out) { \
        return get<bq2579x_##name>(power, PowerDeviceBq2579x, "bq2579x_" #name, charger(power), \
                                   out);                                                   \
    }
#define POWER_BQ28Z620(name)                                                                 \
    bool power_bq28z620_##name(Power* power, std::remove_pointer_t<decltype(                 \
                                                 power_detail::out_type(bq28z620_##name))>* out) { \
        return get<bq28z620_##name>(power, PowerDeviceBq28z620, "bq28z620_" #name, gauge(power), \
                                    out);                                                    \
    }

extern "C" {

bool power_is_device_initialized(Power* power, PowerDevice* device) {
    molt_check(power != nullptr);
    if (device != nullptr) {
        *device = static_cast<PowerDevice>(power->devices);
    }
    // True only with all three bits set: 1 + 2 + 4 = 7. With the gauge absent the mask is 3 and
    // the answer is false, yet the output still receives 3, which is a combination and not a named
    // enumerator.
    return power->devices == PowerDeviceAllInit;
}

// The four monitor readings come back as plain floats, so these signatures carry no separate
// success flag.
float power_ina219_get_voltage_v(Power* p) { return value<ina219_get_bus_voltage_v>(p, "ina219_get_bus_voltage_v"); }
float power_ina219_get_current_a(Power* p) { return value<ina219_get_current_a>(p, "ina219_get_current_a"); }
float power_ina219_get_power_w(Power* p) { return value<ina219_get_power_w>(p, "ina219_get_power_w"); }
float power_ina219_get_shunt_voltage_mv(Power* p) { return value<ina219_get_shunt_voltage_mv>(p, "ina219_get_shunt_voltage_mv"); }

POWER_BQ2579X(get_ibus_ma)
POWER_BQ2579X(get_ibat_ma)
POWER_BQ2579X(get_vbus_mv)
POWER_BQ2579X(get_vbat_mv)
POWER_BQ2579X(get_vsys_mv)
POWER_BQ2579X(get_charger_temperature)
POWER_BQ2579X(get_temperature_battery_celsius)
POWER_BQ2579X(get_input_current_limit_ma)
POWER_BQ2579X(get_charge_voltage_limit_ma)
POWER_BQ2579X(get_charge_current_limit_ma)
POWER_BQ2579X(get_ico_current_limit_ma)
POWER_BQ2579X(charge_is_enabled)
POWER_BQ2579X(get_charger_status)
POWER_BQ2579X(get_charger_fault)

POWER_BQ28Z620(get_control_status)
POWER_BQ28Z620(get_time_to_empty)
POWER_BQ28Z620(get_temperature)
POWER_BQ28Z620(get_voltage)
POWER_BQ28Z620(get_battery_status)
POWER_BQ28Z620(get_current)
POWER_BQ28Z620(get_remaining_capacity)
POWER_BQ28Z620(get_full_charge_capacity)
POWER_BQ28Z620(get_average_current)
POWER_BQ28Z620(get_average_time_to_empty)
POWER_BQ28Z620(get_average_time_to_full)
POWER_BQ28Z620(get_standby_current)
POWER_BQ28Z620(get_standby_time_to_empty)
POWER_BQ28Z620(get_max_load_current)
POWER_BQ28Z620(get_max_load_time_to_empty)
POWER_BQ28Z620(get_average_power)
POWER_BQ28Z620(get_internal_temperature)
POWER_BQ28Z620(get_cycle_count)
POWER_BQ28Z620(get_relative_state_of_charge)
POWER_BQ28Z620(get_state_of_health)
POWER_BQ28Z620(get_charging_voltage)
POWER_BQ28Z620(get_charging_current)
POWER_BQ28Z620(get_design_capacity)

bool power_bq2579x_set_power_switch(Power* power, Bq2579xPowerSwitch power_switch) {
    // Starts as unknown so that only a status written by the driver call can count as success.
    Bq2579xStatus status = Bq2579xStatusUnknown;
    // The lambda receives addresses of this function's parameter and local. They stay valid
    // because the caller waits for the request to finish. The && reads the status only after the
    // request has returned true.
    return request(power, PowerDeviceBq2579x, "bq2579x_set_power_switch",
                   [](void* context, void* param, void* result) {
                       *static_cast<Bq2579xStatus*>(result) = bq2579x_set_power_switch(
                           static_cast<Bq2579x*>(context),
                           *static_cast<Bq2579xPowerSwitch*>(param));
                   },
                   charger(power), &power_switch, &status) &&
           status == Bq2579xStatusOk;
}

bool power_bq2579x_reset_config(Power* power) {
    Bq2579xStatus status = Bq2579xStatusUnknown;
    // Passes the whole record instead of the charger pointer, since the shared reset routine takes
    // the record.
    return request(power, PowerDeviceBq2579x, "power_bq2579x_reset_and_load_config",
                   [](void* context, void*, void* result) {
                       *static_cast<Bq2579xStatus*>(result) =
                           reset_and_load_config(static_cast<Power*>(context));
                   },
                   power, nullptr, &status) &&
           status == Bq2579xStatusOk;
}

bool power_bq2579x_usb_is_connected(Power* power, bool* usb_connected) {
    // Checked here, in the caller's thread, because the lambda writes through the pointer without
    // another test.
    molt_check(usb_connected != nullptr);
    Bq2579xStatus status = Bq2579xStatusUnknown;
    return request(power, PowerDeviceBq2579x, "power_bq2579x_is_usb_connected",
                   [](void* context, void* param, void* result) {
                       Bq2579xChargerStatusReg s{};
                       const Bq2579xStatus st =
                           bq2579x_get_charger_status(static_cast<Power*>(context)->bq2579x_header, &s);
                       // The caller's bool is written only after a good read; on failure it keeps
                       // its old value and the return value is false. Any nonzero presence bit
                       // becomes true.
                       if (st == Bq2579xStatusOk) {
                           *static_cast<bool*>(param) = s.vbus_present_stat != 0;
                       } else {
                           molt_log_print_format(MoltLogLevelError, power_detail::kTag,
                                                 "Failed to get charger status: %d", st);
                       }
                       *static_cast<Bq2579xStatus*>(result) = st;
                   },
                   power, usb_connected, &status) &&
           status == Bq2579xStatusOk;
}

}  // extern "C"

namespace {

// Must run on the service thread, as it talks to the charger directly. The steps run in table
// order and stop at the first failure, without undoing earlier ones: if the charge current limit
// fails, the defaults and the voltage limit have been applied and the input current limit is not
// attempted.
Bq2579xStatus reset_and_load_config(Power* power) {
    struct Step {
        Bq2579xStatus (*run)(const Bq2579x*);
        const char* failure;
    };
    // The defaults come first so that the limits set after them are the ones that remain. The
    // lambdas capture nothing, which lets them convert to the plain function pointer in Step.
    static const Step steps[] = {
        {bq2579x_load_default_config, "Failed to load BQ2579X default config: %d"},
        {[](const Bq2579x* c) {
             // Despite the ma in the driver's name, the value is in millivolts: 8650 is 8.65 V.
             return bq2579x_set_charge_voltage_limit_ma(c, POWER_CHARGE_VOLTAGE_LIMIT_MV);
         },
         "Failed to set BQ2579X charge voltage limit: %d"},
        {[](const Bq2579x* c) {
             return bq2579x_set_charge_current_limit_ma(c, POWER_CHARGE_CURRENT_LIMIT_MA);
         },
         "Failed to set BQ2579X charge current limit: %d"},
        {[](const Bq2579x* c) {
             return bq2579x_set_input_current_limit_ma(c, POWER_INPUT_CURRENT_LIMIT_MA);
         },
         "Failed to set BQ2579X input current limit: %d"},
    };
    for (const Step& step : steps) {
        const Bq2579xStatus status = step.run(power->bq2579x_header);
        if (status != Bq2579xStatusOk) {
            // The table entry is the format string, so each one needs exactly one %d for the
            // status.
            molt_log_print_format(MoltLogLevelError, power_detail::kTag, step.failure, status);
            return status;
        }
    }
    return Bq2579xStatusOk;
}

}  // namespace

// The service side, shared with power_srv.cpp.
extern "C" Bq2579xStatus power_bq2579x_reset_and_load_config(Power* power) {
    // Bypasses the queue, so the service thread can use it where a request to itself would be a
    // failed check.
    return reset_and_load_config(power);
}
