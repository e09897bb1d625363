// Software timers over the kernel's timer service.
#include <molt/core/check.h>
#include <molt/core/memmgr.h>
#include <molt/core/timer.h>

#include <kernel/krn.h>

#include <new>

#include "primitives_i.h"

struct MoltTimer {
    KrnTimer container;
    MoltTimerCallback cb_func;
    void* cb_context;
    // The timer counts as running while its callback runs and until the timer service has
    // handled every stop asked for: a stop only queues a command, and a callback that fell due
    // before it, or one in progress, still runs.
    volatile uint32_t in_callback;
    volatile uint32_t stops_pending;
};

namespace {

void timer_trampoline(KrnTimer* kernel_timer) {
    auto* timer = static_cast<MoltTimer*>(krn_timer_get_id(kernel_timer));
    timer->in_callback = 1;
    timer->cb_func(timer->cb_context);
    timer->in_callback = 0;
}

// Runs in the timer service after the stop command queued before it.
void stop_handled(void* context, uint32_t) {
    auto* timer = static_cast<MoltTimer*>(context);
    molt::CriticalSection cs;
    timer->stops_pending = timer->stops_pending - 1;
}

void release_waiter(void* semaphore, uint32_t) {
    molt_check(krn_semaphore_give(static_cast<KrnSemaphore*>(semaphore)));
}

}  // namespace

extern "C" MoltTimer* molt_timer_alloc(MoltTimerCallback callback, MoltTimerType type,
                                       void* context) {
    molt::internal::check_thread_mode();
    molt_check(callback);
    molt_check(type == MoltTimerTypeOnce || type == MoltTimerTypePeriodic);
    auto* timer = new (molt_malloc(sizeof(MoltTimer))) MoltTimer{};
    timer->cb_func = callback;
    timer->cb_context = context;
    molt_check(krn_timer_create_static(nullptr, 1, type == MoltTimerTypePeriodic, timer,
                                       timer_trampoline, &timer->container) == &timer->container);
    return timer;
}

extern "C" void molt_timer_free(MoltTimer* timer) {
    molt::internal::check_thread_mode();
    molt_check(timer);
    molt_check(krn_task_get_current() != krn_task_get_timer_service());
    molt_check(krn_timer_delete(&timer->container, MoltWaitForever));
    // Commands run in order: once this call has run, the timer service holds no reference.
    KrnSemaphore done{};
    krn_semaphore_create_binary_static(&done);
    molt_check(krn_timer_pend_function_call(release_waiter, &done, 0, MoltWaitForever));
    molt_check(krn_semaphore_take(&done, MoltWaitForever));
    krn_queue_delete(&done);
    molt_free(timer);
}

extern "C" MoltStatus molt_timer_start(MoltTimer* timer, uint32_t ticks) {
    molt::internal::check_thread_mode();
    molt_check(timer);
    molt_check(ticks > 0 && ticks < MoltWaitForever);
    return krn_timer_change_period(&timer->container, ticks, MoltWaitForever)
               ? MoltStatusOk
               : MoltStatusErrorResource;
}

extern "C" MoltStatus molt_timer_stop(MoltTimer* timer) {
    molt::internal::check_thread_mode();
    molt_check(timer);
    {
        molt::CriticalSection cs;
        timer->stops_pending = timer->stops_pending + 1;
    }
    molt_check(krn_timer_stop(&timer->container, MoltWaitForever));
    molt_check(krn_timer_pend_function_call(stop_handled, timer, 0, MoltWaitForever));
    return MoltStatusOk;
}

extern "C" bool molt_timer_is_running(MoltTimer* timer) {
    molt_check(timer);
    return krn_timer_is_active(&timer->container) || timer->in_callback != 0 ||
           timer->stops_pending != 0;
}

extern "C" void molt_timer_pending_callback(MoltTimerPendingCallback callback, void* context,
                                            uint32_t arg) {
    molt_check(callback);
    bool queued;
    if (molt_kernel_is_irq_or_masked()) {
        bool woken = false;
        queued = krn_timer_pend_function_call_from_isr(callback, context, arg, &woken);
        krn_yield_from_isr(woken);
    } else {
        queued = krn_timer_pend_function_call(callback, context, arg, MoltWaitForever);
    }
    molt_check(queued);
}
