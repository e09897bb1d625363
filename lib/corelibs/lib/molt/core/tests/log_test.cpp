// The log: line format and colours, threshold, truncation, handler list, raw output, contexts.
#include <molt/core/log.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kernel/krn.h>
#include <molt/core/testing/testing.h>
#include <platform/rtt_host.h>

namespace {

using molt::testing::run_crash;
using molt::testing::run_ok;

// A handler of its own, so that tests see exactly what one log call produced.
struct Sink {
    std::string bytes;
    // Callback and context together identify an entry, so a second call builds an equal value that
    // removes the first. The entry points at this Sink, which must be removed from the log before
    // it goes out of scope.
    MoltLogHandler handler() { return {&Sink::append, this}; }
    // Static, so that it fits a plain function pointer; the object comes back through context.
    // Data has a length and no promised terminator, and it is appended, so output arriving in
    // pieces adds up to the full line.
    static void append(const uint8_t* data, size_t size, void* context) {
        static_cast<Sink*>(context)->bytes.append(reinterpret_cast<const char*>(data), size);
    }
};

TEST(LogTest, LineFormat) {
    run_ok([] {
        Sink sink;
        molt_log_add_handler(sink.handler());
        // Moves the tick count away from zero, so a prefix that was missing or stuck at 0 would
        // not match.
        krn_delay(1234);
        const KrnTick tick = krn_get_tick_count();
        molt_log_print_format(MoltLogLevelInfo, "Main", "Init task %s", "started");
        EXPECT_EQ(sink.bytes,
                  std::to_string(tick) + " \033[0;32m[I][Main] \033[0mInit task started\r\n");
        molt_log_remove_handler(sink.handler());
    });
}

TEST(LogTest, LevelLettersColoursAndThreshold) {
    struct Case {
        MoltLogLevel level;
        const char* header;  // after the tick
    };
    const Case cases[] = {
        {MoltLogLevelDefault, " \033[0m[ ][T] \033[0m"}, {MoltLogLevelNone, " \033[0m[ ][T] \033[0m"},
        {MoltLogLevelError, " \033[0;31m[E][T] \033[0m"}, {MoltLogLevelWarn, " \033[0;33m[W][T] \033[0m"},
        {MoltLogLevelInfo, " \033[0;32m[I][T] \033[0m"}, {MoltLogLevelDebug, " \033[0;34m[D][T] \033[0m"},
        {MoltLogLevelTrace, " \033[0;35m[T][T] \033[0m"},
    };
    run_ok([&] {
        Sink sink;
        molt_log_add_handler(sink.handler());
        for (MoltLogLevel threshold : {MoltLogLevelNone, MoltLogLevelInfo, MoltLogLevelTrace}) {
            molt_log_set_level(threshold);
            for (const Case& c : cases) {
                sink.bytes.clear();
                molt_log_print_format(c.level, "T", "m");
                // Default and None are the two lowest levels, so they pass even the None
                // threshold. Of the seven cases, 2 are printed at None, 5 at Info and all 7 at
                // Trace; the others must produce no bytes at all, not even a header.
                const std::string expected =
                    c.level <= threshold
                        ? std::to_string(krn_get_tick_count()) + c.header + "m\r\n"
                        : std::string();
                EXPECT_EQ(sink.bytes, expected) << "level " << int(c.level) << " threshold "
                                                << int(threshold);
            }
        }
        molt_log_remove_handler(sink.handler());
    });
}

TEST(LogTest, LevelSettingAndNames) {
    run_ok([] {
        EXPECT_EQ(molt_log_get_level(), MoltLogLevelInfo);
        // Default is not kept as a level of its own: it reads back as Info, the level that is also
        // in force at the start.
        molt_log_set_level(MoltLogLevelDefault);
        EXPECT_EQ(molt_log_get_level(), MoltLogLevelInfo);
        molt_log_set_level(MoltLogLevelTrace);
        EXPECT_EQ(molt_log_get_level(), MoltLogLevelTrace);

        // The position in this array is the numeric level, and the description table must follow
        // the same order. A level inserted in the middle shifts every later number and fails here.
        const char* names[] = {"default", "none", "error", "warn", "info", "debug", "trace"};
        for (uint8_t v = 0; v < 7; v++) {
            const char* text = nullptr;
            EXPECT_TRUE(molt_log_level_to_string(MoltLogLevel(v), &text));
            EXPECT_STREQ(text, names[v]);
            MoltLogLevel level = MoltLogLevelNone;
            EXPECT_TRUE(molt_log_level_from_string(names[v], &level));
            EXPECT_EQ(level, v);
            EXPECT_EQ(MOLT_LOG_LEVEL_DESCRIPTIONS[v].level, v);
            EXPECT_STREQ(MOLT_LOG_LEVEL_DESCRIPTIONS[v].str, names[v]);
        }
        const char* text = nullptr;
        EXPECT_FALSE(molt_log_level_to_string(MoltLogLevel(7), &text));
        MoltLogLevel level = MoltLogLevelNone;
        // Names match exactly: other case, an empty name, a longer one and a mere prefix are all
        // refused, and level still holds its starting value afterwards.
        for (const char* bad : {"Info", "INFO", "", "infos", "inf"}) {
            EXPECT_FALSE(molt_log_level_from_string(bad, &level)) << bad;
        }
        EXPECT_EQ(level, MoltLogLevelNone);
    });
}

// Trace is 6, so 7 is the first value out of range. Setting it stops the program, while
// molt_log_level_to_string merely returns false for the same value.
TEST(LogTest, LevelAboveTraceIsAMisuse) {
    run_crash([] { molt_log_set_level(MoltLogLevel(7)); }, "molt_check failed");
}

TEST(LogTest, MessagesAreCutAt255Bytes) {
    run_ok([] {
        Sink sink;
        molt_log_add_handler(sink.handler());
        const std::string longer(300, 'x');
        molt_log_print_format(MoltLogLevelError, "Tag", "%s", longer.c_str());
        // Finds the reset code that ends the header and skips its 4 bytes (escape, bracket, 0, m).
        // The colour code before it goes on with a semicolon after the 0, so it does not match.
        // The 255 bytes count the message alone; header and line end come on top.
        const size_t body = sink.bytes.find("\033[0m") + 4;
        EXPECT_EQ(sink.bytes.substr(body), std::string(255, 'x') + "\r\n");
        sink.bytes.clear();
        // The 300 characters already use up the limit, so the exclamation mark after them must be
        // lost, and raw output adds no line end.
        molt_log_print_raw_format(MoltLogLevelError, "%s!", longer.c_str());
        EXPECT_EQ(sink.bytes, std::string(255, 'x'));
        molt_log_remove_handler(sink.handler());
    });
}

TEST(LogTest, RawFormatHasNoHeaderAndKeepsTheThreshold) {
    run_ok([] {
        Sink sink;
        molt_log_add_handler(sink.handler());
        molt_log_print_raw_format(MoltLogLevelInfo, "%d-%s", 7, "raw");
        molt_log_print_raw_format(MoltLogLevelDebug, "hidden");
        EXPECT_EQ(sink.bytes, "7-raw");
        molt_log_remove_handler(sink.handler());
    });
}

TEST(LogTest, RawOutputIgnoresTheThreshold) {
    struct Case {
        void (*put)();
        const char* out;
    };
    const Case cases[] = {
        {[] { molt_log_puthex32(0x2A); }, "2a"},
        {[] { molt_log_puthex32(0); }, "0"},
        {[] { molt_log_puthex32(0xDEADBEEF); }, "deadbeef"},
        {[] { molt_log_putu32(0); }, "0"},
        {[] { molt_log_putu32(4294967295u); }, "4294967295"},
        {[] { molt_log_puts("text"); }, "text"},
        {[] { molt_log_tx(reinterpret_cast<const uint8_t*>("a\rb"), 3); }, "a\rb"},
    };
    run_ok([&] {
        Sink sink;
        molt_log_add_handler(sink.handler());
        // None hides formatted lines from Error upwards, so whatever still appears was written
        // without asking the threshold. Numbers come bare: 0x2A gives 2a, with no prefix and no
        // leading zeros.
        molt_log_set_level(MoltLogLevelNone);
        for (const Case& c : cases) {
            sink.bytes.clear();
            c.put();
            EXPECT_EQ(sink.bytes, c.out);
        }
        molt_log_remove_handler(sink.handler());
    });
}

TEST(LogTest, PutsWithoutTextIsAMisuse) {
    run_crash([] { molt_log_puts(nullptr); }, "molt_check failed");
}

// Shared by both handlers below and never reset by them, so the test clears it before each new
// round of output.
std::vector<std::string> g_order;
void first_handler(const uint8_t*, size_t, void* context) {
    g_order.push_back(std::string("first:") + static_cast<const char*>(context));
}
void second_handler(const uint8_t*, size_t, void* context) {
    g_order.push_back(std::string("second:") + static_cast<const char*>(context));
}

TEST(LogTest, HandlersRunNewestFirstAndAreRemovedByEquality) {
    run_ok([] {
        static char a[] = "a";
        static char b[] = "b";
        EXPECT_TRUE(molt_log_add_handler({&first_handler, a}));
        EXPECT_TRUE(molt_log_add_handler({&second_handler, a}));
        EXPECT_TRUE(molt_log_add_handler({&first_handler, b}));  // same callback, other context
        molt_log_puts("x");
        // The entry added last runs first. The same callback appears twice because its contexts
        // differ.
        EXPECT_EQ(g_order, (std::vector<std::string>{"first:b", "second:a", "first:a"}));

        EXPECT_TRUE(molt_log_remove_handler({&second_handler, a}));
        // Removing an entry that is gone, or a pair that was never added, returns false and does
        // not stop the program. The second attempt uses a known callback with a known context, but
        // the two were not registered together.
        EXPECT_FALSE(molt_log_remove_handler({&second_handler, a}));
        EXPECT_FALSE(molt_log_remove_handler({&second_handler, b}));
        g_order.clear();
        molt_log_puts("x");
        EXPECT_EQ(g_order, (std::vector<std::string>{"first:b", "first:a"}));
        EXPECT_TRUE(molt_log_remove_handler({&first_handler, a}));
        EXPECT_TRUE(molt_log_remove_handler({&first_handler, b}));
        g_order.clear();
        molt_log_puts("x");
        EXPECT_TRUE(g_order.empty());
    });
}

TEST(LogTest, DuplicateHandlerIsAMisuse) {
    run_crash(
        [] {
            molt_log_add_handler({&first_handler, nullptr});
            // Two null contexts count as equal, so this is the same pair again. Adding it twice
            // stops the program, unlike a failed removal.
            molt_log_add_handler({&first_handler, nullptr});
        },
        "molt_check failed");
}

TEST(LogTest, HandlerWithoutCallbackIsAMisuse) {
    run_crash([] { molt_log_add_handler({nullptr, nullptr}); }, "molt_check failed");
}

// An interrupt logging while a thread is inside a log call loses its text; one that finds the log
// free is written.
Sink* g_isr_sink;
bool g_raised;
// Runs in the middle of a thread's log call and raises an interrupt that logs from there. The flag
// is set before raising, so neither a nested call nor the next piece of the line raises another
// one.
void raising_handler(const uint8_t*, size_t, void*) {
    if (!g_raised) {
        g_raised = true;
        molt::testing::in_interrupt(4, [] { molt_log_print_format(MoltLogLevelInfo, "Isr", "lost"); });
    }
}

TEST(LogTest, InterruptTextIsDroppedWhileAThreadWrites) {
    run_ok([] {
        Sink sink;
        g_isr_sink = &sink;
        molt_log_add_handler(sink.handler());
        // Added after the sink, so it runs ahead of it for the same output: the interrupt strikes
        // while the thread's line is still being handed out. That line must nevertheless arrive
        // whole.
        molt_log_add_handler({&raising_handler, nullptr});
        molt_log_print_format(MoltLogLevelInfo, "Thread", "line");
        EXPECT_TRUE(g_raised);
        EXPECT_EQ(sink.bytes.find("lost"), std::string::npos) << sink.bytes;
        EXPECT_NE(sink.bytes.find("[I][Thread] \033[0mline\r\n"), std::string::npos);
        molt_log_remove_handler({&raising_handler, nullptr});

        sink.bytes.clear();
        // No thread is inside a log call now and the raising handler is gone, so the interrupt
        // finds the log free and its line is written.
        molt::testing::in_interrupt(4, [] { molt_log_print_format(MoltLogLevelWarn, "Isr", "kept"); });
        EXPECT_NE(sink.bytes.find("[W][Isr] \033[0mkept\r\n"), std::string::npos) << sink.bytes;
        molt_log_remove_handler(sink.handler());
    });
}

// Handlers that give the core away in the middle of a line: another thread's line must wait.
void yielding_handler(const uint8_t*, size_t, void*) { krn_yield(); }

TEST(LogTest, LinesOfThreadsNeverInterleave) {
    run_ok([] {
        Sink sink;
        molt_log_add_handler(sink.handler());
        // Runs before the sink, being the newer entry, so the other thread gets a chance to run
        // before each piece of output is stored.
        molt_log_add_handler({&yielding_handler, nullptr});
        int finished = 0;
        for (const char* name : {"A", "B"}) {
            molt::testing::spawn(name, 16, [name, &finished] {
                for (int i = 0; i < 20; i++) {
                    molt_log_print_format(MoltLogLevelInfo, name, "%s-%d", name, i);
                }
                finished++;
            });
        }
        // Both threads hold a reference to finished and log through the sink, so the body must not
        // go on to remove the handlers until both are done.
        while (finished < 2) {
            krn_delay(1);
        }
        molt_log_remove_handler({&yielding_handler, nullptr});
        molt_log_remove_handler(sink.handler());
        const std::string text = molt::testing::plain(sink.bytes);
        int lines = 0;
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find("\r\n", at);
            ASSERT_NE(end, std::string::npos);
            const std::string line = text.substr(at, end - at);
            // A stripped line looks like "[I][A] A-0", where index 4 is the thread's letter. The
            // whole start of the line is then rebuilt from that letter, so a header of one thread
            // with the text of the other is caught.
            const std::string who = line.substr(4, 1);
            EXPECT_EQ(line.rfind("[I][" + who + "] " + who + "-", 0), 0u) << line;
            lines++;
            at = end + 2;
        }
        // Two threads with 20 lines each. A thread that finds the log busy has to wait, not drop
        // its line as an interrupt does.
        EXPECT_EQ(lines, 40);
    });
}

TEST(LogTest, RttHandlerWritesChannelZero) {
    static std::string rtt;
    // Starts at a channel the test does not expect, so the 0 below must have come from the
    // callback.
    static unsigned channel_seen = 99;
    rtt_host_set_sink(
        [](unsigned channel, const void* data, size_t size, void*) {
            channel_seen = channel;
            rtt.append(static_cast<const char*>(data), size);
        },
        nullptr);
    run_ok([] {
        molt_log_add_handler({&molt_rtt_log_callback, nullptr});
        molt_log_print_format(MoltLogLevelWarn, "Rtt", "to the probe");
        molt_log_remove_handler({&molt_rtt_log_callback, nullptr});
    });
    // Detaches the callback once the run is over, so that output of later tests no longer lands in
    // rtt.
    rtt_host_set_sink(nullptr, nullptr);
    EXPECT_EQ(channel_seen, 0u);
    EXPECT_NE(rtt.find("[W][Rtt] \033[0mto the probe\r\n"), std::string::npos) << rtt;
}

TEST(LogTest, LogBeforeTheSchedulerStarts) {
    const auto run = molt::testing::run_main(
        [] { molt_log_print_format(MoltLogLevelInfo, "Main", "early %d", 1); });
    EXPECT_TRUE(run.finished);
    // The body adds no handler, so the text is looked for in the log that run_main returns.
    EXPECT_NE(run.log.find("[I][Main] \033[0mearly 1\r\n"), std::string::npos) << run.log;
}

TEST(LogTest, InitDropsHandlersAndResetsTheLevel) {
    run_ok([] {
        Sink sink;
        molt_log_add_handler(sink.handler());
        molt_log_set_level(MoltLogLevelTrace);
        molt_log_init();
        EXPECT_EQ(molt_log_get_level(), MoltLogLevelInfo);
        // molt_log_puts ignores the threshold, so the silence shows that the handler is gone and
        // not that the level hides the text. For the same reason there is no handler left to
        // remove at the end.
        molt_log_puts("gone");
        EXPECT_TRUE(sink.bytes.empty());
    });
}

}  // namespace
