// The settings store on the simulated chip's flash: typed round trips and persistence across a
// restart, missing keys and size mismatches, listing, wipe, a store that cannot be opened, and
// power cuts in the middle of a write.
#include <gtest/gtest.h>
#include <kvstore/kvstore.h>
#include <molt/core/log.h>
#include <molt/core/string.h>
#include <molt_hal/nvm.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "hal_fixture.h"
#include "nvm_internal.h"

namespace {

using molt::testing::plain;
using molt::testing::run_crash;
using molt::testing::run_ok;

// 2048 sectors of 4096 bytes give 0x00800000, and the 64 sectors of the size below give 262144
// bytes. The start-up log shows them as "0x00800000 256k".
constexpr uint32_t kStorageOffset = 2048 * 4096;  // the board's default table
constexpr uint32_t kStorageSize = 64 * 4096;

// Fixture for the tests below. They call restart first, inside the simulated run, to get a started
// module.
struct NvmTest : molt_hal::testing::HalTest {
    // A restart of the firmware on the same flash: the store is opened again.
    static void restart() {
        // The stop has to come first, because molt_hal_nvm_init is a failed check on a started
        // module. On a module that was never started it only resets the state.
        molt_hal_nvm_stop();
        molt_hal_nvm_init();
    }
};

bool contains(const std::string& log, const std::string& text) {
    return plain(log).find(text) != std::string::npos;
}

// The int32_t needs 4-byte alignment, so a padding byte follows the 7 bytes of a and b, and the
// record takes 12 bytes.
struct Record {
    uint16_t a;
    uint8_t b[5];
    int32_t c;
};

TEST_F(NvmTest, StartLogsThePartitionAndOpensTheStore) {
    const auto run = run_ok([] {
        restart();
        // The store is assigned globally as well, which lets other tests read the raw bytes with
        // kvs_get.
        EXPECT_NE(kvs_assigned(), nullptr);
        EXPECT_EQ(molt_hal_nvm_get_boot_mode(), MoltHalRtcBootModeDummy);
        molt_hal_nvm_set_fault_data(0x1234);  // accepted, kept nowhere
    });
    EXPECT_TRUE(contains(run.log, "[I][MoltHalNvmStorage] NVM partition: 0x00800000 256k\r\n"))
        << run.log;
    EXPECT_TRUE(
        contains(run.log,
                 "[I][MoltHalNvm] Create a Log structured Key-Value Store that uses a block "
                 "device\r\n"));
    // This line would be logged if the first attempt to open the store had failed, even when the
    // wipe then rescued it.
    EXPECT_FALSE(contains(run.log, "Failed to initialize"));
}

TEST_F(NvmTest, TypedValuesSurviveARestartOfTheSameFlashFile) {
    // The process id keeps test processes that run at the same time out of each other's flash
    // file.
    const std::string dir =
        std::filesystem::temp_directory_path() / ("nvm_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    sim::ChipConfig config;
    config.state_dir = dir;
    make_chip(config);
    const Record record = {0xBEEF, {1, 2, 3, 4, 5}, -77};
    run_ok([&] {
        restart();
        // A negative number and one with all bits set, so that a lost sign or a shortened value
        // would show.
        EXPECT_EQ(molt_hal_nvm_set_int32("ut_int32", -123456), MoltHalNvmStorageOK);
        EXPECT_EQ(molt_hal_nvm_set_uint32("ut_uint32", 0xFFFFFFFFu), MoltHalNvmStorageOK);
        EXPECT_EQ(molt_hal_nvm_set_bool("ut_bool", true), MoltHalNvmStorageOK);
        MoltString* text = molt_string_alloc_set_str("hello settings");
        EXPECT_EQ(molt_hal_nvm_set_str("ut_str", text), MoltHalNvmStorageOK);
        molt_string_free(text);
        EXPECT_EQ(molt_hal_nvm_set_struct("ut_struct", &record, sizeof(record)),
                  MoltHalNvmStorageOK);
        // The same key is written twice. After the restart the later value, 7000, must win over
        // the older record.
        EXPECT_EQ(molt_hal_nvm_set_uint32(MOLT_HAL_NVM_KEY_LED_BACKLIGHT_TIME, 5000),
                  MoltHalNvmStorageOK);
        EXPECT_EQ(molt_hal_nvm_set_uint32(MOLT_HAL_NVM_KEY_LED_BACKLIGHT_TIME, 7000),
                  MoltHalNvmStorageOK);
    });
    // The stored bytes are the values' own: 4 bytes little-endian, 1 byte, text plus NUL.
    // A new chip maps the same file, as after a power cycle.
    make_chip(config);
    run_ok([&] {
        restart();
        // Each destination starts with a value other than the expected one, so a get that reports
        // OK but writes nothing is caught.
        int32_t i = 0;
        uint32_t u = 0;
        bool b = false;
        Record r = {};
        EXPECT_EQ(molt_hal_nvm_get_int32("ut_int32", &i), MoltHalNvmStorageOK);
        EXPECT_EQ(i, -123456);
        EXPECT_EQ(molt_hal_nvm_get_uint32("ut_uint32", &u), MoltHalNvmStorageOK);
        EXPECT_EQ(u, 0xFFFFFFFFu);
        EXPECT_EQ(molt_hal_nvm_get_bool("ut_bool", &b), MoltHalNvmStorageOK);
        EXPECT_TRUE(b);
        MoltString* text = molt_string_alloc();
        EXPECT_EQ(molt_hal_nvm_get_str("ut_str", text), MoltHalNvmStorageOK);
        EXPECT_STREQ(molt_string_get_cstr(text), "hello settings");
        molt_string_free(text);
        EXPECT_EQ(molt_hal_nvm_get_struct("ut_struct", &r, sizeof(r)), MoltHalNvmStorageOK);
        // Comparing the padding byte as well is fine here, because the store keeps the record's
        // raw bytes and returns all 12 of them.
        EXPECT_EQ(std::memcmp(&r, &record, sizeof(r)), 0);
        EXPECT_EQ(molt_hal_nvm_get_uint32(MOLT_HAL_NVM_KEY_LED_BACKLIGHT_TIME, &u),
                  MoltHalNvmStorageOK);
        EXPECT_EQ(u, 7000u);

        uint8_t raw[4] = {};
        // Reads past the typed calls to pin down the stored format: lowest byte first, so 0xC0
        // leads and 0xFF ends.
        ASSERT_EQ(kvs_get("ut_int32", raw, 4, nullptr), KVSTORE_SUCCESS);
        EXPECT_EQ(raw[0], 0xC0);  // -123456 = 0xFFFE1DC0
        EXPECT_EQ(raw[3], 0xFF);
        size_t size = 0;
        // With no buffer the store only reports the stored size.
        EXPECT_EQ(kvs_get("ut_bool", nullptr, 0, &size), KVSTORE_SUCCESS);
        EXPECT_EQ(size, 1u);
        EXPECT_EQ(kvs_get("ut_str", nullptr, 0, &size), KVSTORE_SUCCESS);
        // sizeof a literal counts its NUL: 14 characters plus 1.
        EXPECT_EQ(size, sizeof("hello settings"));
    });
    // The chip maps the flash file, so it is released before the directory is deleted.
    chip.reset();
    std::filesystem::remove_all(dir);
}

// Covers the contract that owners of settings rely on: a failed get leaves the variable alone, so
// a default placed there beforehand survives.
TEST_F(NvmTest, MissingKeysAndSizeMismatchesAreErrorsAndLeaveTheDestination) {
    const auto run = run_ok([] {
        restart();
        ASSERT_EQ(molt_hal_nvm_set_uint32("ut_uint32", 42), MoltHalNvmStorageOK);
        // Three bytes match none of the typed sizes, so this entry serves as the wrong-size case
        // for several getters.
        const uint8_t three[3] = {1, 2, 3};
        ASSERT_EQ(molt_hal_nvm_set_struct("ut_struct", three, sizeof(three)), MoltHalNvmStorageOK);

        uint32_t u = 99;
        EXPECT_EQ(molt_hal_nvm_get_uint32("ut_no_such_key", &u), MoltHalNvmStorageItemNotFound);
        EXPECT_EQ(u, 99u);
        // A value written with another size is refused, not half-read: the owner falls back.
        EXPECT_EQ(molt_hal_nvm_get_uint32("ut_struct", &u), MoltHalNvmStorageError);
        EXPECT_EQ(u, 99u);
        bool b = false;
        // The opposite case: 4 bytes are stored and 1 is asked for. The low byte of 42 would read
        // as true, so a partial read would show in b.
        EXPECT_EQ(molt_hal_nvm_get_bool("ut_uint32", &b), MoltHalNvmStorageError);
        EXPECT_FALSE(b);
        uint8_t big[8] = {7, 7, 7, 7, 7, 7, 7, 7};
        // A buffer larger than the value is refused too. The 7s show that not even the 3 available
        // bytes were copied.
        EXPECT_EQ(molt_hal_nvm_get_struct("ut_struct", big, sizeof(big)), MoltHalNvmStorageError);
        EXPECT_EQ(big[0], 7);
        // With the exact size the same entry reads normally, so the failures above came from the
        // size alone.
        EXPECT_EQ(molt_hal_nvm_get_struct("ut_struct", big, 3), MoltHalNvmStorageOK);
        EXPECT_EQ(big[2], 3);
        // Deleting an absent key is reported, not silently accepted.
        EXPECT_EQ(molt_hal_nvm_delete("ut_no_such_key"), MoltHalNvmStorageItemNotFound);
        // A key the store cannot take.
        EXPECT_EQ(molt_hal_nvm_set_uint32("", 1), MoltHalNvmStorageError);
    });
    // An absent key appears in the log at error level, although the caller receives the separate
    // ItemNotFound result.
    EXPECT_TRUE(contains(run.log, "[E][MoltHalNvm] Key = \"ut_no_such_key\", item not found\r\n"))
        << run.log;
    EXPECT_TRUE(contains(run.log, "[E][MoltHalNvm] Key = \"ut_struct\", invalid size\r\n"));
    EXPECT_TRUE(contains(run.log, "[E][MoltHalNvm] Key = \"\", invalid argument\r\n"));
}

// Writes the raw byte through the record call, since molt_hal_nvm_set_bool can only store 0 or 1.
TEST_F(NvmTest, BooleansReadAsAByteTestedForNonZero) {
    run_ok([] {
        restart();
        const struct {
            uint8_t stored;
            bool expected;
        } cases[] = {{0, false}, {1, true}, {2, true}, {0x80, true}, {0xFF, true}};
        for (const auto& c : cases) {
            ASSERT_EQ(molt_hal_nvm_set_struct("ut_bool", &c.stored, 1), MoltHalNvmStorageOK);
            // Starts as the opposite of the expected value, so an unwritten result fails the
            // comparison.
            bool value = !c.expected;
            EXPECT_EQ(molt_hal_nvm_get_bool("ut_bool", &value), MoltHalNvmStorageOK);
            EXPECT_EQ(value, c.expected) << "stored byte " << int(c.stored);
        }
        ASSERT_EQ(molt_hal_nvm_set_bool("ut_bool", false), MoltHalNvmStorageOK);
        // Neither 0 nor 1, so the check proves that the stored byte was really read back.
        uint8_t byte = 0xAA;
        ASSERT_EQ(molt_hal_nvm_get_struct("ut_bool", &byte, 1), MoltHalNvmStorageOK);
        EXPECT_EQ(byte, 0);
    });
}

TEST_F(NvmTest, StringsAreReadThroughA256ByteBuffer) {
    run_ok([] {
        restart();
        // 255 characters plus the NUL fill the 256-byte read buffer exactly.
        MoltString* longest = molt_string_alloc_set_str(std::string(255, 'x').c_str());
        // One character more makes 257 bytes: storing it works, because the setter has no limit,
        // but reading it back must fail.
        MoltString* too_long = molt_string_alloc_set_str(std::string(256, 'y').c_str());
        MoltString* empty = molt_string_alloc();
        ASSERT_EQ(molt_hal_nvm_set_str("ut_str", longest), MoltHalNvmStorageOK);
        ASSERT_EQ(molt_hal_nvm_set_str("ut_str2", too_long), MoltHalNvmStorageOK);
        ASSERT_EQ(molt_hal_nvm_set_str("ut_str3", empty), MoltHalNvmStorageOK);

        MoltString* out = molt_string_alloc_set_str("untouched");
        EXPECT_EQ(molt_hal_nvm_get_str("ut_str", out), MoltHalNvmStorageOK);
        EXPECT_EQ(molt_string_size(out), 255u);
        molt_string_set_str(out, "untouched");
        // The output must keep its old text, with no shortened copy of the 256 characters.
        EXPECT_EQ(molt_hal_nvm_get_str("ut_str2", out), MoltHalNvmStorageError);
        EXPECT_STREQ(molt_string_get_cstr(out), "untouched");
        EXPECT_EQ(molt_hal_nvm_get_str("ut_no_such_key", out), MoltHalNvmStorageItemNotFound);
        EXPECT_STREQ(molt_string_get_cstr(out), "untouched");
        // An empty string is stored as its NUL alone and is a value in its own right, distinct
        // from an absent key.
        EXPECT_EQ(molt_hal_nvm_get_str("ut_str3", out), MoltHalNvmStorageOK);
        EXPECT_TRUE(molt_string_empty(out));
        // A value that is no string.
        const uint8_t bytes[2] = {'a', 'b'};
        // Two letters without a terminating NUL: the size would fit the buffer, yet this must not
        // come back as a string.
        ASSERT_EQ(molt_hal_nvm_set_struct("ut_struct", bytes, 2), MoltHalNvmStorageOK);
        molt_string_set_str(out, "untouched");
        EXPECT_EQ(molt_hal_nvm_get_str("ut_struct", out), MoltHalNvmStorageError);
        EXPECT_STREQ(molt_string_get_cstr(out), "untouched");
        for (MoltString* s : {longest, too_long, empty, out}) {
            molt_string_free(s);
        }
    });
}

// Context of the collect callback: the keys seen so far and the count at which it asks to stop.
struct Listing {
    std::vector<std::string> keys;
    // The default is out of reach, so the listing runs to its end.
    size_t stop_after = SIZE_MAX;
};

bool collect(const char* key, void* context) {
    auto* listing = static_cast<Listing*>(context);
    listing->keys.emplace_back(key);
    // The key is added before the count is compared, so stop_after 1 collects exactly one key and
    // then returns false.
    return listing->keys.size() < listing->stop_after;
}

TEST_F(NvmTest, ListingDeleteAndWipe) {
    run_ok([] {
        restart();
        // Written out of order on purpose, so that the sorted listing below cannot come from the
        // order of writing.
        for (const char* key : {"ut_uint32", "ut_del", "LedBacklightTime", "ut_int32"}) {
            ASSERT_EQ(molt_hal_nvm_set_uint32(key, 1), MoltHalNvmStorageOK);
        }
        EXPECT_EQ(molt_hal_nvm_delete("ut_del"), MoltHalNvmStorageOK);
        uint32_t u = 0;
        EXPECT_EQ(molt_hal_nvm_get_uint32("ut_del", &u), MoltHalNvmStorageItemNotFound);

        Listing all;
        EXPECT_EQ(molt_hal_nvm_list_keys(&collect, &all), MoltHalNvmStorageOK);
        // Byte order puts "L" (0x4C) before "u" (0x75), and "ut_int32" before "ut_uint32". The
        // deleted key must not appear.
        EXPECT_EQ(all.keys,
                  (std::vector<std::string>{"LedBacklightTime", "ut_int32", "ut_uint32"}));
        Listing first;
        first.stop_after = 1;
        // Stopping early still counts as success.
        EXPECT_EQ(molt_hal_nvm_list_keys(&collect, &first), MoltHalNvmStorageOK);
        EXPECT_EQ(first.keys, (std::vector<std::string>{"LedBacklightTime"}));

        EXPECT_EQ(molt_hal_nvm_wipe(), MoltHalNvmStorageOK);
        for (const char* key : {"ut_uint32", "LedBacklightTime", "ut_int32"}) {
            EXPECT_EQ(molt_hal_nvm_get_uint32(key, &u), MoltHalNvmStorageItemNotFound) << key;
        }
        Listing none;
        // An empty store gives OK and no callback, not ItemNotFound.
        EXPECT_EQ(molt_hal_nvm_list_keys(&collect, &none), MoltHalNvmStorageOK);
        EXPECT_TRUE(none.keys.empty());
        // The fresh store takes writes and keeps them across a restart.
        EXPECT_EQ(molt_hal_nvm_set_uint32("ut_uint32", 5), MoltHalNvmStorageOK);
        restart();
        EXPECT_EQ(molt_hal_nvm_get_uint32("ut_uint32", &u), MoltHalNvmStorageOK);
        EXPECT_EQ(u, 5u);
        // The restart reads the flash afresh, so a record that the wipe had left behind would turn
        // up again here.
        EXPECT_EQ(molt_hal_nvm_get_uint32("ut_int32", &u), MoltHalNvmStorageItemNotFound);
    });
    // The whole partition was erased, then only the fresh store's records written.
    const std::vector<uint8_t> after = flash_bytes(kStorageOffset, kStorageSize);
    // Erased flash reads as 0xFF, so a zero byte shows that the new store has programmed
    // something.
    EXPECT_NE(std::find(after.begin(), after.end(), 0x00), after.end());
}

// The storage partition's device with reads that fail while `failing_reads` is not zero (a
// negative count fails every read).
struct FlakyDevice {
    blockdevice_t device;  // first: the store passes this pointer back
    blockdevice_t* inner;
    int failing_reads;
    unsigned erases = 0;
};

// Valid because device is the first member of a standard-layout struct, so both share one address.
FlakyDevice* flaky(blockdevice_t* d) {
    return reinterpret_cast<FlakyDevice*>(d);
}

// Wraps a real device so that opening the store can be made to fail on demand. Writes and erases
// still reach the simulated flash.
FlakyDevice make_flaky(blockdevice_t* inner, int failing_reads) {
    // Copies the inner device first, so the sizes, the name and the callbacks not replaced below
    // carry over.
    FlakyDevice f{*inner, inner, failing_reads};
    // A wipe checks that the context is not null, but the wrappers never use it: they pass on
    // inner, whose own context describes the partition. The caller sets it again because the
    // address of f may change on return.
    f.device.context = &f;  // replaced below, once the object has its place
    f.device.init = [](blockdevice_t* d) { return flaky(d)->inner->init(flaky(d)->inner); };
    f.device.size = [](blockdevice_t* d) { return flaky(d)->inner->size(flaky(d)->inner); };
    f.device.read = [](blockdevice_t* d, void* buffer, size_t address, size_t length) {
        FlakyDevice* f = flaky(d);
        if (f->failing_reads != 0) {
            // A positive count runs down to 0, after which reads work again. A negative one is
            // left as it is and so never ends.
            if (f->failing_reads > 0) {
                f->failing_reads--;
            }
            // The int{} gives both returns the same type, which the deduction of the lambda's
            // return type requires.
            return int{BD_ERROR_DEVICE_ERROR};
        }
        return f->inner->read(f->inner, buffer, address, length);
    };
    f.device.program = [](blockdevice_t* d, const void* buffer, size_t address, size_t length) {
        return flaky(d)->inner->program(flaky(d)->inner, buffer, address, length);
    };
    f.device.erase = [](blockdevice_t* d, size_t address, size_t length) {
        // Counted before passing on, so a test can tell how often the partition was wiped.
        flaky(d)->erases++;
        return flaky(d)->inner->erase(flaky(d)->inner, address, length);
    };
    return f;
}

// Follows the recovery in molt_hal_nvm_start: the first open fails, the partition is wiped, and
// the second open succeeds.
TEST_F(NvmTest, AStoreThatFailsToOpenIsRecreatedAfterTheWipe) {
    // Leave something behind that the wipe must remove.
    run_ok([] {
        restart();
        ASSERT_EQ(molt_hal_nvm_set_uint32("ut_uint32", 3), MoltHalNvmStorageOK);
    });
    const auto run = run_ok([] {
        molt_hal_nvm_stop();
        // One failing read is enough to spoil the first open. The count is then 0, so the open
        // after the wipe reads normally.
        FlakyDevice f = make_flaky(molt_hal_nvm_storage_init(), 1);
        // Now f has its final address, so the context can point to it.
        f.device.context = &f;
        molt_hal_nvm_start(&f.device);
        EXPECT_EQ(f.erases, 1u) << "the partition is wiped once";
        uint32_t u = 0;
        // The 3 stored in the run before is gone, which shows that the store was created afresh
        // and not merely opened again.
        EXPECT_EQ(molt_hal_nvm_get_uint32("ut_uint32", &u), MoltHalNvmStorageItemNotFound);
        EXPECT_EQ(molt_hal_nvm_set_uint32("ut_uint32", 4), MoltHalNvmStorageOK);
        EXPECT_EQ(molt_hal_nvm_get_uint32("ut_uint32", &u), MoltHalNvmStorageOK);
        EXPECT_EQ(u, 4u);
        // The module keeps a pointer to f.device, which lives on this stack, so it has to let go
        // before f ends.
        molt_hal_nvm_stop();
    });
    EXPECT_TRUE(contains(run.log, "[E][MoltHalNvm] Failed to initialize Key-Value Store\r\n"))
        << run.log;
}

// Here both attempts to open fail, which leaves the module started but without a store. Calls must
// then report errors and leave destinations alone, not crash.
TEST_F(NvmTest, WithoutAStoreEveryCallReturnsAnError) {
    const auto run = run_ok([] {
        molt_hal_nvm_stop();
        // A negative count makes every read fail, so the open after the wipe fails as well.
        FlakyDevice f = make_flaky(molt_hal_nvm_storage_init(), -1);
        f.device.context = &f;
        molt_hal_nvm_start(&f.device);
        uint32_t u = 17;
        bool b = true;
        MoltString* s = molt_string_alloc_set_str("kept");
        EXPECT_EQ(molt_hal_nvm_get_uint32(MOLT_HAL_NVM_KEY_LED_BACKLIGHT_BRIGHTNESS, &u),
                  MoltHalNvmStorageError);
        EXPECT_EQ(u, 17u);
        EXPECT_EQ(molt_hal_nvm_get_bool("ut_bool", &b), MoltHalNvmStorageError);
        EXPECT_TRUE(b);
        EXPECT_EQ(molt_hal_nvm_get_str("ut_str", s), MoltHalNvmStorageError);
        EXPECT_STREQ(molt_string_get_cstr(s), "kept");
        EXPECT_EQ(molt_hal_nvm_set_uint32("ut_uint32", 1), MoltHalNvmStorageError);
        EXPECT_EQ(molt_hal_nvm_set_str("ut_str", s), MoltHalNvmStorageError);
        EXPECT_EQ(molt_hal_nvm_delete("ut_del"), MoltHalNvmStorageError);
        Listing listing;
        // The error comes from the opening step of the listing, so the callback is never called.
        EXPECT_EQ(molt_hal_nvm_list_keys(&collect, &listing), MoltHalNvmStorageError);
        EXPECT_TRUE(listing.keys.empty());
        // The erase itself works, but the new store cannot be opened while reads fail.
        EXPECT_EQ(molt_hal_nvm_wipe(), MoltHalNvmStorageError);
        // Once the flash reads again, a wipe brings the store back.
        f.failing_reads = 0;
        EXPECT_EQ(molt_hal_nvm_wipe(), MoltHalNvmStorageOK);
        EXPECT_EQ(molt_hal_nvm_set_uint32("ut_uint32", 1), MoltHalNvmStorageOK);
        molt_string_free(s);
        // As above, f is on this stack and must not be used after this run.
        molt_hal_nvm_stop();
    });
    EXPECT_TRUE(contains(run.log, "[E][MoltHalNvm] Key = \"LedBacklightBrightness\", no store\r\n"))
        << run.log;
}

// Cuts the power at several points while a value is overwritten, then restarts on the same flash.
// The value must be wholly old or wholly new, its neighbour must be untouched, and the store must
// still accept writes.
TEST_F(NvmTest, APowerCutDuringAWriteKeepsTheOldValueOrTheNew) {
    // 600 bytes are more than two 256-byte program pages, so the write cannot fit in a single
    // page.
    std::vector<uint8_t> before(600), after(600);
    for (size_t i = 0; i < before.size(); i++) {
        // The two patterns differ at every index, so any mixture is noticed: index 0 holds 0 or
        // 255, index 300 holds 44 or 211.
        before[i] = static_cast<uint8_t>(i);
        after[i] = static_cast<uint8_t>(255 - i);
    }
    unsigned cuts = 0;
    // Four cut positions with two seeds each make eight rounds.
    for (unsigned operation = 0; operation < 4; operation++) {
        for (uint32_t seed : {1u, 99u}) {
            SCOPED_TRACE("cut at operation " + std::to_string(operation) + ", seed " +
                         std::to_string(seed));
            // Each round begins on blank flash, so no round depends on what the one before left
            // behind.
            chip->flash->fill_erased();
            boot();
            run_ok([&] {
                restart();
                ASSERT_EQ(molt_hal_nvm_set_struct("ut_struct", before.data(), before.size()),
                          MoltHalNvmStorageOK);
                // A second key that the interrupted write does not touch.
                ASSERT_EQ(molt_hal_nvm_set_uint32("ut_uint32", 1), MoltHalNvmStorageOK);
            });
            // Armed only after the old values are stored, so the cut can strike nothing but the
            // overwrite.
            chip->flash->arm_power_cut(operation, seed);
            const auto cut = molt::testing::run([&] {
                // The run may never return to take its log handler back: drop it now.
                molt_log_init();
                (void)molt_hal_nvm_set_struct("ut_struct", after.data(), after.size());
            });
            // Halted is a bool and adds 1 for a round in which the cut really struck.
            cuts += cut.halted;
            // Disarmed before the next boot, so the recovery runs with steady power.
            chip->flash->disarm_power_cut();
            boot();
            run_ok([&] {
                restart();
                std::vector<uint8_t> value(600);
                ASSERT_EQ(molt_hal_nvm_get_struct("ut_struct", value.data(), value.size()),
                          MoltHalNvmStorageOK);
                // Either version is acceptable after a cut. A mixture of both or an error on
                // reading is not.
                EXPECT_TRUE(value == before || value == after);
                // When the cut never struck, the write ran to its end and only the new value is
                // right.
                if (!cut.halted) {
                    EXPECT_EQ(value, after);
                }
                uint32_t u = 0;
                EXPECT_EQ(molt_hal_nvm_get_uint32("ut_uint32", &u), MoltHalNvmStorageOK);
                EXPECT_EQ(u, 1u);
                // Recovery must leave a store that can be written, not just one that can be read.
                EXPECT_EQ(molt_hal_nvm_set_uint32("ut_uint32", 2), MoltHalNvmStorageOK);
                EXPECT_EQ(molt_hal_nvm_get_uint32("ut_uint32", &u), MoltHalNvmStorageOK);
                EXPECT_EQ(u, 2u);
            });
        }
    }
    // Without this the test would pass even if every write had finished undisturbed.
    EXPECT_GT(cuts, 0u) << "no power cut struck a write";
}

// Pins the table's order and defaults as literals, so a change to a key macro or a default shows
// up here. Renaming a key would leave values already stored under the old name unread.
TEST_F(NvmTest, TheKeyTableNamesEveryKeyOnce) {
    size_t count = 0;
    const MoltHalNvmKeyInfo* keys = molt_hal_nvm_key_table(&count);
    ASSERT_EQ(count, 6u);
    EXPECT_STREQ(keys[0].key, "LedBacklightTime");
    EXPECT_EQ(keys[0].default_value, 10000u);
    EXPECT_STREQ(keys[4].key, "LedBacklightBrightness");
    EXPECT_EQ(keys[4].default_value, 26u);
    EXPECT_STREQ(keys[5].key, "HapticCalibrationData");
    EXPECT_FALSE(keys[5].has_default);
    for (size_t i = 0; i < count; i++) {
        // Compares each pair once, 15 pairs for 6 keys.
        for (size_t j = i + 1; j < count; j++) {
            EXPECT_STRNE(keys[i].key, keys[j].key);
        }
    }
}

// One wrong use of the interface. The call is a plain function pointer, so the lambdas below must
// capture nothing.
struct NvmMisuse {
    const char* name;
    void (*call)();
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const NvmMisuse& misuse, std::ostream* os) {
    *os << misuse.name;
}

class NvmMisuseTest : public NvmTest, public ::testing::WithParamInterface<NvmMisuse> {};

// Each case must end in a failed check. Returning an error would not be enough.
TEST_P(NvmMisuseTest, IsAFailedCheck) {
    run_crash(GetParam().call, "molt_check failed");
}

INSTANTIATE_TEST_SUITE_P(
    Nvm, NvmMisuseTest,
    ::testing::Values(NvmMisuse{"BeforeInit",
                                [] {
                                    // Makes sure the module is not started, so the check in
                                    // with_store is the one that fails.
                                    molt_hal_nvm_stop();
                                    (void)molt_hal_nvm_set_uint32("ut_uint32", 1);
                                }},
                      NvmMisuse{"InitTwice",
                                [] {
                                    // Leaves the module started, so the second init fails its
                                    // first check.
                                    NvmTest::restart();
                                    molt_hal_nvm_init();
                                }},
                      NvmMisuse{"NullKey",
                                [] {
                                    // The cases from here to the callback start the module
                                    // properly, so that only the null argument can be at fault.
                                    NvmTest::restart();
                                    (void)molt_hal_nvm_set_uint32(nullptr, 1);
                                }},
                      NvmMisuse{"NullDestination",
                                [] {
                                    // The null pointer gets through the typed getter and is caught
                                    // in get_bytes.
                                    NvmTest::restart();
                                    (void)molt_hal_nvm_get_uint32("ut_uint32", nullptr);
                                }},
                      NvmMisuse{"NullString",
                                [] {
                                    // Has to be caught before the string's text and size are asked
                                    // for.
                                    NvmTest::restart();
                                    (void)molt_hal_nvm_set_str("ut_str", nullptr);
                                }},
                      NvmMisuse{"NullCallback",
                                [] {
                                    // Has to be caught before the listing opens its cursor.
                                    NvmTest::restart();
                                    (void)molt_hal_nvm_list_keys(nullptr, nullptr);
                                }},
                      NvmMisuse{
                          "NoStoragePartition",
                          [] {
                              // Stopped first, since init on a started module would fail for
                              // another reason and hide the one meant here.
                              molt_hal_nvm_stop();
                              // Replaces the partition table before init looks up the storage
                              // partition, so the checks in molt_hal_nvm_storage_init are what
                              // fails.
                              sim::Chip::current()->boot_rom.set_partition_table({{2, 9, 0, 0}});
                              molt_hal_nvm_init();
                          }}),
    [](const ::testing::TestParamInfo<NvmMisuse>& info) { return info.param.name; });

}  // namespace
