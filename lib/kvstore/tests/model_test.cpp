// Randomised runs against a std::map model: sets of all sizes, overwrites, deletes, reads,
// listings and remounts. Seeds are fixed and printed; every run is done twice and must leave the
// same flash image.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <kvstore/kvstore.h>

#include "../src/format.h"
#include "store_fixture.h"

namespace kvstore::testing {
namespace {

struct RunResult {
    std::vector<uint8_t> image;
    uint32_t compactions = 0;
    size_t operations = 0;
};

// One randomised run; stops the test at the first disagreement with the model.
void run_against_model(uint64_t seed, size_t sectors, int steps, RunResult* result) {
    // The seed feeds both the fake flash and the generator below, so a run can be repeated
    // exactly.
    StoreOnFlash s(sectors, seed);
    ASSERT_NE(s.store(), nullptr);
    std::mt19937_64 random(seed);
    std::map<std::string, Bytes> model;
    // Few keys for thousands of steps, so overwrites, deletes of existing keys and reads of
    // missing ones come up often.
    const int key_count = 48;
    auto pick_key = [&] { return "key/" + std::to_string(random() % key_count); };
    // Out of eight draws, on average one gives an empty value, one comes within 299 bytes of the
    // maximum, two lie between 0 and 299, and four between 1 and 16.
    auto pick_size = [&]() -> size_t {
        switch (random() % 8) {
            case 0: return 0;
            case 1: return KVSTORE_MAX_VALUE_SIZE - random() % 300;
            case 2:
            case 3: return random() % 300;
            default: return 1 + random() % 16;
        }
    };
    uint32_t compactions = 0;
    for (int step = 0; step < steps; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // Shares of the steps: 55 % sets, 20 % deletes, 20 % reads, 3 % listings and 2 % remounts.
        unsigned action = random() % 100;
        std::string key = pick_key();
        if (action < 55) {
            Bytes value(pick_size());
            for (uint8_t& byte : value) {
                byte = static_cast<uint8_t>(random());
            }
            int rc = kvs_set(key.c_str(), value.data(), value.size());
            if (rc == KVSTORE_ERROR_MEDIA_FULL) {
                // Only when the live data would exceed the capacity.
                kvs_stats_t stats = s.stats();
                // The new record replaces the old one, so the old size is taken off first. With a
                // capacity of 1200 and 1000 live bytes, going from a record of 100 to one of 400
                // needs 1300, and the refusal is right. The model is not changed, so the old value
                // must still be found later.
                size_t old = model.count(key) ? record_size(key.size(), model[key].size()) : 0;
                EXPECT_GT(stats.live_bytes - old + record_size(key.size(), value.size()),
                          stats.capacity_bytes);
            } else {
                ASSERT_EQ(rc, KVSTORE_SUCCESS);
                model[key] = value;
            }
        } else if (action < 75) {
            int rc = kvs_delete(key.c_str());
            // erase() returns how many entries it removed, 1 or 0, and so tells whether the store
            // had to find the key. The model is updated in the same step.
            ASSERT_EQ(rc, model.erase(key) ? KVSTORE_SUCCESS : KVSTORE_ERROR_ITEM_NOT_FOUND);
        } else if (action < 95) {
            Bytes read;
            int rc = read_value(key.c_str(), &read);
            auto it = model.find(key);
            if (it == model.end()) {
                ASSERT_EQ(rc, KVSTORE_ERROR_ITEM_NOT_FOUND);
            } else {
                ASSERT_EQ(rc, KVSTORE_SUCCESS);
                ASSERT_EQ(read, it->second);
            }
        } else if (action < 98) {
            // std::map keeps its keys sorted, so the listing has to match in order as well as in
            // content.
            std::vector<std::string> expected;
            for (const auto& [k, v] : model) {
                expected.push_back(k);
            }
            ASSERT_EQ(list_keys(), expected);
        } else {
            // Read before the remount, because the sum is built from one count per mount.
            compactions += s.stats().compactions;
            ASSERT_TRUE(s.remount());
            ASSERT_EQ(s.stats().keys, model.size());
        }
    }
    compactions += s.stats().compactions;
    ASSERT_TRUE(s.remount());
    for (const auto& [key, value] : model) {
        Bytes read;
        ASSERT_EQ(read_value(key.c_str(), &read), KVSTORE_SUCCESS) << key;
        ASSERT_EQ(read, value) << key;
    }
    ASSERT_EQ(s.stats().keys, model.size());
    EXPECT_EQ(s.flash().misuse_count(), 0u) << s.flash().misuse_report();
    result->image = s.flash().contents();
    result->compactions = compactions;
    result->operations = s.flash().operations();
}

class KvstoreModelTest : public ::testing::TestWithParam<std::pair<uint64_t, size_t>> {};

TEST_P(KvstoreModelTest, AgreesWithAMapAndRepeats) {
    molt::testing::run_ok([&] {
        const auto [seed, sectors] = GetParam();
        std::printf("seed %llu, %zu sectors\n", static_cast<unsigned long long>(seed), sectors);
        RunResult first;
        RunResult second;
        // A failed ASSERT leaves only the function it is in. Without this wrapper the test would
        // carry on and compare unfinished results.
        ASSERT_NO_FATAL_FAILURE(run_against_model(seed, sectors, 4000, &first));
        ASSERT_NO_FATAL_FAILURE(run_against_model(seed, sectors, 4000, &second));
        std::printf("seed %llu: %u compactions, %zu flash operations\n",
                    static_cast<unsigned long long>(seed), first.compactions, first.operations);
        EXPECT_GE(first.compactions, 3u);
        EXPECT_TRUE(first.image == second.image) << "the same seed left a different flash image";
    });
}

INSTANTIATE_TEST_SUITE_P(Seeds, KvstoreModelTest,
                         ::testing::Values(std::make_pair(1u, 16u), std::make_pair(2u, 16u),
                                           std::make_pair(3u, 8u), std::make_pair(4u, 4u),
                                           std::make_pair(5u, 3u)),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores; the first
                             // pair becomes seed1_sectors16.
                             return "seed" + std::to_string(info.param.first) + "_sectors" +
                                    std::to_string(info.param.second);
                         });

}  // namespace
}  // namespace kvstore::testing
