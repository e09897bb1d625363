// The microsecond timer, busy waits, hardware alarms and the default alarm pool.
#pragma once

#include <platform/rp2350/types.h>

#define NUM_GENERIC_TIMERS 2
#define NUM_ALARMS 4

#ifdef __cplusplus
extern "C" {
#endif

uint64_t time_us_64(void);
uint32_t time_us_32(void);
void busy_wait_us(uint64_t delay_us);
void busy_wait_us_32(uint32_t delay_us);
void busy_wait_ms(uint32_t delay_ms);
void busy_wait_until(absolute_time_t t);

// Hardware alarms 0..3 of TIMER0 (alarm 3 serves the default pool). Callbacks run in the
// alarm's interrupt (TIMER0_IRQ_n).
typedef void (*hardware_alarm_callback_t)(uint alarm_num);
void hardware_alarm_claim(uint alarm_num);  // already claimed: panic
int hardware_alarm_claim_unused(bool required);
void hardware_alarm_unclaim(uint alarm_num);
bool hardware_alarm_is_claimed(uint alarm_num);
void hardware_alarm_set_callback(uint alarm_num, hardware_alarm_callback_t callback);
// Arms the alarm; returns true when `target` has already passed (nothing is armed then).
bool hardware_alarm_set_target(uint alarm_num, absolute_time_t target);
void hardware_alarm_cancel(uint alarm_num);
void hardware_alarm_force_irq(uint alarm_num);

// The default alarm pool: callbacks return 0 to stop, >0 to fire again that many
// microseconds after the previous target, <0 that many after now.
typedef int32_t alarm_id_t;
typedef int64_t (*alarm_callback_t)(alarm_id_t id, void* user_data);
// Returns the alarm's id (>0), 0 when the time had passed and `fire_if_past` is false, or -1
// when no slot is free.
alarm_id_t add_alarm_at(absolute_time_t time, alarm_callback_t callback, void* user_data,
                        bool fire_if_past);
alarm_id_t add_alarm_in_us(uint64_t us, alarm_callback_t callback, void* user_data,
                           bool fire_if_past);
alarm_id_t add_alarm_in_ms(uint32_t ms, alarm_callback_t callback, void* user_data,
                           bool fire_if_past);
bool cancel_alarm(alarm_id_t id);

#ifdef __cplusplus
}
#endif
