// Start-up connects the processor's faults to the crash path: a fault, an abort or a failed
// assert in a thread of a started firmware ends in the crash report.
#undef NDEBUG  // the failed assert below is the point
#include <assert.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <molt/core/log.h>
#include <molt/core/testing/testing.h>
#include <molt/core/thread.h>
#include <molt/molt.h>

namespace {

using molt::testing::plain;

std::string g_log;

void capture(const uint8_t* data, size_t size, void*) {
    g_log.append(reinterpret_cast<const char*>(data), size);
}

// Boots like the firmware does (molt_init, a thread, molt_run) and runs `body` in the thread.
// The log is captured from molt_init on (which starts the log afresh).
molt::testing::Run run_firmware_thread(void (*body)()) {
    static void (*g_body)() = nullptr;
    g_body = body;
    g_log.clear();
    molt::testing::Run run = molt::testing::run_main(
        [] {
            molt_init();
            molt_log_add_handler({&capture, nullptr});
            MoltThread* thread = molt_thread_alloc_ex(
                "Faulty", 4096,
                [](void*) -> int32_t {
                    g_body();
                    return 0;
                },
                nullptr);
            molt_thread_start(thread);
            molt_run();
        },
        1'000'000);
    run.log = g_log;
    return run;
}

// A write through a pointer into the unmapped first page, as firmware with a null structure
// pointer would do (not through null itself, which the undefined-behaviour checker would catch
// before the processor does).
void write_near_null() {
    volatile uintptr_t address = 0x10;
    *reinterpret_cast<volatile uint32_t*>(address) = 1;
}

TEST(StartUp, AFaultInAThreadGivesTheHardFaultReport) {
    const auto run = run_firmware_thread(&write_near_null);
    EXPECT_TRUE(run.halted);
    EXPECT_EQ(run.message, "HardFault");
    const std::string log = plain(run.log);
    for (const char* line : {
             "[E][MoltHalDebug] HardFault! lr=0xFFFFFFFD lr_st=0x00000000 pc=0x00000000 "
             "psr=0x01000000\r\n",
             "[E][MoltHalDebug] CFSR=0x00000082 HFSR=0x40000000 DFSR=0x00000000 "
             "MMFAR=0x00000010 BFAR=0x00000000\r\n",
             "[E][MoltHalDebug] FreeRTOS task (outgoing): Faulty\r\n",
             "[E][MoltHalDebug] --- Task stack watermarks ---\r\n",
             "[E][MoltHalDebug] --- end ---\r\n",
             "[CRASH][Faulty] HardFault\r\n",
             "\tstack watermark: ",
             "System halted. Connect debugger for more info",
         }) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
    }
    // Every task is listed with its watermark, the faulty one too.
    EXPECT_NE(log.find("Faulty "), log.rfind("[CRASH]")) << log;
}

TEST(StartUp, AbortInAThreadCrashesWithAbortHandler) {
    const auto run = run_firmware_thread([] { abort(); });
    EXPECT_TRUE(run.halted);
    EXPECT_EQ(run.message, "AbortHandler");
    EXPECT_NE(plain(run.log).find("[CRASH][Faulty] AbortHandler\r\n"), std::string::npos)
        << run.log;
}

void assert_not_ready() {
    volatile int ready = 0;
    assert(ready == 1);
}

TEST(StartUp, AFailedAssertInAThreadIsTheAssertCrash) {
    const auto run = run_firmware_thread(&assert_not_ready);
    EXPECT_TRUE(run.halted);
    EXPECT_EQ(run.message, "Assert failed");
    const std::string log = plain(run.log);
    EXPECT_NE(log.find("[E][Assert]  \"ready == 1\" failed: file \"" __FILE__ "\", line "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(", function: void {anonymous}::assert_not_ready()\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[CRASH][Faulty] Assert failed\r\n"), std::string::npos) << log;
}

}  // namespace
