// Threads: a kernel task with a name, an application id, a state machine with a state callback,
// a return code, a signal hook, line-buffered standard output and a standard-input source.
//
// A finished thread does not delete its own kernel task: it hands itself to the scrubber
// (molt_thread_scrub, run by the "Init" thread), which deletes the task and reports Stopped.
// The state callback therefore sees Starting (in the starter), Running and Stopping (in the
// thread) and Stopped (in the scrubber); molt_thread_join returns only after Stopped.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <molt/core/kernel.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MoltThreadStateStopped = 0,
    MoltThreadStateStopping = 1,
    MoltThreadStateStarting = 2,
    MoltThreadStateRunning = 3,
} MoltThreadState;

/* Kernel priorities (0 to 31; a higher number runs first). */
typedef enum {
    MoltThreadPriorityIdle = 0,
    MoltThreadPriorityInit = 4,
    MoltThreadPriorityLowest = 14,
    MoltThreadPriorityLow = 15,
    MoltThreadPriorityNormal = 16,
    MoltThreadPriorityHigh = 17,
    MoltThreadPriorityHighest = 18,
    MoltThreadPriorityIsr = 31,
} MoltThreadPriority;

typedef enum {
    MoltSignalExit = 0,
    MoltSignalAboutToExit = 1,
    MoltSignalCustom = 100, /* first number free for users */
} MoltSignal;

typedef struct MoltThread MoltThread;
/* The kernel task handle. */
typedef void* MoltThreadId;

typedef int32_t (*MoltThreadCallback)(void* context);
typedef void (*MoltThreadStateCallback)(MoltThread* thread, MoltThreadState state, void* context);
typedef bool (*MoltThreadSignalCallback)(uint32_t signal, void* arg, void* context);
typedef void (*MoltThreadStdoutWriteCallback)(const char* data, size_t size, void* context);
typedef size_t (*MoltThreadStdinReadCallback)(char* buffer, size_t size, uint32_t timeout,
                                              void* context);

/* Stack sizes are in bytes: non-zero, a multiple of 4, at most this. */
#define MOLT_THREAD_STACK_SIZE_MAX 262140u

/* ---- creation and configuration (setters demand state Stopped) ---- */

/* Record and stack from the heap. */
MoltThread* molt_thread_alloc_ex(const char* name, uint32_t stack_size,
                                 MoltThreadCallback callback, void* context);
/* Record and stack from the never-freed pool; the body must never return. */
MoltThread* molt_thread_alloc_service(const char* name, uint32_t stack_size,
                                      MoltThreadCallback callback, void* context);
/* Stopped, non-service threads only. */
void molt_thread_free(MoltThread* thread);

void molt_thread_set_name(MoltThread* thread, const char* name); /* none allowed */
void molt_thread_set_appid(MoltThread* thread, const char* appid);
void molt_thread_set_callback(MoltThread* thread, MoltThreadCallback callback);
void molt_thread_set_context(MoltThread* thread, void* context);
void molt_thread_set_stack_size(MoltThread* thread, uint32_t stack_size);
void molt_thread_set_priority(MoltThread* thread, MoltThreadPriority priority);
/* Changes the calling thread's priority at once. */
void molt_thread_set_current_priority(MoltThreadPriority priority);
void molt_thread_set_state_callback(MoltThread* thread, MoltThreadStateCallback callback);
void molt_thread_set_state_context(MoltThread* thread, void* context);
void molt_thread_enable_heap_trace(MoltThread* thread);
/* Allowed while Stopped or when called by the thread itself. */
void molt_thread_set_signal_callback(MoltThread* thread, MoltThreadSignalCallback callback,
                                     void* context);
MoltThreadSignalCallback molt_thread_get_signal_callback(const MoltThread* thread);
/* Calls the signal callback in the caller's context and returns its answer; false without one. */
bool molt_thread_signal(const MoltThread* thread, uint32_t signal, void* arg);

/* ---- running ---- */

void molt_thread_start(MoltThread* thread);
/* Waits until the thread is Stopped; not for services, not for oneself. */
bool molt_thread_join(MoltThread* thread);
MoltThreadState molt_thread_get_state(const MoltThread* thread);
int32_t molt_thread_get_return_code(const MoltThread* thread); /* Stopped only */
size_t molt_thread_get_heap_size(const MoltThread* thread);    /* heap tracing only */
MoltThreadId molt_thread_get_id(const MoltThread* thread);
MoltThreadId molt_thread_get_current_id(void);
/* The running thread, or none for kernel tasks and interrupts. */
MoltThread* molt_thread_get_current(void);
/* The kernel task name; none from an interrupt or for no id. */
const char* molt_thread_get_name(MoltThreadId id);
/* "system" from an interrupt, for no id, or for a task without a thread. */
const char* molt_thread_get_appid(MoltThreadId id);
bool molt_thread_is_service(const MoltThread* thread);
void molt_thread_yield(void);

/* ---- thread flags (kernel task-notification slot 1) ---- */

/* The flag word after the update; MoltFlagErrorParameter for no id or bit 31. */
uint32_t molt_thread_flags_set(MoltThreadId id, uint32_t flags);
/* The received word, or MoltFlagErrorISR / MoltFlagErrorParameter / MoltFlagErrorResource
 * (timeout 0, nothing suitable pending) / MoltFlagErrorTimeout. */
uint32_t molt_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout);

/* ---- standard I/O of the calling thread ---- */

/* Flushes to the old destination first; none means the log output. */
void molt_thread_set_stdout_callback(MoltThreadStdoutWriteCallback callback, void* context);
MoltThreadStdoutWriteCallback molt_thread_get_stdout_callback(void);
/* Line-buffered; returns size. */
size_t molt_thread_stdout_write(const char* data, size_t size);
int molt_thread_stdout_flush(void);
void molt_thread_set_stdin_callback(MoltThreadStdinReadCallback callback, void* context);
MoltThreadStdinReadCallback molt_thread_get_stdin_callback(void);
/* Unread bytes first, then the read callback for the rest. */
size_t molt_thread_stdin_read(char* buffer, size_t size, uint32_t timeout);
/* Puts bytes back to be read first by the next molt_thread_stdin_read. */
void molt_thread_stdin_unread(const char* data, size_t size);

/* ---- scrubbing and kernel hooks ---- */

/* Creates the scrub queue (before the scheduler starts). */
void molt_thread_init(void);
/* Never returns: deletes the tasks of finished threads and reports them Stopped. */
[[noreturn]] void molt_thread_scrub(void);

/* Memory of the kernel's idle and timer-service tasks (1024-byte stacks from the pool), for
 * krn_set_hooks. */
typedef struct KrnTcb KrnTcb;
void molt_thread_get_idle_task_memory(KrnTcb** tcb, uint32_t** stack, uint32_t* stack_words);
void molt_thread_get_timer_task_memory(KrnTcb** tcb, uint32_t** stack, uint32_t* stack_words);

#ifdef __cplusplus
}
#endif
