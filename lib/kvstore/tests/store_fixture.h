// Small helpers shared by the store's tests: a flash, a mounted and assigned store, remounting.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <kvstore/kvstore.h>
#include <molt/core/testing/testing.h>

#include "nor_flash_fake.h"

namespace kvstore::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Reads a value of whatever size is stored; empty optional-like result via the return code.
inline int read_value(const char* key, Bytes* out) {
    size_t size = 0;
    int rc = kvs_get(key, nullptr, 0, &size);
    if (rc != KVSTORE_SUCCESS) {
        return rc;
    }
    out->assign(size, 0);
    return kvs_get(key, out->data(), out->size(), nullptr);
}

// Every key of the assigned store, in listing order.
inline std::vector<std::string> list_keys(const char* prefix = nullptr) {
    std::vector<std::string> keys;
    kvs_find_t find;
    EXPECT_EQ(kvs_find(prefix, &find), KVSTORE_SUCCESS);
    char key[KVSTORE_MAX_KEY_LENGTH + 1];
    int rc;
    while ((rc = kvs_find_next(&find, key, sizeof(key))) == KVSTORE_SUCCESS) {
        keys.emplace_back(key);
    }
    EXPECT_EQ(rc, KVSTORE_ERROR_ITEM_NOT_FOUND);
    kvs_find_close(&find);
    return keys;
}

// A store on its own flash, assigned for the global calls; remount() simulates a restart.
class StoreOnFlash {
public:
    explicit StoreOnFlash(size_t sectors = 16, uint64_t seed = 1) : flash_(sectors, seed) { mount(); }
    ~StoreOnFlash() { kvs_logkvs_free(store_); }

    bool mount() {
        kvs_logkvs_free(store_);
        store_ = kvs_logkvs_create(flash_.device());
        kvs_assign(store_);
        return store_ != nullptr;
    }
    bool remount() { return mount(); }
    void unmount() {
        kvs_logkvs_free(store_);
        store_ = nullptr;
    }

    NorFlashFake& flash() { return flash_; }
    kvs_t* store() { return store_; }
    kvs_stats_t stats() {
        kvs_stats_t stats{};
        EXPECT_EQ(kvs_get_stats(&stats), KVSTORE_SUCCESS);
        return stats;
    }

private:
    NorFlashFake flash_;
    kvs_t* store_ = nullptr;
};

// Runs `body` as firmware (a task on a fresh simulated core, with the firmware heap) on a store
// over a flash of `sectors` sectors; checks afterwards that the store broke no flash rule.
inline void with_store(const std::function<void(StoreOnFlash&)>& body, size_t sectors = 16,
                       uint64_t seed = 1) {
    molt::testing::run_ok([&] {
        StoreOnFlash store(sectors, seed);
        ASSERT_NE(store.store(), nullptr);
        body(store);
        EXPECT_EQ(store.flash().misuse_count(), 0u) << store.flash().misuse_report();
    });
}

}  // namespace kvstore::testing
