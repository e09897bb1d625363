// On-device self-tests: the kernel primitives, the heap, strings, the toolbox parsers and the
// settings store, each checked on the running firmware with a pass or fail line.
#include <test_commands/test_commands.h>

#include <molt/core/event_flag.h>
#include <molt/core/kernel.h>
#include <molt/core/memmgr.h>
#include <molt/core/message_queue.h>
#include <molt/core/mutex.h>
#include <molt/core/semaphore.h>
#include <molt/core/string.h>
#include <molt/core/thread.h>
#include <molt_hal/nvm.h>
#include <toolbox/hex.h>
#include <toolbox/strint.h>

#include "print.h"

using namespace test_commands;

namespace {

// The first failed expectation of a test, or none.
struct Result {
    // Points at the text of the condition, a string literal made by EXPECT, so a Result can be
    // copied and returned freely. Null means the test passed.
    const char* failure = nullptr;
    int line = 0;
};

// Records a failure but does not leave the test, so the frees and deletes further down still run.
// The condition is evaluated first and exactly once, even after an earlier failure, which matters
// because many conditions are calls that change state. Only the first failure is kept, as later
// ones often follow from it. The do-while makes the macro a single statement.
#define EXPECT(result, condition)                 \
    do {                                          \
        if (!(condition) && !(result).failure) {  \
            (result).failure = #condition;        \
            (result).line = __LINE__;             \
        }                                         \
    } while (0)

// Gives test_kernel two things to check: the flag bit 4, which shows that the body ran with its
// context, and the return code 42.
int32_t thread_body(void* context) {
    auto* flag = static_cast<MoltEventFlag*>(context);
    molt_event_flag_set(flag, 4);
    return 42;
}

Result test_kernel() {
    Result r;
    MoltMutex* mutex = molt_mutex_alloc(MoltMutexTypeRecursive);
    EXPECT(r, molt_mutex_acquire(mutex, 0) == MoltStatusOk);
    EXPECT(r, molt_mutex_acquire(mutex, 0) == MoltStatusOk);  // recursive
    EXPECT(r, molt_mutex_release(mutex) == MoltStatusOk);
    EXPECT(r, molt_mutex_release(mutex) == MoltStatusOk);
    molt_mutex_free(mutex);

    // At most 2, starting at 1. The first acquire takes the only unit; the second finds none and,
    // with no waiting time, reports a resource error. The same acquire with 5 ticks of waiting
    // reports a timeout instead.
    MoltSemaphore* semaphore = molt_semaphore_alloc(2, 1);
    EXPECT(r, molt_semaphore_acquire(semaphore, 0) == MoltStatusOk);
    EXPECT(r, molt_semaphore_acquire(semaphore, 0) == MoltStatusErrorResource);
    const uint32_t before = molt_get_tick();
    EXPECT(r, molt_semaphore_acquire(semaphore, 5) == MoltStatusErrorTimeout);
    // The difference of unsigned ticks stays right even if the counter wraps around between the
    // two readings.
    EXPECT(r, molt_get_tick() - before >= 5);
    EXPECT(r, molt_semaphore_release(semaphore) == MoltStatusOk);
    // One unit at the start, one taken, one given back, so 1 again; the two failed acquires must
    // not have changed the count.
    EXPECT(r, molt_semaphore_get_count(semaphore) == 1);
    molt_semaphore_free(semaphore);

    MoltMessageQueue* queue = molt_message_queue_alloc(2, sizeof(uint32_t));
    const uint32_t first = 0x12345678, second = 7;
    EXPECT(r, molt_message_queue_put(queue, &first, 0) == MoltStatusOk);
    EXPECT(r, molt_message_queue_put(queue, &second, 0) == MoltStatusOk);
    // Both places are taken, so a third put without waiting must be refused. The reads below then
    // expect the two values in the order they were put, and nothing after them.
    EXPECT(r, molt_message_queue_put(queue, &second, 0) == MoltStatusErrorResource);
    uint32_t got = 0;
    EXPECT(r, molt_message_queue_get(queue, &got, 0) == MoltStatusOk && got == first);
    EXPECT(r, molt_message_queue_get(queue, &got, 0) == MoltStatusOk && got == second);
    EXPECT(r, molt_message_queue_get_count(queue) == 0);
    molt_message_queue_free(queue);

    MoltEventFlag* flag = molt_event_flag_alloc();
    MoltThread* thread = molt_thread_alloc_ex("UnitTestThread", 1024, thread_body, flag);
    molt_thread_start(thread);
    EXPECT(r, molt_event_flag_wait(flag, 4, MoltFlagWaitAny, 1000) == 4);
    // The join comes before the return code is read and before the thread and flag are freed,
    // since the body uses the flag while it runs.
    EXPECT(r, molt_thread_join(thread));
    EXPECT(r, molt_thread_get_return_code(thread) == 42);
    molt_thread_free(thread);
    molt_event_flag_free(flag);
    return r;
}

Result test_heap() {
    Result r;
    const size_t free_before = memmgr_get_free_heap();
    auto* block = static_cast<uint8_t*>(molt_malloc(256));
    bool zero = true;
    // New memory is expected to be zeroed. load_image_test relies on this for the black border of
    // its frame.
    for (size_t i = 0; i < 256; i++) {
        zero = zero && block[i] == 0;
    }
    EXPECT(r, zero);
    EXPECT(r, memmgr_get_free_heap() < free_before);
    // A pattern other than zero, so that bytes kept by the realloc cannot be mistaken for fresh
    // zeroed memory.
    memset(block, 0xA5, 256);
    block = static_cast<uint8_t*>(molt_realloc(block, 1024));
    bool kept = true;
    // Only the first 256 bytes had contents before the block grew to 1024, so only those are
    // compared.
    for (size_t i = 0; i < 256; i++) {
        kept = kept && block[i] == 0xA5;
    }
    EXPECT(r, kept);
    molt_free(block);
    // Freeing the grown block must bring the free heap back to exactly the starting figure, so a
    // block left behind by the realloc would show here.
    EXPECT(r, memmgr_get_free_heap() == free_before);
    // One free block cannot be larger than all free memory together, and the lowest level ever
    // seen cannot be above the present one.
    EXPECT(r, memmgr_heap_get_max_free_block() <= memmgr_get_free_heap());
    EXPECT(r, memmgr_get_minimum_free_heap() <= memmgr_get_free_heap());
    return r;
}

Result test_strings() {
    Result r;
    // Two spaces in front and one behind, so the trim is checked at both ends.
    MoltString* s = molt_string_alloc_set_str("  Quarlo ");
    molt_string_trim(s, " ");
    EXPECT(r, molt_string_equal_str(s, "Quarlo"));
    molt_string_cat_printf(s, " %s %d", "Tern", 2);
    EXPECT(r, molt_string_equal_str(s, "Quarlo Tern 2"));
    // "Quarlo" 6, a space, "Tern" 4, a space and "2" make 13. "Tern" starts after the first seven
    // characters, at index 7.
    EXPECT(r, molt_string_size(s) == 13);
    EXPECT(r, molt_string_search_str(s, "Tern", 0) == 7);
    molt_string_left(s, 6);
    EXPECT(r, molt_string_equal_str(s, "Quarlo"));
    MoltString* copy = molt_string_alloc_set(s);
    // Equal strings must have equal hashes, or a lookup by hash would miss them.
    EXPECT(r, molt_string_equal(copy, s) && molt_string_hash(copy) == molt_string_hash(s));
    molt_string_free(copy);
    molt_string_free(s);
    return r;
}

Result test_toolbox() {
    Result r;
    uint8_t bytes[3] = {};
    size_t count = 0;
    // Six digits in mixed case give three bytes: 0a is 0x0A, Ff is 0xFF and 10 is 0x10.
    EXPECT(r, hex_string_to_bytes("0aFf10", bytes, 3, &count) && count == 3);
    EXPECT(r, bytes[0] == 0x0A && bytes[1] == 0xFF && bytes[2] == 0x10);
    EXPECT(r, !hex_string_to_bytes("zz", bytes, 1, &count));
    int32_t value = 0;
    char* end = nullptr;
    // Parsing stops at the first character that is not a digit and reports no error; end is left
    // on the x, so a caller can see what follows the number.
    EXPECT(r, strint_to_int32("-1234x", &end, &value, 10) == StrintParseNoError);
    EXPECT(r, value == -1234 && end && *end == 'x');
    // The value is above 2147483647, the largest int32_t. The call also shows that null is
    // accepted when the end position is not wanted.
    EXPECT(r, strint_to_int32("99999999999", nullptr, &value, 10) == StrintParseOverflowError);
    return r;
}

// Uses a key of its own and removes it again.
Result test_settings() {
    Result r;
    const char* key = "UnitTestsScratch";
    EXPECT(r, molt_hal_nvm_set_uint32(key, 0xC0FFEE) == MoltHalNvmStorageOK);
    uint32_t value = 0;
    EXPECT(r, molt_hal_nvm_get_uint32(key, &value) == MoltHalNvmStorageOK && value == 0xC0FFEE);
    bool flag = false;
    EXPECT(r, molt_hal_nvm_get_bool(key, &flag) == MoltHalNvmStorageError);  // wrong size
    MoltString* text = molt_string_alloc_set_str("tern");
    // Writes a string under the key that held a number, so this also checks that a value can be
    // replaced by one of another type and size.
    EXPECT(r, molt_hal_nvm_set_str(key, text) == MoltHalNvmStorageOK);
    // Emptied first, so the comparison below can only succeed if the read really filled the
    // string.
    molt_string_reset(text);
    EXPECT(r, molt_hal_nvm_get_str(key, text) == MoltHalNvmStorageOK);
    EXPECT(r, molt_string_equal_str(text, "tern"));
    molt_string_free(text);
    EXPECT(r, molt_hal_nvm_delete(key) == MoltHalNvmStorageOK);
    // Confirms that the delete took effect and that the test leaves nothing in the settings store.
    EXPECT(r, molt_hal_nvm_get_uint32(key, &value) == MoltHalNvmStorageItemNotFound);
    return r;
}

struct UnitTest {
    const char* name;
    Result (*run)();
};
// The tests run in this order when no name is given. A new test needs only a function returning
// Result and a row here.
const UnitTest kTests[] = {
    {"kernel", test_kernel}, {"heap", test_heap},         {"strings", test_strings},
    {"toolbox", test_toolbox}, {"settings", test_settings},
};

void print_usage() {
    print("Usage: unit_tests [<test>]\r\nRuns the on-device self-tests, or only the one named:\r\n");
    for (const UnitTest& test : kTests) {
        print_format("\t%s\r\n", test.name);
    }
}

}  // namespace

extern "C" void unit_tests_cli_command(PipeSide*, MoltString* args, void*) {
    MoltString* name = molt_string_alloc();
    // False means that no name was given, and then every test runs. A name that is given must
    // match a row, or the usage is printed and nothing runs.
    const bool one = args_read_string_and_trim(args, name);
    bool known = !one;
    for (const UnitTest& test : kTests) {
        known = known || molt_string_equal_str(name, test.name);
    }
    if (!known) {
        molt_string_free(name);
        print_usage();
        return;
    }
    unsigned passed = 0, failed = 0;
    for (const UnitTest& test : kTests) {
        // name is still compared on each round, which is why it is freed only after the loop.
        if (one && !molt_string_equal_str(name, test.name)) {
            continue;
        }
        const uint32_t start = molt_get_tick();
        const Result result = test.run();
        const uint32_t took = molt_get_tick() - start;
        if (result.failure) {
            failed++;
            print_format("\033[31m[FAIL]\033[0m %s: line %d: %s\r\n", test.name, result.line,
                         result.failure);
        } else {
            passed++;
            print_format("\033[32m[PASS]\033[0m %s (%lu ms)\r\n", test.name,
                         static_cast<unsigned long>(took));
        }
        // Sends each verdict out before the next test starts, so if a test hangs, the last line
        // shows which ones had finished.
        molt_thread_stdout_flush();
    }
    print_format("%u passed, %u failed\r\n", passed, failed);
    molt_string_free(name);
}
