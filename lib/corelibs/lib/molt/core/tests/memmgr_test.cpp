// The firmware heap: block costs, splitting, coalescing, zero-fill, statistics, thread trace and
// the named crashes.
#include <molt/core/memmgr.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <molt/core/testing/testing.h>
#include <molt_hal/memory.h>

namespace {

using molt::testing::run_crash;
using molt::testing::run_ok;

// Two calls to memmgr_heap_get_free_blocks: with a null buffer it only reports how many free
// blocks there are, which sizes the vector, and the second call fills it. The last resize sets the
// length to the count the second call returned.
std::vector<MoltHeapFreeBlock> free_blocks() {
    std::vector<MoltHeapFreeBlock> blocks(memmgr_heap_get_free_blocks(nullptr, 0));
    blocks.resize(memmgr_heap_get_free_blocks(blocks.data(), blocks.size()));
    return blocks;
}

bool all_zero(const void* p, size_t n) {
    const auto* bytes = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; i++) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// Each request must cost an 8-byte header plus the payload, rounded up to a multiple of 8, and
// freeing must give back exactly that.
TEST(MemmgrTest, RequestCostsHeaderPlusRoundedPayload) {
    struct Case {
        size_t request;
        size_t cost;
    };
    // The pairs sit on both sides of the rounding steps: 8 + 8 = 16 fits exactly, 9 + 8 = 17 goes
    // up to 24, and 100 + 8 = 108 goes up to 112.
    const Case cases[] = {{1, 16}, {8, 16}, {9, 24}, {16, 24}, {17, 32}, {100, 112}};
    run_ok([&] {
        for (const Case& c : cases) {
            // Measured afresh for each case, so a block that is not fully returned shows up at the
            // request that lost it.
            const size_t before = memmgr_get_free_heap();
            void* p = molt_malloc(c.request);
            EXPECT_EQ(before - memmgr_get_free_heap(), c.cost) << "request " << c.request;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
            molt_free(p);
            EXPECT_EQ(memmgr_get_free_heap(), before);
        }
    });
}

TEST(MemmgrTest, TotalIsTheAlignedRegionAndStatisticsFollowUse) {
    run_ok([] {
        EXPECT_EQ(memmgr_get_total_heap(), MOLT_HAL_MEMORY_HEAP_SIZE - 8);
        EXPECT_EQ(xPortGetTotalHeapSize(), memmgr_get_total_heap());
        const size_t free_before = memmgr_get_free_heap();
        // 100000 + 8 = 100008 is already a multiple of 8, so no rounding is added to the cost.
        void* big = molt_malloc(100000);
        const size_t low = memmgr_get_free_heap();
        EXPECT_EQ(free_before - low, 100008u);
        molt_free(big);
        EXPECT_EQ(memmgr_get_free_heap(), free_before);
        EXPECT_EQ(xPortGetFreeHeapSize(), free_before);
        // Only an upper bound: the minimum is a low-water mark, and earlier allocations may have
        // pushed it below this one.
        EXPECT_LE(memmgr_get_minimum_free_heap(), low);
        EXPECT_EQ(xPortGetMinimumEverFreeHeapSize(), memmgr_get_minimum_free_heap());
        EXPECT_EQ(memmgr_pool_get_free(), 0u);
        EXPECT_EQ(memmgr_pool_get_max_block(), 0u);
    });
}

// Freeing the middle one of three adjacent blocks has to join it with both neighbours in one go.
TEST(MemmgrTest, NeighbouringFreesCoalesce) {
    run_ok([] {
        auto* a = static_cast<uint8_t*>(molt_malloc(40));
        auto* b = static_cast<uint8_t*>(molt_malloc(40));
        auto* c = static_cast<uint8_t*>(molt_malloc(40));
        // Holds the space behind c. Without it, freeing c would merge with the free memory after
        // it, and the block counts below would be off by one.
        auto* guard = molt_malloc(8);
        // 40 bytes of payload plus the 8-byte header make 48, so the distances prove that the
        // three blocks touch.
        ASSERT_EQ(b - a, 48);
        ASSERT_EQ(c - b, 48);
        const size_t blocks_before = free_blocks().size();

        molt_free(a);
        molt_free(c);
        // Two separate free blocks, not touching.
        auto blocks = free_blocks();
        ASSERT_EQ(blocks.size(), blocks_before + 2);
        molt_free(b);
        blocks = free_blocks();
        ASSERT_EQ(blocks.size(), blocks_before + 1);  // a, b and c are one block now
        bool found = false;
        for (const MoltHeapFreeBlock& block : blocks) {
            // Free blocks are listed by the address of their header, 8 bytes before the pointer
            // molt_malloc returned.
            if (block.address == a - 8) {
                EXPECT_EQ(block.size, 3u * 48u);
                found = true;
            }
        }
        EXPECT_TRUE(found);
        // The list is in address order, so its last entry is the untouched rest of the heap,
        // expected here to be the largest block.
        EXPECT_EQ(memmgr_heap_get_max_free_block(), blocks.back().size);
        molt_free(guard);
    });
}

// Two equal holes are freed in reverse address order, so a list that simply reused the latest or
// the earliest free would be told apart from one that is sorted.
TEST(MemmgrTest, FreeListIsAddressOrderedAndFirstFit) {
    run_ok([] {
        void* a = molt_malloc(64);
        // keep1 separates the two holes and keep2 separates b from the rest of the heap. Without
        // them the frees would coalesce and there would be only one place to allocate from.
        void* keep1 = molt_malloc(8);
        void* b = molt_malloc(64);
        void* keep2 = molt_malloc(8);
        molt_free(b);
        molt_free(a);
        // The lower of two fitting holes is used first, whatever the order they were freed in.
        EXPECT_EQ(molt_malloc(64), a);
        // The first hole is used up by now, so the same request moves on to the next one.
        EXPECT_EQ(molt_malloc(64), b);
        const auto blocks = free_blocks();
        for (size_t i = 1; i < blocks.size(); i++) {
            EXPECT_LT(blocks[i - 1].address, blocks[i].address);
        }
        molt_free(keep1);
        molt_free(keep2);
    });
}

// A remainder of 16 bytes or less stays with the allocated block, so a small request can cost more
// than its rounded size. Code that predicts the free heap from request sizes must allow for this.
TEST(MemmgrTest, SplitsOnlyWhenMoreThanSixteenBytesRemain) {
    run_ok([] {
        void* hole = molt_malloc(40);  // a 48-byte block
        // Bounds the hole at 48 bytes. If it merged with the rest of the heap, there would always
        // be plenty left over to split off.
        void* guard = molt_malloc(8);
        molt_free(hole);
        size_t before = memmgr_get_free_heap();
        void* whole = molt_malloc(24);  // 32 wanted, 16 would remain: the whole 48 is handed out
        EXPECT_EQ(whole, hole);
        EXPECT_EQ(before - memmgr_get_free_heap(), 48u);
        // Gives the full 48 bytes back, so the second half of the test starts from the same hole.
        molt_free(whole);

        before = memmgr_get_free_heap();
        void* part = molt_malloc(16);  // 24 wanted, 24 remain: split
        EXPECT_EQ(part, hole);
        EXPECT_EQ(before - memmgr_get_free_heap(), 24u);
        molt_free(part);
        molt_free(guard);
    });
}

TEST(MemmgrTest, BlocksAreZeroFilledOnAllocationAndOnFree) {
    run_ok([] {
        auto* p = static_cast<uint8_t*>(molt_malloc(200));
        EXPECT_TRUE(all_zero(p, 200));
        // Fills the block with a non-zero pattern, so that the zeros found after the free can only
        // come from the free itself.
        memset(p, 0xA5, 200);
        // Keeps the freed block apart from the memory behind it: a hole of 208 bytes, which the
        // second request for 200 fills exactly.
        void* guard = molt_malloc(8);
        molt_free(p);
        // The payload is wiped at once (the first 8 bytes now hold the free block's header).
        EXPECT_TRUE(all_zero(p + 8, 200 - 8));
        auto* again = static_cast<uint8_t*>(molt_malloc(200));
        EXPECT_EQ(again, p);
        EXPECT_TRUE(all_zero(again, 200));
        molt_free(again);
        molt_free(guard);
    });
}

TEST(MemmgrTest, CallocReallocStrdup) {
    run_ok([] {
        auto* c = static_cast<uint8_t*>(molt_calloc(4, 8));
        EXPECT_TRUE(all_zero(c, 32));
        molt_free(c);

        auto* p = static_cast<uint8_t*>(molt_malloc(4));
        memcpy(p, "\x01\x02\x03\x04", 4);
        auto* grown = static_cast<uint8_t*>(molt_realloc(p, 64));
        ASSERT_NE(grown, nullptr);
        EXPECT_EQ(memcmp(grown, "\x01\x02\x03\x04", 4), 0);
        // Growing keeps the 4 old bytes and leaves the other 60 zero, so callers see no leftovers
        // in the added part.
        EXPECT_TRUE(all_zero(grown + 4, 60));

        auto* shrunk = static_cast<uint8_t*>(molt_realloc(grown, 2));
        EXPECT_EQ(memcmp(shrunk, "\x01\x02", 2), 0);
        const size_t before = memmgr_get_free_heap();
        EXPECT_EQ(molt_realloc(shrunk, 0), nullptr);
        // The string of 2 bytes had been moved to or cut down to a minimal block: 2 + 8 rounds up
        // to 16. A block still sized for 64 bytes would give back 72.
        EXPECT_EQ(memmgr_get_free_heap() - before, 16u);

        // With no old block, realloc acts as a plain zero-filled malloc.
        auto* fresh = static_cast<uint8_t*>(molt_realloc(nullptr, 10));
        EXPECT_TRUE(all_zero(fresh, 10));
        molt_free(fresh);

        char* copy = molt_strdup("heap text");
        EXPECT_STREQ(copy, "heap text");
        molt_free(copy);
        molt_free(nullptr);  // nothing
    });
}

TEST(MemmgrTest, PrintsEveryFreeBlock) {
    // The printout is captured in the returned run, so it is examined after the body has ended.
    const auto run = run_ok([] {
        void* a = molt_malloc(200);  // a 208-byte hole once freed
        // Stays allocated during the print, so the hole and the rest of the heap remain two
        // separate free blocks.
        void* guard = molt_malloc(8);
        molt_free(a);
        (void)guard;
        memmgr_heap_printf_free_blocks();
    });
    // The hole left by `a` and the rest of the heap. The printer's table (room for 3 entries,
    // a 56-byte block) was taken from the front of the hole before the copy: 152 bytes remain.
    const std::string log = run.log;
    size_t lines = 0;
    // Walks through the log one "A 0x" entry at a time. Each entry must end in a carriage return
    // and line feed and carry its " S " size field before that.
    for (size_t at = log.find("A 0x"); at != std::string::npos; at = log.find("A 0x", at + 1)) {
        const size_t end = log.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_NE(log.substr(at, end - at).find(" S "), std::string::npos);
        lines++;
    }
    EXPECT_EQ(lines, 2u) << log;
    EXPECT_NE(log.find(" S 152\r\n"), std::string::npos) << log;
}

TEST(MemmgrTest, PoolFallsThroughToTheHeap) {
    run_ok([] {
        const size_t before = memmgr_get_free_heap();
        void* p = memmgr_alloc_from_pool(100);
        EXPECT_NE(p, nullptr);
        // The same cost as molt_malloc(100), 108 rounded up to 112, which shows that the block
        // came from the ordinary heap.
        EXPECT_EQ(before - memmgr_get_free_heap(), 112u);
        EXPECT_TRUE(all_zero(p, 100));
    });
}

// Random allocations and frees against a model of the heap: contents survive, statistics add up,
// the free list stays ordered with no two neighbours left unmerged.
TEST(MemmgrTest, RandomWorkloadKeepsTheHeapConsistent) {
    // The seed differs on every run. The trace adds it to any failure message, since it is the
    // starting point needed to repeat that run.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    run_ok([seed] {
        std::mt19937 rng(seed);
        struct Live {
            uint8_t* p;
            size_t n;
            uint8_t fill;
        };
        std::vector<Live> live;
        const size_t start_free = memmgr_get_free_heap();
        for (int step = 0; step < 3000; step++) {
            // Allocates in about two steps out of three, so the number of live blocks tends to
            // grow while frees keep punching holes between them.
            if (live.empty() || rng() % 3 != 0) {
                // About one request in eight may reach 4000 bytes, the others stay within 120. The
                // 1 + keeps the size from ever being zero, which would crash.
                const size_t n = 1 + rng() % (rng() % 8 == 0 ? 4000 : 120);
                auto* p = static_cast<uint8_t*>(molt_malloc(n));
                ASSERT_TRUE(all_zero(p, n));
                // From 1 to 255, never 0, so a live block that was wiped by mistake cannot pass
                // for intact.
                const auto fill = static_cast<uint8_t>(1 + rng() % 255);
                memset(p, fill, n);
                live.push_back({p, n, fill});
            } else {
                const size_t i = rng() % live.size();
                // Checked just before the free: any overlap with another block, or a stray wipe,
                // would have changed some of these bytes.
                for (size_t k = 0; k < live[i].n; k++) {
                    ASSERT_EQ(live[i].p[k], live[i].fill);
                }
                molt_free(live[i].p);
                // Fills the gap with the last entry, so removal needs no shifting. The order of
                // the list does not matter here.
                live[i] = live.back();
                live.pop_back();
            }
        }
        size_t used = 0;
        for (const Live& l : live) {
            // Header plus payload rounded up to 8: for n = 9 this is 24 / 8 * 8 = 24, for n = 1 it
            // is 16 / 8 * 8 = 16.
            used += (l.n + 8 + 7) / 8 * 8;
        }
        EXPECT_GE(start_free - memmgr_get_free_heap(), used);  // plus whole-block hand-outs
        const auto blocks = free_blocks();
        size_t free_sum = 0;
        for (size_t i = 0; i < blocks.size(); i++) {
            free_sum += blocks[i].size;
            if (i > 0) {
                // Strictly less: if one block ended exactly where the next begins, the two would
                // be neighbours that should have been merged.
                EXPECT_LT(static_cast<uint8_t*>(blocks[i - 1].address) + blocks[i - 1].size,
                          static_cast<uint8_t*>(blocks[i].address));
            }
        }
        EXPECT_EQ(free_sum, memmgr_get_free_heap());
        for (const Live& l : live) {
            molt_free(l.p);
        }
        EXPECT_EQ(memmgr_get_free_heap(), start_free);
    });
}

// The trace counts what a thread requested, not what the blocks cost, and only for blocks the
// traced thread allocated.
TEST(MemmgrTest, TracedThreadBalance) {
    run_ok([] {
        KrnTask self = krn_task_get_current();
        // A thread without tracing reports a special value, so it can be told from a traced thread
        // that holds 0 bytes.
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), MEMMGR_THREAD_NOT_TRACED);
        memmgr_heap_enable_thread_trace(self);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0u);

        void* a = molt_malloc(10);
        void* b = molt_malloc(100);
        // 10 + 100 as requested. The blocks themselves take 24 + 112 = 136 bytes.
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 110u);
        molt_free(a);
        molt_free(b);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0u);

        // Freed by another thread: no longer counted, even once the address is handed out again
        // to someone else.
        void* handed_over = molt_malloc(50);
        void* kept = molt_malloc(7);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 57u);
        void* reused = nullptr;
        bool done = false;
        // Other is never traced. It frees a block that belongs to the traced thread and then takes
        // the same size again.
        molt::testing::spawn("Other", 20, [&] {
            molt_free(handed_over);
            reused = molt_malloc(50);
            done = true;
        });
        // The lambda works on locals of this body by reference, so the body must not go on, let
        // alone end, before done is set.
        while (!done) {
            krn_delay(1);
        }
        // First fit gives Other the very same address, which sets up the case where a count kept
        // by address alone would go wrong.
        EXPECT_EQ(reused, handed_over);
        // 57 - 50: only the block kept is still counted, although the other address is in use
        // again.
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 7u);
        molt_free(kept);
        // This thread frees a block that Other allocated. Its own balance must stay at 0 and not
        // drop below it.
        molt_free(reused);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0u);

        memmgr_heap_disable_thread_trace(self);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), MEMMGR_THREAD_NOT_TRACED);
    });
}

TEST(MemmgrTest, UntracedThreadsAreNotRecorded) {
    run_ok([] {
        KrnTask self = krn_task_get_current();
        memmgr_heap_enable_thread_trace(self);
        size_t other_memory = 0;
        bool done = false;
        KrnTask other = molt::testing::spawn("Other", 20, [&] {
            void* p = molt_malloc(30);
            // Asked from inside Other while it holds 30 bytes, so tracing of another thread is on
            // at that moment.
            other_memory = memmgr_heap_get_thread_memory(krn_task_get_current());
            molt_free(p);
            done = true;
        });
        while (!done) {
            krn_delay(1);
        }
        (void)other;
        EXPECT_EQ(other_memory, MEMMGR_THREAD_NOT_TRACED);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0u);
        memmgr_heap_disable_thread_trace(self);
    });
}

// ---- crashes: one per test (a crash halts the core for good) ----

struct CrashCase {
    const char* name;
    const char* message;
    // A plain function pointer, so the bodies cannot capture anything and put their results in
    // g_sink.
    void (*body)();
};

void* g_sink;

// CallocOverflow multiplies to 0x100010000, which does not fit in 32 bits. Cut to 32 bits it would
// be 65536, a size this heap can serve, so the expected crash shows that the product is not taken
// wrapped.
const CrashCase kCrashCases[] = {
    {"MallocZero", "malloc(0)", [] { g_sink = molt_malloc(0); }},
    {"MoreThanFree", "out of memory", [] { g_sink = molt_malloc(memmgr_get_free_heap() + 1); }},
    {"TopBitSize", "out of memory", [] { g_sink = molt_malloc(size_t(0x80000000u)); }},
    {"NoFittingBlock", "out of memory",
     [] {
         // Plenty free in total, but in holes too small for the request.
         std::vector<void*> blocks;
         const size_t chunk = 4000;
         while (memmgr_get_free_heap() > 2 * chunk + 64) {
             blocks.push_back(molt_malloc(chunk));
         }
         // Freeing every second block leaves allocated ones in between, so these holes cannot
         // coalesce. Each is 4000 + 8 = 4008 bytes, while the request below needs 8008.
         for (size_t i = 0; i < blocks.size(); i += 2) {
             molt_free(blocks[i]);
         }
         g_sink = molt_malloc(2 * chunk);
     }},
    {"CallocOverflow", "out of memory", [] { g_sink = molt_calloc(0x10000, 0x10001); }},
    {"CallocZero", "malloc(0)", [] { g_sink = molt_calloc(0, 8); }},
    {"MallocInIsr", "memmgt in ISR",
     [] { molt::testing::in_interrupt(1, [] { g_sink = molt_malloc(8); }); }},
    {"FreeInIsr", "memmgt in ISR",
     [] {
         // Allocated outside the interrupt, so that the crash can only come from the free.
         void* p = molt_malloc(8);
         molt::testing::in_interrupt(1, [p] { molt_free(p); });
     }},
    {"DoubleFree", "molt_check failed",
     [] {
         void* p = molt_malloc(24);
         void* guard = molt_malloc(8);
         molt_free(p);
         // The block is already on the free list. The crash happens here, so the guard is never
         // released.
         molt_free(p);
         molt_free(guard);
     }},
    {"DoubleFreeAfterMerge", "molt_check failed",
     [] {
         void* a = molt_malloc(24);
         void* b = molt_malloc(24);
         void* guard = molt_malloc(8);
         // Each block takes 24 + 8 = 32 bytes. After both frees there is one 64-byte block, and
         // b's old header lies in the middle of it.
         molt_free(a);
         molt_free(b);  // merged into a's block
         molt_free(b);
         molt_free(guard);
     }},
    {"CorruptedHeader", "molt_check failed",
     [] {
         auto* p = static_cast<uint32_t*>(molt_malloc(24));
         // Overwrites the word right before the payload. The top bit marks the block as allocated,
         // and the remaining 3 is neither a multiple of 8 nor enough for the header alone.
         p[-1] = 0x80000003u;  // allocated, but an impossible size
         molt_free(p);
     }},
    {"ForeignPointer", "molt_check failed",
     [] {
         // uint64_t keeps the pointer 8-byte aligned, and starting at element 2 leaves room in
         // front, so reading a header there stays inside the array.
         static uint64_t outside[4];
         molt_free(&outside[2]);
     }},
    {"StrdupNone", "molt_check failed", [] { g_sink = molt_strdup(nullptr); }},
};

// Found by GoogleTest through the argument type. Without it a failing case would be printed as the
// raw bytes of the struct.
void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class MemmgrCrashTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(MemmgrCrashTest, CrashesWithItsMessage) {
    const CrashCase& c = GetParam();
    const auto run = run_crash(c.body, c.message);
    EXPECT_NE(run.log.find(std::string("[CRASH]")), std::string::npos);
}

// The case name becomes part of the test name, so each must be unique and made of letters, digits
// or underscores only.
INSTANTIATE_TEST_SUITE_P(Misuse, MemmgrCrashTest, ::testing::ValuesIn(kCrashCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MemmgrTest, OtherRegionIdsAreAMisuse) {
    run_crash([] { g_sink = (void*)molt_hal_memory_get_region(MoltHalMemoryRegionId(1)); },
              "molt_check failed");
}

}  // namespace
