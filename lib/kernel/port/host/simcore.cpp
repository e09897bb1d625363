// The kernel's host port: one simulated core shared by many host threads.
//
// Every execution context of the firmware (the reset context that runs main, and one per kernel
// task) is a host thread. The core is a token: exactly one context holds it and runs; the others
// wait on their own futex word. A context switch hands the token over. Interrupt handlers,
// device-model events and outside input run on whichever thread holds the core, at switch points.
#include <kernel/simcore.h>

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "../../src/krn_internal.h"

// Lets one firmware context run at a time and moves simulated time only when that context reaches
// a switch point, a busy wait or the idle wait. The harness calls init, then boot, then run_until
// or a wrapper of it; each run schedules a pause event, hands the core to the context in `resume`,
// and gets it back when that event fires or the firmware halts. Kernel switches arrive through
// krn_port_switch, which hands the core from one task's thread to another's. Simulation state
// hangs off `g` and belongs to whoever holds the core, mostly without locks; other host threads
// come in through post(), under the input mutex, or through the atomic pending bits.
extern "C" void krn_port_reset(void);
extern "C" void krn_port_timers_reset(void);
extern "C" bool krn_port_yield_pending(void);

namespace simcore {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kDefaultHostStack = 8u << 20;
constexpr uint32_t kHostStackScale = 4;  // host bytes per device byte, roughly
#else
constexpr size_t kDefaultHostStack = 2u << 20;
constexpr uint32_t kHostStackScale = 2;
#endif
constexpr size_t kPaintBytes = 256u << 10;
constexpr uint64_t kPaintPattern = 0xA5A5A5A5A5A5A5A5ull;
// Values of Ctx::turn. The waiting thread moves it from wait to sleeping; the giver overwrites
// either with run or exit and needs a system call only if it found sleeping.
constexpr uint32_t kTurnWait = 0;
constexpr uint32_t kTurnRun = 1;
constexpr uint32_t kTurnExit = 2;
constexpr uint32_t kTurnSleeping = 3;  // waiting in the kernel: a hand-over must wake it
constexpr uint64_t kNever = UINT64_MAX;

// Owned by its own thread: exit_context deletes it there. `tcb` stays null for the harness and for
// the context that runs main, which is how dispatch knows not to make a kernel switch from them.
struct Ctx {
    std::atomic<uint32_t> turn{kTurnWait};
    KrnTcb* tcb = nullptr;
    bool is_harness = false;
    // State of the processor saved while the context does not run.
    uint32_t nesting = 0;
    bool primask = false;
    uint32_t isr_mask = 0;
    int irq = -1;
    // Stack figures (task contexts).
    uintptr_t paint_lo = 0;
    uintptr_t paint_hi = 0;
    // Host monotonic time at which the current slice began; reset on every return from a switch so
    // that time spent waiting is not charged to the task.
    uint64_t switched_in_ns = 0;
    uint64_t runtime_ns = 0;
    std::function<void()> main_fn;
    void* alt_stack = nullptr;
};

struct Event {
    std::function<void()> fn;
};

struct Core {
    Config config;
    Ctx harness;
    // The context allowed to touch this state. Code that may run on a foreign thread compares it
    // with tl_self first.
    Ctx* holder = nullptr;
    // Context the next run_until hands the core to: set by boot, then by each pause, and null
    // after a halt.
    Ctx* resume = nullptr;
    uint64_t generation = 0;

    // Time.
    uint64_t now = 0;
    uint64_t boot = 0;
    // Stays at kNever until krn_port_start_first, so no tick falls due while main is still setting
    // up.
    uint64_t next_tick = kNever;
    // Ticks that simulated time has passed but the kernel has not been told of; dispatch delivers
    // them in one krn_port_tick call.
    uint64_t pending_ticks = 0;
    uint64_t real_base_sim = 0;
    uint64_t real_base_mono = 0;

    // Events.
    std::map<std::pair<uint64_t, uint64_t>, Event> events;
    // Gives back the time half of an event's key, so that cancel can find the event from its id
    // alone.
    std::unordered_map<uint64_t, uint64_t> event_times;
    // Serves as event id and as the second half of the key, so events due at the same time run in
    // the order they were scheduled.
    uint64_t next_seq = 1;

    // Interrupt controller and processor mask state (of the running context).
    std::atomic<uint64_t> pending{0};
    uint64_t enabled = 0;
    // The lower number wins. All start at 0, so until priorities are set the line number alone
    // decides.
    uint8_t priority[kIrqLines + 1] = {};
    IrqHandler handlers[kIrqLines + 1] = {};
    int irq = -1;
    uint32_t nesting = 0;
    bool primask = false;
    uint32_t isr_mask = 0;
    uint64_t irq_time_ns = 0;

    // Outside input.
    std::mutex input_mutex;
    std::condition_variable input_cv;
    std::deque<std::function<void()>> input;
    // Lets run_input skip the mutex when nothing was posted, which matters because it runs at
    // every switch point.
    std::atomic<bool> has_input{false};

    bool halted = false;
    std::string halt_message;
    uint64_t runtime_epoch_ns = 0;
};

Core* g = nullptr;
// Null on host threads that are not contexts of the simulation, and again on a context's thread
// once it begins to exit.
thread_local Ctx* tl_self = nullptr;
FaultHandler g_fault_handler = nullptr;

uint64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Returns at once if the word no longer holds `expected`, and may also return early on a signal,
// so callers loop and read the word again.
void futex_wait(std::atomic<uint32_t>* word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
            nullptr, 0);
}
void futex_wake(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

// ---- the token ----

void save_state(Ctx* c) {
    c->nesting = g->nesting;
    c->primask = g->primask;
    c->isr_mask = g->isr_mask;
    c->irq = g->irq;
}
void restore_state(Ctx* c) {
    g->nesting = c->nesting;
    g->primask = c->primask;
    g->isr_mask = c->isr_mask;
    g->irq = c->irq;
}

// Spinning before sleeping makes a hand-over to a context that just gave the core away cost
// well under a microsecond; with a single host CPU it would only burn the giver's time.
std::atomic<int> g_spin_limit{-1};  // set by the first init()

// The exchange succeeds only while the limit is still -1, so later init() calls keep the first
// choice. An affinity mask with one CPU, or a failed query, gives 0 spins; two or more CPUs give
// 300.
void choose_spin_limit() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    int unset = -1;
    g_spin_limit.compare_exchange_strong(unset, cpus >= 2 ? 300 : 0);
}

int spin_limit() { return g_spin_limit.load(std::memory_order_relaxed); }

// The release half of the exchange publishes everything the giver wrote, `holder` included, to the
// thread that acquires the turn. After it the caller no longer owns `g` and must not touch it
// until wait_core returns.
void give_core(Ctx* to) {
    g->holder = to;
    if (to->turn.exchange(kTurnRun, std::memory_order_acq_rel) == kTurnSleeping) {
        futex_wake(&to->turn);
    }
}

// Ends a waiting context without giving it the core: `holder` is unchanged and the caller keeps
// running while the other thread cleans up after itself.
void signal_exit(Ctx* to) {
    if (to->turn.exchange(kTurnExit, std::memory_order_acq_rel) == kTurnSleeping) {
        futex_wake(&to->turn);
    }
}

void exit_context(Ctx* self);

// Waits until the core is handed back to `self`. A context told to exit ends its host thread.
void wait_core(Ctx* self) {
    const int limit = spin_limit();
    for (int spin = 0; spin < limit; spin++) {
        if (self->turn.load(std::memory_order_acquire) != kTurnWait) {
            break;
        }
        __builtin_ia32_pause();
    }
    uint32_t t;
    for (;;) {
        t = self->turn.load(std::memory_order_acquire);
        if (t == kTurnWait) {
            // Announce the sleep; a hand-over that races with it sees the flag and wakes us.
            if (!self->turn.compare_exchange_strong(t, kTurnSleeping, std::memory_order_acq_rel)) {
                continue;
            }
            t = kTurnSleeping;
        }
        if (t == kTurnSleeping) {
            // A wake-up proves nothing by itself; the loop reads the turn again and leaves only on
            // run or exit.
            futex_wait(&self->turn, kTurnSleeping);
            continue;
        }
        break;
    }
    // The core is not held on this path, so nothing of `g` may be restored or changed.
    if (t == kTurnExit) {
        exit_context(self);
    }
    // Rearms the word for the next wait. This has to happen before the context gives the core away
    // again, or a later hand-over could be overwritten.
    self->turn.store(kTurnWait, std::memory_order_relaxed);
    restore_state(self);
}

// Hands the core from the calling context to `to` and waits for it to come back.
void switch_to(Ctx* self, Ctx* to) {
    if (self == to) {
        return;
    }
    // Must come before give_core: the next context loads its own mask and interrupt state into `g`
    // as soon as it runs.
    save_state(self);
    give_core(to);
    wait_core(self);
}

// The word is local and stays 0, so nothing ends the wait. The thread's stack stays in place for
// whatever still points into it.
[[noreturn]] void park_forever() {
    std::atomic<uint32_t> never{0};
    for (;;) {
        futex_wait(&never, 0);
    }
}

// Runs on the thread that is ending, since the alternate signal stack belongs to a thread. It is
// switched off before its memory is freed, and `self` is gone before pthread_exit.
void exit_context(Ctx* self) {
    tl_self = nullptr;
    if (self->alt_stack) {
        stack_t ss{};
        ss.ss_flags = SS_DISABLE;
        sigaltstack(&ss, nullptr);
        free(self->alt_stack);
    }
    delete self;
    pthread_exit(nullptr);
}

// ---- time and events ----

bool masked() { return g->primask || g->nesting > 0 || g->isr_mask > 0; }

void run_input() {
    if (!g->has_input.load(std::memory_order_acquire)) {
        return;
    }
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(g->input_mutex);
        // The closures run after the lock is dropped, so one of them may call post() without
        // deadlock; what it adds waits for the next run_input.
        batch.swap(g->input);
        g->has_input.store(false, std::memory_order_relaxed);
    }
    for (auto& fn : batch) {
        fn();
    }
}

uint64_t first_event_time() { return g->events.empty() ? kNever : g->events.begin()->first.first; }

// Runs pending interrupt handlers. With `allow_switch`, a switch they request happens here.
void dispatch(bool allow_switch) {
    // Handlers do not nest: a switch point reached inside one returns here, and lines raised
    // meanwhile are picked up by the outer loop.
    if (g->irq >= 0 || masked()) {
        return;
    }
    for (;;) {
        const uint64_t lines = (g->pending.load(std::memory_order_acquire) & g->enabled) |
                               (g->pending_ticks ? (1ull << kIrqTick) : 0);
        if (!lines) {
            break;
        }
        int best = -1;
        for (unsigned line = 0; line <= kIrqTick; line++) {
            if ((lines >> line) & 1) {
                if (best < 0 || g->priority[line] < g->priority[best]) {
                    best = static_cast<int>(line);
                }
            }
        }
        const uint64_t start = mono_ns();
        g->irq = best;
        if (best == static_cast<int>(kIrqTick)) {
            const uint64_t ticks = g->pending_ticks;
            g->pending_ticks = 0;
            krn_port_tick(ticks);
        } else {
            // Cleared before the handler runs, so a raise during the handler is kept and served by
            // another pass. A line without a handler just loses its pending bit.
            g->pending.fetch_and(~(1ull << best), std::memory_order_acq_rel);
            if (IrqHandler handler = g->handlers[best]) {
                handler();
            }
        }
        g->irq = -1;
        g->irq_time_ns += mono_ns() - start;
        if (masked()) {
            break;  // a handler left interrupts disabled (a crash path)
        }
    }
    // Asked once, after all handlers are done, so several requests cost one switch. The call may
    // hand the core away, and then returns only when this task gets it back.
    if (allow_switch && krn_port_yield_pending() && tl_self && tl_self->tcb) {
        krn_port_yield_from_interrupt();
    }
}

// Also true for the context that runs main, before any kernel task exists.
bool task_context() { return tl_self && !tl_self->is_harness; }

// Moves the clock forward to `until`, running the events and ticks due on the way. In idle
// mode ticks are delivered in batches (nothing is due in between) and the walk stops as soon as
// a task became ready; otherwise interrupts are dispatched after every step.
void advance_to(uint64_t until, bool idle) {
    for (;;) {
        const uint64_t t_event = first_event_time();
        const uint64_t t_tick = g->next_tick;
        const uint64_t next = t_event < t_tick ? t_event : t_tick;
        if (next > until) {
            break;
        }
        // On equal times the tick goes first, so an event at that instant sees the tick already
        // counted.
        if (t_tick <= t_event) {
            uint64_t n = 1;
            if (idle) {
                const uint64_t bound = until < t_event ? until : t_event;
                // Counts the ticks from t_tick up to and including the bound. With a period of
                // 1000, t_tick 5000 and bound 8500, n is 3500 / 1000 + 1 = 4: the clock moves to
                // 8000 and the next tick is due at 9000.
                n = (bound - t_tick) / kTickPeriodUs + 1;
            }
            g->now = t_tick + (n - 1) * kTickPeriodUs;
            g->next_tick += n * kTickPeriodUs;
            g->pending_ticks += n;
        } else {
            auto it = g->events.begin();
            g->now = it->first.first;
            // Moved out and erased before the call, because the closure may schedule or cancel
            // events, or be the pause that hands the core to the harness for a while.
            std::function<void()> fn = std::move(it->second.fn);
            g->event_times.erase(it->first.second);
            g->events.erase(it);
            fn();
            if (g->halted) {
                return;
            }
        }
        if (task_context()) {
            // In idle mode the requested switch is left to the caller; the test below only ends
            // the walk.
            dispatch(!idle);
            if (idle && (krn_port_has_ready_work() || krn_port_yield_pending())) {
                return;
            }
        }
    }
    // The clock may already be past `until` if other tasks ran during a dispatch, so it is only
    // ever raised here.
    if (until > g->now) {
        g->now = until;
    }
}

// Microseconds from host nanoseconds since the anchor: with a simulated base of 2000000 and
// 3500000 ns elapsed, the result is 2003500.
uint64_t wall_sim_now() { return g->real_base_sim + (mono_ns() - g->real_base_mono) / 1000; }

// run_until calls this before a real-time run, so that host time spent in the harness between runs
// does not appear as simulated time.
void reanchor_real_clock() {
    g->real_base_sim = g->now;
    g->real_base_mono = mono_ns();
}

// Runs as an event on whichever context holds the core, in the middle of its advance_to. That
// context continues from here on the next run_until.
void pause_to_harness() {
    Ctx* self = tl_self;
    g->resume = self;
    switch_to(self, &g->harness);
}

// ---- host faults ----

void fault_signal(int signo, siginfo_t* info, void*) {
    Ctx* self = tl_self;
    // Only a fault of the running firmware becomes a simulated crash. halt() parks this thread
    // inside the signal handler, so the faulting instruction is not retried.
    if (self && !self->is_harness && g && g->holder == self) {
        if (g_fault_handler) {
            g_fault_handler(signo, info ? info->si_addr : nullptr);
        }
        halt("HardFault");
    }
    // A fault in the harness or a foreign thread gets the default action back and is raised again,
    // ending the process as usual.
    signal(signo, SIG_DFL);
    raise(signo);
}

void install_fault_handlers() {
    struct sigaction sa {};
    sa.sa_sigaction = fault_signal;
    // SA_ONSTACK lets the handler run even when the fault is an overflow of the thread's own
    // stack.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        sigaction(s, &sa, nullptr);
    }
}

// Has to be called on the context's own thread, since sigaltstack applies to the calling thread.
void setup_alt_stack(Ctx* c) {
    const size_t size = 64u << 10;
    c->alt_stack = malloc(size);
    stack_t ss{};
    ss.ss_sp = c->alt_stack;
    ss.ss_size = size;
    sigaltstack(&ss, nullptr);
}

// ---- contexts ----

__attribute__((noinline, no_sanitize_address)) void paint_stack(Ctx* c) {
    uint8_t marker;
    const uintptr_t sp = reinterpret_cast<uintptr_t>(&marker) & ~uintptr_t{7};
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    void* lo;
    size_t size;
    pthread_attr_getstack(&attr, &lo, &size);
    pthread_attr_destroy(&attr);
    const uintptr_t top = sp - 1024;  // stay clear of the live frames
    uintptr_t bottom = reinterpret_cast<uintptr_t>(lo) + 64 * 1024;
    // Paints at most 256 KiB below the live frames, which bounds the cost per task and also the
    // largest use that can be reported.
    if (top - bottom > kPaintBytes) {
        bottom = top - kPaintBytes;
    }
    // The writes go below the stack pointer to memory no variable owns; volatile keeps the
    // compiler from dropping them.
    for (volatile uint64_t* p = reinterpret_cast<uint64_t*>(bottom);
         reinterpret_cast<uintptr_t>(p) < top; p++) {
        *p = kPaintPattern;
    }
    c->paint_lo = bottom;
    c->paint_hi = top;
}

__attribute__((no_sanitize_address)) size_t host_stack_used(const Ctx* c) {
    // Nothing is painted until the task first gets the core, so a task that has not run counts as
    // using 0 bytes.
    if (!c->paint_lo) {
        return 0;
    }
    const uint64_t* p = reinterpret_cast<const uint64_t*>(c->paint_lo);
    // Scans up from the deep end; the first changed word marks the deepest use. The 1024 bytes
    // left unpainted are added, so an untouched area still gives 1024.
    while (reinterpret_cast<uintptr_t>(p) < c->paint_hi && *p == kPaintPattern) {
        p++;
    }
    return c->paint_hi - reinterpret_cast<uintptr_t>(p) + 1024;
}

// The thread starts at task creation but blocks in wait_core before any firmware code. A task
// deleted before its first run therefore exits there without its entry being called.
void* task_thread(void* arg) {
    Ctx* self = static_cast<Ctx*>(arg);
    tl_self = self;
    setup_alt_stack(self);
    wait_core(self);
    // Painted while holding the core, so nobody reads the figures half-painted.
    paint_stack(self);
    self->switched_in_ns = mono_ns();
    // A task starts in thread mode with interrupts enabled.
    g->nesting = 0;
    g->primask = false;
    g->isr_mask = 0;
    g->irq = -1;
    KrnTcb* tcb = self->tcb;
    tcb->entry(tcb->param);
    krn_halt("a task returned from its entry function");
}

void* main_thread(void* arg) {
    Ctx* self = static_cast<Ctx*>(arg);
    tl_self = self;
    setup_alt_stack(self);
    wait_core(self);
    g->nesting = 0;
    g->primask = false;
    g->isr_mask = 0;
    g->irq = -1;
    self->main_fn();
    // main never returns on the device; treat a return as the end of the firmware.
    halt("main returned");
}

void start_thread(Ctx* c, void* (*fn)(void*)) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, g->config.host_stack_bytes ? g->config.host_stack_bytes
                                                               : kDefaultHostStack);
    // Nobody joins these threads; detached, their host resources are released when they exit.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, fn, c);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        fprintf(stderr, "simcore: cannot create a host thread (%s)\n", strerror(rc));
        abort();
    }
}

// Null once the task was deleted or exited, because both paths clear `port`.
Ctx* ctx_of(KrnTcb* tcb) { return static_cast<Ctx*>(tcb->port); }

}  // namespace

// ---- harness ----

void init(const Config& config) {
    // An earlier run's contexts stay parked on its core, which is kept (and stays reachable):
    // only the harness keeps its identity.
    static auto* abandoned = new std::vector<Core*>();  // never destroyed
    if (g) {
        abandoned->push_back(g);
    }
    g = new Core();
    g->config = config;
    g->generation++;
    g->now = config.start_us ? config.start_us : kDefaultStartUs;
    g->boot = g->now;
    g->harness.is_harness = true;
    g->holder = &g->harness;
    // The thread that calls init becomes the harness and holds the core at first.
    tl_self = &g->harness;
    reanchor_real_clock();
    g->runtime_epoch_ns = mono_ns();
    krn_port_reset();
    krn_port_timers_reset();
    install_fault_handlers();
    choose_spin_limit();
}

// Needs init first, and runs no firmware yet: the new thread waits until the first run_until hands
// it the core.
void boot(std::function<void()> firmware_main) {
    Ctx* c = new Ctx();
    c->main_fn = std::move(firmware_main);
    g->resume = c;
    start_thread(c, main_thread);
}

bool run_until(uint64_t until_us) {
    if (g->halted) {
        return false;
    }
    if (until_us <= g->now) {
        return true;
    }
    // The deadline is an ordinary event, so it fires on the firmware's thread when simulated time
    // reaches it. Needs a context in `resume`, from boot or an earlier pause.
    const EventId pause = schedule_at(until_us, [] { pause_to_harness(); });
    Ctx* to = g->resume;
    g->resume = nullptr;
    if (g->config.mode == TimeMode::Real) {
        reanchor_real_clock();
    }
    switch_to(&g->harness, to);
    // Does nothing if the pause fired; after a halt it removes the event that is still queued.
    cancel(pause);
    return !g->halted;
}

bool run_for(uint64_t duration_us) { return run_until(g->now + duration_us); }

bool run_until_condition(const std::function<bool()>& condition, uint64_t timeout_us,
                         uint64_t poll_us) {
    const uint64_t end = g->now + timeout_us;
    // Evaluated on the harness thread while the core is paused, so it can read firmware state
    // without a race. It is tested before the timeout, so a condition met exactly at the end still
    // counts.
    while (!condition()) {
        if (g->halted || g->now >= end) {
            return false;
        }
        // The last step is cut to the deadline: starting at 0 with a timeout of 2500 and a poll of
        // 1000, the stops are 1000, 2000 and 2500.
        const uint64_t next = g->now + poll_us < end ? g->now + poll_us : end;
        run_until(next);
    }
    return true;
}

bool halted() { return g && g->halted; }
const std::string& halt_message() { return g->halt_message; }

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
                // Suspends instead of returning, because a task entry that returns halts the core.
                krn_task_suspend(nullptr);
            },
            "Test", 1024, state, priority, state->stack, &state->tcb);
        krn_start_scheduler();
    });
    run_until_condition([state] { return state->finished; }, timeout_us);
    TaskRun result;
    result.finished = state->finished;
    result.halted = g->halted;
    result.message = g->halt_message;
    return result;  // `state` stays: the core may still refer to it
}

// ---- time ----

uint64_t now_us() { return g->now; }
TimeMode mode() { return g->config.mode; }
uint64_t boot_time_us() { return g->boot; }

void busy_wait_us(uint64_t us) {
    const uint64_t until = g->now + us;
    if (g->config.mode == TimeMode::Virtual || !task_context()) {
        if (!task_context()) {
            // The harness (or a device event) waiting: just let simulated time pass.
            g->now = until > g->now ? until : g->now;
            return;
        }
        while (g->now < until && !g->halted) {
            // Interrupts and task switches happen during the wait, so other tasks may run, and the
            // time they use counts towards it.
            advance_to(until, false);
        }
        return;
    }
    while (g->now < until) {
        advance_to(wall_sim_now() < until ? wall_sim_now() : until, false);
        run_input();
        dispatch(true);
    }
}

// ---- events ----

EventId schedule_at(uint64_t at_us, std::function<void()> fn) {
    // A time already past becomes now, so the event runs at the next advance and does not pull the
    // clock back.
    if (at_us < g->now) {
        at_us = g->now;
    }
    const EventId id = g->next_seq++;
    g->events.emplace(std::make_pair(at_us, id), Event{std::move(fn)});
    g->event_times.emplace(id, at_us);
    return id;
}

EventId schedule_in(uint64_t delay_us, std::function<void()> fn) {
    return schedule_at(g->now + delay_us, std::move(fn));
}

// Ids that already fired or were cancelled are no longer in event_times and are ignored. Only the
// holder of the core may call this, as the event tables have no lock.
void cancel(EventId id) {
    auto it = g->event_times.find(id);
    if (it == g->event_times.end()) {
        return;
    }
    g->events.erase(std::make_pair(it->second, id));
    g->event_times.erase(it);
}

void post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(g->input_mutex);
        g->input.push_back(std::move(fn));
        // Set under the mutex, so an idle core that tests the flag under the same mutex cannot
        // miss it between its test and its sleep.
        g->has_input.store(true, std::memory_order_release);
    }
    g->input_cv.notify_all();
}

// ---- interrupts ----

void irq_set_handler(unsigned line, IrqHandler handler) {
    if (line <= kIrqTick) {
        g->handlers[line] = handler;
    }
}
IrqHandler irq_get_handler(unsigned line) { return line <= kIrqTick ? g->handlers[line] : nullptr; }
void irq_set_enabled(unsigned line, bool enabled) {
    // The tick has no enable bit: dispatch adds it from pending_ticks without looking at
    // `enabled`.
    if (line >= kIrqLines) {
        return;
    }
    if (enabled) {
        g->enabled |= 1ull << line;
    } else {
        g->enabled &= ~(1ull << line);
    }
}
bool irq_is_enabled(unsigned line) { return line < kIrqLines && ((g->enabled >> line) & 1); }
void irq_set_priority(unsigned line, uint8_t priority) {
    if (line <= kIrqTick) {
        g->priority[line] = priority;
    }
}
uint8_t irq_get_priority(unsigned line) { return line <= kIrqTick ? g->priority[line] : 0; }
void irq_raise(unsigned line) {
    if (line >= kIrqLines) {
        return;
    }
    // Only marks the line; its handler runs at a later dispatch on the holder's thread. A disabled
    // line stays pending until it is enabled or cleared.
    g->pending.fetch_or(1ull << line, std::memory_order_acq_rel);
    if (tl_self == nullptr || g->holder != tl_self) {
        g->input_cv.notify_all();
    }
}
void irq_clear(unsigned line) {
    if (line < kIrqLines) {
        g->pending.fetch_and(~(1ull << line), std::memory_order_acq_rel);
    }
}
bool irq_is_pending(unsigned line) {
    return line < kIrqLines && ((g->pending.load() >> line) & 1);
}
int irq_current() { return g ? g->irq : -1; }
uint64_t irq_total_time_us() { return g->irq_time_ns / 1000; }

void switch_point() {
    Ctx* self = tl_self;
    if (!self || self->is_harness || g->holder != self) {
        return;
    }
    // In virtual mode a switch point leaves the clock alone, so plain computation takes no
    // simulated time.
    if (g->config.mode == TimeMode::Real) {
        advance_to(wall_sim_now(), false);
    }
    run_input();
    dispatch(true);
}

void halt(const char* message) {
    Ctx* self = tl_self;
    // The first reason is kept; a later halt does not overwrite it.
    if (!g->halted) {
        g->halted = true;
        g->halt_message = message ? message : "";
    }
    if (!self || self->is_harness) {
        fprintf(stderr, "simcore: halted outside firmware: %s\n", g->halt_message.c_str());
        abort();
    }
    // The harness is waiting for the core: give it back for good.
    g->resume = nullptr;
    g->holder = &g->harness;
    // Wakes run_until, which then returns false. With `resume` null and `halted` set, no later run
    // re-enters the firmware.
    give_core(&g->harness);
    park_forever();
}

void set_fault_handler(FaultHandler handler) { g_fault_handler = handler; }

}  // namespace simcore

// ---- the kernel's port interface ----

using simcore::Ctx;
using simcore::g;

extern "C" void krn_port_task_init(KrnTcb* tcb) {
    Ctx* c = new Ctx();
    c->tcb = tcb;
    tcb->port = c;
    simcore::start_thread(c, simcore::task_thread);
}

extern "C" void krn_port_account_runtime(void) {
    Ctx* self = simcore::tl_self;
    if (self && self->tcb) {
        const uint64_t now = simcore::mono_ns();
        self->runtime_ns += now - self->switched_in_ns;
        self->switched_in_ns = now;
        // Derived from the nanosecond total, so rounding does not build up: two slices of 600 ns
        // give 1 us, where rounding each would give 0.
        self->tcb->runtime = self->runtime_ns / 1000;
    }
}

extern "C" void krn_port_switch(KrnTcb* from, KrnTcb* next) {
    Ctx* self = simcore::tl_self;
    Ctx* to = simcore::ctx_of(next);
    (void)from;
    // Charges the slice that ends here before the core is given away; the stamp after switch_to
    // starts the next one.
    krn_port_account_runtime();
    simcore::switch_to(self, to);
    self->switched_in_ns = simcore::mono_ns();
}

extern "C" void krn_port_start_first(KrnTcb* first) {
    // Starts the tick, with the first one a full period from now.
    g->next_tick = g->now + simcore::kTickPeriodUs;
    g->runtime_epoch_ns = simcore::mono_ns();
    Ctx* self = simcore::tl_self;
    simcore::save_state(self);
    simcore::give_core(simcore::ctx_of(first));
    simcore::park_forever();
}

extern "C" void krn_port_task_deleted(KrnTcb* tcb) {
    Ctx* c = simcore::ctx_of(tcb);
    tcb->port = nullptr;
    // A task that ended through krn_port_exit_current has no context left to stop.
    if (!c) {
        return;
    }
    simcore::signal_exit(c);
}

extern "C" void krn_port_exit_current(KrnTcb* from, KrnTcb* next) {
    Ctx* self = simcore::tl_self;
    // Cleared before the core is given away, so the next task finds null here and does not signal
    // a context that is being freed.
    from->port = nullptr;
    simcore::give_core(simcore::ctx_of(next));
    simcore::exit_context(self);
    __builtin_unreachable();
}

extern "C" void krn_port_mask_interrupts(void) { g->nesting++; }
extern "C" void krn_port_unmask_interrupts(void) {
    KRN_ASSERT(g->nesting > 0);
    // Leaving the last section runs nothing by itself; interrupts held back wait for the next
    // switch point.
    g->nesting--;
}
extern "C" uint32_t krn_port_save_mask(void) {
    const uint32_t saved = g->isr_mask;
    // Separate from the nesting count; masked() treats either as masking. Callers pass the old
    // value to krn_port_restore_mask, so nested save and restore pairs unwind correctly.
    g->isr_mask = 1;
    return saved;
}
extern "C" void krn_port_restore_mask(uint32_t saved) { g->isr_mask = saved; }
extern "C" bool krn_port_in_isr(void) { return g->irq >= 0; }
extern "C" bool krn_port_masked(void) { return simcore::masked(); }
extern "C" void krn_disable_interrupts(void) { g->primask = true; }
extern "C" void krn_enable_interrupts(void) {
    g->primask = false;
    // Delivers at once what became pending while interrupts were off.
    simcore::switch_point();
}

extern "C" void krn_port_switch_point(void) { simcore::switch_point(); }

extern "C" void krn_port_idle(void) {
    using namespace simcore;
    // Input goes first because its closures may raise lines, which the dispatch below then serves
    // before the core decides to sleep.
    run_input();
    dispatch(false);
    if (krn_port_has_ready_work() || krn_port_yield_pending() || g->halted) {
        return;
    }
    const uint64_t wake_tick = krn_port_next_wake_tick();
    // Kernel tick T falls at the tick epoch plus T periods; the next delivered tick is
    // `next_tick`, carrying the count to krn tick + 1.
    uint64_t t_kernel = kNever;
    if (wake_tick != kNever) {
        const uint64_t current = krn_get_tick_count64();
        // With the count at 100 and a wake at 103, ticks_ahead is 3; next_tick brings 101, so the
        // target is two periods after it. A wake that is already due uses the next tick.
        const uint64_t ticks_ahead = wake_tick > current ? wake_tick - current : 1;
        t_kernel = g->next_tick + (ticks_ahead - 1) * kTickPeriodUs;
    }
    const uint64_t t_event = first_event_time();
    const uint64_t target = t_kernel < t_event ? t_kernel : t_event;
    if (g->config.mode == TimeMode::Virtual) {
        // No wake tick and no event: only another host thread can end the wait, by posting input
        // or raising an enabled line.
        if (target == kNever) {
            std::unique_lock<std::mutex> lock(g->input_mutex);
            g->input_cv.wait(lock, [] {
                return g->has_input.load() || (g->pending.load() & g->enabled) != 0;
            });
            return;
        }
        // Jumps straight to the target, so idle simulated time costs almost no host time.
        advance_to(target, true);
        return;
    }
    // Real time: sleep until the target or outside input.
    {
        std::unique_lock<std::mutex> lock(g->input_mutex);
        for (;;) {
            if (g->has_input.load() || (g->pending.load() & g->enabled) != 0) {
                break;
            }
            const uint64_t now = wall_sim_now();
            if (now >= target) {
                break;
            }
            // Sleeps at most 100 ms at a time, then checks the flags and the clock again.
            const uint64_t wait_us = target == kNever ? 100000 : target - now;
            g->input_cv.wait_for(lock, std::chrono::microseconds(wait_us < 100000 ? wait_us
                                                                                 : 100000));
        }
    }
    const uint64_t now = wall_sim_now();
    // After an early wake the clock moves only to the present; after a full sleep it stops at the
    // target even if the host overslept.
    advance_to(now < target ? now : target, true);
}

extern "C" uint64_t krn_port_runtime_now(void) {
    // Host time, not simulated time, to match the tasks' own counters, which are also measured
    // with mono_ns.
    return (simcore::mono_ns() - g->runtime_epoch_ns) / 1000;
}

extern "C" uint32_t krn_port_stack_high_water_words(const KrnTcb* tcb) {
    const Ctx* c = static_cast<const Ctx*>(tcb->port);
    const size_t device_bytes = static_cast<size_t>(tcb->stack_words) * 4;
    if (!c) {
        return tcb->stack_words;
    }
    // Converts host bytes to device bytes. With 1024 words (4096 bytes), 3072 host bytes used and
    // a scale of 2, use is 1536 and the result is (4096 - 1536) / 4 = 640 words; use at or above
    // the device size gives 0.
    const size_t used = simcore::host_stack_used(c) / simcore::kHostStackScale;
    return used >= device_bytes ? 0 : static_cast<uint32_t>((device_bytes - used) / 4);
}

extern "C" void krn_port_halt(const char* reason) { simcore::halt(reason); }
