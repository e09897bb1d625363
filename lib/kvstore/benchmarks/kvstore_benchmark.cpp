// Latency of set and get, and mount time, on the 4096-byte-sector NOR flash fake: host time as
// measured by Google Benchmark, flash work as counters per operation (page programs, sector
// erases, read calls, bytes read). "Full" means the live data is at the store's capacity and
// every sector has been written.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <kvstore/kvstore.h>
#include <molt/core/testing/testing.h>

#include "nor_flash_fake.h"

namespace {

using kvstore::testing::NorFlashFake;

constexpr size_t kSectors = 16;  // a 64 KiB partition

std::string key_name(size_t i) {
    char key[32];
    std::snprintf(key, sizeof(key), "Setting%04zu", i);
    return key;
}

// A flash holding a store with `keys` 4-byte values (all of them when `full`: as many as fit),
// after enough overwrites that every sector has been used.
struct Prepared {
    std::unique_ptr<NorFlashFake> flash;
    kvs_t* store = nullptr;
    size_t keys = 0;
};

Prepared prepare(bool full, size_t keys) {
    Prepared p;
    p.flash = std::make_unique<NorFlashFake>(kSectors);
    p.store = kvs_logkvs_create(p.flash->device());
    kvs_assign(p.store);
    uint32_t value = 0;
    for (size_t i = 0; full || i < keys; ++i) {
        if (kvs_set(key_name(i).c_str(), &value, sizeof(value)) != KVSTORE_SUCCESS) {
            break;
        }
        ++p.keys;
    }
    std::mt19937 random(1);
    for (int i = 0; i < 20000; ++i) {
        ++value;
        (void)kvs_set(key_name(random() % p.keys).c_str(), &value, sizeof(value));
    }
    return p;
}

void add_flash_counters(benchmark::State& state, const NorFlashFake::Counters& c) {
    using benchmark::Counter;
    const double n = static_cast<double>(state.iterations());
    state.counters["page_programs"] = Counter(static_cast<double>(c.page_programs) / n);
    state.counters["erases"] = Counter(static_cast<double>(c.erases) / n);
    state.counters["reads"] = Counter(static_cast<double>(c.reads) / n);
    state.counters["read_bytes"] = Counter(static_cast<double>(c.read_bytes) / n);
}

// Overwrites of settings in random order with a new 4-byte value each time (compaction
// included, on average).
void BM_Set(benchmark::State& state) {
    const bool full = state.range(0) == 0;
    Prepared p = prepare(full, static_cast<size_t>(state.range(0)));
    p.flash->reset_counters();
    uint32_t value = 1u << 24;
    std::minstd_rand random(7);
    for (auto _ : state) {
        ++value;
        int rc = kvs_set(key_name(random() % p.keys).c_str(), &value, sizeof(value));
        if (rc != KVSTORE_SUCCESS) {
            state.SkipWithError(kvs_strerror(rc));
            break;
        }
    }
    add_flash_counters(state, p.flash->counters());
    state.counters["keys"] = static_cast<double>(p.keys);
    kvs_logkvs_free(p.store);
}
BENCHMARK(BM_Set)->Arg(8)->Arg(0)->ArgName("keys(0=full)");

void BM_Get(benchmark::State& state) {
    const bool full = state.range(0) == 0;
    Prepared p = prepare(full, static_cast<size_t>(state.range(0)));
    p.flash->reset_counters();
    size_t i = 0;
    for (auto _ : state) {
        uint32_t value = 0;
        int rc = kvs_get(key_name(i++ % p.keys).c_str(), &value, sizeof(value), nullptr);
        if (rc != KVSTORE_SUCCESS) {
            state.SkipWithError(kvs_strerror(rc));
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    add_flash_counters(state, p.flash->counters());
    state.counters["keys"] = static_cast<double>(p.keys);
    kvs_logkvs_free(p.store);
}
BENCHMARK(BM_Get)->Arg(8)->Arg(0)->ArgName("keys(0=full)");

// Mounting (the scan that rebuilds the index), as at every start.
void BM_Mount(benchmark::State& state) {
    const bool full = state.range(0) == 0;
    Prepared p = prepare(full, static_cast<size_t>(state.range(0)));
    kvs_logkvs_free(p.store);
    p.flash->reset_counters();
    for (auto _ : state) {
        kvs_t* store = kvs_logkvs_create(p.flash->device());
        if (store == nullptr) {
            state.SkipWithError("mount failed");
            break;
        }
        kvs_logkvs_free(store);
    }
    add_flash_counters(state, p.flash->counters());
    state.counters["keys"] = static_cast<double>(p.keys);
}
BENCHMARK(BM_Mount)->Arg(8)->Arg(0)->ArgName("keys(0=full)")->Unit(benchmark::kMicrosecond);

}  // namespace

// The store runs as firmware: on the firmware heap, in a task of a simulated core.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    molt::testing::Run run = molt::testing::run([] { benchmark::RunSpecifiedBenchmarks(); },
                                                molt::testing::kDefaultPriority,
                                                UINT64_C(1) << 62);
    benchmark::Shutdown();
    if (!run.finished) {
        std::fprintf(stderr, "benchmark run stopped: %s\n", run.message.c_str());
        return 1;
    }
    return 0;
}
