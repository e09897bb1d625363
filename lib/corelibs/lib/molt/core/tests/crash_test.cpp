// The crash report, its context names, the assertion hooks and the hard-fault dump.
#include <molt/core/check.h>
#include <molt/core/crash.h>

#include <gtest/gtest.h>

#include <string>

#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt/core/testing/testing.h>
#include <molt_hal/debug.h>
#include <molt_hal/memory.h>

namespace {

using molt::testing::plain;
using molt::testing::run_crash;

// `pattern` with '#' standing for one or more lower-case hexadecimal digits.
bool matches(const std::string& text, const std::string& pattern) {
    // A '#' takes the longest run of digits and never gives any back, so a hexadecimal digit
    // straight after '#' in a pattern cannot match: with "#0" against "10", '#' takes both
    // characters and nothing is left for the 0.
    size_t t = 0;
    for (size_t p = 0; p < pattern.size(); p++) {
        if (pattern[p] == '#') {
            const size_t start = t;
            // The casts keep negative char values out of the ctype calls, which accept only
            // unsigned char values and EOF.
            while (t < text.size() && isxdigit(static_cast<unsigned char>(text[t])) &&
                   !isupper(static_cast<unsigned char>(text[t]))) {
                t++;
            }
            if (t == start) {
                return false;
            }
        } else if (t >= text.size() || text[t++] != pattern[p]) {
            return false;
        }
    }
    // Leftover text is a mismatch, so a report with anything after its expected end fails.
    return t == text.size();
}

// Takes everything from the first crash header to the end of the log. Without a header the result
// is empty, because substr would throw on npos.
std::string report_of(const std::string& log) {
    const size_t at = log.find("\r\n\033[0;31m[CRASH]");
    return at == std::string::npos ? std::string() : log.substr(at);
}

// r0 is compared exactly and r1 to r11 must be 0, while lr may be any hexadecimal value.
std::string registers_part(uint32_t r0) {
    std::string s = "\r\n\tr0 : " + std::to_string(r0);
    for (int n = 1; n < 12; n++) {
        s += "\r\n\tr" + std::to_string(n) + " : 0";
    }
    return s + "\r\n\tlr : #";
}

// Both figures must be those in force at the crash, which is why note_heap takes them just before
// it.
std::string heap_part(size_t free_bytes, size_t watermark) {
    return "\r\n\t     heap total: " + std::to_string(MOLT_HAL_MEMORY_HEAP_SIZE - 8) +
           "\r\n\t      heap free: " + std::to_string(free_bytes) +
           "\r\n\t heap watermark: " + std::to_string(watermark) + "\r\n\n";
}

const std::string kHalted = "\r\nSystem halted. Connect debugger for more info\r\n\033[0m\r\n";

// The crashing bodies are lambdas without captures, so they pass their heap figures to the test
// through these globals.
size_t g_free;
size_t g_watermark;

// Call this as the last step before the crash: an allocation or a free in between would change the
// figures the report prints.
void note_heap() {
    g_free = memmgr_get_free_heap();
    g_watermark = memmgr_get_minimum_free_heap();
}

TEST(CrashTest, ReportFromATask) {
    const auto run = run_crash(
        [] {
            note_heap();
            molt_check(g_free == 0);
        },
        "molt_check failed");
    // This text can only be built after the run, because the body fills g_free and g_watermark
    // while it runs.
    const std::string expected = "\r\n\033[0;31m[CRASH][Test] molt_check failed" +
                                 registers_part(2) + "\r\n\tstack watermark: #" +
                                 heap_part(g_free, g_watermark) + kHalted;
    EXPECT_TRUE(matches(report_of(run.log), expected))
        << "report:\n" << report_of(run.log) << "\nexpected:\n" << expected;
}

TEST(CrashTest, ReportFromAnInterruptNamesTheExceptionAndHasNoStackLine) {
    const auto run = run_crash(
        [] {
            note_heap();
            // Interrupt 3 is reported as ISR 19, since a Cortex-M core numbers its own exceptions
            // below 16 and external interrupts from 16 on: 16 + 3 = 19.
            molt::testing::in_interrupt(3, [] { molt_crash("boom"); });
        },
        "boom");
    const std::string report = report_of(run.log);
    // With position 0, rfind can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(report.rfind("\r\n\033[0;31m[CRASH][ISR 19] boom\r\n\tr0 : ", 0), 0u) << report;
    EXPECT_EQ(report.find("stack watermark"), std::string::npos);
    EXPECT_NE(report.find(heap_part(g_free, g_watermark) + kHalted), std::string::npos) << report;
}

// The number is overwritten as well, yet the header expected below carries only the name.
bool named_interrupt(uint32_t* number, const char** name) {
    *number = 30;
    *name = "I2C1_IRQ";
    return true;
}

TEST(CrashTest, InterruptNameFromTheLookup) {
    const auto run = run_crash(
        [] {
            molt_crash_set_interrupt_name_lookup(&named_interrupt);
            molt::testing::in_interrupt(2, [] { molt_assert(false); });
        },
        "molt_assert failed");
    // r0 tells the two macros apart: it is 1 for this molt_assert and 2 for the molt_check in the
    // first test.
    EXPECT_NE(report_of(run.log).find("[CRASH][ISR I2C1_IRQ] molt_assert failed\r\n\tr0 : 1\r\n"),
              std::string::npos)
        << run.log;
}

TEST(CrashTest, ReportBeforeAnyTaskSaysMain) {
    const auto run = molt::testing::run_main([] {
        // The block is still held when the heap is noted, so the figures include it. The free
        // after the crash is not reached, as the run is expected to end halted.
        void* p = molt_malloc(16);
        note_heap();
        molt_crash("early");
        molt_free(p);
    });
    EXPECT_TRUE(run.halted);
    EXPECT_EQ(run.message, "early");
    // r0 is the address of the message: compare the fixed parts around it.
    const std::string report = report_of(run.log);
    EXPECT_EQ(report.rfind("\r\n\033[0;31m[CRASH][main] early\r\n\tr0 : ", 0), 0u) << report;
    EXPECT_EQ(report.find("stack watermark"), std::string::npos);
    EXPECT_NE(report.find(heap_part(g_free, g_watermark) + kHalted), std::string::npos) << report;
}

struct MessageCase {
    const char* name;
    const char* message;
    void (*body)();
    const char* logged;  // a text the log must carry before the report, or none
};

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

// The two runtime assertion cases differ in the function argument: with nullptr the log line ends
// after the line number and has no "function:" part.
const MessageCase kMessageCases[] = {
    {"SelectorZero", "Fatal Error", [] { __molt_crash_implementation(0); }, nullptr},
    {"Assert", "molt_assert failed", [] { molt_assert(1 + 1 == 3); }, nullptr},
    {"Abort", "AbortHandler", [] { molt_crash_abort(); }, nullptr},
    {"RuntimeAssert", "Assert failed",
     [] { __assert_func("drv.c", 12, "probe", "x > 0"); },
     "[E][Assert]  \"x > 0\" failed: file \"drv.c\", line 12, function: probe\n\r\n"},
    {"RuntimeAssertWithoutFunction", "Assert failed",
     [] { __assert_func("drv.c", 7, nullptr, "ok"); },
     "[E][Assert]  \"ok\" failed: file \"drv.c\", line 7\n\r\n"},
    {"KernelAssert", "FreeRTOS Assert",
     [] { vFreeRTOSAssertFailed("queue", "krn_queue.cpp", 42); },
     "\r\n[E][MoltHalOs] FreeRTOS assert FAILED: (queue) at krn_queue.cpp:42\r\n"},
};

class CrashMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(CrashMessageTest, EndsInTheReportWithItsMessage) {
    const MessageCase& c = GetParam();
    const auto run = run_crash(c.body, c.message);
    const std::string report = report_of(run.log);
    // The line break after the message is part of the prefix, so a longer message that merely
    // begins the same way fails.
    EXPECT_EQ(report.rfind(std::string("\r\n\033[0;31m[CRASH][Test] ") + c.message + "\r\n", 0),
              0u)
        << report;
    if (c.logged) {
        // The report reaches to the end of the log, so dropping its length leaves what was logged
        // before it. The cut is made on the raw log, because report_of searches for the colour
        // escape sequence.
        const std::string before = plain(run.log.substr(0, run.log.size() - report.size()));
        EXPECT_NE(before.find(c.logged), std::string::npos) << before;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, CrashMessageTest, ::testing::ValuesIn(kMessageCases),
                         [](const auto& info) { return std::string(info.param.name); });

void crashing_handler(const uint8_t*, size_t, void*) { molt_crash("inner"); }

TEST(CrashTest, CrashInsideTheReportKeepsTheFirstMessage) {
    run_crash(
        [] {
            // Output of the first crash reaches this handler, which crashes again in the middle of
            // the report. The message that run_crash compares must still be "outer".
            molt_log_add_handler({&crashing_handler, nullptr});
            molt_crash("outer");
        },
        "outer");
}

// A real host fault in a task (a write into the unmapped first page) reaches the report.
TEST(CrashTest, AHostFaultInATaskGivesTheHardFaultDump) {
    const auto run = run_crash(
        [] {
            // The volatile address and access keep the compiler from dropping the write or
            // reasoning about a constant bad pointer.
            volatile uintptr_t address = 0x20;
            *reinterpret_cast<volatile uint32_t*>(address) = 1;
        },
        "HardFault");
    const std::string log = plain(run.log);
    // MMFAR has to repeat 0x20, the address the body wrote to.
    EXPECT_NE(log.find("[E][MoltHalDebug] CFSR=0x00000082 HFSR=0x40000000 DFSR=0x00000000 "
                       "MMFAR=0x00000020 BFAR=0x00000000\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[E][MoltHalDebug] FreeRTOS task (outgoing): Test\r\n"), std::string::npos);
    EXPECT_NE(report_of(run.log).find("[CRASH][Test] HardFault\r\n"), std::string::npos);
}

TEST(CrashTest, HardFaultDump) {
    const auto run = run_crash(
        [] {
            // Created below the test's priority: they never run, their stacks stay untouched.
            molt::testing::spawn("Small", 1, [] {}, 100);
            // Stack sizes are given in 4-byte words: 100 words appear below as 400 bytes free and
            // marked LOW, 150 words as 600 bytes and unmarked.
            molt::testing::spawn("Roomy", 1, [] {}, 150);
            // The order is r0 to r3, r12, lr, pc, psr, so the 12 in fifth place is printed as
            // R12=0x0000000C and the 5 after it as lr_st.
            static const uint32_t frame[8] = {1, 2, 3, 4, 12, 5, 6, 0x01000000};
            // These are r4 to r11 in order, each holding its own register number so that a swapped
            // pair shows up.
            static const uint32_t saved[8] = {4, 5, 6, 7, 8, 9, 10, 11};
            hardfault_handler_c(frame, 0xFFFFFFFDu, saved);
        },
        "HardFault");
    const std::string log = plain(run.log);
    const char* lines[] = {
        "[E][MoltHalDebug] HardFault! lr=0xFFFFFFFD lr_st=0x00000005 pc=0x00000006 psr=0x01000000\r\n",
        "[E][MoltHalDebug] R0=0x00000001 R1=0x00000002 R2=0x00000003 R3=0x00000004\r\n",
        "[E][MoltHalDebug] R4=0x00000004 R5=0x00000005 R6=0x00000006 R7=0x00000007\r\n",
        "[E][MoltHalDebug] R8=0x00000008 R9=0x00000009 R10=0x0000000A R11=0x0000000B "
        "R12=0x0000000C\r\n",
        "[E][MoltHalDebug] CFSR=0x00000000 HFSR=0x00000000 DFSR=0x00000000 MMFAR=0x00000000 "
        "BFAR=0x00000000\r\n",
        "[E][MoltHalDebug] MSPLIM=0x00000000 PSPLIM=0x00000000 PSP=0x00000000\r\n",
        "[E][MoltHalDebug] FreeRTOS task (outgoing): Test\r\n",
        "[E][MoltHalDebug] --- Task stack watermarks ---\r\n",
        "[E][MoltHalDebug]   [!] Small                 400 bytes free  *** LOW ***\r\n",
        "[E][MoltHalDebug]   [ ] Roomy                 600 bytes free\r\n",
        "[E][MoltHalDebug] --- end ---\r\n",
        "[CRASH][Test] HardFault\r\n",
    };
    size_t at = 0;
    for (const char* line : lines) {
        const size_t found = log.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing, in order: " << line << "\nlog:\n" << log;
        // A missing line leaves the position alone, so the lines after it are still checked
        // against the last one found.
        if (found != std::string::npos) {
            at = found;
        }
    }
    EXPECT_EQ(log.find("Task frame (PSP)"), std::string::npos);
}

TEST(CrashTest, HooksOfThisBoard) {
    molt::testing::run_ok([] {
        EXPECT_FALSE(molt_crash_handler(false));
        EXPECT_FALSE(molt_crash_handler(true));
        EXPECT_FALSE(molt_hal_debug_is_gdb_session_active());
        molt_hal_debug_set_gdb_session_active(true);
        EXPECT_TRUE(molt_hal_debug_is_gdb_session_active());
        // Puts the flag back to the state in which the test found it.
        molt_hal_debug_set_gdb_session_active(false);
    });
}

}  // namespace
