#include <dmesg/dmesg.h>
#include <gtest/gtest.h>
#include <molt/core/log.h>
#include <molt/core/record.h>
#include <molt/core/string.h>
#include <molt/core/testing/testing.h>
#include <molt/core/thread.h>
#include <molt/molt.h>

#include <string>

namespace {

void collect(const char* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(data, size);
}

std::string run_dmesg(const char* arguments) {
    std::string out;
    molt_thread_set_stdout_callback(collect, &out);
    MoltString* args = molt_string_alloc_set_str(arguments);
    dmesg_cli(nullptr, args, nullptr);
    molt_string_free(args);
    molt_thread_stdout_flush();
    molt_thread_set_stdout_callback(nullptr, nullptr);
    return out;
}

struct Outputs {
    std::string first, second, usage;
    bool done = false;
};

Outputs run_scenario(int lines) {
    static Outputs out;
    static int count;
    count = lines;
    const auto run = molt::testing::run_main(
        [] {
            molt_init();
            MoltThread* thread = molt_thread_alloc_ex(
                "Test", 8192,
                [](void*) -> int32_t {
                    dmesg_app(nullptr);
                    EXPECT_TRUE(molt_record_exists("dmesg_app"));
                    for (int i = 0; i < count; i++) {
                        molt_log_print_format(MoltLogLevelInfo, "Test", "line %d of the boot log",
                                              i);
                    }
                    out.first = run_dmesg("");
                    out.second = run_dmesg("");
                    out.usage = run_dmesg("x");
                    out.done = true;
                    return 0;
                },
                nullptr);
            molt_thread_start(thread);
            molt_run();
        },
        2'000'000);
    EXPECT_FALSE(run.halted) << run.message << "\n" << run.log;
    return out;
}

}  // namespace

TEST(Dmesg, PrintsTheHistoryAndKeepsIt) {
    const Outputs out = run_scenario(3);
    ASSERT_TRUE(out.done);
    EXPECT_NE(out.first.find("line 0 of the boot log\r\n"), std::string::npos);
    EXPECT_NE(out.first.find("line 2 of the boot log\r\n"), std::string::npos);
    // Reading the history does not consume it.
    EXPECT_EQ(out.first, out.second);
}

TEST(Dmesg, KeepsOnlyTheLastBytes) {
    const Outputs out = run_scenario(400);  // far more than the history holds
    ASSERT_TRUE(out.done);
    EXPECT_EQ(out.first.size(), DMESG_HISTORY_SIZE);
    EXPECT_EQ(out.first.find("line 0 of"), std::string::npos);
    EXPECT_NE(out.first.find("line 399 of the boot log\r\n"), std::string::npos);
}

TEST(Dmesg, UnknownArgumentPrintsUsage) {
    const Outputs out = run_scenario(1);
    ASSERT_TRUE(out.done);
    EXPECT_EQ(out.usage,
              "Usage:\r\n"
              " dmesg [w] [log level]\t - show the last log line, if \"w\" is provided, wait for "
              "new log lines\r\n"
              " \t\t\tLog level can be one of: default, none, error, warn, info, debug, trace\r\n");
}
