// The system log: threshold, line format, handler list.
#include <molt/core/log.h>

#include <stdio.h>
#include <string.h>

#include <kernel/krn.h>
#include <molt/core/check.h>
#include <molt/core/memmgr.h>
#include <platform/rtt.h>

// Formats log text and passes it to a list of handlers. The print functions drop messages above
// the threshold, then take a LogLock, build the text in one shared buffer and send it through
// tx_locked; molt_log_tx and the put functions skip the threshold. The lock guards the handler
// list as well as the buffer; when it is held and the caller cannot wait, output is dropped, while
// adding or removing a handler fails its check. This table is indexed by level, so its order must
// follow the level values.
extern "C" const MoltLogLevelDescription MOLT_LOG_LEVEL_DESCRIPTIONS[MOLT_LOG_LEVEL_COUNT] = {
    {"default", MoltLogLevelDefault}, {"none", MoltLogLevelNone}, {"error", MoltLogLevelError},
    {"warn", MoltLogLevelWarn},       {"info", MoltLogLevelInfo}, {"debug", MoltLogLevelDebug},
    {"trace", MoltLogLevelTrace},
};

namespace {

constexpr size_t kBufferSize = 256;  // at most 255 characters per piece, plus the terminator

struct LevelStyle {
    const char* letter;
    const char* colour;
};
// Indexed by level like the table above, so a new level needs an entry at the same place in both.
constexpr LevelStyle kStyles[MOLT_LOG_LEVEL_COUNT] = {
    {" ", "\033[0m"},    {" ", "\033[0m"},    {"E", "\033[0;31m"}, {"W", "\033[0;33m"},
    {"I", "\033[0;32m"}, {"D", "\033[0;34m"}, {"T", "\033[0;35m"},
};

struct HandlerNode {
    MoltLogHandler handler;
    HandlerNode* next;
};

struct MoltLogParams {
    MoltLogLevel log_level = MoltLogLevelInfo;
    KrnSemaphore mutex = {};
    bool mutex_created = false;
    HandlerNode* tx_handlers = nullptr;  // newest first
    char buffer[kBufferSize] = {};
};

MoltLogParams log_state;

// Threads take the mutex (waiting as long as it takes). Interrupts, masked code and code running
// with the scheduler stopped or suspended cannot wait: they go ahead without it when no thread
// holds it, and drop their text otherwise.
class LogLock {
public:
    // The mutex is recursive, so a handler that logs from within its callback does not block on
    // its own thread.
    LogLock() {
        const bool can_wait = !krn_is_in_isr() && !krn_interrupts_masked() &&
                              krn_get_scheduler_state() == KrnSchedulerRunning;
        if (can_wait) {
            ensure_mutex();
            molt_check(krn_semaphore_take_recursive(&log_state.mutex, KRN_WAIT_FOREVER));
            taken_ = true;
            usable_ = true;
        } else {
            usable_ = !log_state.mutex_created || krn_mutex_get_holder(&log_state.mutex) == nullptr;
        }
    }
    ~LogLock() {
        if (taken_) {
            molt_check(krn_semaphore_give_recursive(&log_state.mutex));
        }
    }
    LogLock(const LogLock&) = delete;
    LogLock& operator=(const LogLock&) = delete;
    explicit operator bool() const { return usable_; }

private:
    // Creates the mutex on first use. The flag is tested again inside the critical section because
    // another thread may have created the mutex after the first test.
    static void ensure_mutex() {
        if (log_state.mutex_created) {
            return;
        }
        krn_enter_critical();
        if (!log_state.mutex_created) {
            krn_mutex_create_recursive_static(&log_state.mutex);
            log_state.mutex_created = true;
        }
        krn_exit_critical();
    }
    bool taken_ = false;
    bool usable_ = false;
};

void tx_locked(const uint8_t* data, size_t size) {
    for (HandlerNode* node = log_state.tx_handlers; node; node = node->next) {
        node->handler.callback(data, size, node->handler.context);
    }
}

// snprintf returns the length it wanted, not what fitted: 300 becomes 255, the most the buffer
// holds before its terminator, and a negative result, an error, sends nothing.
size_t piece_length(int formatted) {
    if (formatted <= 0) {
        return 0;
    }
    return static_cast<size_t>(formatted) < kBufferSize ? static_cast<size_t>(formatted)
                                                        : kBufferSize - 1;
}

KrnTick log_tick() {
    return krn_is_in_isr() ? krn_get_tick_count_from_isr() : krn_get_tick_count();
}

}  // namespace

// Takes no lock. It goes back to Info and frees all handlers, but keeps a mutex that already
// exists.
extern "C" void molt_log_init(void) {
    if (!log_state.mutex_created) {
        krn_mutex_create_recursive_static(&log_state.mutex);
        log_state.mutex_created = true;
    }
    log_state.log_level = MoltLogLevelInfo;
    while (HandlerNode* node = log_state.tx_handlers) {
        log_state.tx_handlers = node->next;
        molt_free(node);
    }
}

extern "C" void molt_log_set_level(MoltLogLevel level) {
    molt_check(level < MOLT_LOG_LEVEL_COUNT);
    // Default is stored as Info, so the print functions compare against a real level.
    log_state.log_level = level == MoltLogLevelDefault ? MoltLogLevelInfo : level;
}

extern "C" MoltLogLevel molt_log_get_level(void) { return log_state.log_level; }

extern "C" bool molt_log_level_to_string(MoltLogLevel level, const char** str) {
    molt_check(str);
    if (level >= MOLT_LOG_LEVEL_COUNT) {
        return false;
    }
    *str = MOLT_LOG_LEVEL_DESCRIPTIONS[level].str;
    return true;
}

extern "C" bool molt_log_level_from_string(const char* str, MoltLogLevel* level) {
    molt_check(str && level);
    for (const MoltLogLevelDescription& d : MOLT_LOG_LEVEL_DESCRIPTIONS) {
        if (strcmp(d.str, str) == 0) {
            *level = d.level;
            return true;
        }
    }
    return false;
}

extern "C" void molt_log_print_vformat(MoltLogLevel level, const char* tag, const char* format,
                                       va_list args) {
    if (level > log_state.log_level) {
        return;
    }
    molt_check(tag && format);
    // Held for all three pieces, so another thread cannot put text between prefix, message and
    // line end.
    LogLock lock;
    if (!lock) {
        return;
    }
    const LevelStyle& style = kStyles[level];
    char* buffer = log_state.buffer;
    int n = snprintf(buffer, kBufferSize, "%lu %s[%s][%s] \033[0m",
                     static_cast<unsigned long>(log_tick()), style.colour, style.letter, tag);
    // Has to go out before the message overwrites the same buffer; prefix and message are thus
    // each cut at 255 characters.
    tx_locked(reinterpret_cast<const uint8_t*>(buffer), piece_length(n));
    n = vsnprintf(buffer, kBufferSize, format, args);
    tx_locked(reinterpret_cast<const uint8_t*>(buffer), piece_length(n));
    tx_locked(reinterpret_cast<const uint8_t*>("\r\n"), 2);
}

extern "C" void molt_log_print_format(MoltLogLevel level, const char* tag, const char* format,
                                      ...) {
    va_list args;
    va_start(args, format);
    molt_log_print_vformat(level, tag, format, args);
    va_end(args);
}

extern "C" void molt_log_print_raw_format(MoltLogLevel level, const char* format, ...) {
    if (level > log_state.log_level) {
        return;
    }
    molt_check(format);
    LogLock lock;
    if (!lock) {
        return;
    }
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(log_state.buffer, kBufferSize, format, args);
    va_end(args);
    tx_locked(reinterpret_cast<const uint8_t*>(log_state.buffer), piece_length(n));
}

extern "C" bool molt_log_add_handler(MoltLogHandler handler) {
    molt_check(handler.callback);
    LogLock lock;
    molt_check(lock);
    // The same callback may be listed more than once only with different contexts.
    for (HandlerNode* node = log_state.tx_handlers; node; node = node->next) {
        molt_check(!(node->handler.callback == handler.callback &&
                     node->handler.context == handler.context));
    }
    auto* node = static_cast<HandlerNode*>(molt_malloc(sizeof(HandlerNode)));
    node->handler = handler;
    node->next = log_state.tx_handlers;
    log_state.tx_handlers = node;
    return true;
}

extern "C" bool molt_log_remove_handler(MoltLogHandler handler) {
    LogLock lock;
    molt_check(lock);
    bool removed = false;
    // link points at the pointer that leads to the node, so the first node is removed like any
    // other, and after a removal the walk goes on from the same place.
    for (HandlerNode** link = &log_state.tx_handlers; *link;) {
        HandlerNode* node = *link;
        if (node->handler.callback == handler.callback &&
            node->handler.context == handler.context) {
            *link = node->next;
            molt_free(node);
            removed = true;
        } else {
            link = &node->next;
        }
    }
    return removed;
}

extern "C" void molt_log_tx(const uint8_t* data, size_t size) {
    // Comes before the pointer check, so a null pointer with size 0 is accepted.
    if (size == 0) {
        return;
    }
    molt_check(data);
    LogLock lock;
    if (lock) {
        tx_locked(data, size);
    }
}

extern "C" void molt_log_puts(const char* text) {
    molt_check(text);
    molt_log_tx(reinterpret_cast<const uint8_t*>(text), strlen(text));
}

// Fills the array from its end: 305 puts 5, 0 and 3 at places 9, 8 and 7 and sends 3 characters
// from place 7. Ten places hold the largest value, 4294967295, and the do loop gives 0 its one
// digit.
extern "C" void molt_log_putu32(uint32_t value) {
    char digits[10];
    size_t count = 0;
    do {
        digits[sizeof(digits) - 1 - count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    molt_log_tx(reinterpret_cast<const uint8_t*>(&digits[sizeof(digits) - count]), count);
}

// Works the same way with four bits a digit, without prefix or leading zeros: 0x2F gives 2f.
extern "C" void molt_log_puthex32(uint32_t value) {
    static constexpr char kHex[] = "0123456789abcdef";
    char digits[8];
    size_t count = 0;
    do {
        digits[sizeof(digits) - 1 - count++] = kHex[value & 0xF];
        value >>= 4;
    } while (value);
    molt_log_tx(reinterpret_cast<const uint8_t*>(&digits[sizeof(digits) - count]), count);
}

// Has the signature of a handler callback, so it can be registered with molt_log_add_handler.
extern "C" void molt_rtt_log_callback(const uint8_t* data, size_t size, void* context) {
    (void)context;
    rtt_write(0, data, size);
}
