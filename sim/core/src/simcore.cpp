// The simulated core: every firmware context is a stack on the one core thread.
//
// A switch is Boost.Context's fcontext jump (a few instructions: the callee-saved registers and
// the stack pointer), announced to the sanitizers: AddressSanitizer learns which stack is live,
// ThreadSanitizer sees each context as a fiber. Interrupt handlers, device-model events and
// outside input run in whichever context is current, at switch points and in the idle wait.
#include <sim/core/simcore.h>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/context/detail/fcontext.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define SIMCORE_ASAN 1
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif
#if defined(__SANITIZE_THREAD__)
#define SIMCORE_TSAN 1
#include <sanitizer/tsan_interface.h>
#endif

namespace simcore {

namespace detail {
CpuState cpu;
std::atomic<uint64_t> irq_pending{0};
uint64_t irq_enabled = 0;
std::atomic<bool> input_waiting{false};
bool input_tapped = false;
bool (*port_switch_pending)() = nullptr;
}  // namespace detail

using namespace detail;
namespace fctx = boost::context::detail;

struct Context {
    std::string name;
    fctx::fcontext_t fc = nullptr;
    ContextEntry entry = nullptr;
    void* arg = nullptr;
    bool is_harness = false;
    // The mapping: guard pages, then the stack [stack_lo, stack_hi).
    void* map = nullptr;
    size_t map_bytes = 0;
    uintptr_t guard_lo = 0;
    uintptr_t stack_lo = 0;
    uintptr_t stack_hi = 0;
    uintptr_t paint_lo = 0;
    uintptr_t paint_hi = 0;
    // State of the processor saved while the context does not run.
    uint32_t nesting = 0;
    bool primask = false;
    uint32_t isr_mask = 0;
    int irq = -1;
    // Sanitizers.
    void* asan_fake_stack = nullptr;
    void* tsan_fiber = nullptr;
};

namespace {

#if defined(SIMCORE_ASAN) || defined(SIMCORE_TSAN)
constexpr size_t kDefaultHostStack = 8u << 20;
#else
constexpr size_t kDefaultHostStack = 2u << 20;
#endif
constexpr size_t kGuardBytes = 64u << 10;  // wide enough that no frame steps over it
constexpr size_t kPaintBytes = 256u << 10;
constexpr uint64_t kPaintPattern = 0xA5A5A5A5A5A5A5A5ull;
constexpr size_t kAltStackBytes = 256u << 10;
constexpr uint64_t kNever = UINT64_MAX;

struct Event {
    std::function<void()> fn;
};

struct Core {
    Config config;
    Context harness;
    Context* current = nullptr;
    Context* resume = nullptr;  // where run_until continues
    Context* dead = nullptr;    // exited, released once another context runs
    std::vector<Context*> contexts;  // every context alive (parked ones stay reachable)
    std::function<void()> main_fn;

    // Time.
    uint64_t now = 0;
    uint64_t boot = 0;
    uint64_t next_tick = kNever;
    uint64_t real_base_sim = 0;
    uint64_t real_base_mono = 0;

    // Events.
    std::map<std::pair<uint64_t, uint64_t>, Event> events;
    std::unordered_map<uint64_t, uint64_t> event_times;
    uint64_t next_seq = 1;

    // Interrupt controller (pending and enabled lines: detail::irq_pending, detail::irq_enabled;
    // the processor state of the running context: detail::cpu).
    uint8_t priority[kIrqLines + 1] = {};
    IrqHandler handlers[kIrqLines + 1] = {};
    bool tick_held = false;  // the tick's interrupt is held off: its ticks wait, counted

    // Outside input.
    std::mutex input_mutex;
    std::condition_variable input_cv;
    std::deque<std::function<void()>> input;

    bool halted = false;
    std::string halt_message;
};

Core* g = nullptr;
KernelPort g_port{};
FaultHandler g_fault_handler = nullptr;
StackOverflowHandler g_overflow_handler = nullptr;
size_t g_page = 4096;

uint64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// ---- switching ----

void save_state(Context* c) {
    c->nesting = cpu.nesting;
    c->primask = cpu.primask;
    c->isr_mask = cpu.isr_mask;
    c->irq = cpu.irq;
}
void restore_state(const Context* c) {
    cpu.nesting = c->nesting;
    cpu.primask = c->primask;
    cpu.isr_mask = c->isr_mask;
    cpu.irq = c->irq;
}

void release(Context* c);

// First thing in a context that a switch arrived in: finish the sanitizers' view of the switch,
// note where the context we came from stopped, drop a context that ended.
inline void arrived(Context* self, fctx::transfer_t t) {
#if defined(SIMCORE_ASAN)
    __sanitizer_finish_switch_fiber(self->asan_fake_stack, nullptr, nullptr);
#endif
    Context* from = static_cast<Context*>(t.data);
    from->fc = t.fctx;
    g->current = self;
    cpu.firmware = !self->is_harness;
    if (Context* dead = g->dead) {
        g->dead = nullptr;
        release(dead);
    }
}

// Jumps from `self` to `to`. `leaving_for_good`: `self` never runs again.
inline void jump(Context* self, Context* to, bool leaving_for_good) {
#if defined(SIMCORE_ASAN)
    __sanitizer_start_switch_fiber(leaving_for_good ? nullptr : &self->asan_fake_stack,
                                   reinterpret_cast<void*>(to->stack_lo),
                                   to->stack_hi - to->stack_lo);
#else
    (void)leaving_for_good;
#endif
#if defined(SIMCORE_TSAN)
    __tsan_switch_to_fiber(to->tsan_fiber, 0);
#endif
    g->current = to;  // a context that has not run yet finds itself here
    const fctx::transfer_t t = fctx::jump_fcontext(to->fc, self);
    arrived(self, t);
}

// ---- time and events ----

bool masked() { return cpu_masked(); }

bool on_core() { return tl_core_thread && g; }
bool in_firmware() { return tl_core_thread && cpu.firmware; }

InputTap g_tap{};
uint64_t g_takes = 0;  // moments the core took input since init (counted while tapped)

int g_inject_signo = 0;  // a fault to take at the next input step in firmware code

uintptr_t deepest_used(const Context* c);
void repaint_below(Context* c, uintptr_t deepest);

void take_injected_fault() {
    if (g_inject_signo && in_firmware()) {
        const int signo = g_inject_signo;
        g_inject_signo = 0;
        raise(signo);
    }
}

void run_input() {
    take_injected_fault();
    if (input_tapped) {
        const uint64_t index = g_takes++;
        if (g_tap.take && (!g_tap.due || g_tap.due(index))) {
            run_outside_input([index] { g_tap.take(index); });
        }
    }
    if (!input_waiting.load(std::memory_order_acquire)) {
        return;
    }
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(g->input_mutex);
        batch.swap(g->input);
        input_waiting.store(false, std::memory_order_relaxed);
    }
    for (auto& fn : batch) {
        run_outside_input(fn);
    }
    take_injected_fault();
}

uint64_t first_event_time() { return g->events.empty() ? kNever : g->events.begin()->first.first; }

bool switch_pending() { return g_port.switch_pending && g_port.switch_pending(); }
bool has_work() { return g_port.has_work && g_port.has_work(); }

// Runs pending interrupt handlers. With `allow_switch`, a switch they request happens here.
void dispatch(bool allow_switch) {
    if (cpu.irq >= 0 || masked()) {
        return;
    }
    for (;;) {
        const uint64_t lines = (irq_pending.load(std::memory_order_acquire) & irq_enabled) |
                               (cpu.pending_ticks && !g->tick_held ? (1ull << kIrqTick) : 0);
        if (!lines) {
            break;
        }
        // The most urgent line; the lowest number among equals.
        int best = __builtin_ctzll(lines);
        for (uint64_t rest = lines & (lines - 1); rest; rest &= rest - 1) {
            const int line = __builtin_ctzll(rest);
            if (g->priority[line] < g->priority[best]) {
                best = line;
            }
        }
        cpu.irq = best;
        if (best == static_cast<int>(kIrqTick)) {
            const uint64_t ticks = cpu.pending_ticks;
            cpu.pending_ticks = 0;
            if (g_port.tick) {
                g_port.tick(ticks);
            }
        } else {
            irq_pending.fetch_and(~(1ull << best), std::memory_order_acq_rel);
            if (IrqHandler handler = g->handlers[best]) {
                handler();
            }
        }
        cpu.irq = -1;
        if (masked()) {
            break;  // a handler left interrupts disabled (a crash path)
        }
    }
    if (allow_switch && switch_pending() && g_port.take_switch) {
        g_port.take_switch();
    }
}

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
        if (t_tick <= t_event) {
            uint64_t n = 1;
            if (idle) {
                const uint64_t bound = until < t_event ? until : t_event;
                n = (bound - t_tick) / kTickPeriodUs + 1;
            }
            g->now = t_tick + (n - 1) * kTickPeriodUs;
            g->next_tick += n * kTickPeriodUs;
            cpu.pending_ticks += n;
        } else {
            auto it = g->events.begin();
            g->now = it->first.first;
            std::function<void()> fn = std::move(it->second.fn);
            g->event_times.erase(it->first.second);
            g->events.erase(it);
            fn();
            if (g->halted) {
                return;
            }
        }
        if (in_firmware()) {
            dispatch(!idle);
            if (idle && (has_work() || switch_pending())) {
                return;
            }
        }
    }
    if (until > g->now) {
        g->now = until;
    }
}

uint64_t wall_sim_now() { return g->real_base_sim + (mono_ns() - g->real_base_mono) / 1000; }

void reanchor_real_clock() {
    g->real_base_sim = g->now;
    g->real_base_mono = mono_ns();
}

void pause_to_harness() {
    g->resume = g->current;
    context_switch(&g->harness);
}

// ---- stacks ----

// Paints the stack below `top` (the first frame the switch code laid out): what is still paint
// later was never used.
__attribute__((no_sanitize_address)) void paint(Context* c, uintptr_t top, size_t bytes) {
    top &= ~uintptr_t{7};
    bytes = (bytes ? bytes : kPaintBytes) & ~size_t{7};
    const uintptr_t lo = top - c->stack_lo > bytes ? top - bytes : c->stack_lo;
    for (volatile uint64_t* p = reinterpret_cast<uint64_t*>(lo);
         reinterpret_cast<uintptr_t>(p) < top; p++) {
        *p = kPaintPattern;
    }
    c->paint_lo = lo;
    c->paint_hi = top;
}

// The deepest word of the context's stack that is no longer paint (paint_hi: none).
__attribute__((no_sanitize_address)) uintptr_t deepest_used(const Context* c) {
    const uint64_t* p = reinterpret_cast<const uint64_t*>(c->paint_lo);
    while (reinterpret_cast<uintptr_t>(p) < c->paint_hi && *p == kPaintPattern) {
        p++;
    }
    return reinterpret_cast<uintptr_t>(p);
}

// Paints again what lies below `deepest` (and well below this function's own frame).
__attribute__((noinline, no_sanitize_address)) void repaint_below(Context* c, uintptr_t deepest) {
    volatile char marker = 0;
    const uintptr_t here = (reinterpret_cast<uintptr_t>(&marker) - 512) & ~uintptr_t{7};
    const uintptr_t end = deepest < here ? deepest : here;
    for (volatile uint64_t* p = reinterpret_cast<uint64_t*>(c->paint_lo);
         reinterpret_cast<uintptr_t>(p) < end; p++) {
        *p = kPaintPattern;
    }
}

// Host bytes used: from the deepest word that is no longer paint up to the top of the stack
// (nothing at all while the context has not run).
__attribute__((no_sanitize_address)) size_t painted_used(const Context* c) {
    if (!c->paint_lo) {
        return 0;
    }
    const uint64_t* p = reinterpret_cast<const uint64_t*>(c->paint_lo);
    while (reinterpret_cast<uintptr_t>(p) < c->paint_hi && *p == kPaintPattern) {
        p++;
    }
    const uintptr_t deepest = reinterpret_cast<uintptr_t>(p);
    return deepest >= c->paint_hi ? 0 : c->stack_hi - deepest;
}

void release(Context* c) {
    if (g) {
        auto& all = g->contexts;
        for (size_t i = 0; i < all.size(); i++) {
            if (all[i] == c) {
                all[i] = all.back();
                all.pop_back();
                break;
            }
        }
    }
#if defined(SIMCORE_TSAN)
    if (c->tsan_fiber) {
        __tsan_destroy_fiber(c->tsan_fiber);
    }
#endif
    if (c->map) {
#if defined(SIMCORE_ASAN)
        // Frames that never returned leave poisoned shadow behind; the next mapping there must
        // start clean.
        __asan_unpoison_memory_region(reinterpret_cast<void*>(c->stack_lo),
                                      c->stack_hi - c->stack_lo);
        __lsan_unregister_root_region(reinterpret_cast<void*>(c->stack_lo),
                                      c->stack_hi - c->stack_lo);
#endif
        munmap(c->map, c->map_bytes);
    }
    delete c;
}

// ---- host faults ----

Context* context_of_address(uintptr_t address) {
    Context* c = g ? g->current : nullptr;
    if (c && !c->is_harness && address >= c->guard_lo && address < c->stack_lo) {
        return c;
    }
    return nullptr;
}

// A fault is taken as the processor takes an exception: the signal handler (on the alternate
// signal stack) only notes the fault and makes the thread return from the signal into
// fault_entry(), on the fault stack; the report then runs as ordinary code, outside any signal
// handler, in the faulting context.
constexpr size_t kFaultStackBytes = 512u << 10;
void* g_fault_stack = nullptr;
int g_fault_signo = 0;
void* g_fault_address = nullptr;
Context* g_fault_overflow = nullptr;
bool g_fault_taken = false;   // this run took a fault; a second one is a double fault
bool g_fault_nested = false;

[[noreturn]] void fault_entry() {
    static char message[96];
    if (g_fault_nested) {
        halt("HardFault");  // a fault while reporting one
    }
    if (Context* c = g_fault_overflow) {
        snprintf(message, sizeof(message), "stack overflow in task %s", c->name.c_str());
        if (g_overflow_handler) {
            g_overflow_handler(c->name.c_str());
        }
        halt(message);
    }
    if (g_fault_handler) {
        g_fault_handler(g_fault_signo, g_fault_address);
    }
    halt("HardFault");
}

void fault_signal(int signo, siginfo_t* info, void* uc_void) {
    if (!in_firmware() || !g_fault_stack) {
        signal(signo, SIG_DFL);
        raise(signo);
        return;
    }
    g_fault_nested = g_fault_taken;
    g_fault_taken = true;
    g_fault_signo = signo;
    // Only a memory fault has an address (SIGABRT's siginfo holds the sender instead).
    const bool memory = signo == SIGSEGV || signo == SIGBUS;
    g_fault_address = info && memory ? info->si_addr : nullptr;
    g_fault_overflow =
        memory ? context_of_address(reinterpret_cast<uintptr_t>(g_fault_address)) : nullptr;
    auto* uc = static_cast<ucontext_t*>(uc_void);
    const uintptr_t top =
        (reinterpret_cast<uintptr_t>(g_fault_stack) + kFaultStackBytes) & ~uintptr_t{15};
#if defined(__x86_64__)
    uc->uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(top - 8);  // as after a call
    uc->uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(&fault_entry);
#elif defined(__aarch64__)
    uc->uc_mcontext.sp = top;
    uc->uc_mcontext.pc = reinterpret_cast<uintptr_t>(&fault_entry);
    uc->uc_mcontext.regs[30] = 0;
#else
#error "the simulated core's fault entry knows x86-64 and AArch64"
#endif
}

void install_fault_handlers() {
    struct sigaction sa {};
    sa.sa_sigaction = fault_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        sigaction(s, &sa, nullptr);
    }
}

// The core thread's alternate signal stack: a fault handler must run even when the fault is
// the stack running out.
void setup_alt_stack() {
    static thread_local void* alt = nullptr;
    if (alt) {
        return;
    }
    alt = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (alt == MAP_FAILED) {
        alt = nullptr;
        return;
    }
    stack_t ss{};
    ss.ss_sp = alt;
    ss.ss_size = kAltStackBytes;
    sigaltstack(&ss, nullptr);
}

void become_core_thread() {
    tl_core_thread = true;
    setup_alt_stack();
    if (!g_fault_stack) {
        void* m = mmap(nullptr, kFaultStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        g_fault_stack = m == MAP_FAILED ? nullptr : m;
    }
}

void harness_bounds(Context* h) {
    pthread_attr_t attr;
    void* lo = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstack(&attr, &lo, &size);
        pthread_attr_destroy(&attr);
    }
    h->stack_lo = reinterpret_cast<uintptr_t>(lo);
    h->stack_hi = h->stack_lo + size;
}

}  // namespace

// ---- contexts ----

namespace {

[[noreturn]] void context_main(fctx::transfer_t t) {
    Context* self = g->current;  // set by the switching side before the jump
    arrived(self, t);
    restore_state(self);  // thread mode, interrupts enabled
    self->entry(self->arg);
    halt("a context returned from its entry function");
}

}  // namespace

Context* context_create(const char* name, ContextEntry entry, void* arg, size_t paint_bytes) {
    const size_t wanted = g->config.host_stack_bytes ? g->config.host_stack_bytes
                                                     : kDefaultHostStack;
    const size_t stack_bytes = (wanted + g_page - 1) & ~(g_page - 1);
    auto* c = new Context();
    c->name = name ? name : "";
    c->entry = entry;
    c->arg = arg;
    c->map_bytes = kGuardBytes + stack_bytes;
    c->map = mmap(nullptr, c->map_bytes, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (c->map == MAP_FAILED) {
        fprintf(stderr, "simcore: cannot map a stack of %zu bytes (%s)\n", stack_bytes,
                strerror(errno));
        abort();
    }
    mprotect(c->map, kGuardBytes, PROT_NONE);
    c->guard_lo = reinterpret_cast<uintptr_t>(c->map);
    c->stack_lo = c->guard_lo + kGuardBytes;
    c->stack_hi = c->stack_lo + stack_bytes;
#if defined(SIMCORE_ASAN)
    __asan_unpoison_memory_region(reinterpret_cast<void*>(c->stack_lo), stack_bytes);
    // What a parked context's frames point to stays reachable for the leak checker.
    __lsan_register_root_region(reinterpret_cast<void*>(c->stack_lo), stack_bytes);
#endif
    c->fc = fctx::make_fcontext(reinterpret_cast<void*>(c->stack_hi), stack_bytes,
                                [](fctx::transfer_t t) { context_main(t); });
    paint(c, reinterpret_cast<uintptr_t>(c->fc), paint_bytes);
#if defined(SIMCORE_TSAN)
    c->tsan_fiber = __tsan_create_fiber(0);
#endif
    g->contexts.push_back(c);
    return c;
}

Context* context_current() { return g ? g->current : nullptr; }

void context_switch(Context* to) {
    Context* self = g->current;
    if (self == to) {
        return;
    }
    save_state(self);
    jump(self, to, false);
    restore_state(self);
}

void context_exit(Context* to) {
    Context* self = g->current;
    g->dead = self;
    jump(self, to, true);
    __builtin_unreachable();
}

void context_destroy(Context* context) {
    if (!context || context == g->current || context->is_harness) {
        return;
    }
    release(context);
}

const char* context_name(const Context* context) { return context->name.c_str(); }

size_t context_stack_used(const Context* context) { return painted_used(context); }

// ---- the kernel port ----

void set_kernel_port(const KernelPort& port) {
    g_port = port;
    port_switch_pending = port.switch_pending;
}
void tick_start() { g->next_tick = g->now + kTickPeriodUs; }
void tick_hold(bool held) {
    g->tick_held = held;
    if (!held) {
        switch_point();
    }
}
bool tick_is_held() { return g->tick_held; }
uint64_t next_tick_us() { return g->next_tick; }
uint64_t host_ns() { return mono_ns(); }

namespace {
// The tick clock's rate is measured against the monotonic clock over the life of the process.
uint64_t g_ticks_base = 0;
uint64_t g_ticks_base_ns = 0;
}  // namespace

uint64_t host_ticks() {
#if defined(__x86_64__)
    return __builtin_ia32_rdtsc();
#elif defined(__aarch64__)
    uint64_t v;
    asm volatile("mrs %0, cntvct_el0" : "=r"(v));
    return v;
#else
    return mono_ns();
#endif
}

uint64_t host_ticks_to_us(uint64_t ticks) {
#if defined(__x86_64__) || defined(__aarch64__)
    const uint64_t elapsed_ticks = host_ticks() - g_ticks_base;
    const uint64_t elapsed_ns = mono_ns() - g_ticks_base_ns;
    if (elapsed_ticks == 0) {
        return 0;
    }
    return static_cast<uint64_t>(static_cast<long double>(ticks) * elapsed_ns / elapsed_ticks /
                                 1000);
#else
    return ticks / 1000;
#endif
}

void run_outside_input(const std::function<void()>& fn) {
    Context* c = in_firmware() ? g->current : nullptr;
    if (!c || !c->paint_lo) {
        fn();
        return;
    }
    const uintptr_t deepest = deepest_used(c);
    fn();
    repaint_below(c, deepest);
}

void take_interrupts() {
    run_input();
    dispatch(false);
}

void wait_for_interrupt(uint64_t deadline_us) {
    const uint64_t t_event = first_event_time();
    uint64_t target = deadline_us < t_event ? deadline_us : t_event;
    if (input_tapped && g_tap.next_due_us) {
        const uint64_t due = g_tap.next_due_us();
        target = due < target ? (due > g->now ? due : g->now) : target;
    }
    if (g->config.mode == TimeMode::Virtual) {
        if (target == kNever && input_tapped && g_tap.more && g_tap.more()) {
            return;  // replayed input is taken at the next take moment, as it was
        }
        if (target == kNever) {
            std::unique_lock<std::mutex> lock(g->input_mutex);
            g->input_cv.wait(lock, [] {
                return input_waiting.load() || (irq_pending.load() & irq_enabled) != 0;
            });
            return;
        }
        advance_to(target, true);
        return;
    }
    // Real time: sleep until the target or outside input.
    {
        std::unique_lock<std::mutex> lock(g->input_mutex);
        for (;;) {
            if (input_waiting.load() || (irq_pending.load() & irq_enabled) != 0) {
                break;
            }
            const uint64_t now = wall_sim_now();
            if (now >= target) {
                break;
            }
            const uint64_t wait_us = target == kNever ? 100000 : target - now;
            g->input_cv.wait_for(lock, std::chrono::microseconds(wait_us < 100000 ? wait_us
                                                                                 : 100000));
        }
    }
    const uint64_t now = wall_sim_now();
    advance_to(now < target ? now : target, true);
}

// ---- harness ----

void init(const Config& config) {
    // An earlier run's contexts are never run again; its core is kept (and stays reachable).
    static auto* abandoned = new std::vector<Core*>();  // never destroyed
    if (g) {
        abandoned->push_back(g);
    }
    g_page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (g_ticks_base == 0) {
        g_ticks_base = host_ticks();
        g_ticks_base_ns = mono_ns();
    }

    g = new Core();
    g->config = config;
    g->now = config.start_us ? config.start_us : kDefaultStartUs;
    g->boot = g->now;
    g->harness.is_harness = true;
    g->harness.name = "harness";
    harness_bounds(&g->harness);
#if defined(SIMCORE_TSAN)
    g->harness.tsan_fiber = __tsan_get_current_fiber();
#endif
    g->current = &g->harness;
    cpu = CpuState{};
    cpu.realtime = config.mode == TimeMode::Real;
    irq_pending.store(0);
    irq_enabled = 0;
    input_waiting.store(false);
    g_takes = 0;
    become_core_thread();
    reanchor_real_clock();
    if (g_port.reset) {
        g_port.reset();
    }
    g_fault_taken = false;
    g_fault_nested = false;
    install_fault_handlers();
}

void boot(std::function<void()> firmware_main) {
    g->main_fn = std::move(firmware_main);
    Context* c = context_create(
        "reset",
        [](void* p) {
            (*static_cast<std::function<void()>*>(p))();
            // main never returns on the device; treat a return as the end of the firmware.
            halt("main returned");
        },
        &g->main_fn);
    g->resume = c;
}

bool run_until(uint64_t until_us) {
    if (g->halted) {
        return false;
    }
    if (until_us <= g->now) {
        return true;
    }
    become_core_thread();
    const EventId pause = schedule_at(until_us, [] { pause_to_harness(); });
    Context* to = g->resume;
    g->resume = nullptr;
    if (g->config.mode == TimeMode::Real) {
        reanchor_real_clock();
    }
    if (to) {
        context_switch(to);
    }
    cancel(pause);
    return !g->halted;
}

bool run_for(uint64_t duration_us) { return run_until(g->now + duration_us); }

bool run_until_condition(const std::function<bool()>& condition, uint64_t timeout_us,
                         uint64_t poll_us) {
    const uint64_t end = g->now + timeout_us;
    while (!condition()) {
        if (g->halted || g->now >= end) {
            return false;
        }
        const uint64_t next = g->now + poll_us < end ? g->now + poll_us : end;
        run_until(next);
    }
    return true;
}

bool halted() { return g && g->halted; }
const std::string& halt_message() { return g->halt_message; }

// ---- time ----

uint64_t now_us() { return g->now; }
TimeMode mode() { return g->config.mode; }
uint64_t boot_time_us() { return g->boot; }

void busy_wait_us(uint64_t us) {
    const uint64_t until = g->now + us;
    if (!in_firmware()) {
        // The harness (or a host thread) waiting: just let simulated time pass.
        if (on_core()) {
            g->now = until > g->now ? until : g->now;
        }
        return;
    }
    if (g->config.mode == TimeMode::Virtual) {
        while (g->now < until && !g->halted) {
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

void cancel(EventId id) {
    auto it = g->event_times.find(id);
    if (it == g->event_times.end()) {
        return;
    }
    g->events.erase(std::make_pair(it->second, id));
    g->event_times.erase(it);
}

void set_input_tap(const InputTap& tap) {
    g_tap = tap;
    input_tapped = tap.take != nullptr;
}

uint64_t input_take_index() { return g_takes; }

void post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(g->input_mutex);
        g->input.push_back(std::move(fn));
        input_waiting.store(true, std::memory_order_release);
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
    if (line >= kIrqLines) {
        return;
    }
    if (enabled) {
        irq_enabled |= 1ull << line;
    } else {
        irq_enabled &= ~(1ull << line);
    }
}
bool irq_is_enabled(unsigned line) { return line < kIrqLines && ((irq_enabled >> line) & 1); }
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
    irq_pending.fetch_or(1ull << line, std::memory_order_acq_rel);
    if (!on_core()) {
        // Wake an idle core thread; taking the mutex orders this with its check before sleeping.
        { std::lock_guard<std::mutex> lock(g->input_mutex); }
        g->input_cv.notify_all();
    }
}
void irq_clear(unsigned line) {
    if (line < kIrqLines) {
        irq_pending.fetch_and(~(1ull << line), std::memory_order_acq_rel);
    }
}
bool irq_is_pending(unsigned line) {
    return line < kIrqLines && ((irq_pending.load() >> line) & 1);
}

void detail::switch_point_slow() {
    if (!in_firmware()) {
        return;
    }
    if (g->config.mode == TimeMode::Real) {
        advance_to(wall_sim_now(), false);
    }
    run_input();
    dispatch(true);
}

void halt(const char* message) {
    if (!g->halted) {
        g->halted = true;
        g->halt_message = message ? message : "";
    }
    if (!in_firmware()) {
        fprintf(stderr, "simcore: halted outside firmware: %s\n", g->halt_message.c_str());
        abort();
    }
    // The harness is waiting for the core: give it back for good. This context never runs again.
    Context* self = g->current;
    g->resume = nullptr;
    jump(self, &g->harness, true);
    __builtin_unreachable();
}

void set_fault_handler(FaultHandler handler) { g_fault_handler = handler; }
void inject_fault(int signal_number) { g_inject_signo = signal_number; }
void set_stack_overflow_handler(StackOverflowHandler handler) { g_overflow_handler = handler; }

}  // namespace simcore
