// Power loss at every flash operation of a scripted workload. For each operation number n the
// workload runs on a fresh flash with the power cut after operation n (once cleanly, once with
// operation n torn the way the simulated chip's flash tears: random bits of a page or a sector);
// then the store is mounted again and must hold, for every key, the value of its last
// acknowledged set (or its absence after an acknowledged delete), a call that answered success
// while the power went included — only the key of a call that did not answer success may instead
// hold its new value. Afterwards the store must still take writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <kvstore/kvstore.h>
#include <molt/core/testing/testing.h>

#include "store_fixture.h"

namespace kvstore::testing {
namespace {

struct Step {
    std::string key;
    std::optional<Bytes> value;  // none: delete
};

using Model = std::map<std::string, Bytes>;

struct Workload {
    const char* name;
    size_t sectors;
    std::vector<Step> steps;
};

// Settings-like churn: a dozen keys, mostly small values, some spanning several pages, repeated
// values, deletes of present and absent keys.
Workload make_workload(const char* name, size_t sectors, uint64_t seed, int length) {
    Workload workload{name, sectors, {}};
    std::mt19937_64 random(seed);
    for (int i = 0; i < length; ++i) {
        std::string key = "Setting" + std::to_string(random() % 12);
        unsigned kind = random() % 100;
        if (kind < 15) {
            workload.steps.push_back({key, std::nullopt});
            continue;
        }
        size_t size = kind < 25 ? 300 + random() % 500 : 1 + random() % 60;
        Bytes value(size);
        for (uint8_t& byte : value) {
            byte = static_cast<uint8_t>(random());
        }
        if (kind >= 95 && !workload.steps.empty() && workload.steps.back().value) {
            // the same value again: must not disturb anything
            key = workload.steps.back().key;
            value = *workload.steps.back().value;
        }
        workload.steps.push_back({key, value});
    }
    return workload;
}

struct CutOutcome {
    bool cut_happened = false;
    bool in_flight_new = false;  // the key in flight holds its new state
    bool acknowledged = false;   // the call in which the power went answered success
};

// Compares the store with the model; `in_flight` is the step that was cut, if any.
void expect_store_matches(const Model& model, const Step* in_flight, CutOutcome* outcome) {
    std::vector<std::string> keys = list_keys();
    for (const std::string& key : keys) {
        bool known = model.count(key) != 0 || (in_flight != nullptr && in_flight->key == key);
        EXPECT_TRUE(known) << "a key never written: " << key;
    }
    for (const auto& [key, value] : model) {
        if (in_flight != nullptr && in_flight->key == key) {
            continue;
        }
        Bytes read;
        ASSERT_EQ(read_value(key.c_str(), &read), KVSTORE_SUCCESS) << "lost key " << key;
        EXPECT_EQ(read, value) << "wrong value of " << key;
    }
    if (in_flight != nullptr) {
        auto old_it = model.find(in_flight->key);
        Bytes read;
        int rc = read_value(in_flight->key.c_str(), &read);
        std::optional<Bytes> now;
        if (rc == KVSTORE_SUCCESS) {
            now = read;
        } else {
            ASSERT_EQ(rc, KVSTORE_ERROR_ITEM_NOT_FOUND);
        }
        std::optional<Bytes> before;
        if (old_it != model.end()) {
            before = old_it->second;
        }
        bool is_before = now == before;
        bool is_after = now == in_flight->value;
        EXPECT_TRUE(is_before || is_after) << "the key in flight " << in_flight->key
                                           << " holds neither its old nor its new state";
        if (outcome != nullptr) {
            outcome->in_flight_new = is_after && !is_before;
        }
    }
}

// Applies a step that succeeded to the model.
void apply_step(Model* model, const Step& step) {
    if (step.value) {
        (*model)[step.key] = *step.value;
    } else {
        model->erase(step.key);
    }
}

// Runs the workload; with `cut` set, cuts the power after that many operations and checks the
// store after remounting. Returns the number of flash operations the run made.
uint64_t run(const Workload& workload, std::optional<std::pair<uint64_t, CutMode>> cut,
             uint32_t* compactions, CutOutcome* outcome) {
    NorFlashFake flash(workload.sectors, cut ? cut->first : 0);
    kvs_t* store = kvs_logkvs_create(flash.device());
    EXPECT_NE(store, nullptr);
    kvs_assign(store);
    if (cut) {
        flash.cut_power_after(cut->first, cut->second);
    }
    Model model;
    const Step* in_flight = nullptr;
    bool power_went = false;
    for (const Step& step : workload.steps) {
        int rc = step.value ? kvs_set(step.key.c_str(), step.value->data(), step.value->size())
                            : kvs_delete(step.key.c_str());
        if (!flash.powered()) {
            // The power went during the call. If the call still answered success the write was
            // acknowledged and must be there after the restart like every earlier one;
            // otherwise the key may hold its old or its new state.
            const bool acknowledged =
                rc == KVSTORE_SUCCESS || (!step.value && rc == KVSTORE_ERROR_ITEM_NOT_FOUND);
            if (acknowledged) {
                apply_step(&model, step);
                if (outcome != nullptr) {
                    outcome->acknowledged = true;
                }
            } else {
                in_flight = &step;
            }
            power_went = true;
            break;
        }
        if (!step.value && rc == KVSTORE_ERROR_ITEM_NOT_FOUND) {
            EXPECT_EQ(model.count(step.key), 0u);
            continue;
        }
        EXPECT_TRUE(rc == KVSTORE_SUCCESS || rc == KVSTORE_ERROR_MEDIA_FULL) << kvs_strerror(rc);
        if (rc == KVSTORE_SUCCESS) {
            apply_step(&model, step);
        }
    }
    kvs_stats_t stats{};
    EXPECT_EQ(kvs_get_stats(&stats), KVSTORE_SUCCESS);
    if (compactions != nullptr) {
        *compactions = stats.compactions;
    }
    uint64_t operations = flash.operations();
    kvs_logkvs_free(store);
    EXPECT_EQ(flash.misuse_count(), 0u) << flash.misuse_report();
    if (!cut) {
        return operations;
    }
    outcome->cut_happened = power_went;

    // Restart.
    flash.restore_power();
    store = kvs_logkvs_create(flash.device());
    EXPECT_NE(store, nullptr);
    kvs_assign(store);
    expect_store_matches(model, in_flight, outcome);

    // The store goes on: settle the key in flight, write a new key, and look again after
    // another restart.
    if (in_flight != nullptr) {
        Step settle{in_flight->key, bytes_of("settled")};
        EXPECT_EQ(kvs_set(settle.key.c_str(), settle.value->data(), settle.value->size()),
                  KVSTORE_SUCCESS);
        apply_step(&model, settle);
    }
    Step extra{"AfterRestart", bytes_of("written after the cut")};
    EXPECT_EQ(kvs_set(extra.key.c_str(), extra.value->data(), extra.value->size()), KVSTORE_SUCCESS);
    apply_step(&model, extra);
    kvs_logkvs_free(store);
    store = kvs_logkvs_create(flash.device());
    kvs_assign(store);
    expect_store_matches(model, nullptr, outcome);
    kvs_logkvs_free(store);
    EXPECT_EQ(flash.misuse_count(), 0u) << flash.misuse_report();
    return operations;
}

class PowerLossTest : public ::testing::TestWithParam<int> {};

const Workload& workload_for(int which) {
    static const Workload workloads[] = {
        make_workload("settings churn on 4 sectors", 4, 7, 400),
        make_workload("settings churn on 3 sectors", 3, 11, 300),
    };
    return workloads[which];
}

TEST_P(PowerLossTest, EveryCutPointKeepsTheLastCommittedState) {
    molt::testing::run_ok([&] {
        const Workload& workload = workload_for(GetParam());
        uint32_t compactions = 0;
        uint64_t total = run(workload, std::nullopt, &compactions, nullptr);
        std::printf("%s: %zu steps, %llu flash operations, %u compactions\n", workload.name,
                    workload.steps.size(), static_cast<unsigned long long>(total), compactions);
        ASSERT_GE(compactions, 4u) << "the workload must force several compactions";

        uint64_t cut_points = 0;
        uint64_t new_state = 0, acknowledged = 0;
        for (uint64_t n = 1; n <= total; ++n) {
            for (CutMode mode : {CutMode::Clean, CutMode::Torn}) {
                SCOPED_TRACE("cut after operation " + std::to_string(n) +
                             (mode == CutMode::Torn ? " (torn)" : " (clean)"));
                CutOutcome outcome;
                run(workload, std::make_pair(n, mode), nullptr, &outcome);
                ASSERT_TRUE(outcome.cut_happened);
                if (::testing::Test::HasFailure()) {
                    return;
                }
                ++cut_points;
                new_state += outcome.in_flight_new ? 1 : 0;
                acknowledged += outcome.acknowledged ? 1 : 0;
            }
        }
        std::printf("%s: %llu cut points (%llu operations, clean and torn), key in flight new in "
                    "%llu, acknowledged as the power went in %llu\n",
                    workload.name, static_cast<unsigned long long>(cut_points),
                    static_cast<unsigned long long>(total), static_cast<unsigned long long>(new_state),
                    static_cast<unsigned long long>(acknowledged));
        EXPECT_EQ(cut_points, 2 * total);
    });
}

INSTANTIATE_TEST_SUITE_P(Workloads, PowerLossTest, ::testing::Values(0, 1),
                         [](const auto& info) {
                             return info.param == 0 ? std::string("FourSectors")
                                                    : std::string("ThreeSectors");
                         });

// Power cuts one after another on the same flash, at random points of a random workload: the
// damage of earlier cuts (closed heads, torn records, interrupted compactions, torn erases) is
// still there when the next cut comes.
TEST(PowerLossRepeated, CutAfterCutKeepsTheLastCommittedState) {
    molt::testing::run_ok([] {
        const uint64_t seed = 20261222;
        std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
        std::mt19937_64 random(seed);
        NorFlashFake flash(4, seed);
        Model model;
        uint64_t cuts = 0;
        uint64_t steps = 0;
        for (int cycle = 0; cycle < 400; ++cycle) {
            SCOPED_TRACE("cycle " + std::to_string(cycle));
            kvs_t* store = kvs_logkvs_create(flash.device());
            ASSERT_NE(store, nullptr);
            kvs_assign(store);
            ASSERT_NO_FATAL_FAILURE(expect_store_matches(model, nullptr, nullptr));
            CutMode mode = random() % 2 ? CutMode::Torn : CutMode::Clean;
            flash.cut_power_after(1 + random() % 40, mode);
            while (flash.powered()) {
                Step step{"Setting" + std::to_string(random() % 10), std::nullopt};
                if (random() % 100 >= 15) {
                    Bytes value(random() % 10 == 0 ? 200 + random() % 700 : 1 + random() % 40);
                    for (uint8_t& byte : value) {
                        byte = static_cast<uint8_t>(random());
                    }
                    step.value = value;
                }
                int rc = step.value ? kvs_set(step.key.c_str(), step.value->data(), step.value->size())
                                    : kvs_delete(step.key.c_str());
                ++steps;
                if (!flash.powered()) {
                    kvs_logkvs_free(store);
                    flash.restore_power();
                    store = kvs_logkvs_create(flash.device());
                    ASSERT_NE(store, nullptr);
                    kvs_assign(store);
                    CutOutcome outcome;
                    ASSERT_NO_FATAL_FAILURE(expect_store_matches(model, &step, &outcome));
                    // Learn what the key in flight became.
                    if (outcome.in_flight_new) {
                        apply_step(&model, step);
                    }
                    ++cuts;
                    break;
                }
                if (rc == KVSTORE_SUCCESS) {
                    apply_step(&model, step);
                } else {
                    ASSERT_TRUE(rc == KVSTORE_ERROR_MEDIA_FULL ||
                                (rc == KVSTORE_ERROR_ITEM_NOT_FOUND && !step.value))
                        << kvs_strerror(rc);
                }
            }
            kvs_logkvs_free(store);
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
        EXPECT_EQ(flash.misuse_count(), 0u) << flash.misuse_report();
        std::printf("%llu cuts in a row over %llu steps; erase counts %u %u %u %u\n",
                    static_cast<unsigned long long>(cuts), static_cast<unsigned long long>(steps),
                    flash.erase_count(0), flash.erase_count(1), flash.erase_count(2),
                    flash.erase_count(3));
        EXPECT_EQ(cuts, 400u);
    });
}

}  // namespace
}  // namespace kvstore::testing
