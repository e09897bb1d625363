// The core runtime on the Cortex-M33: heap, records, threads, the event loop, the log and
// floating point across task switches, each check's result on the console (through the log);
// the exit status counts the failed checks.
//
// Built as well with CORE_SELFTEST_CRASH: 1 fails a molt_check in a thread, 2 overflows a
// thread's stack (the stack limit register stops it); both end in the crash report.
#include <stdio.h>
#include <string.h>

#include <an505/board.h>
#include <molt/core/check.h>
#include <molt/core/event_loop.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt/core/message_queue.h>
#include <molt/core/record.h>
#include <molt/core/thread.h>
#include <molt/molt.h>

#ifndef CORE_SELFTEST_CRASH
#define CORE_SELFTEST_CRASH 0
#endif

namespace {

const char* const kTag = "selftest";
int failures;

void check(bool ok, const char* what) {
    MOLT_LOG_I(kTag, "%s: %s", what, ok ? "ok" : "FAIL");
    if (!ok) {
        failures++;
    }
}

void console_log(const uint8_t* data, size_t size, void*) {
    an505_console_write(reinterpret_cast<const char*>(data), size);
}

// ---- heap ----

void heap() {
    const size_t before = memmgr_get_free_heap();
    void* block = molt_malloc(1000);
    const size_t during = memmgr_get_free_heap();
    memset(block, 0x5A, 1000);
    molt_free(block);
    check(block && during + 1000 <= before && memmgr_get_free_heap() == before,
          "heap: allocate and free");
    check(memmgr_get_total_heap() > 400u * 1024u, "heap: the region is there");
}

// ---- records ----

struct Counter {
    int value;
};
Counter shared_counter = {41};

void records() {
    molt_record_create("counter", &shared_counter);
    Counter* c = static_cast<Counter*>(molt_record_open("counter"));
    const bool opened = c == &shared_counter;
    if (opened) {
        c->value++;
    }
    molt_record_close("counter");
    check(opened && shared_counter.value == 42 && molt_record_exists("counter"),
          "records: create, open, close");
    check(molt_record_destroy("counter") && !molt_record_exists("counter"), "records: destroy");
}

// ---- threads ----

int32_t returns_seven(void* context) {
    *static_cast<int*>(context) = 1;
    return 7;
}

void threads() {
    int ran = 0;
    MoltThread* t = molt_thread_alloc_ex("worker", 2048, returns_seven, &ran);
    molt_thread_start(t);
    const bool joined = molt_thread_join(t);
    check(joined && ran == 1 && molt_thread_get_state(t) == MoltThreadStateStopped &&
              molt_thread_get_return_code(t) == 7,
          "threads: start, join, return code");
    molt_thread_free(t);
}

// ---- event loop: a periodic timer, a queue and a pending callback in the loop's thread ----

struct LoopRun {
    MoltEventLoop* loop;
    MoltMessageQueue* queue;
    int ticks;
    int messages;
    int pending;
    MoltThreadId owner;
    bool wrong_thread;
};

void on_timer(void* context) {
    auto* run = static_cast<LoopRun*>(context);
    run->wrong_thread |= molt_thread_get_current_id() != run->owner;
    if (++run->ticks == 3) {
        molt_event_loop_stop(run->loop);
    }
}

void on_message(void* object, void* context) {
    auto* run = static_cast<LoopRun*>(context);
    int value = 0;
    if (molt_message_queue_get(static_cast<MoltMessageQueue*>(object), &value, 0) ==
            MoltStatusOk &&
        value == 5) {
        run->messages++;
    }
}

void on_pending(void* context) { static_cast<LoopRun*>(context)->pending++; }

int32_t loop_thread(void* context) {
    auto* run = static_cast<LoopRun*>(context);
    run->owner = molt_thread_get_current_id();
    run->loop = molt_event_loop_alloc();
    run->queue = molt_message_queue_alloc(4, sizeof(int));
    molt_event_loop_subscribe_message_queue(run->loop, run->queue, MoltEventLoopEventIn,
                                            on_message, run);
    MoltEventLoopTimer* timer =
        molt_event_loop_timer_alloc(run->loop, on_timer, MoltEventLoopTimerTypePeriodic, run);
    molt_event_loop_timer_start(timer, 10);
    const int value = 5;
    (void)molt_message_queue_put(run->queue, &value, 0);
    molt_event_loop_pend_callback(run->loop, on_pending, run);
    molt_event_loop_run(run->loop);
    molt_event_loop_timer_free(timer);
    molt_event_loop_unsubscribe(run->loop, run->queue);
    molt_message_queue_free(run->queue);
    molt_event_loop_free(run->loop);
    return 0;
}

void event_loop() {
    LoopRun run{};
    MoltThread* t = molt_thread_alloc_ex("loop", 4096, loop_thread, &run);
    const uint32_t start = krn_get_tick_count();
    molt_thread_start(t);
    molt_thread_join(t);
    const uint32_t took = krn_get_tick_count() - start;
    check(run.ticks == 3 && run.messages == 1 && run.pending == 1 && !run.wrong_thread,
          "event loop: timer, queue, pending call in the loop's thread");
    check(took >= 30 && took <= 32, "event loop: three 10 ms periods");
    molt_thread_free(t);
}

// ---- floating point across switches (lazy stacking of the FP context) ----

struct FpRun {
    float seed;
    float result;
};

int32_t fp_worker(void* context) {
    // acc and seed live in callee-saved FP registers across the delays, in which the other
    // worker runs the same code on its own values.
    auto* run = static_cast<FpRun*>(context);
    const float seed = run->seed;
    float acc = seed;
    for (int i = 0; i < 2000; i++) {
        acc = acc * 1.0001f + seed;
        if (i % 100 == 0) {
            krn_delay(1);
        }
    }
    run->result = acc;
    return 0;
}

float fp_reference(float seed) {
    float acc = seed;
    for (int i = 0; i < 2000; i++) {
        acc = acc * 1.0001f + seed;
    }
    return acc;
}

void floating_point() {
    FpRun a{1.5f, 0}, b{-2.25f, 0};
    MoltThread* ta = molt_thread_alloc_ex("fp_a", 2048, fp_worker, &a);
    MoltThread* tb = molt_thread_alloc_ex("fp_b", 2048, fp_worker, &b);
    molt_thread_start(ta);
    molt_thread_start(tb);
    molt_thread_join(ta);
    molt_thread_join(tb);
    check(a.result == fp_reference(1.5f) && b.result == fp_reference(-2.25f),
          "floating point: two threads keep their registers across switches");
    molt_thread_free(ta);
    molt_thread_free(tb);
}

// ---- the crash variants ----

int32_t crasher(void*) {
    molt_check(failures < 0);  // never true: the report follows
    return 0;
}

int recurse(int depth) {
    volatile char frame[64];
    frame[0] = static_cast<char>(depth);
    return depth > 100000 ? frame[0] : recurse(depth + 1) + frame[0];
}

int32_t overflower(void*) { return recurse(0); }

int32_t selftest(void*) {
    MOLT_LOG_I(kTag, "core runtime self-test on the Cortex-M33");
    if (CORE_SELFTEST_CRASH) {
        MoltThread* t = molt_thread_alloc_ex(CORE_SELFTEST_CRASH == 1 ? "Crasher" : "Overflow",
                                             1024,
                                             CORE_SELFTEST_CRASH == 1 ? crasher : overflower,
                                             nullptr);
        molt_thread_start(t);
        molt_thread_join(t);
        MOLT_LOG_E(kTag, "no crash");
        an505_exit(1);
    }
    heap();
    records();
    threads();
    event_loop();
    floating_point();
    MOLT_LOG_I(kTag, "core self-test: %d failed", failures);
    an505_exit(failures);
}

// As on the board: the init thread starts the rest, then scrubs finished threads (which is
// what lets a join see them stopped).
int32_t init_thread(void*) {
    MoltThread* t = molt_thread_alloc_ex("selftest", 4096, selftest, nullptr);
    molt_thread_start(t);
    molt_background();
}

}  // namespace

extern "C" int an505_main(void) {
    molt_init();
    molt_log_add_handler(MoltLogHandler{console_log, nullptr});
    molt_thread_start(molt_thread_alloc_service("init", 2048, init_thread, nullptr));
    molt_run();
    return 100;
}
