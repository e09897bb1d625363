// The store's interface: values, sizes, strings, listing, full store, bad flash and faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <kvstore/kvstore.h>

#include "store_fixture.h"

namespace kvstore::testing {
namespace {

// The first value of LedBacklightTime is there to be replaced, and only the second may be read
// back. ut_del is deleted twice, because the second call has to notice that the key is gone.
TEST(KvstoreTest, ValuesSurviveOverwriteDeleteAndRemount) {
    with_store([](StoreOnFlash& s_) {
        uint32_t value = 0x11223344;
        ASSERT_EQ(kvs_set("LedBacklightTime", &value, sizeof(value)), KVSTORE_SUCCESS);
        value = 10000;
        ASSERT_EQ(kvs_set("LedBacklightTime", &value, sizeof(value)), KVSTORE_SUCCESS);
        // Six bytes, so the terminator is stored too; kvs_get_str refuses a value without one.
        ASSERT_EQ(kvs_set("ut_str", "hello", 6), KVSTORE_SUCCESS);
        ASSERT_EQ(kvs_set("ut_del", "x", 1), KVSTORE_SUCCESS);
        // A null pointer is accepted with size 0. The key then exists with an empty value, which
        // is not the same as a missing key.
        ASSERT_EQ(kvs_set("empty", nullptr, 0), KVSTORE_SUCCESS);
        ASSERT_EQ(kvs_delete("ut_del"), KVSTORE_SUCCESS);
        EXPECT_EQ(kvs_delete("ut_del"), KVSTORE_ERROR_ITEM_NOT_FOUND);
        EXPECT_EQ(kvs_delete("ut_no_such_key"), KVSTORE_ERROR_ITEM_NOT_FOUND);

        // Round 0 reads through the store that did the writes. The remount at its end makes round
        // 1 read what was found again on the flash.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "before remount" : "after remount");
            uint32_t read = 0;
            EXPECT_EQ(kvs_get("LedBacklightTime", &read, sizeof(read), nullptr), KVSTORE_SUCCESS);
            EXPECT_EQ(read, 10000u);
            char text[256];
            EXPECT_EQ(kvs_get_str("ut_str", text, sizeof(text)), KVSTORE_SUCCESS);
            EXPECT_STREQ(text, "hello");
            EXPECT_EQ(kvs_get("ut_del", &read, sizeof(read), nullptr), KVSTORE_ERROR_ITEM_NOT_FOUND);
            // Starts at a wrong value, so the 0 below can only come from the call.
            size_t size = 99;
            EXPECT_EQ(kvs_get("empty", nullptr, 0, &size), KVSTORE_SUCCESS);
            EXPECT_EQ(size, 0u);
            // Three keys remain: LedBacklightTime, ut_str and empty. Neither the overwrite nor the
            // deleted ut_del adds to the count.
            EXPECT_EQ(s_.stats().keys, 3u);
            ASSERT_TRUE(s_.remount());
        }
    });
}

// A read succeeds only when the buffer size equals the stored size: 3 is too small for 4 bytes,
// and 5 is refused as well although the value would fit.
TEST(KvstoreTest, GetNeedsTheStoredSizeAndNeverFillsPartly) {
    with_store([](StoreOnFlash&) {
        const uint8_t stored[4] = {1, 2, 3, 4};
        ASSERT_EQ(kvs_set("ut_uint32", stored, sizeof(stored)), KVSTORE_SUCCESS);
        struct Case {
            size_t buffer_size;
            int expected;
        };
        const Case cases[] = {{1, KVSTORE_ERROR_INVALID_SIZE}, {3, KVSTORE_ERROR_INVALID_SIZE},
                              {4, KVSTORE_SUCCESS},           {5, KVSTORE_ERROR_INVALID_SIZE},
                              {8, KVSTORE_ERROR_INVALID_SIZE}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.buffer_size);
            // As long as the largest size tried and filled with a byte that the stored value
            // lacks, so a stray write shows in the comparison below.
            std::vector<uint8_t> buffer(8, 0xEE);
            size_t actual = 0;
            EXPECT_EQ(kvs_get("ut_uint32", buffer.data(), c.buffer_size, &actual), c.expected);
            // The stored size is reported on a mismatch too, so a caller can learn from a refused
            // read how large its buffer has to be.
            EXPECT_EQ(actual, 4u);
            std::vector<uint8_t> expected(8, 0xEE);
            if (c.expected == KVSTORE_SUCCESS) {
                std::memcpy(expected.data(), stored, 4);
            }
            EXPECT_EQ(buffer, expected);
        }
        // A boolean written as one byte and read as a 32-bit value is refused, not half-filled.
        uint8_t flag = 1;
        ASSERT_EQ(kvs_set("ut_bool", &flag, 1), KVSTORE_SUCCESS);
        // No byte of this pattern is 0 or 1, so copying the single stored byte would change the
        // number.
        uint32_t wide = 0xDEADBEEF;
        EXPECT_EQ(kvs_get("ut_bool", &wide, sizeof(wide), nullptr), KVSTORE_ERROR_INVALID_SIZE);
        EXPECT_EQ(wide, 0xDEADBEEFu);
    });
}

// When kvs_get_str refuses, the caller's buffer keeps its old contents; the text is neither cut
// short nor replaced by an empty string.
TEST(KvstoreTest, StringIsCopiedOnlyOnSuccess) {
    with_store([](StoreOnFlash&) {
        const std::string long_text(300, 'a');
        ASSERT_EQ(kvs_set("ut_str", "Quarlo", 7), KVSTORE_SUCCESS);
        // 300 characters and the terminator make 301 bytes, too many for the 256-byte buffer in
        // the table below.
        ASSERT_EQ(kvs_set("long", long_text.c_str(), long_text.size() + 1), KVSTORE_SUCCESS);
        // This value and the next are fine for kvs_set, which stores plain bytes. Only reading
        // them as strings fails, since neither holds a terminator.
        ASSERT_EQ(kvs_set("no_nul", "abc", 3), KVSTORE_SUCCESS);
        ASSERT_EQ(kvs_set("zero", nullptr, 0), KVSTORE_SUCCESS);
        struct Case {
            const char* key;
            size_t buffer_size;
            int expected;
        };
        const Case cases[] = {
            {"ut_str", 256, KVSTORE_SUCCESS},
            {"ut_str", 7, KVSTORE_SUCCESS},  // the terminator just fits
            {"ut_str", 6, KVSTORE_ERROR_INVALID_SIZE},
            {"long", 256, KVSTORE_ERROR_INVALID_SIZE},
            {"no_nul", 256, KVSTORE_ERROR_INVALID_DATA_DETECTED},
            {"zero", 256, KVSTORE_ERROR_INVALID_DATA_DETECTED},
            {"missing", 256, KVSTORE_ERROR_ITEM_NOT_FOUND},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.key) + " into " + std::to_string(c.buffer_size));
            // The vector has 256 elements whatever size the call is told, so a write past the told
            // size would show up in it.
            std::vector<char> buffer(256, '#');
            EXPECT_EQ(kvs_get_str(c.key, buffer.data(), c.buffer_size), c.expected);
            if (c.expected == KVSTORE_SUCCESS) {
                EXPECT_STREQ(buffer.data(), "Quarlo");
                // The text and its terminator fill indexes 0 to 6. Index 7 must be untouched even
                // when 256 bytes were offered.
                EXPECT_EQ(buffer[7], '#');
            } else {
                EXPECT_EQ(buffer, std::vector<char>(256, '#'));
            }
        }
    });
}

TEST(KvstoreTest, BadArgumentsAreRefusedWithoutWriting) {
    with_store([](StoreOnFlash& s_) {
        const std::string longest(KVSTORE_MAX_KEY_LENGTH, 'k');
        const std::string too_long(KVSTORE_MAX_KEY_LENGTH + 1, 'k');
        std::vector<uint8_t> big(KVSTORE_MAX_VALUE_SIZE + 1, 0x55);
        // operations() counts page programs and sector erases but not reads, so the equality below
        // shows that nothing was written or erased.
        uint64_t before = s_.flash().operations();
        EXPECT_EQ(kvs_set(nullptr, "x", 1), KVSTORE_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(kvs_set("", "x", 1), KVSTORE_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(kvs_set(too_long.c_str(), "x", 1), KVSTORE_ERROR_INVALID_ARGUMENT);
        // A null value is an error only together with a size other than 0.
        EXPECT_EQ(kvs_set("k", nullptr, 4), KVSTORE_ERROR_INVALID_ARGUMENT);
        // One byte over the limit is a matter of size, so the code differs from that for bad
        // pointers and keys.
        EXPECT_EQ(kvs_set("k", big.data(), big.size()), KVSTORE_ERROR_INVALID_SIZE);
        EXPECT_EQ(kvs_get(nullptr, big.data(), 4, nullptr), KVSTORE_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(kvs_get("k", nullptr, 4, nullptr), KVSTORE_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(kvs_get_str("k", nullptr, 4), KVSTORE_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(kvs_delete(""), KVSTORE_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(s_.flash().operations(), before);

        // The limits themselves are accepted.
        big.pop_back();
        // After pop_back() the value has exactly KVSTORE_MAX_VALUE_SIZE bytes and the key
        // KVSTORE_MAX_KEY_LENGTH characters. Using both limits at once gives the largest record
        // the interface accepts.
        ASSERT_EQ(kvs_set(longest.c_str(), big.data(), big.size()), KVSTORE_SUCCESS);
        ASSERT_TRUE(s_.remount());
        std::vector<uint8_t> read(big.size());
        EXPECT_EQ(kvs_get(longest.c_str(), read.data(), read.size(), nullptr), KVSTORE_SUCCESS);
        EXPECT_EQ(read, big);
    });
}

TEST(KvstoreTest, NoAssignedStoreAnswersMinusOne) {
    with_store([](StoreOnFlash& s_) {
        // Only the assignment is dropped here; the store itself lives on and is assigned again
        // further down.
        kvs_assign(nullptr);
        char buffer[8];
        kvs_find_t find;
        kvs_stats_t stats;
        EXPECT_EQ(kvs_set("k", "v", 1), KVSTORE_ERROR_NO_STORE);
        EXPECT_EQ(kvs_get("k", buffer, 1, nullptr), KVSTORE_ERROR_NO_STORE);
        EXPECT_EQ(kvs_get_str("k", buffer, sizeof(buffer)), KVSTORE_ERROR_NO_STORE);
        EXPECT_EQ(kvs_delete("k"), KVSTORE_ERROR_NO_STORE);
        EXPECT_EQ(kvs_find(nullptr, &find), KVSTORE_ERROR_NO_STORE);
        EXPECT_EQ(kvs_get_stats(&stats), KVSTORE_ERROR_NO_STORE);
        // Freeing the assigned store unassigns it.
        kvs_assign(s_.store());
        EXPECT_EQ(kvs_assigned(), s_.store());
        // kvs_assigned() must not go on pointing at a freed store, or later calls would use dead
        // memory instead of answering KVSTORE_ERROR_NO_STORE.
        s_.unmount();
        EXPECT_EQ(kvs_assigned(), nullptr);
        EXPECT_EQ(kvs_set("k", "v", 1), KVSTORE_ERROR_NO_STORE);
    });
}

// The index of a text is its code, so a code inserted in the middle would shift the texts behind
// it and fail here.
TEST(KvstoreErrorText, EveryCodeInOrder) {
    const char* const texts[] = {"success",          "invalid data detected", "invalid size",
                                 "invalid argument", "item not found",        "read failed",
                                 "write failed",     "media full",            "out of resources",
                                 "write protected",  "failed operation",      "authentication failed"};
    for (int code = 0; code < 12; ++code) {
        EXPECT_STREQ(kvs_strerror(code), texts[code]) << code;
    }
    // Ties the constant to the table, where texts[4] is "item not found".
    EXPECT_EQ(KVSTORE_ERROR_ITEM_NOT_FOUND, 4);
    // Just below the range, just above it and far outside: these codes get a fixed text instead of
    // an entry of the table.
    for (int code : {-1, 12, 100}) {
        EXPECT_STREQ(kvs_strerror(code), "unknown error") << code;
    }
}

TEST(KvstoreTest, ListingIsOrderedFilteredAndStoppable) {
    with_store([](StoreOnFlash&) {
        // The keys are written out of order, so the sorted lists below cannot come from the order
        // of writing.
        for (const char* key : {"LedGroupPowerBrightness", "ut_int32", "LedBacklightTime", "ut_bool",
                                "LedBacklightBrightness", "HapticCalibrationData"}) {
            ASSERT_EQ(kvs_set(key, "v", 1), KVSTORE_SUCCESS);
        }
        // The order is by byte value: capitals come before small letters, so the Led keys precede
        // ut_bool, and LedBacklightTime precedes LedGroupPowerBrightness because B is less than G.
        EXPECT_EQ(list_keys(), (std::vector<std::string>{"HapticCalibrationData", "LedBacklightBrightness",
                                                        "LedBacklightTime", "LedGroupPowerBrightness",
                                                        "ut_bool", "ut_int32"}));
        EXPECT_EQ(list_keys("LedBacklight"),
                  (std::vector<std::string>{"LedBacklightBrightness", "LedBacklightTime"}));
        EXPECT_EQ(list_keys("nothing"), std::vector<std::string>{});

        // A caller's callback that answers false at the third key ends the listing there.
        std::vector<std::string> seen;
        // Records the key before it decides, so the third key is still in the list when the answer
        // is false: sizes 1 and 2 give true, 3 gives false.
        auto callback = [&seen](const char* key) {
            seen.emplace_back(key);
            return seen.size() < 3;
        };
        kvs_find_t find;
        ASSERT_EQ(kvs_find(nullptr, &find), KVSTORE_SUCCESS);
        char key[256];
        // The order around && matters: the callback sees the key only after kvs_find_next has
        // filled it. Both steps sit in the condition, so the loop needs no body.
        while (kvs_find_next(&find, key, sizeof(key)) == KVSTORE_SUCCESS && callback(key)) {
        }
        kvs_find_close(&find);
        EXPECT_EQ(seen, (std::vector<std::string>{"HapticCalibrationData", "LedBacklightBrightness",
                                                 "LedBacklightTime"}));
    });
}

TEST(KvstoreTest, ListingCopesWithSmallBuffersAndChangesOnTheWay) {
    with_store([](StoreOnFlash&) {
        for (const char* key : {"a", "bbbbbbbbbbbb", "c", "d"}) {
            ASSERT_EQ(kvs_set(key, "v", 1), KVSTORE_SUCCESS);
        }
        kvs_find_t find;
        ASSERT_EQ(kvs_find(nullptr, &find), KVSTORE_SUCCESS);
        // Room for three characters and a terminator: enough for "a", too little for twelve
        // letters b.
        char small[4];
        char key[256];
        ASSERT_EQ(kvs_find_next(&find, small, sizeof(small)), KVSTORE_SUCCESS);
        EXPECT_STREQ(small, "a");
        // The pattern wipes out the earlier "a", so a partly copied key would be seen.
        std::memset(small, '#', sizeof(small));
        EXPECT_EQ(kvs_find_next(&find, small, sizeof(small)), KVSTORE_ERROR_INVALID_SIZE);
        EXPECT_EQ(std::string(small, sizeof(small)), "####");
        ASSERT_EQ(kvs_find_next(&find, key, sizeof(key)), KVSTORE_SUCCESS);  // the cursor did not move
        EXPECT_STREQ(key, "bbbbbbbbbbbb");
        // Deleting the next key and adding one further on while listing.
        ASSERT_EQ(kvs_delete("c"), KVSTORE_SUCCESS);
        // Both changes lie ahead of the cursor, which stands at the key of letters b: c is gone
        // before it is reached, and e sorts after d and is still found.
        ASSERT_EQ(kvs_set("e", "v", 1), KVSTORE_SUCCESS);
        std::vector<std::string> rest;
        while (kvs_find_next(&find, key, sizeof(key)) == KVSTORE_SUCCESS) {
            rest.emplace_back(key);
        }
        kvs_find_close(&find);
        EXPECT_EQ(rest, (std::vector<std::string>{"d", "e"}));
    });
}

TEST(KvstoreTest, FullStoreRefusesGrowthButKeepsEverything) {
    with_store([](StoreOnFlash& s_) {
        std::vector<uint8_t> value(200);
        int count = 0;
        int rc = KVSTORE_SUCCESS;
        // Fills the store until the first refusal. The count rises only for accepted values, so
        // the live keys are key0 to key(count - 1), and the refused one is not among them.
        while (rc == KVSTORE_SUCCESS) {
            std::string key = "key" + std::to_string(count);
            std::fill(value.begin(), value.end(), static_cast<uint8_t>(count));
            rc = kvs_set(key.c_str(), value.data(), value.size());
            if (rc == KVSTORE_SUCCESS) {
                ++count;
            }
            // Ends the test if the store never reports that it is full.
            ASSERT_LT(count, 1000);
        }
        EXPECT_EQ(rc, KVSTORE_ERROR_MEDIA_FULL);
        kvs_stats_t stats = s_.stats();
        std::printf("full store: %d values of 200 bytes, %zu of %zu live bytes, %zu compactions\n",
                    count, stats.live_bytes, stats.capacity_bytes, static_cast<size_t>(stats.compactions));
        // The refusal must come from a real lack of room: with values of 200 bytes, fewer than 300
        // bytes of the capacity may be left unused.
        EXPECT_GT(stats.live_bytes, stats.capacity_bytes - 300);
        EXPECT_LE(stats.live_bytes, stats.capacity_bytes);

        // Overwrites of the same size keep working however often (they need compaction).
        for (int round = 0; round < 200; ++round) {
            std::string key = "key" + std::to_string(round % count);
            // One more than the first fill, so the first overwrite of a key brings new bytes. An
            // unchanged value would not be written and could cause no compaction.
            std::fill(value.begin(), value.end(), static_cast<uint8_t>(round % count + 1));
            ASSERT_EQ(kvs_set(key.c_str(), value.data(), value.size()), KVSTORE_SUCCESS) << round;
        }
        EXPECT_GT(s_.stats().compactions, stats.compactions);
        // key0 would have to grow by 200 bytes. The refusal must leave its old value in place,
        // which the read loop below checks.
        std::vector<uint8_t> bigger(400, 0);
        EXPECT_EQ(kvs_set("key0", bigger.data(), bigger.size()), KVSTORE_ERROR_MEDIA_FULL);

        // Works out the fill a key must hold by replaying the overwrite rounds. With 150 keys,
        // key3 was last hit in round 153 and holds 4. With 250 keys, no round reaches key220,
        // which keeps its first fill, 220.
        auto expected_fill = [count](int i) {
            int last_round = -1;
            for (int round = 0; round < 200; ++round) {
                if (round % count == i) {
                    last_round = round;
                }
            }
            return static_cast<uint8_t>(last_round < 0 ? i : i + 1);
        };
        for (int pass = 0; pass < 2; ++pass) {
            for (int i = 0; i < count; ++i) {
                std::string key = "key" + std::to_string(i);
                std::vector<uint8_t> read(200);
                ASSERT_EQ(kvs_get(key.c_str(), read.data(), read.size(), nullptr), KVSTORE_SUCCESS) << key;
                EXPECT_EQ(read, std::vector<uint8_t>(200, expected_fill(i))) << key;
            }
            ASSERT_TRUE(s_.remount());
        }
        // Deleting makes room again.
        ASSERT_EQ(kvs_delete("key0"), KVSTORE_SUCCESS);
        // Two values of 200 bytes make room for one of 400.
        ASSERT_EQ(kvs_delete("key1"), KVSTORE_SUCCESS);
        EXPECT_EQ(kvs_set("key0", bigger.data(), bigger.size()), KVSTORE_SUCCESS);
    });
}

TEST(KvstoreTest, ForeignFlashContentsReadAsEmptyAndAreReused) {
    with_store([](StoreOnFlash& s_) {
        s_.unmount();
        // A linear congruential generator with a fixed start makes the noise the same in each run.
        // The byte is taken from bit 16 upwards because the low bits of such a generator repeat
        // after short periods.
        uint32_t x = 12345;
        for (uint8_t& byte : s_.flash().contents()) {
            x = x * 1103515245u + 12345u;
            byte = static_cast<uint8_t>(x >> 16);
        }
        ASSERT_TRUE(s_.mount());
        EXPECT_EQ(s_.stats().keys, 0u);
        std::vector<uint8_t> value(500, 0x42);
        for (int i = 0; i < 300; ++i) {  // enough to use every sector
            // Makes the value differ from the one before; an equal value would not be written at
            // all.
            value[0] = static_cast<uint8_t>(i);
            ASSERT_EQ(kvs_set("k", value.data(), value.size()), KVSTORE_SUCCESS) << i;
        }
        ASSERT_TRUE(s_.remount());
        std::vector<uint8_t> read(500);
        ASSERT_EQ(kvs_get("k", read.data(), read.size(), nullptr), KVSTORE_SUCCESS);
        // 299 does not fit in a byte and wraps to 43, the mark of the last write.
        EXPECT_EQ(read[0], static_cast<uint8_t>(299));
        EXPECT_EQ(s_.stats().keys, 1u);
    });
}

TEST(KvstoreTest, FlashChangedUnderTheStoreIsDetectedNotReturned) {
    with_store([](StoreOnFlash& s_) {
        ASSERT_EQ(kvs_set("ut_struct", "abcdefgh", 8), KVSTORE_SUCCESS);
        ASSERT_EQ(kvs_set("ut_int32", "wxyz", 4), KVSTORE_SUCCESS);
        // A bit of the stored value is cleared behind the store's back.
        std::vector<uint8_t>& flash = s_.flash().contents();
        // The literal has nine bytes with its terminator. The - 1 leaves that out, so just the
        // eight stored bytes are searched for.
        auto at = std::search(flash.begin(), flash.end(), std::begin("abcdefgh"), std::end("abcdefgh") - 1);
        ASSERT_NE(at, flash.end());
        *at &= 0xFE;
        char buffer[8] = {};
        // The first byte went from 0x61 to 0x60. The read itself has to catch this, as there was
        // no remount in between, and the damaged bytes must not reach the buffer even along with
        // the error.
        EXPECT_EQ(kvs_get("ut_struct", buffer, sizeof(buffer), nullptr), KVSTORE_ERROR_INVALID_DATA_DETECTED);
        EXPECT_EQ(std::string(buffer, 8), std::string(8, '\0'));
        // Someone erases the whole partition: nothing is found any more.
        for (size_t s = 0; s < s_.flash().sectors(); ++s) {
            ASSERT_EQ(s_.flash().device()->erase(s_.flash().device(), s * 4096, 4096), BD_ERROR_OK);
        }
        // The store was mounted before the erase and meets the loss at this read. An erased place
        // counts as a missing key, not as invalid data.
        EXPECT_EQ(kvs_get("ut_int32", buffer, 4, nullptr), KVSTORE_ERROR_ITEM_NOT_FOUND);
        EXPECT_EQ(std::string(buffer, 8), std::string(8, '\0'));
        ASSERT_TRUE(s_.remount());
        EXPECT_EQ(kvs_get("ut_struct", buffer, sizeof(buffer), nullptr), KVSTORE_ERROR_ITEM_NOT_FOUND);
        ASSERT_EQ(kvs_set("ut_struct", "abcdefgh", 8), KVSTORE_SUCCESS);
    });
}

TEST(KvstoreTest, UnchangedValueIsNotWrittenAgain) {
    with_store([](StoreOnFlash& s_) {
        uint32_t value = 255;
        ASSERT_EQ(kvs_set("LedGroupLinkBrightness", &value, sizeof(value)), KVSTORE_SUCCESS);
        uint64_t before = s_.flash().operations();
        ASSERT_EQ(kvs_set("LedGroupLinkBrightness", &value, sizeof(value)), KVSTORE_SUCCESS);
        // Equal counts mean that the second set neither programmed a page nor erased a sector,
        // which spares the flash.
        EXPECT_EQ(s_.flash().operations(), before);
        value = 26;
        ASSERT_EQ(kvs_set("LedGroupLinkBrightness", &value, sizeof(value)), KVSTORE_SUCCESS);
        EXPECT_GT(s_.flash().operations(), before);
    });
}

// Single device faults during a set: the store retries once on what the flash really holds.
TEST(KvstoreTest, OneFailedOrWeakProgramIsRecovered) {
    with_store([](StoreOnFlash& s_) {
        struct Case {
            const char* what;
            bool weak;
        };
        // A failed program reports an error and leaves the page as it was. A weak one reports
        // success but leaves a bit set, so it can be found only by looking at the flash.
        for (const Case c : {Case{"failed program", false}, Case{"weak program", true}}) {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(kvs_set("other", "keep", 5), KVSTORE_SUCCESS);
            // Armed after "other" is written, because 1 means the next program or erase, whichever
            // call causes it.
            if (c.weak) {
                s_.flash().weaken_program(1);
            } else {
                s_.flash().fail_operation(1);
            }
            ASSERT_EQ(kvs_set("ut_int32", "\x01\x02\x03\x04", 4), KVSTORE_SUCCESS);
            for (int round = 0; round < 2; ++round) {
                // Five bytes are just enough for "keep" with its terminator.
                char buffer[5] = {};
                EXPECT_EQ(kvs_get("ut_int32", buffer, 4, nullptr), KVSTORE_SUCCESS);
                EXPECT_EQ(std::string(buffer, 4), "\x01\x02\x03\x04");
                EXPECT_EQ(kvs_get_str("other", buffer, sizeof(buffer)), KVSTORE_SUCCESS);
                EXPECT_STREQ(buffer, "keep");
                ASSERT_TRUE(s_.remount());
            }
            // Makes the next case write the key anew; an unchanged value would cause no program
            // for the fault to hit.
            ASSERT_EQ(kvs_delete("ut_int32"), KVSTORE_SUCCESS);
        }
    });
}

TEST(KvstoreTest, DeadDeviceFailsCallsWithoutCrashing) {
    with_store([](StoreOnFlash& s_) {
        ASSERT_EQ(kvs_set("k", "v", 1), KVSTORE_SUCCESS);
        // A clean cut lets the next operation finish and then turns the device off, so the set
        // below may get its data onto the flash and still report a failure.
        s_.flash().cut_power_after(1, CutMode::Clean);
        EXPECT_EQ(kvs_set("k", "w", 1), KVSTORE_ERROR_WRITE_FAILED);
        // Reads fail too from here on, and these calls stop at them before they get to write.
        EXPECT_EQ(kvs_set("k", "x", 1), KVSTORE_ERROR_READ_FAILED);
        char c;
        EXPECT_EQ(kvs_get("k", &c, 1, nullptr), KVSTORE_ERROR_READ_FAILED);
        EXPECT_EQ(kvs_delete("k"), KVSTORE_ERROR_READ_FAILED);
        // A store cannot be mounted on a device that does not answer.
        EXPECT_FALSE(s_.remount());
        s_.flash().restore_power();
        ASSERT_TRUE(s_.remount());
        EXPECT_EQ(kvs_get("k", &c, 1, nullptr), KVSTORE_SUCCESS);
        // A set that reported a failure may or may not have taken effect, so both the old and the
        // new value are right.
        EXPECT_TRUE(c == 'v' || c == 'w');
    });
}

// Misuse by the firmware itself is fatal.
TEST(KvstoreMisuse, NoDeviceIsAFailedCheck) {
    molt::testing::run_crash([] { (void)kvs_logkvs_create(nullptr); }, "molt_check failed");
}

TEST(KvstoreMisuse, TooFewSectorsIsAFailedCheck) {
    molt::testing::run_crash(
        [] {
            // Two sectors are refused; the model runs show that three are enough.
            NorFlashFake flash(2);
            (void)kvs_logkvs_create(flash.device());
        },
        "molt_check failed");
}

TEST(KvstoreMisuse, ListingWithoutACursorIsAFailedCheck) {
    // A null first argument is valid and lists without a prefix. The missing cursor is what trips
    // the check.
    molt::testing::run_crash([] { (void)kvs_find(nullptr, nullptr); }, "molt_check failed");
}

}  // namespace
}  // namespace kvstore::testing
