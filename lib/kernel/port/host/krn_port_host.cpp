// The kernel's host port: the kernel's processor functions over the simulated core (sim/core).
//
// Each task is a context of the core (its own guard-paged stack on the core thread); a switch
// is a switch of contexts. The core's tick, its switch request (what PendSV is on the device) and
// its idle wait are wired to the kernel here.
#include <kernel/simcore.h>

#include <vector>

#include "../../src/krn_internal.h"

extern "C" void krn_port_reset(void);
extern "C" void krn_port_timers_reset(void);
extern "C" bool krn_port_yield_pending(void);

namespace {

// What the port keeps per task, in KrnTcb::port.
struct TaskPort {
    simcore::Context* context = nullptr;
    uint64_t switched_in = 0;  // host ticks
    uint64_t runtime = 0;
};

uint64_t g_runtime_epoch = 0;  // host ticks
double g_us_per_tick = 0;      // the rate of the last reading of the counters

// Every task's port data, reachable for good: a later boot (init() again) reuses the kernel's
// statics, and the contexts of the abandoned run stay parked with their data.
std::vector<TaskPort*>& all_ports() {
    static auto* all = new std::vector<TaskPort*>();
    return *all;
}
void forget(TaskPort* p) {
    auto& all = all_ports();
    for (size_t i = 0; i < all.size(); i++) {
        if (all[i] == p) {
            all[i] = all.back();
            all.pop_back();
            break;
        }
    }
    delete p;
}

TaskPort* port_of(const KrnTcb* tcb) { return static_cast<TaskPort*>(tcb->port); }

void task_entry(void* arg) {
    KrnTcb* tcb = static_cast<KrnTcb*>(arg);
    tcb->entry(tcb->param);  // the switch to it stamped its run-time counter
    krn_halt("a task returned from its entry function");
}

void on_reset() {
    krn_port_reset();
    krn_port_timers_reset();
    g_runtime_epoch = simcore::host_ticks();
}

void take_switch() {
    if (krn::k.running && krn::k.current && port_of(krn::k.current) &&
        simcore::context_current() == port_of(krn::k.current)->context) {
        krn_port_yield_from_interrupt();
    }
}

// Registered before any test or program calls simcore::init().
struct Registration {
    Registration() {
        simcore::KernelPort port{};
        port.reset = on_reset;
        port.tick = [](uint64_t ticks) { krn_port_tick(ticks); };
        port.switch_pending = [] { return krn_port_yield_pending(); };
        port.take_switch = take_switch;
        port.has_work = [] { return krn_port_has_ready_work(); };
        simcore::set_kernel_port(port);
    }
} g_registration;

}  // namespace

// ---- the harness call of the kernel's tests ----

namespace simcore {

TaskRun run_task(std::function<void()> body, uint32_t priority, uint64_t timeout_us,
                 const Config& config) {
    init(config);
    struct State {
        std::function<void()> body;
        bool finished = false;
        KrnTcb tcb;
        uint32_t stack[1024];
    };
    auto* state = new State();
    state->body = std::move(body);
    boot([state, priority] {
        krn_task_create_static(
            [](void* p) {
                auto* s = static_cast<State*>(p);
                s->body();
                s->finished = true;
                krn_task_suspend(nullptr);
            },
            "Test", 1024, state, priority, state->stack, &state->tcb);
        krn_start_scheduler();
    });
    run_until_condition([state] { return state->finished; }, timeout_us);
    TaskRun result;
    result.finished = state->finished;
    result.halted = halted();
    result.message = halted() ? halt_message() : std::string();
    return result;  // `state` stays: the core may still refer to it
}

}  // namespace simcore

// ---- the kernel's port interface ----

extern "C" void krn_port_task_init(KrnTcb* tcb) {
    auto* p = new TaskPort();
    all_ports().push_back(p);
    tcb->port = p;
    // Paint twice the scaled device stack: enough to see any use up to an overflow of it.
    const size_t paint = static_cast<size_t>(tcb->stack_words) * 4 * simcore::kHostStackScale * 2;
    p->context = simcore::context_create(tcb->name, task_entry, tcb,
                                         paint > (16u << 10) ? paint : (16u << 10));
}

extern "C" void krn_port_account_runtime(void) {
    KrnTcb* cur = krn::k.current;
    TaskPort* p = cur ? port_of(cur) : nullptr;
    if (p && simcore::context_current() == p->context) {
        const uint64_t now = simcore::host_ticks();
        p->runtime += now - p->switched_in;
        p->switched_in = now;
    }
    // One rate for every counter and the total read after them, so that the counters never
    // add up to more than the total.
    g_us_per_tick = static_cast<double>(simcore::host_ticks_to_us(1'000'000'000)) / 1e9;
    for (KrnTcb* t = krn::k.all_tasks; t; t = t->all_next) {
        if (const TaskPort* tp = port_of(t)) {
            t->runtime = static_cast<uint64_t>(static_cast<double>(tp->runtime) * g_us_per_tick);
        }
    }
}

extern "C" void krn_port_switch(KrnTcb* from, KrnTcb* next) {
    TaskPort* self = port_of(from);
    const uint64_t now = simcore::host_ticks();
    if (self) {
        self->runtime += now - self->switched_in;
    }
    TaskPort* to = port_of(next);
    to->switched_in = now;
    // Whoever switches back to `from` stamps it; time the harness spends while the core is
    // paused counts to the task the run paused in (usually the idle task).
    simcore::context_switch(to->context);
}

extern "C" void krn_port_start_first(KrnTcb* first) {
    simcore::tick_start();
    g_runtime_epoch = simcore::host_ticks();
    TaskPort* p = port_of(first);
    p->switched_in = g_runtime_epoch;
    // The reset context is never switched back to.
    simcore::context_switch(p->context);
}

extern "C" void krn_port_task_deleted(KrnTcb* tcb) {
    TaskPort* p = port_of(tcb);
    tcb->port = nullptr;
    if (!p) {
        return;
    }
    simcore::context_destroy(p->context);
    forget(p);
}

extern "C" void krn_port_exit_current(KrnTcb* from, KrnTcb* next) {
    TaskPort* self = port_of(from);
    from->port = nullptr;
    TaskPort* to = port_of(next);
    to->switched_in = simcore::host_ticks();
    forget(self);  // the context itself is released once `next` runs
    simcore::context_exit(to->context);
}

extern "C" void krn_port_mask_interrupts(void) { simcore::cpu_mask_nest(); }
extern "C" void krn_port_unmask_interrupts(void) {
    KRN_ASSERT(simcore::cpu_nesting() > 0);
    simcore::cpu_unmask_nest();
}
extern "C" uint32_t krn_port_save_mask(void) { return simcore::cpu_set_isr_mask(1); }
extern "C" void krn_port_restore_mask(uint32_t saved) { simcore::cpu_set_isr_mask(saved); }
extern "C" bool krn_port_in_isr(void) { return simcore::irq_current() >= 0; }
extern "C" bool krn_port_masked(void) { return simcore::cpu_masked(); }
extern "C" void krn_disable_interrupts(void) { simcore::cpu_set_primask(true); }
extern "C" void krn_enable_interrupts(void) {
    simcore::cpu_set_primask(false);
    simcore::switch_point();
}

extern "C" void krn_port_switch_point(void) {
    if (simcore::switch_point_quiet() && !krn::k.yield_pending) {
        return;
    }
    simcore::detail::switch_point_slow();
}

extern "C" void krn_port_idle(void) {
    simcore::take_interrupts();
    if (krn_port_has_ready_work() || krn_port_yield_pending() || simcore::halted()) {
        return;
    }
    // Kernel tick T falls at the tick epoch plus T periods; the next delivered tick carries the
    // count to the current tick + 1.
    const uint64_t wake_tick = krn_port_next_wake_tick();
    uint64_t deadline = UINT64_MAX;
    if (wake_tick != UINT64_MAX) {
        const uint64_t current = krn_get_tick_count64();
        const uint64_t ticks_ahead = wake_tick > current ? wake_tick - current : 1;
        deadline = simcore::next_tick_us() + (ticks_ahead - 1) * simcore::kTickPeriodUs;
    }
    simcore::wait_for_interrupt(deadline);
}

extern "C" uint64_t krn_port_runtime_now(void) {
    // The same clock and rate as the tasks' counters, so that their sum never exceeds it.
    const uint64_t ticks = simcore::host_ticks() - g_runtime_epoch;
    if (g_us_per_tick == 0) {
        return simcore::host_ticks_to_us(ticks);
    }
    return static_cast<uint64_t>(static_cast<double>(ticks) * g_us_per_tick);
}

extern "C" uint32_t krn_port_stack_high_water_words(const KrnTcb* tcb) {
    const TaskPort* p = port_of(tcb);
    const size_t device_bytes = static_cast<size_t>(tcb->stack_words) * 4;
    if (!p) {
        return tcb->stack_words;
    }
    const size_t used = simcore::context_stack_used(p->context) / simcore::kHostStackScale;
    return used >= device_bytes ? 0 : static_cast<uint32_t>((device_bytes - used) / 4);
}

extern "C" void krn_port_halt(const char* reason) { simcore::halt(reason); }
