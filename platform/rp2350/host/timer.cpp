// The microsecond timer, busy waits, the hardware alarms and the default alarm pool.
#include "host.h"

#include <platform/rp2350/irq.h>
#include <platform/rp2350/timer.h>

using namespace platform_host;

namespace {
// Provides microsecond time, busy waits, four hardware alarms and a pool of software alarms on top
// of the simulated core. An alarm interrupt enters alarm_irq, which acknowledges it and calls the
// callback stored for that alarm number. The pool uses the same path: pool_arm sets alarm 3 to the
// earliest pending target, and pool_fire runs what is due and arms again. Adding or cancelling a
// pool alarm masks interrupts around the change to the slots and the arming.
constexpr uint kAlarms = 4;
bool g_alarm_claimed[kAlarms];
hardware_alarm_callback_t g_alarm_cb[kAlarms];

// Interrupt handlers take no argument, so each alarm gets its own instance with the number built
// in. The acknowledge comes before the callback, so it cannot wipe out an alarm event that the
// callback itself sets up.
template <uint N>
void alarm_irq() {
    chip().timers.acknowledge(N);
    if (g_alarm_cb[N]) {
        g_alarm_cb[N](N);
    }
}
constexpr irq_handler_t kAlarmIrq[kAlarms] = {alarm_irq<0>, alarm_irq<1>, alarm_irq<2>,
                                              alarm_irq<3>};
void check_alarm(uint n) {
    if (n >= kAlarms) {
        fail("timer: alarm out of range");
    }
}
}  // namespace

extern "C" uint64_t time_us_64(void) {
    enter();
    return simcore::now_us();
}
extern "C" uint32_t time_us_32(void) { return static_cast<uint32_t>(time_us_64()); }
extern "C" void busy_wait_us(uint64_t delay_us) {
    enter();
    simcore::busy_wait_us(delay_us);
}
extern "C" void busy_wait_us_32(uint32_t delay_us) { busy_wait_us(delay_us); }
// The widening comes before the multiplication: 5,000,000 ms is 5,000,000,000 us, which would
// overflow 32 bits.
extern "C" void busy_wait_ms(uint32_t delay_ms) { busy_wait_us(uint64_t{delay_ms} * 1000); }
extern "C" void busy_wait_until(absolute_time_t t) {
    enter();
    const uint64_t now = simcore::now_us();
    // A time already reached returns without waiting; the unsigned subtraction would otherwise
    // wrap to a huge delay.
    if (t > now) {
        simcore::busy_wait_us(t - now);
    }
}

extern "C" void hardware_alarm_claim(uint alarm_num) {
    enter();
    check_alarm(alarm_num);
    if (g_alarm_claimed[alarm_num]) {
        fail("timer: alarm already claimed");
    }
    g_alarm_claimed[alarm_num] = true;
}
extern "C" int hardware_alarm_claim_unused(bool required) {
    enter();
    // Alarm 3 belongs to the default alarm pool.
    for (uint n = 0; n < kAlarms - 1; n++) {
        // Takes the lowest free alarm of 0 to 2. When all are claimed the result is -1, unless the
        // caller said it required one.
        if (!g_alarm_claimed[n]) {
            g_alarm_claimed[n] = true;
            return static_cast<int>(n);
        }
    }
    if (required) {
        fail("timer: no free alarm");
    }
    return -1;
}
extern "C" void hardware_alarm_unclaim(uint alarm_num) {
    enter();
    check_alarm(alarm_num);
    // Disarmed before the claim is dropped, so the old target does not fire for the next owner.
    chip().timers.disarm(alarm_num);
    g_alarm_claimed[alarm_num] = false;
}
extern "C" bool hardware_alarm_is_claimed(uint alarm_num) {
    check_alarm(alarm_num);
    return g_alarm_claimed[alarm_num];
}
extern "C" void hardware_alarm_set_callback(uint alarm_num, hardware_alarm_callback_t callback) {
    enter();
    check_alarm(alarm_num);
    g_alarm_cb[alarm_num] = callback;
    // The handler is installed before the interrupt is enabled and removed only after it is
    // disabled, so the line is never enabled here without a handler.
    if (callback) {
        simcore::irq_set_handler(TIMER0_IRQ_0 + alarm_num, kAlarmIrq[alarm_num]);
        simcore::irq_set_enabled(TIMER0_IRQ_0 + alarm_num, true);
    } else {
        simcore::irq_set_enabled(TIMER0_IRQ_0 + alarm_num, false);
        simcore::irq_set_handler(TIMER0_IRQ_0 + alarm_num, nullptr);
    }
}
extern "C" bool hardware_alarm_set_target(uint alarm_num, absolute_time_t target) {
    enter();
    check_alarm(alarm_num);
    // The result is inverted: arm reports false for a target that is already due, and callers of
    // this function get true for a missed target.
    return !chip().timers.arm(alarm_num, target);
}
extern "C" void hardware_alarm_cancel(uint alarm_num) {
    enter();
    check_alarm(alarm_num);
    chip().timers.disarm(alarm_num);
}
extern "C" void hardware_alarm_force_irq(uint alarm_num) {
    enter();
    check_alarm(alarm_num);
    // Drops any pending target, so the forced interrupt replaces it rather than adding to it.
    chip().timers.disarm(alarm_num);
    simcore::irq_raise(TIMER0_IRQ_0 + alarm_num);
    simcore::switch_point();
}

// The default pool: a few timers served by alarm 3, earliest first.
namespace {
constexpr uint kPoolSlots = 16;
constexpr uint kPoolAlarm = 3;
// One software alarm. An id of 0 marks the slot as free, whatever the other fields still hold.
struct PoolEntry {
    alarm_id_t id;
    uint64_t target;
    alarm_callback_t callback;
    void* user_data;
};
PoolEntry g_pool[kPoolSlots];
alarm_id_t g_next_id = 1;

void pool_arm();

// Runs every due alarm in order of target, searching afresh after each callback because time and
// the slots may have changed. For equal targets the lower slot goes first. Once nothing is due,
// pool_arm sets up the next interrupt.
void pool_fire(uint) {
    for (;;) {
        const uint64_t now = simcore::now_us();
        int due = -1;
        for (uint i = 0; i < kPoolSlots; i++) {
            if (g_pool[i].id && g_pool[i].target <= now &&
                (due < 0 || g_pool[i].target < g_pool[due].target)) {
                due = static_cast<int>(i);
            }
        }
        if (due < 0) {
            break;
        }
        PoolEntry e = g_pool[due];
        g_pool[due].id = 0;
        const int64_t again = e.callback(e.id, e.user_data);
        if (again != 0) {
            // A positive result repeats from the previous target, so lateness does not add up; a
            // negative one counts from the time after the callback. With target 1000 and the
            // callback ending at 1040, 500 gives 1500 and -500 gives 1540. The id stays the same.
            const uint64_t base = again > 0 ? e.target : simcore::now_us();
            const uint64_t delta = static_cast<uint64_t>(again > 0 ? again : -again);
            g_pool[due] = PoolEntry{e.id, base + delta, e.callback, e.user_data};
        }
    }
    pool_arm();
}

// Points alarm 3 at the earliest target in the pool, or disarms it when the pool is empty. Must
// run after each change to the slots, or the hardware keeps waiting for an outdated target.
void pool_arm() {
    int first = -1;
    for (uint i = 0; i < kPoolSlots; i++) {
        if (g_pool[i].id && (first < 0 || g_pool[i].target < g_pool[first].target)) {
            first = static_cast<int>(i);
        }
    }
    if (first < 0) {
        chip().timers.disarm(kPoolAlarm);
        return;
    }
    // Callback, claim and handler are set on each arming, so the pool needs no separate
    // initialisation.
    g_alarm_cb[kPoolAlarm] = pool_fire;
    g_alarm_claimed[kPoolAlarm] = true;
    simcore::irq_set_handler(TIMER0_IRQ_0 + kPoolAlarm, kAlarmIrq[kPoolAlarm]);
    simcore::irq_set_enabled(TIMER0_IRQ_0 + kPoolAlarm, true);
    if (!chip().timers.arm(kPoolAlarm, g_pool[first].target)) {
        simcore::irq_raise(TIMER0_IRQ_0 + kPoolAlarm);  // already due: fire at once
    }
}
}  // namespace

extern "C" alarm_id_t add_alarm_at(absolute_time_t time, alarm_callback_t callback,
                                   void* user_data, bool fire_if_past) {
    enter();
    if (!callback) {
        fail("alarm: null callback");
    }
    // A time that has been reached, including exactly now, yields 0 and takes no slot unless
    // fire_if_past is set.
    if (time <= simcore::now_us() && !fire_if_past) {
        return 0;
    }
    // pool_fire runs from the interrupt and uses the same slots, so it must not run while they are
    // being changed.
    const uint32_t saved = save_and_disable_interrupts();
    alarm_id_t id = -1;
    for (uint i = 0; i < kPoolSlots; i++) {
        if (!g_pool[i].id) {
            id = g_next_id++;
            if (g_next_id <= 0) {
                g_next_id = 1;
            }
            g_pool[i] = PoolEntry{id, time, callback, user_data};
            break;
        }
    }
    // With all 16 slots in use id is still -1: the pool is unchanged and the caller gets -1.
    if (id > 0) {
        pool_arm();
    }
    restore_interrupts(saved);
    return id;
}
extern "C" alarm_id_t add_alarm_in_us(uint64_t us, alarm_callback_t callback, void* user_data,
                                      bool fire_if_past) {
    return add_alarm_at(make_timeout_time_us(us), callback, user_data, fire_if_past);
}
extern "C" alarm_id_t add_alarm_in_ms(uint32_t ms, alarm_callback_t callback, void* user_data,
                                      bool fire_if_past) {
    return add_alarm_at(make_timeout_time_ms(ms), callback, user_data, fire_if_past);
}
extern "C" bool cancel_alarm(alarm_id_t id) {
    enter();
    bool found = false;
    const uint32_t saved = save_and_disable_interrupts();
    for (uint i = 0; i < kPoolSlots; i++) {
        // Free slots have id 0, so without the id > 0 test cancelling 0 would match them and
        // report success.
        if (id > 0 && g_pool[i].id == id) {
            g_pool[i].id = 0;
            found = true;
        }
    }
    // The cancelled alarm may have been the earliest, so the hardware target is worked out again.
    pool_arm();
    restore_interrupts(saved);
    return found;
}
