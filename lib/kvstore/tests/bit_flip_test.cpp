// One damaged record costs at most that record. A partition is populated by a settings-like
// workload (overwrites, deletes, compactions); then every bit of every record in it is flipped
// in turn, the store is mounted again and every key is compared with a model: all keys but the
// one whose record was hit hold their newest value, that one holds a value it had before (or is
// absent), nothing else appears, and the store goes on taking writes. The seed of the workload
// and the number of cases are printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <kvstore/kvstore.h>

#include "store_fixture.h"

namespace kvstore::testing {
namespace {

constexpr size_t kSectors = 4;
constexpr size_t kSectorHeader = 32;

struct History {
    std::map<std::string, Bytes> now;                // the newest state
    std::map<std::string, std::vector<Bytes>> ever;  // every value each key had
};

History populate(uint32_t seed) {
    History h;
    std::mt19937 random(seed);
    for (int i = 0; i < 500; ++i) {
        const std::string key = "Setting" + std::to_string(random() % 14);
        if (random() % 10 == 0) {
            const int rc = kvs_delete(key.c_str());
            EXPECT_TRUE(rc == KVSTORE_SUCCESS || rc == KVSTORE_ERROR_ITEM_NOT_FOUND);
            h.now.erase(key);
            continue;
        }
        Bytes value(1 + random() % (random() % 8 == 0 ? 200 : 24));
        for (uint8_t& b : value) {
            b = static_cast<uint8_t>(random());
        }
        EXPECT_EQ(kvs_set(key.c_str(), value.data(), value.size()), KVSTORE_SUCCESS);
        h.now[key] = value;
        h.ever[key].push_back(value);
    }
    return h;
}

// End of the written part of a sector: the last byte that is not erased, rounded up.
size_t used_end(const std::vector<uint8_t>& flash, size_t sector) {
    const size_t base = sector * NorFlashFake::kSectorSize;
    size_t end = NorFlashFake::kSectorSize;
    while (end > 0 && flash[base + end - 1] == 0xFF) {
        --end;
    }
    return end;
}

TEST(BitFlip, EveryBitOfEveryRecordCostsAtMostThatRecord) {
    const uint32_t seed = std::random_device{}();
    std::printf("bit-flip sweep: workload seed %u\n", seed);
    RecordProperty("seed", std::to_string(seed));
    size_t cases = 0, damaged_seen = 0, fell_back = 0;
    molt::testing::run_ok([&] {
        NorFlashFake flash(kSectors, seed);
        kvs_t* store = kvs_logkvs_create(flash.device());
        ASSERT_NE(store, nullptr);
        kvs_assign(store);
        const History h = populate(seed);
        kvs_stats_t stats{};
        ASSERT_EQ(kvs_get_stats(&stats), KVSTORE_SUCCESS);
        EXPECT_GT(stats.compactions, 0u) << "the workload should turn the log round";
        kvs_logkvs_free(store);
        const std::vector<uint8_t> pristine = flash.contents();

        for (size_t sector = 0; sector < kSectors; ++sector) {
            const size_t base = sector * NorFlashFake::kSectorSize;
            // The records, and a little of the erased space behind them.
            const size_t end = std::min(used_end(pristine, sector) + 16, NorFlashFake::kSectorSize);
            for (size_t offset = kSectorHeader; offset < end; ++offset) {
                for (unsigned bit = 0; bit < 8; ++bit) {
                    SCOPED_TRACE("seed " + std::to_string(seed) + ", sector " +
                                 std::to_string(sector) + ", byte " + std::to_string(offset) +
                                 ", bit " + std::to_string(bit));
                    flash.contents() = pristine;
                    flash.contents()[base + offset] ^= static_cast<uint8_t>(1u << bit);
                    store = kvs_logkvs_create(flash.device());
                    ASSERT_NE(store, nullptr);
                    kvs_assign(store);
                    ++cases;
                    kvs_stats_t s{};
                    ASSERT_EQ(kvs_get_stats(&s), KVSTORE_SUCCESS);
                    EXPECT_LE(s.damaged_records, 1u);
                    damaged_seen += s.damaged_records;
                    std::vector<std::string> differing;
                    for (const std::string& key : list_keys()) {
                        if (h.ever.count(key) == 0) {
                            ADD_FAILURE() << "a key never written: " << key;
                        }
                    }
                    for (const auto& [key, values] : h.ever) {
                        Bytes read;
                        const int rc = read_value(key.c_str(), &read);
                        std::optional<Bytes> got;
                        if (rc == KVSTORE_SUCCESS) {
                            got = read;
                        } else {
                            ASSERT_EQ(rc, KVSTORE_ERROR_ITEM_NOT_FOUND) << key;
                        }
                        auto it = h.now.find(key);
                        std::optional<Bytes> want;
                        if (it != h.now.end()) {
                            want = it->second;
                        }
                        if (got == want) {
                            continue;
                        }
                        differing.push_back(key);
                        bool known = !got.has_value();
                        for (const Bytes& v : values) {
                            known = known || *got == v;
                        }
                        EXPECT_TRUE(known) << key << " holds a value it never had";
                    }
                    EXPECT_LE(differing.size(), 1u)
                        << "more than the damaged record's key changed: " << differing.size();
                    fell_back += differing.size();
                    // The store goes on: a write lands and survives a restart.
                    if (cases % 16 == 0) {
                        const Bytes v = bytes_of("after");
                        EXPECT_EQ(kvs_set("AfterDamage", v.data(), v.size()), KVSTORE_SUCCESS);
                        kvs_logkvs_free(store);
                        store = kvs_logkvs_create(flash.device());
                        kvs_assign(store);
                        Bytes read;
                        EXPECT_EQ(read_value("AfterDamage", &read), KVSTORE_SUCCESS);
                        EXPECT_EQ(read, v);
                    }
                    kvs_logkvs_free(store);
                    if (HasFailure()) {
                        return;
                    }
                }
            }
        }
        EXPECT_EQ(flash.misuse_count(), 0u) << flash.misuse_report();
    });
    std::printf("bit-flip sweep: %zu cases (every bit of the records of %zu sectors), %zu "
                "damaged records skipped, %zu keys fell back to an older value\n",
                cases, kSectors, damaged_seen, fell_back);
    RecordProperty("cases", std::to_string(cases));
    EXPECT_GT(cases, 10000u);
}

}  // namespace
}  // namespace kvstore::testing
