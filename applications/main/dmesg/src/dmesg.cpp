#include <dmesg/dmesg.h>

#include <string.h>

#include <molt/core/allocator.h>
#include <molt/core/check.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/record.h>
#include <molt/core/string.h>
#include <molt/core/thread.h>
#include <toolbox/circular_buffer.h>

namespace {

constexpr const char* kRecord = "dmesg_app";
constexpr size_t kChunk = 1024;

struct DmesgHistory {
    CircularBuffer* ring;
    size_t saved_tail;
};

// Log handler: keep every chunk; the oldest bytes make room. In an interrupt or with
// interrupts masked the ring's lock cannot be waited for, so the chunk is dropped.
void keep_chunk(const uint8_t* data, size_t size, void* context) {
    auto* history = static_cast<DmesgHistory*>(context);
    if (size == 0 || !circular_buffer_acquire(history->ring)) {
        return;
    }
    circular_buffer_write(history->ring, data, size);
    circular_buffer_release(history->ring);
}

void print_line(const char* text) {
    molt_thread_stdout_write(text, strlen(text));
    molt_thread_stdout_write("\r\n", 2);
}

void print_usage() {
    print_line("Usage:");
    print_line(" dmesg [w] [log level]\t - show the last log line, if \"w\" is provided, wait for new "
               "log lines");
    print_line(" \t\t\tLog level can be one of: default, none, error, warn, info, debug, trace");
}

}  // namespace

extern "C" int32_t dmesg_app(void*) {
    molt_check(!molt_record_exists(kRecord));
    auto* history = static_cast<DmesgHistory*>(molt_malloc(sizeof(DmesgHistory)));
    history->ring = circular_buffer_alloc(DMESG_HISTORY_SIZE, true);
    history->saved_tail = 0;
    molt_log_add_handler(MoltLogHandler{keep_chunk, history});
    molt_record_create(kRecord, history);
    return 0;
}

extern "C" void dmesg_cli(PipeSide* pipe, MoltString* args, void*) {
    bool follow = false;
    if (!molt_string_empty(args)) {
        MoltString* word = molt_string_alloc();
        args_read_string_and_trim(args, word);
        follow = molt_string_equal_str(word, "w");
        molt_string_free(word);
        if (!follow) {
            print_usage();
            return;
        }
    }
    auto* history = static_cast<DmesgHistory*>(molt_record_open(kRecord));
    // Copy the history out and let go of the ring before printing: the terminal may read slowly
    // or not at all, and every log line waits for the ring's lock.
    auto* copy = static_cast<uint8_t*>(molt_malloc(DMESG_HISTORY_SIZE));
    size_t copied = 0;
    if (circular_buffer_acquire(history->ring)) {
        // Peek at the whole ring without consuming it.
        history->saved_tail = circular_buffer_get_index_tail(history->ring);
        copied = circular_buffer_read(history->ring, copy, DMESG_HISTORY_SIZE);
        circular_buffer_set_index_tail(history->ring, history->saved_tail);
        circular_buffer_release(history->ring);
    }
    for (size_t offset = 0; offset < copied; offset += kChunk) {
        const size_t n = copied - offset < kChunk ? copied - offset : kChunk;
        molt_thread_stdout_write(reinterpret_cast<const char*>(copy) + offset, n);
    }
    molt_free(copy);
    molt_thread_stdout_flush();
    molt_record_close(kRecord);
    if (follow) {
        cli_log_follow(pipe, args);
    }
}
