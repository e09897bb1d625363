// Threads: life cycle, scrubbing, signals, thread flags and standard I/O.
#include <molt/core/check.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt/core/message_queue.h>
#include <molt/core/string.h>
#include <molt/core/thread.h>

#include <kernel/krn.h>
#include <molt_hal/memory.h>

#include <cstring>
#include <new>

#include "primitives_i.h"

namespace {

// Runs threads on statically supplied kernel tasks and adds per-thread state, event flags and
// buffered standard I/O. Starting a thread creates a task that runs thread_body, which calls the
// user's callback, puts the record on the scrub queue and suspends itself. The loop in
// molt_thread_scrub then deletes the task and marks the record Stopped, which is what join waits
// for. So molt_thread_init must come before any thread finishes, and some thread has to run the
// scrub loop. The task's local storage slot leads back to the record and so serves all "current
// thread" lookups.
constexpr const char* kTag = "MoltThread";
constexpr uint32_t kThreadTlsSlot = 4;        // the MoltThread owning a kernel task
constexpr uint32_t kThreadFlagsSlot = 1;      // notification slot of the thread flags
// When this many finished threads are waiting, the next one blocks in its put until the scrub loop
// catches up.
constexpr uint32_t kScrubQueueLength = 8;
constexpr uint32_t kHeapSettleMs = 33;        // lets frees done on the thread's behalf land
constexpr uint32_t kJoinPollTicks = 2;
constexpr uint32_t kKernelTaskStackWords = 256;  // idle and timer service: 1024 bytes

// Where a thread's output goes. Text collects in the buffer until a newline or an explicit flush;
// without a callback it goes to the log.
struct MoltThreadStdout {
    MoltThreadStdoutWriteCallback write_callback;
    MoltString* buffer;
    void* context;
};

// Where a thread's input comes from. Bytes in unread_buffer are handed out before the callback is
// asked for more.
struct MoltThreadStdin {
    MoltThreadStdinReadCallback read_callback;
    MoltString* unread_buffer;
    void* context;
};

}  // namespace

// The record begins with the task control block: a task handle and its record are one address.
struct MoltThread {
    KrnTcb container;
    // Taken from the heap for ordinary threads and from the pool for services. Null until a stack
    // size is set, and start refuses that.
    uint32_t* stack_buffer;
    // Volatile because join polls it from another thread while the scrub loop changes it.
    volatile MoltThreadState state;
    // The callback's return value, readable only once the thread is Stopped.
    int32_t ret;
    MoltThreadCallback callback;
    void* context;
    // Runs on whichever thread makes the change: the starter for Starting, the thread itself for
    // Running and Stopping, and the scrub loop for Stopped.
    MoltThreadStateCallback state_callback;
    void* state_context;
    MoltThreadSignalCallback signal_callback;
    void* signal_context;
    // An owned copy, or null for a thread without a name.
    char* name;
    char* appid;
    MoltThreadPriority priority;
    // In bytes, whereas the kernel is given words.
    size_t stack_size;
    // Filled in when a traced run ends: the memory still attributed to the thread at that point.
    size_t heap_size;
    MoltThreadStdout output;
    MoltThreadStdin input;
    // A service lives on pool memory and may not return, so it can be neither joined nor freed.
    bool is_service;
    bool heap_trace_enabled;
};

namespace {

MoltMessageQueue* scrub_queue = nullptr;

bool scheduler_started() { return krn_get_scheduler_state() != KrnSchedulerNotStarted; }

// Gives null for tasks that did not start through thread_body, since their slot was not filled
// here.
MoltThread* thread_of(KrnTask task) {
    return task ? static_cast<MoltThread*>(krn_task_get_tls(task, kThreadTlsSlot)) : nullptr;
}

// Configuration may change only while no task is using the record. This also holds after a
// finished run, so a thread can be reconfigured and started again.
void check_stopped(const MoltThread* thread) {
    molt_check(thread);
    molt_check(thread->state == MoltThreadStateStopped);
}

void check_stack_size(uint32_t stack_size) {
    // The size is later divided by 4 to get words, so a remainder would be lost.
    molt_check(stack_size > 0 && stack_size % 4 == 0 && stack_size <= MOLT_THREAD_STACK_SIZE_MAX);
}

void set_state(MoltThread* thread, MoltThreadState state) {
    // Stored before the callback is called, so a callback that asks for the state gets the new
    // one.
    thread->state = state;
    if (thread->state_callback) {
        thread->state_callback(thread, state, thread->state_context);
    }
}

void init_defaults(MoltThread* thread) {
    thread->output.buffer = molt_string_alloc();
    thread->input.unread_buffer = molt_string_alloc();
    thread->priority = MoltThreadPriorityNormal;

    const char* appid = "driver";
    MoltThread* parent = nullptr;
    if (scheduler_started()) {
        parent = molt_thread_get_current();
        // A new thread inherits its creator's appid. It is "driver" before the scheduler runs, and
        // "unknown" when the creator has no thread record.
        appid = parent && parent->appid ? parent->appid : "unknown";
    }
    // Copied, so the thread does not depend on its parent living longer.
    thread->appid = molt_strdup(appid);

    switch (molt_hal_memory_get_heap_track_mode()) {
    case MoltHalMemoryHeapTrackModeAll:
        thread->heap_trace_enabled = true;
        break;
    case MoltHalMemoryHeapTrackModeTree:
        if (scheduler_started()) {
            // In tree mode tracing spreads from parent to child. Before the scheduler starts there
            // is no parent, and the field keeps its zeroed value.
            thread->heap_trace_enabled = parent ? parent->heap_trace_enabled : false;
        }
        break;
    default:
        thread->heap_trace_enabled = false;
        break;
    }
}

// Output of a thread: its callback, or the log.
void stdout_emit(MoltThread* thread, const char* data, size_t size) {
    if (thread && thread->output.write_callback) {
        thread->output.write_callback(data, size, thread->output.context);
    } else {
        molt_log_tx(reinterpret_cast<const uint8_t*>(data), size);
    }
}

void stdout_flush(MoltThread* thread) {
    MoltString* buffer = thread->output.buffer;
    const size_t size = molt_string_size(buffer);
    if (size > 0) {
        stdout_emit(thread, molt_string_get_cstr(buffer), size);
        // Comes after the emit, which was given a pointer into this buffer. It also returns any
        // heap memory the buffer had grown to.
        molt_string_reset(buffer);
    }
}

void thread_body(void* param) {
    auto* thread = static_cast<MoltThread*>(param);
    KrnTask task = &thread->container;
    // The scrub loop clears this slot after each run, so a restarted record finds it empty again.
    molt_check(krn_task_get_tls(task, kThreadTlsSlot) == nullptr);
    // Set before the first state change, so molt_thread_get_current already works inside the state
    // callback.
    krn_task_set_tls(task, kThreadTlsSlot, thread);

    molt_check(thread->state == MoltThreadStateStarting);
    set_state(thread, MoltThreadStateRunning);

    // Starts after the Running callback, so what that callback allocates stays out of the balance.
    if (thread->heap_trace_enabled) {
        memmgr_heap_enable_thread_trace(task);
    }

    thread->ret = thread->callback(thread->context);

    if (thread->is_service) {
        // Nothing could reclaim a finished service, so its return is treated as fatal.
        molt_crash("Service threads MUST NOT return");
    }

    if (thread->heap_trace_enabled) {
        // Waits before measuring, as frees still under way would otherwise show up as a leak.
        molt_delay_ms(kHeapSettleMs);
        thread->heap_size = memmgr_heap_get_thread_memory(task);
        // Any memory left over is logged as an error; a balance of zero is just information.
        molt_log_print_format(thread->heap_size ? MoltLogLevelError : MoltLogLevelInfo, kTag,
                              "%s allocation balance: %zu",
                              thread->name ? thread->name : "Thread", thread->heap_size);
        memmgr_heap_disable_thread_trace(task);
    }

    molt_check(thread->state == MoltThreadStateRunning);
    // A last line without a newline is still in the buffer; this sends it out while the thread can
    // still run its own write callback.
    stdout_flush(thread);
    set_state(thread, MoltThreadStateStopping);

    molt_check(scrub_queue);
    // The queue's items are pointers, so the address of the local pointer is passed, not the
    // record itself.
    molt_check(molt_message_queue_put(scrub_queue, &thread, MoltWaitForever) == MoltStatusOk);
    // A task cannot tear down the stack it is running on, so it parks here and leaves the deletion
    // to the scrub loop. Execution goes past this line only if something resumes it.
    krn_task_suspend(nullptr);
    molt_crash("You are doing it wrong");
}

MoltThread* thread_alloc(const char* name, uint32_t stack_size, MoltThreadCallback callback,
                         void* context, bool service) {
    // Services are meant to stay for good, so their records come from the pool rather than the
    // heap.
    void* memory = service ? memmgr_alloc_from_pool(sizeof(MoltThread))
                           : molt_malloc(sizeof(MoltThread));
    memset(memory, 0, sizeof(MoltThread));
    auto* thread = new (memory) MoltThread{};
    init_defaults(thread);
    thread->is_service = service;
    thread->callback = callback;
    thread->context = context;
    // This setter insists on a Stopped thread, so a freshly zeroed record must read as Stopped.
    molt_thread_set_name(thread, name);
    if (service) {
        check_stack_size(stack_size);
        // Services get their stack here because molt_thread_set_stack_size refuses them and would
        // allocate from the heap.
        thread->stack_buffer = static_cast<uint32_t*>(memmgr_alloc_from_pool(stack_size));
        thread->stack_size = stack_size;
    } else if (stack_size) {
        molt_thread_set_stack_size(thread, stack_size);
    }
    return thread;
}

// For memory that is handed to the kernel and has no matching free here.
void* kernel_task_memory(size_t size) {
    void* memory = memmgr_alloc_from_pool(size);
    memset(memory, 0, size);
    return memory;
}

}  // namespace

// ---- creation and configuration ----

extern "C" MoltThread* molt_thread_alloc_ex(const char* name, uint32_t stack_size,
                                            MoltThreadCallback callback, void* context) {
    return thread_alloc(name, stack_size, callback, context, false);
}

extern "C" MoltThread* molt_thread_alloc_service(const char* name, uint32_t stack_size,
                                                 MoltThreadCallback callback, void* context) {
    return thread_alloc(name, stack_size, callback, context, true);
}

extern "C" void molt_thread_free(MoltThread* thread) {
    // After a start this means joining first, because the running task uses the stack and control
    // block inside this record.
    check_stopped(thread);
    // Pool memory must not be passed to molt_free.
    molt_check(!thread->is_service);
    molt_free(thread->name);
    molt_free(thread->appid);
    molt_free(thread->stack_buffer);
    molt_string_free(thread->output.buffer);
    molt_string_free(thread->input.unread_buffer);
    thread->~MoltThread();
    molt_free(thread);
}

extern "C" void molt_thread_set_name(MoltThread* thread, const char* name) {
    check_stopped(thread);
    molt_free(thread->name);
    thread->name = name ? molt_strdup(name) : nullptr;
}

extern "C" void molt_thread_set_appid(MoltThread* thread, const char* appid) {
    check_stopped(thread);
    molt_check(appid);
    molt_free(thread->appid);
    thread->appid = molt_strdup(appid);
}

extern "C" void molt_thread_set_callback(MoltThread* thread, MoltThreadCallback callback) {
    check_stopped(thread);
    thread->callback = callback;
}

extern "C" void molt_thread_set_context(MoltThread* thread, void* context) {
    check_stopped(thread);
    thread->context = context;
}

extern "C" void molt_thread_set_stack_size(MoltThread* thread, uint32_t stack_size) {
    check_stopped(thread);
    molt_check(!thread->is_service);
    check_stack_size(stack_size);
    // Freed before the new one is allocated, so the heap does not have to hold both stacks at
    // once.
    molt_free(thread->stack_buffer);
    thread->stack_buffer = static_cast<uint32_t*>(molt_malloc(stack_size));
    thread->stack_size = stack_size;
}

extern "C" void molt_thread_set_priority(MoltThread* thread, MoltThreadPriority priority) {
    check_stopped(thread);
    molt_check(static_cast<uint32_t>(priority) < KRN_MAX_PRIORITIES);
    thread->priority = priority;
}

extern "C" void molt_thread_set_current_priority(MoltThreadPriority priority) {
    molt_check(!molt_kernel_is_irq_or_masked());
    molt_check(static_cast<uint32_t>(priority) < KRN_MAX_PRIORITIES);
    KrnTask task = krn_task_get_current();
    krn_task_priority_set(task, priority);
    // Kernel tasks have no record, so only the kernel's priority changes for them. For others the
    // record is kept in step, and the new priority also applies to a later restart.
    if (MoltThread* thread = thread_of(task)) {
        thread->priority = priority;
    }
}

extern "C" void molt_thread_set_state_callback(MoltThread* thread,
                                               MoltThreadStateCallback callback) {
    check_stopped(thread);
    thread->state_callback = callback;
}

extern "C" void molt_thread_set_state_context(MoltThread* thread, void* context) {
    check_stopped(thread);
    thread->state_context = context;
}

extern "C" void molt_thread_enable_heap_trace(MoltThread* thread) {
    check_stopped(thread);
    thread->heap_trace_enabled = true;
}

extern "C" void molt_thread_set_signal_callback(MoltThread* thread,
                                                MoltThreadSignalCallback callback, void* context) {
    molt_check(thread);
    // While running, only the thread itself may change the pair, so no other thread swaps it
    // underneath a thread that is relying on it.
    molt_check(thread->state == MoltThreadStateStopped || molt_thread_get_current() == thread);
    thread->signal_callback = callback;
    thread->signal_context = context;
}

extern "C" MoltThreadSignalCallback molt_thread_get_signal_callback(const MoltThread* thread) {
    molt_check(thread);
    return thread->signal_callback;
}

extern "C" bool molt_thread_signal(const MoltThread* thread, uint32_t signal, void* arg) {
    molt_check(thread);
    if (!thread->signal_callback) {
        return false;
    }
    // Runs on the caller's thread, not on the target's. False means either that there is no
    // callback or that the callback returned false.
    return thread->signal_callback(signal, arg, thread->signal_context);
}

// ---- running ----

extern "C" void molt_thread_start(MoltThread* thread) {
    check_stopped(thread);
    molt_check(thread->callback);
    molt_check(thread->stack_size > 0 && thread->stack_buffer);
    // Set before the task exists, because the new task may run at once and thread_body checks for
    // exactly this state.
    set_state(thread, MoltThreadStateStarting);
    // The kernel counts the stack in 4-byte words, so 1024 bytes become 256. The record itself is
    // the task's argument.
    KrnTask task = krn_task_create_static(thread_body, thread->name,
                                          static_cast<uint32_t>(thread->stack_size / 4), thread,
                                          thread->priority, thread->stack_buffer,
                                          &thread->container);
    // Creation uses the control block inside the record, so any other handle means it failed.
    molt_check(task == &thread->container);
}

extern "C" bool molt_thread_join(MoltThread* thread) {
    molt_check(thread);
    molt_check(!thread->is_service);
    // A thread waiting for itself would never reach Stopped.
    molt_check(molt_thread_get_current() != thread);
    // Stopped is set by the scrub loop, not by the thread, so this returns only after the kernel
    // task has been deleted.
    while (thread->state != MoltThreadStateStopped) {
        molt_delay_tick(kJoinPollTicks);
    }
    return true;
}

extern "C" MoltThreadState molt_thread_get_state(const MoltThread* thread) {
    molt_check(thread);
    return thread->state;
}

extern "C" int32_t molt_thread_get_return_code(const MoltThread* thread) {
    check_stopped(thread);
    return thread->ret;
}

extern "C" size_t molt_thread_get_heap_size(const MoltThread* thread) {
    molt_check(thread);
    // Without tracing no balance is ever measured. The value belongs to the last finished run, so
    // it should be read after a join.
    molt_check(thread->heap_trace_enabled);
    return thread->heap_size;
}

extern "C" MoltThreadId molt_thread_get_id(const MoltThread* thread) {
    molt_check(thread);
    // The id is the kernel's task handle, which is why the functions taking an id also work for
    // tasks without a record.
    return const_cast<KrnTcb*>(&thread->container);
}

extern "C" MoltThreadId molt_thread_get_current_id(void) { return krn_task_get_current(); }

extern "C" MoltThread* molt_thread_get_current(void) {
    // Null before the scheduler starts and in interrupts, where no thread is current. Kernel tasks
    // without a record give null as well.
    if (!scheduler_started() || krn_is_in_isr()) {
        return nullptr;
    }
    return thread_of(krn_task_get_current());
}

extern "C" const char* molt_thread_get_name(MoltThreadId id) {
    if (krn_is_in_isr() || !id) {
        return nullptr;
    }
    return krn_task_get_name(static_cast<KrnTask>(id));
}

extern "C" const char* molt_thread_get_appid(MoltThreadId id) {
    if (krn_is_in_isr() || !id) {
        return "system";
    }
    MoltThread* thread = thread_of(static_cast<KrnTask>(id));
    // Falls back to "system" for tasks that have no record, so callers of this function never get
    // null.
    return thread && thread->appid ? thread->appid : "system";
}

extern "C" bool molt_thread_is_service(const MoltThread* thread) {
    molt_check(thread);
    return thread->is_service;
}

extern "C" void molt_thread_yield(void) {
    molt_check(!molt_kernel_is_irq_or_masked());
    krn_yield();
}

// ---- thread flags ----

extern "C" uint32_t molt_thread_flags_set(MoltThreadId id, uint32_t flags) {
    // Bits used for error codes cannot be flags, otherwise a returned flag word could not be told
    // from an error.
    if (!id || (flags & MoltFlagError)) {
        return MoltFlagErrorParameter;
    }
    auto task = static_cast<KrnTask>(id);
    if (molt_kernel_is_irq_or_masked()) {
        bool woken = false;
        uint32_t previous = 0;
        krn_task_notify_from_isr(task, kThreadFlagsSlot, flags, KrnNotifySetBits, &previous,
                                 &woken);
        krn_yield_from_isr(woken);
        // Worked out from the value before the set: with 0x1 already there, setting 0x4 returns
        // 0x5.
        return previous | flags;
    }
    krn_task_notify(task, kThreadFlagsSlot, flags, KrnNotifySetBits, nullptr);
    // Read the word back: a woken waiter may already have cleared its bits.
    return krn_task_notify_value_clear(task, kThreadFlagsSlot, 0);
}

extern "C" uint32_t molt_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout) {
    if (molt_kernel_is_irq_or_masked()) {
        return MoltFlagErrorISR;
    }
    if (flags & MoltFlagError) {
        return MoltFlagErrorParameter;
    }
    const bool wait_all = (options & MoltFlagWaitAll) != 0;
    // The bits to take on success; with MoltFlagNoClear there are none, so the flags stay set for
    // the next wait.
    const uint32_t clear = (options & MoltFlagNoClear) ? 0 : flags;
    auto satisfied = [&](uint32_t word) {
        // For flags 0x3 and a word of 0x1, waiting for any bit succeeds and waiting for all does
        // not.
        return wait_all ? (word & flags) == flags : (word & flags) != 0;
    };

    // The flag word itself is the truth: a wait looks at it first, and only a wait that returns
    // takes (clears) the requested bits it returns. The notification state only says "something
    // was set since I last looked", so it is dropped before each look; a set after that makes the
    // next kernel wait return at once.
    const uint32_t start = molt_get_tick();
    uint32_t remaining = timeout;
    for (;;) {
        krn_task_notify_state_clear(nullptr, kThreadFlagsSlot);
        const uint32_t word = krn_task_notify_value_clear(nullptr, kThreadFlagsSlot, 0);
        if (satisfied(word)) {
            // Only requested bits are cleared, but the whole word is returned. Waiting for any of
            // 0x6 with a word of 0x5 clears 0x4, leaves 0x1 set and returns 0x5.
            krn_task_notify_value_clear(nullptr, kThreadFlagsSlot, word & clear);
            return word;
        }
        if (remaining == 0) {
            // A caller that did not want to wait gets the resource error; one whose time ran out
            // gets the timeout error.
            return timeout == 0 ? static_cast<uint32_t>(MoltFlagErrorResource)
                                : static_cast<uint32_t>(MoltFlagErrorTimeout);
        }
        // Both clear masks are 0, so the kernel leaves the word untouched and the loop alone
        // decides what to take.
        if (!krn_task_notify_wait(kThreadFlagsSlot, 0, 0, nullptr, remaining)) {
            // Nothing was set within the time: a last look decides.
            remaining = 0;
            continue;
        }
        if (timeout != MoltWaitForever) {
            // Flags nobody asked for also end the kernel wait, so the time left is worked out anew
            // to keep the total within the timeout. Unsigned subtraction survives a tick wrap:
            // from 0xFFFFFFF0 to 0x10 is 32 ticks, and a timeout of 100 has 68 left.
            const uint32_t elapsed = molt_get_tick() - start;
            remaining = elapsed < timeout ? timeout - elapsed : 0;
        }
    }
}

// ---- standard I/O ----

extern "C" void molt_thread_set_stdout_callback(MoltThreadStdoutWriteCallback callback,
                                                void* context) {
    MoltThread* thread = molt_thread_get_current();
    molt_check(thread);
    // Text written so far still goes to the old destination.
    stdout_flush(thread);
    thread->output.write_callback = callback;
    thread->output.context = context;
}

extern "C" MoltThreadStdoutWriteCallback molt_thread_get_stdout_callback(void) {
    MoltThread* thread = molt_thread_get_current();
    molt_check(thread);
    return thread->output.write_callback;
}

extern "C" size_t molt_thread_stdout_write(const char* data, size_t size) {
    MoltThread* thread = molt_thread_get_current();
    if (!thread) {
        // Kernel tasks and interrupts have no buffer: straight to the log.
        if (data && size) {
            molt_log_tx(reinterpret_cast<const uint8_t*>(data), size);
        }
        return data ? size : 0;
    }
    // An empty write acts as a flush request and reports 0 bytes.
    if (!data || size == 0) {
        stdout_flush(thread);
        return 0;
    }
    if (data[size - 1] == '\n') {
        // A complete line: one chunk with whatever is buffered before it.
        MoltString* buffer = thread->output.buffer;
        if (molt_string_size(buffer) == 0) {
            // With nothing buffered, the caller's data goes out directly without a copy.
            stdout_emit(thread, data, size);
            return size;
        }
        // With "ab" buffered, writing "c\n" sends "abc\n" in one piece.
        for (size_t i = 0; i < size; i++) {
            molt_string_push_back(buffer, data[i]);
        }
        stdout_flush(thread);
        return size;
    }
    for (size_t i = 0; i < size; i++) {
        molt_string_push_back(thread->output.buffer, data[i]);
        // Reached when the data does not end in a newline: "a\nb" sends "a\n" and keeps "b" for
        // later.
        if (data[i] == '\n') {
            stdout_flush(thread);
        }
    }
    return size;
}

extern "C" int molt_thread_stdout_flush(void) {
    if (MoltThread* thread = molt_thread_get_current()) {
        stdout_flush(thread);
    }
    return 0;
}

extern "C" void molt_thread_set_stdin_callback(MoltThreadStdinReadCallback callback,
                                               void* context) {
    MoltThread* thread = molt_thread_get_current();
    molt_check(thread);
    thread->input.read_callback = callback;
    thread->input.context = context;
}

extern "C" MoltThreadStdinReadCallback molt_thread_get_stdin_callback(void) {
    MoltThread* thread = molt_thread_get_current();
    molt_check(thread);
    return thread->input.read_callback;
}

extern "C" size_t molt_thread_stdin_read(char* buffer, size_t size, uint32_t timeout) {
    MoltThread* thread = molt_thread_get_current();
    molt_check(thread);
    molt_check(buffer || size == 0);
    MoltString* unread = thread->input.unread_buffer;
    size_t from_unread = molt_string_size(unread);
    if (from_unread > size) {
        from_unread = size;
    }
    size_t received = 0;
    // The callback is asked only for the part that unread bytes do not cover: with 3 unread and a
    // size of 10 it gets 7. It is called with the full timeout even when unread bytes are present.
    if (thread->input.read_callback && size > from_unread) {
        received = thread->input.read_callback(buffer + from_unread, size - from_unread, timeout,
                                               thread->input.context);
    }
    if (from_unread) {
        memcpy(buffer, molt_string_get_cstr(unread), from_unread);
        // Removes the bytes just delivered; whatever did not fit stays for the next read.
        molt_string_right(unread, from_unread);
    }
    // Without a callback and with nothing unread this is 0.
    return from_unread + received;
}

extern "C" void molt_thread_stdin_unread(const char* data, size_t size) {
    MoltThread* thread = molt_thread_get_current();
    molt_check(thread);
    molt_check(data || size == 0);
    // Put back in front of whatever is still unread.
    MoltString* joined = molt_string_alloc();
    // Putting back "ab" while "cd" is still unread gives "abcd", so the next read starts with the
    // returned bytes.
    for (size_t i = 0; i < size; i++) {
        molt_string_push_back(joined, data[i]);
    }
    MoltString* old = thread->input.unread_buffer;
    const char* rest = molt_string_get_cstr(old);
    for (size_t i = 0; i < molt_string_size(old); i++) {
        molt_string_push_back(joined, rest[i]);
    }
    // Freed only after the loop, because `rest` points into its storage.
    molt_string_free(old);
    thread->input.unread_buffer = joined;
}

// ---- scrubbing ----

extern "C" void molt_thread_init(void) {
    // May run only once; a second queue would strand threads waiting in the first.
    molt_check(scrub_queue == nullptr);
    scrub_queue = molt_message_queue_alloc(kScrubQueueLength, sizeof(MoltThread*));
}

// Does not return, so it needs a thread of its own. It waits for finished threads and retires them
// one at a time.
extern "C" void molt_thread_scrub(void) {
    molt_check(scrub_queue);
    for (;;) {
        MoltThread* thread = nullptr;
        molt_check(molt_message_queue_get(scrub_queue, &thread, MoltWaitForever) == MoltStatusOk);
        KrnTask task = &thread->container;
        krn_task_delete(task);
        // The control block is part of the record, so its slot can still be read after the delete.
        // The check confirms that the pointer from the queue and the task belong together.
        molt_check(krn_task_get_tls(task, kThreadTlsSlot) == thread);
        // thread_body requires an empty slot, so without this the record could not be started a
        // second time.
        krn_task_set_tls(task, kThreadTlsSlot, nullptr);
        // Stopped lets join return and permits freeing or restarting, so it has to come after the
        // kernel has finished with the task.
        set_state(thread, MoltThreadStateStopped);
    }
}

// Supplies the idle task with a zeroed control block and a stack of 256 words, or 1024 bytes. The
// size is reported in words although it is allocated in bytes.
extern "C" void molt_thread_get_idle_task_memory(KrnTcb** tcb, uint32_t** stack,
                                                 uint32_t* stack_words) {
    *tcb = static_cast<KrnTcb*>(kernel_task_memory(sizeof(KrnTcb)));
    *stack = static_cast<uint32_t*>(kernel_task_memory(kKernelTaskStackWords * 4));
    *stack_words = kKernelTaskStackWords;
}

// Works like the idle version but allocates its own blocks, because both tasks exist at the same
// time.
extern "C" void molt_thread_get_timer_task_memory(KrnTcb** tcb, uint32_t** stack,
                                                  uint32_t* stack_words) {
    *tcb = static_cast<KrnTcb*>(kernel_task_memory(sizeof(KrnTcb)));
    *stack = static_cast<uint32_t*>(kernel_task_memory(kKernelTaskStackWords * 4));
    *stack_words = kKernelTaskStackWords;
}
