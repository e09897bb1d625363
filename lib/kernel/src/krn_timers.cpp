// Software timers and pended function calls, run by the timer service task.
#include <string.h>

#include "krn_internal.h"

using namespace krn;

namespace {

// Keeps running software timers in a list sorted by expiry tick and lets one service task work on
// it. API calls pack a TimerMessage and queue it; timer_task takes messages off one at a time,
// handle applies them, and process_expired runs due callbacks in between. A timer command carries
// the tick of its request, so a late service task still computes the intended expiry. The list is
// changed inside a critical section, which is left around callbacks and pended functions.
enum Command : int {
    CmdStart = 0,
    CmdStop = 1,
    CmdChangePeriod = 2,
    CmdDelete = 3,
    CmdPendFunction = 4,
};

// Timer commands use timer and tick, plus value for a new period; CmdPendFunction uses fn, p1 and
// p2. Senders start from a zeroed message, so unused fields stay null or 0.
struct TimerMessage {
    int command;
    KrnTimer* timer;
    uint64_t tick;  // when the command was given
    KrnTick value;  // new period
    KrnPendedFunction fn;
    void* p1;
    uint32_t p2;
};

constexpr uint32_t kQueueLength = 16;
constexpr uint32_t kStackWords = 256;

struct TimerService {
    KrnQueue queue;
    uint8_t storage[kQueueLength * sizeof(TimerMessage)];
    KrnList active;  // by expiry tick
    KrnTcb tcb;
    uint32_t stack[kStackWords];
} g;

// The timer must not be linked already, so callers run deactivate first.
void insert_active(KrnTimer* t, uint64_t expiry) {
    t->item.value = expiry;
    list_insert_sorted(&g.active, &t->item);
    t->active = 1;
    t->service_changes++;
}

// Also reached for a timer that is not queued, as on its first start, so it relies on list_remove
// accepting an unlinked item.
void deactivate(KrnTimer* t) {
    list_remove(&t->item);
    t->active = 0;
    t->service_changes++;
}

// Fires every due timer; auto-reload timers are re-armed from their previous expiry, so missed
// periods are caught up one callback at a time.
void process_expired() {
    for (;;) {
        KrnListItem* head = list_head(&g.active);
        if (!head || head->value > k.tick) {
            return;
        }
        KrnTimer* t = static_cast<KrnTimer*>(head->owner);
        const uint64_t expiry = head->value;
        // Unlinking and re-arming come before the callback, so inside it a one-shot timer already
        // reads as inactive. With period 10, expiry 100 and tick 125, the loop fires for 100, 110
        // and 120, then stops at 130.
        deactivate(t);
        if (t->auto_reload) {
            insert_active(t, expiry + t->period);
        }
        critical_exit();
        t->callback(t);
        critical_enter();
    }
}

void handle(const TimerMessage& m) {
    switch (m.command) {
        case CmdPendFunction:
            critical_exit();
            m.fn(m.p1, m.p2);
            critical_enter();
            return;
        case CmdStart:
            deactivate(m.timer);
            // Counts from the request: a start given at tick 100 with period 5 but handled at 108
            // expires at 105 and fires on the next pass through process_expired.
            insert_active(m.timer, m.tick + m.timer->period);
            return;
        case CmdChangePeriod:
            deactivate(m.timer);
            m.timer->period = m.value;
            insert_active(m.timer, m.tick + m.value);
            return;
        case CmdStop:
        case CmdDelete:
            // The queue holds only a pointer, so the caller must keep the timer's memory until
            // this has run, not just until krn_timer_delete returns.
            deactivate(m.timer);
            return;
        default:
            KRN_ASSERT(false && "timer command");
    }
}

void timer_task(void*) {
    critical_enter();
    for (;;) {
        process_expired();
        KrnTick wait = KRN_WAIT_FOREVER;
        if (KrnListItem* head = list_head(&g.active)) {
            // Sleeps no longer than the next expiry; the comparison keeps the subtraction from
            // wrapping. A time-out just leads back to process_expired.
            wait = head->value > k.tick ? static_cast<KrnTick>(head->value - k.tick) : 0;
        }
        TimerMessage m;
        critical_exit();
        const bool got = krn_queue_receive(&g.queue, &m, wait);
        critical_enter();
        if (got) {
            handle(m);
        }
    }
}

bool send_command(int command, KrnTimer* timer, KrnTick value, KrnTick wait) {
    KRN_ASSERT(timer);
    TimerMessage m{};
    m.command = command;
    m.timer = timer;
    m.tick = k.tick;
    m.value = value;
    // The timer counts as running (or stopped) from the request on, but only from a request
    // that reached the service: a refused one leaves the state as it was, unless the service
    // changed it meanwhile (it then knows better than the value before the request).
    critical_enter();
    const uint8_t before = timer->active;
    const uint32_t changes = timer->service_changes;
    // Set before sending, because the service task may handle the command during the send, and a
    // later write here would overwrite its result.
    timer->active = (command == CmdStart || command == CmdChangePeriod) ? 1 : 0;
    critical_exit();
    if (!k.running) {
        wait = 0;
    }
    const bool sent = krn_queue_send(&g.queue, &m, wait);
    if (!sent) {
        critical_enter();
        // If a one-shot timer fires while a stop request waits for queue space, before is 1 but
        // the service has already cleared the flag; the moved counter prevents a false return to
        // 1.
        if (timer->service_changes == changes) {
            timer->active = before;
        }
        critical_exit();
    }
    return sent;
}

}  // namespace

namespace krn {

void timers_create_task() {
    KrnTcb* tcb = &g.tcb;
    uint32_t* stack = g.stack;
    uint32_t words = kStackWords;
    if (k.hooks.get_timer_task_memory) {
        k.hooks.get_timer_task_memory(&tcb, &stack, &words);
    }
    k.timer_task = krn_task_create_static(timer_task, "Tmr Svc", words, nullptr,
                                          k.hooks.timer_task_priority, stack, tcb);
}

bool timer_command_from_isr(int command, KrnTimer* timer, uint64_t tick, KrnPendedFunction fn,
                            void* p1, uint32_t p2, bool* woken) {
    // value stays 0 here, so CmdChangePeriod must not go this way: it would set a period of 0.
    TimerMessage m{};
    m.command = command;
    m.timer = timer;
    m.tick = tick;
    m.fn = fn;
    m.p1 = p1;
    m.p2 = p2;
    return krn_queue_send_from_isr(&g.queue, &m, woken);
}

}  // namespace krn

extern "C" void krn_port_timers_reset(void) {
    // Clearing comes first, since it would wipe the queue and list set up below. Timers themselves
    // live in callers' memory and are not touched.
    memset(static_cast<void*>(&g), 0, sizeof(g));
    krn_queue_create_static(kQueueLength, sizeof(TimerMessage), g.storage, &g.queue);
    list_init(&g.active);
}

namespace {
struct TimersAutoInit {
    TimersAutoInit() { krn_port_timers_reset(); }
} timers_auto_init;
}  // namespace

extern "C" KrnTimer* krn_timer_create_static(const char* name, KrnTick period, bool auto_reload,
                                             void* id, KrnTimerCallback callback,
                                             KrnTimer* timer) {
    // A period of 0 would keep an auto-reload timer due at the same tick and process_expired would
    // never finish.
    KRN_ASSERT(timer && callback && period > 0);
    // Wipes the list links as well, so the timer must not be running when it is created again.
    memset(static_cast<void*>(timer), 0, sizeof(*timer));
    list_item_init(&timer->item, timer);
    timer->name = name;
    timer->period = period;
    timer->auto_reload = auto_reload ? 1 : 0;
    timer->id = id;
    timer->callback = callback;
    return timer;
}

extern "C" bool krn_timer_start(KrnTimer* t, KrnTick wait) {
    return send_command(CmdStart, t, 0, wait);
}
extern "C" bool krn_timer_reset(KrnTimer* t, KrnTick wait) {
    return send_command(CmdStart, t, 0, wait);
}
extern "C" bool krn_timer_stop(KrnTimer* t, KrnTick wait) {
    return send_command(CmdStop, t, 0, wait);
}
extern "C" bool krn_timer_change_period(KrnTimer* t, KrnTick period, KrnTick wait) {
    KRN_ASSERT(period > 0);
    return send_command(CmdChangePeriod, t, period, wait);
}
extern "C" bool krn_timer_delete(KrnTimer* t, KrnTick wait) {
    return send_command(CmdDelete, t, 0, wait);
}
extern "C" bool krn_timer_start_from_isr(KrnTimer* t, bool* woken) {
    KRN_ASSERT(t);
    t->active = 1;
    return timer_command_from_isr(CmdStart, t, k.tick, nullptr, nullptr, 0, woken);
}
extern "C" bool krn_timer_stop_from_isr(KrnTimer* t, bool* woken) {
    KRN_ASSERT(t);
    t->active = 0;
    return timer_command_from_isr(CmdStop, t, k.tick, nullptr, nullptr, 0, woken);
}
// Reports the latest request or service change, so it can be true before the service has linked
// the timer.
extern "C" bool krn_timer_is_active(const KrnTimer* t) { return t->active != 0; }
extern "C" void* krn_timer_get_id(const KrnTimer* t) { return t->id; }
extern "C" void krn_timer_set_id(KrnTimer* t, void* id) { t->id = id; }
extern "C" KrnTick krn_timer_get_period(const KrnTimer* t) { return t->period; }

extern "C" bool krn_timer_pend_function_call(KrnPendedFunction fn, void* p1, uint32_t p2,
                                             KrnTick wait) {
    KRN_ASSERT(fn);
    TimerMessage m{};
    // Pended calls share the 16 entries and the arrival order with timer commands. Whatever p1
    // points to must stay valid until the service task runs fn.
    m.command = CmdPendFunction;
    m.fn = fn;
    m.p1 = p1;
    m.p2 = p2;
    return krn_queue_send(&g.queue, &m, wait);
}

extern "C" bool krn_timer_pend_function_call_from_isr(KrnPendedFunction fn, void* p1,
                                                      uint32_t p2, bool* woken) {
    KRN_ASSERT(fn);
    return timer_command_from_isr(CmdPendFunction, nullptr, k.tick, fn, p1, p2, woken);
}
