// "PowerSrv": the one way to the charger, the fuel gauge and the input power monitor on the main
// bus. Every request runs on the service thread and the caller waits for it; the charger's
// interrupt is logged from the main expander's worker.
//
// Requests may come from any thread but the service's own, and never from an interrupt: both
// would wait on a queue only the service empties, and are failed checks.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <bq28z620/bq28z620.h>
#include <bq2579x/bq2579x.h>
#include <ina219/ina219.h>
#include <molt/core/event_flag.h>
#include <molt/core/event_loop.h>
#include <molt/core/message_queue.h>
#include <molt/core/pubsub.h>
#include <molt/core/thread.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_POWER "power"

#define POWER_BQ2579X_ADDRESS 0x6B
#define POWER_INA219_ADDRESS 0x45
#define POWER_BQ28Z620_ADDRESS 0x55
#define POWER_CHARGE_VOLTAGE_LIMIT_MV 8650
#define POWER_CHARGE_CURRENT_LIMIT_MA 3000
#define POWER_INPUT_CURRENT_LIMIT_MA 3000

typedef enum {
    PowerDeviceIna219 = 1,
    PowerDeviceBq2579x = 2,
    PowerDeviceBq28z620 = 4,
    PowerDeviceAllInit = 7,
} PowerDevice;

/* An operation run on the service thread: (driver instance or the Power record, the caller's
 * argument or output, where the status or value goes). */
typedef void (*PowerFunction)(void* context, void* param, void* result);

typedef struct {
    MoltApiLock lock;
    PowerFunction function;
    void* context;
    void* param;
    void* result;
} PowerMessage;

typedef void (*PowerOtgOvercurrentCallback)(void* context);

typedef struct {
    MoltEventLoop* event_loop;
    MoltPubSub* event_pubsub;
    Bq2579x* bq2579x_header;
    Ina219* ina219_header;
    Bq28z620* bq28z620_header;
    MoltMessageQueue* message_queue;
    uint8_t devices; /* PowerDevice bits */
    MoltEventLoopTimer* otg_watchdog_timer;
    volatile bool otg_enabled;
    struct {
        PowerOtgOvercurrentCallback callback;
        void* context;
    } otg_overcurrent;
    MoltThreadId thread_id; /* the service thread: it must never make a request */
} Power;

int32_t power_srv(void* context);

bool power_is_device_initialized(Power* power, PowerDevice* device);
bool power_bq2579x_reset_config(Power* power);
bool power_bq2579x_usb_is_connected(Power* power, bool* usb_connected);
bool power_bq2579x_set_power_switch(Power* power, Bq2579xPowerSwitch power_switch);

float power_ina219_get_voltage_v(Power* power);
float power_ina219_get_current_a(Power* power);
float power_ina219_get_power_w(Power* power);
float power_ina219_get_shunt_voltage_mv(Power* power);

bool power_bq2579x_get_ibus_ma(Power* power, int16_t* out);
bool power_bq2579x_get_ibat_ma(Power* power, int16_t* out);
bool power_bq2579x_get_vbus_mv(Power* power, uint16_t* out);
bool power_bq2579x_get_vbat_mv(Power* power, uint16_t* out);
bool power_bq2579x_get_vsys_mv(Power* power, uint16_t* out);
bool power_bq2579x_get_charger_temperature(Power* power, float* out);
bool power_bq2579x_get_temperature_battery_celsius(Power* power, float* out);
bool power_bq2579x_get_input_current_limit_ma(Power* power, uint16_t* out);
bool power_bq2579x_get_charge_voltage_limit_ma(Power* power, uint16_t* out); /* mV */
bool power_bq2579x_get_charge_current_limit_ma(Power* power, uint16_t* out);
bool power_bq2579x_get_ico_current_limit_ma(Power* power, uint16_t* out);
bool power_bq2579x_charge_is_enabled(Power* power, bool* out);
bool power_bq2579x_get_charger_status(Power* power, Bq2579xChargerStatusReg* out);
bool power_bq2579x_get_charger_fault(Power* power, Bq2579xFaultStatusReg* out);

bool power_bq28z620_get_control_status(Power* power, Bq28z620StdCmdControlStatusRegBits* out);
bool power_bq28z620_get_time_to_empty(Power* power, uint16_t* out);
bool power_bq28z620_get_temperature(Power* power, float* out);
bool power_bq28z620_get_voltage(Power* power, float* out);
bool power_bq28z620_get_battery_status(Power* power, Bq28z620StdCmdBatteryStatusRegBits* out);
bool power_bq28z620_get_current(Power* power, int16_t* out);
bool power_bq28z620_get_remaining_capacity(Power* power, uint16_t* out);
bool power_bq28z620_get_full_charge_capacity(Power* power, uint16_t* out);
bool power_bq28z620_get_average_current(Power* power, int16_t* out);
bool power_bq28z620_get_average_time_to_empty(Power* power, uint16_t* out);
bool power_bq28z620_get_average_time_to_full(Power* power, uint16_t* out);
bool power_bq28z620_get_standby_current(Power* power, int16_t* out);
bool power_bq28z620_get_standby_time_to_empty(Power* power, uint16_t* out);
bool power_bq28z620_get_max_load_current(Power* power, int16_t* out);
bool power_bq28z620_get_max_load_time_to_empty(Power* power, uint16_t* out);
bool power_bq28z620_get_average_power(Power* power, int16_t* out);
bool power_bq28z620_get_internal_temperature(Power* power, float* out);
bool power_bq28z620_get_cycle_count(Power* power, uint16_t* out);
bool power_bq28z620_get_relative_state_of_charge(Power* power, uint8_t* out);
bool power_bq28z620_get_state_of_health(Power* power, uint8_t* out);
bool power_bq28z620_get_charging_voltage(Power* power, float* out);
bool power_bq28z620_get_charging_current(Power* power, int16_t* out);
bool power_bq28z620_get_design_capacity(Power* power, uint16_t* out);

/* The charger interrupt, attached to the main expander's charger input (runs in its worker). */
void power_bq2579x_event_isr(void* context);

#ifdef __cplusplus
}
#endif
