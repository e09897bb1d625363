// Software timers and pended function calls, run by the timer service task.
#include <gtest/gtest.h>

#include <atomic>

#include "krn_test_support.h"

using namespace krntest;
using Trace = std::vector<std::string>;

namespace {

// Each callback marks "<timer name>@<tick>".
void mark_expiry(KrnTimer* timer) { mark_at(timer->name); }

}  // namespace

// The one-shot timer has period 5 and the reloading one period 3. Stopping at tick 10 leaves
// expiries at 3, 6 and 9 and cuts off the one due at 12.
TEST(KrnTimer, OneShotAndAutoReloadFireAtTheirPeriods) {
    static KrnTimer once, periodic;
    static Trace events;
    static std::vector<bool> active;
    run_ok([] {
        krn_timer_create_static("once", 5, false, nullptr, mark_expiry, &once);
        krn_timer_create_static("periodic", 3, true, nullptr, mark_expiry, &periodic);
        active.push_back(krn_timer_is_active(&once));
        krn_delay(1);
        zero_tick();
        EXPECT_TRUE(krn_timer_start(&once, 0));
        EXPECT_TRUE(krn_timer_start(&periodic, 0));
        active.push_back(krn_timer_is_active(&once));
        krn_delay(10);
        EXPECT_TRUE(krn_timer_stop(&periodic, 0));
        // False by now because a one-shot timer goes inactive by itself when it fires, here at
        // tick 5. The reloading timer needed the explicit stop.
        active.push_back(krn_timer_is_active(&once));
        active.push_back(krn_timer_is_active(&periodic));
        // Waits well past tick 12, so an expiry after the stop would appear in the trace.
        krn_delay(10);
        events = trace();
    });
    EXPECT_EQ(active, (std::vector<bool>{false, true, false, false}));
    EXPECT_EQ(events, (Trace{"periodic@3", "once@5", "periodic@6", "periodic@9"}));
}

// Five timers get a different command at tick 3, and the trace shows from which tick each one then
// counts. At tick 8 two timers are due together, and they are expected in the order in which their
// commands were sent.
TEST(KrnTimer, ResetStartAgainChangePeriodAndDelete) {
    static KrnTimer a, b, c, d, e;
    static Trace events;
    static std::vector<KrnTick> periods;
    run_ok([] {
        krn_timer_create_static("reset", 5, false, nullptr, mark_expiry, &a);
        krn_timer_create_static("restart", 5, false, nullptr, mark_expiry, &b);
        krn_timer_create_static("dormant", 4, false, nullptr, mark_expiry, &c);
        krn_timer_create_static("shorter", 10, true, nullptr, mark_expiry, &d);
        krn_timer_create_static("deleted", 2, true, nullptr, mark_expiry, &e);
        krn_delay(1);
        zero_tick();
        EXPECT_TRUE(krn_timer_start(&a, 0));
        EXPECT_TRUE(krn_timer_start(&b, 0));
        EXPECT_TRUE(krn_timer_start(&d, 0));
        EXPECT_TRUE(krn_timer_start(&e, 0));
        krn_delay(3);
        // Its period of 2 would make it fire again at 4, so the deletion falls between two
        // expiries.
        EXPECT_TRUE(krn_timer_delete(&e, 0));          // fired at 2 only
        EXPECT_TRUE(krn_timer_reset(&a, 0));           // 3 + 5
        EXPECT_TRUE(krn_timer_start(&b, 0));           // an active timer starts over: 3 + 5
        EXPECT_TRUE(krn_timer_change_period(&c, 6, 0));  // starts a dormant timer: 3 + 6
        EXPECT_TRUE(krn_timer_change_period(&d, 4, 0));  // from now: 7, 11, ...
        periods.push_back(krn_timer_get_period(&c));
        periods.push_back(krn_timer_get_period(&d));
        krn_delay(9);  // until 12
        EXPECT_TRUE(krn_timer_stop(&d, 0));
        // Sleeps until 17, past tick 15 where the stopped timer would have fired next.
        krn_delay(5);
        events = trace();
    });
    EXPECT_EQ(periods, (std::vector<KrnTick>{6, 4}));
    EXPECT_EQ(events, (Trace{"deleted@2", "shorter@7", "reset@8", "restart@8", "dormant@9",
                             "shorter@11"}));
}

// The id is replaced between creation and start, so the callback must see the second pointer, not
// the one given to create.
TEST(KrnTimer, IdNameAndCallbackContext) {
    static KrnTimer t;
    static int first = 1, second = 2;
    static void* seen_id = nullptr;
    static bool in_timer_task = false;
    // Tells a callback that never ran apart from one that saw wrong values.
    static bool ran = false;
    run_ok([] {
        krn_timer_create_static("ctx", 1, false, &first, [](KrnTimer* timer) {
            seen_id = krn_timer_get_id(timer);
            in_timer_task = krn_task_get_current() == krn_task_get_timer_service();
            ran = true;
        }, &t);
        EXPECT_EQ(krn_timer_get_id(&t), &first);
        krn_timer_set_id(&t, &second);
        EXPECT_TRUE(krn_timer_start(&t, 0));
        krn_delay(3);
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(seen_id, &second);
    EXPECT_TRUE(in_timer_task);
}

// One timer is started and another stopped from the same interrupt handler at tick 0. The stopped
// one was due at 2 and must leave no mark, while the started one fires at 0 + 3.
TEST(KrnTimer, InterruptSideStartAndStop) {
    static KrnTimer started, stopped;
    static Trace events;
    static std::vector<bool> results;
    run_ok([] {
        krn_timer_create_static("started", 3, false, nullptr, mark_expiry, &started);
        krn_timer_create_static("stopped", 2, false, nullptr, mark_expiry, &stopped);
        on_irq(0, [] {
            // Both calls share this flag and it must start out false, since it is only reported
            // true if a call sets it. It then decides whether the handler asks for a task switch.
            bool woken = false;
            results.push_back(krn_timer_start_from_isr(&started, &woken));
            results.push_back(krn_timer_stop_from_isr(&stopped, &woken));
            results.push_back(woken);  // the timer service task outranks the interrupted task
            krn_yield_from_isr(woken);
        });
        krn_delay(1);
        zero_tick();
        EXPECT_TRUE(krn_timer_start(&stopped, 0));
        raise_now(0);
        // Long enough to cover tick 2 as well as tick 3, so a stop without effect would be
        // noticed.
        krn_delay(6);
        events = trace();
    });
    EXPECT_EQ(results, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(events, (Trace{"started@3"}));
}

// The service task outranks the body, so a call pended from the task has run before the next line
// of the body, and two calls pended by one interrupt both run, in order, before "after interrupt".
TEST(KrnTimer, PendedFunctionsRunOnceInTheServiceTaskInOrder) {
    static Trace events;
    static bool woken_seen = false;
    run_ok([] {
        auto fn = [](void* p1, uint32_t p2) {
            mark(std::string(static_cast<const char*>(p1)) + " " + std::to_string(p2) +
                 (krn_task_get_current() == krn_task_get_timer_service() ? " in service" : ""));
        };
        // Static, because only the pointers are handed over and the functions read the text later
        // in another task. It also lets the captureless interrupt lambda name kIsr.
        static const char kTask[] = "task", kIsr[] = "isr";
        EXPECT_TRUE(krn_timer_pend_function_call(fn, const_cast<char*>(kTask), 1, 0));
        mark("after task call");
        on_irq(0, [] {
            bool woken = false;
            auto fn2 = [](void* p1, uint32_t p2) {
                mark(std::string(static_cast<const char*>(p1)) + " " + std::to_string(p2));
            };
            EXPECT_TRUE(krn_timer_pend_function_call_from_isr(fn2, const_cast<char*>(kIsr), 2,
                                                              &woken));
            EXPECT_TRUE(krn_timer_pend_function_call_from_isr(fn2, const_cast<char*>(kIsr), 3,
                                                              &woken));
            woken_seen = woken;
            krn_yield_from_isr(woken);
        });
        raise_now(0);
        mark("after interrupt");
        krn_delay(2);
        events = trace();
    });
    EXPECT_TRUE(woken_seen);
    EXPECT_EQ(events,
              (Trace{"task 1 in service", "after task call", "isr 2", "isr 3", "after interrupt"}));
}

TEST(KrnTimer, PeriodCountsFromTheStartRequestWhenTheServiceTaskIsLate) {
    // The service task runs below the requesting task, which stays busy for 4.5 ticks after
    // each start: expiries still count from the request.
    static KrnTimer late, periodic, overdue;
    static Trace events;
    KrnHooks hooks{};
    // Below the body's priority of 5, so commands stay queued while the body is busy.
    hooks.timer_task_priority = 2;
    const simcore::TaskRun run = run_with_hooks(
        hooks,
        [] {
            krn_timer_create_static("late", 10, false, nullptr, mark_expiry, &late);
            krn_timer_create_static("periodic", 10, true, nullptr, mark_expiry, &periodic);
            krn_timer_create_static("overdue", 3, false, nullptr, mark_expiry, &overdue);
            krn_delay(1);
            zero_tick();
            EXPECT_TRUE(krn_timer_start(&late, 0));
            EXPECT_TRUE(krn_timer_start(&periodic, 0));
            // Due at 3, but the service task gets the command only at 4: it fires then.
            EXPECT_TRUE(krn_timer_start(&overdue, 0));
            // Keeps the service task from its commands until the delay below, at tick 4. Counted
            // from that moment "late" would fire at 14, but it is expected at 10, and "overdue"
            // fires at 4 instead of 3.
            spin_ticks_and_half(4);
            krn_delay(31);  // until 35: between expiries, so the stop races with none
            krn_timer_stop(&periodic, 0);
            // The service task has the lower priority and only gets to the stop command once the
            // body sleeps.
            krn_delay(2);
            events = trace();
        },
        5);
    EXPECT_FALSE(run.halted) << run.message;
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(events, (Trace{"overdue@4", "late@10", "periodic@10", "periodic@20", "periodic@30"}));
}

namespace {

// The service task's priority, and when a callback due at tick 2 runs while a task of priority
// 5 is busy until tick 5.5.
struct ServicePriorityOutcome {
    uint32_t priority = 0;
    Trace events;
};

// Boots with the given service priority and returns the priority actually in force along with the
// trace. The outcome is static so that the captureless body can fill it; the caller gets a copy.
ServicePriorityOutcome run_service_priority_case(uint32_t configured) {
    static KrnTimer t;
    static ServicePriorityOutcome outcome;
    KrnHooks hooks{};
    hooks.timer_task_priority = configured;
    const simcore::TaskRun run = run_with_hooks(
        hooks,
        [] {
            outcome.priority = krn_task_priority_get(krn_task_get_timer_service());
            krn_timer_create_static("cb", 2, false, nullptr, mark_expiry, &t);
            krn_delay(1);
            zero_tick();
            EXPECT_TRUE(krn_timer_start(&t, 0));
            // Holds the core across tick 2, when the callback is due. Only a service task above
            // priority 5 can run it in this time.
            spin_ticks_and_half(5);
            mark_at("busy done");
            // Lets a service task below the body catch up, still within tick 5, before the trace
            // is copied.
            krn_delay(1);
            outcome.events = trace();
        },
        5);
    EXPECT_FALSE(run.halted) << run.message;
    EXPECT_TRUE(run.finished);
    return outcome;
}

}  // namespace

// Priority 3 is below the busy task's 5, so the callback due at 2 is held back until the body
// sleeps at 5, after "busy done".
TEST(KrnTimer, ServiceTaskBelowTheBusyTaskWaitsForIt) {
    const ServicePriorityOutcome o = run_service_priority_case(3);
    EXPECT_EQ(o.priority, 3u);
    EXPECT_EQ(o.events, (Trace{"busy done@5", "cb@5"}));
}

// Priority 10 is above 5, so the callback interrupts the busy wait on time at tick 2.
TEST(KrnTimer, ServiceTaskAboveTheBusyTaskPreemptsIt) {
    const ServicePriorityOutcome o = run_service_priority_case(10);
    EXPECT_EQ(o.priority, 10u);
    EXPECT_EQ(o.events, (Trace{"cb@2", "busy done@5"}));
}

// A configured priority of 0 selects the highest one, KRN_MAX_PRIORITIES - 1, so the result
// matches the preempting case.
TEST(KrnTimer, ServiceTaskDefaultsToTheTopPriority) {
    const ServicePriorityOutcome o = run_service_priority_case(0);
    EXPECT_EQ(o.priority, KRN_MAX_PRIORITIES - 1);
    EXPECT_EQ(o.events, (Trace{"cb@2", "busy done@5"}));
}

// The start command is given during boot, with no scheduler running yet, and has to be kept until
// the service task exists to take it. A period of 4 then expires at tick 4.
TEST(KrnTimer, TimerStartedBeforeTheSchedulerCountsFromTickZero) {
    static KrnTimer t;
    static std::atomic<bool> done{false};
    static KrnTick fired_at = 0;
    simcore::init(simcore::Config{});
    simcore::boot([] {
        krn_timer_create_static("early", 4, false, nullptr, [](KrnTimer*) {
            // Written before `done`, because the harness reads it as soon as it sees that flag
            // set.
            fired_at = krn_get_tick_count();
            done = true;
        }, &t);
        EXPECT_TRUE(krn_timer_start(&t, 0));
        krn_start_scheduler();
    });
    EXPECT_TRUE(simcore::run_until_condition([] { return done.load(); }, 1'000'000));
    EXPECT_FALSE(simcore::halted()) << simcore::halt_message();
    EXPECT_EQ(fired_at, 4u);
}

// Both timers have a period of 50, far longer than the few ticks of the test, so an active state
// can change only through commands and not through an expiry.
TEST(KrnTimer, ARefusedCommandLeavesTheStateAsItWas) {
    // The service task runs below the requesting task, so its command queue (16 entries) fills.
    static KrnTimer idle_timer, running_timer;
    static std::vector<bool> active;
    static std::vector<bool> sent;
    KrnHooks hooks{};
    hooks.timer_task_priority = 2;
    const simcore::TaskRun run = run_with_hooks(
        hooks,
        [] {
            krn_timer_create_static("idle", 50, false, nullptr, mark_expiry, &idle_timer);
            krn_timer_create_static("running", 50, false, nullptr, mark_expiry, &running_timer);
            EXPECT_TRUE(krn_timer_start(&running_timer, 0));
            // Also empties the command queue, so that exactly 16 calls fill it below.
            krn_delay(1);  // the service task takes the start
            active.push_back(krn_timer_is_active(&running_timer));
            // The body does not block in this loop, so the lower-priority service task cannot take
            // an entry out meanwhile.
            for (int i = 0; i < 16; i++) {
                EXPECT_TRUE(krn_timer_pend_function_call([](void*, uint32_t) {}, nullptr, 0, 0));
            }
            // With no wait time a full queue refuses the command at once. The idle timer must then
            // still read as inactive, and the running one as active after its refused stop.
            sent.push_back(krn_timer_start(&idle_timer, 0));
            active.push_back(krn_timer_is_active(&idle_timer));
            sent.push_back(krn_timer_stop(&running_timer, 0));
            active.push_back(krn_timer_is_active(&running_timer));
            krn_delay(1);  // the service task drains its queue
            sent.push_back(krn_timer_start(&idle_timer, 0));
            // Reads true although the service task has not run since the start: the state follows
            // the accepted command, not its handling.
            active.push_back(krn_timer_is_active(&idle_timer));
        },
        5);
    EXPECT_FALSE(run.halted) << run.message;
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(sent, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(active, (std::vector<bool>{true, false, true, true}));
}
