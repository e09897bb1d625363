// Wear: a long run of overwrites of one key (beside a few settings that never change) must spread
// the erases over every sector of the partition, and the store's own erase counts must match what
// the flash went through, also across restarts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <kvstore/kvstore.h>

#include "store_fixture.h"

namespace kvstore::testing {
namespace {

TEST(KvstoreWearTest, OverwritesOfOneKeySpreadErasesEvenly) {
    constexpr size_t kSectors = 16;
    constexpr uint32_t kOverwrites = 200000;
    with_store([&](StoreOnFlash& s) {
        for (const char* key : {"LedGroupLinkBrightness", "LedGroupPowerBrightness", "LedBacklightTime"}) {
            uint32_t value = 255;
            ASSERT_EQ(kvs_set(key, &value, sizeof(value)), KVSTORE_SUCCESS);
        }
        for (uint32_t i = 1; i <= kOverwrites; ++i) {
            ASSERT_EQ(kvs_set("LedBacklightBrightness", &i, sizeof(i)), KVSTORE_SUCCESS) << i;
            if (i % 50000 == 0) {
                ASSERT_TRUE(s.remount());
            }
        }
        uint32_t last = 0;
        ASSERT_EQ(kvs_get("LedBacklightBrightness", &last, sizeof(last), nullptr), KVSTORE_SUCCESS);
        EXPECT_EQ(last, kOverwrites);
        uint32_t unchanged = 0;
        ASSERT_EQ(kvs_get("LedBacklightTime", &unchanged, sizeof(unchanged), nullptr), KVSTORE_SUCCESS);
        EXPECT_EQ(unchanged, 255u);

        std::vector<uint32_t> counts;
        std::string figures;
        for (size_t sector = 0; sector < kSectors; ++sector) {
            uint32_t recorded = 0;
            ASSERT_EQ(kvs_get_erase_count(sector, &recorded), KVSTORE_SUCCESS);
            EXPECT_EQ(recorded, s.flash().erase_count(sector)) << "sector " << sector;
            counts.push_back(s.flash().erase_count(sector));
            figures += " " + std::to_string(counts.back());
        }
        uint32_t low = *std::min_element(counts.begin(), counts.end());
        uint32_t high = *std::max_element(counts.begin(), counts.end());
        std::printf("erase counts after %u overwrites over %zu sectors:%s (min %u, max %u)\n",
                    kOverwrites, kSectors, figures.c_str(), low, high);
        ASSERT_GT(low, 0u);
        EXPECT_LE(high, low + low / 10 + 1) << "erases differ by more than 10 %";
        EXPECT_EQ(s.flash().misuse_count(), 0u);
    }, kSectors);
}

// Erase counts survive a restart: they are kept in the sector headers, so a remount in the middle
// of the run does not reset them.
TEST(KvstoreWearTest, EraseCountsSurviveARestart) {
    with_store([&](StoreOnFlash& s) {
        std::vector<uint8_t> value(300, 0);
        for (int i = 0; i < 400; ++i) {
            value[0] = static_cast<uint8_t>(i);
            ASSERT_EQ(kvs_set("HapticCalibrationData", value.data(), value.size()), KVSTORE_SUCCESS);
        }
        std::vector<uint32_t> before;
        for (size_t sector = 0; sector < 4; ++sector) {
            uint32_t count = 0;
            ASSERT_EQ(kvs_get_erase_count(sector, &count), KVSTORE_SUCCESS);
            before.push_back(count);
        }
        ASSERT_TRUE(s.remount());
        for (size_t sector = 0; sector < 4; ++sector) {
            uint32_t count = 0;
            ASSERT_EQ(kvs_get_erase_count(sector, &count), KVSTORE_SUCCESS);
            // A sector erased but not yet reopened has no header; it is counted as the most-worn one.
            EXPECT_GE(count, before[sector]) << "sector " << sector;
            EXPECT_LE(count, *std::max_element(before.begin(), before.end())) << "sector " << sector;
            EXPECT_GT(count, 0u);
        }
        uint32_t count = 0;
        EXPECT_EQ(kvs_get_erase_count(4, &count), KVSTORE_ERROR_INVALID_ARGUMENT);
    }, 4);
}

}  // namespace
}  // namespace kvstore::testing
