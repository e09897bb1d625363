// The firmware heap: first fit over an address-ordered free list, neighbours coalesced on free,
// every block zero-filled on allocation and on free. All heap work runs with the scheduler
// suspended; interrupts may not allocate.
//
// Headers are 8 bytes on every build: the free-list link is a 32-bit offset from the heap base
// (0: no link, which the first block can never need) and the size is 32 bits with the top bit
// marking an allocated block. Free memory other than the free-block headers is kept zero.
#include <molt/core/memmgr.h>

#include <string.h>

#include <molt/core/allocator.h>
#include <molt/core/check.h>
#include <molt/core/log.h>
#include <molt_hal/memory.h>

namespace {

struct BlockHeader {
    uint32_t pxNextFreeBlock;  // offset of the next free block; 0 while allocated
    uint32_t xBlockSize;       // header included; top bit: allocated
};
static_assert(sizeof(BlockHeader) == 8, "the block header is 8 bytes");

constexpr uint32_t kAlignment = 8;
constexpr uint32_t kHeaderSize = sizeof(BlockHeader);
constexpr uint32_t kMinimumBlockSize = 2 * kHeaderSize;  // split only when more remains
constexpr uint32_t kAllocatedBit = 0x80000000u;

struct ThreadTrace {
    KrnTask thread;
    ThreadTrace* next;
    molt::Map<void*, size_t> blocks;  // live allocations: block address -> requested size
};

struct Heap {
    uint8_t* base = nullptr;  // aligned start: offsets count from here
    BlockHeader* end = nullptr;  // end marker (size 0), terminates the free list
    BlockHeader start = {};      // list head outside the heap; its link is a pointer below
    BlockHeader* first_free = nullptr;
    size_t xFreeBytesRemaining = 0;
    size_t xMinimumEverFreeBytesRemaining = 0;
    size_t total = 0;
    ThreadTrace* traces = nullptr;
};

Heap heap;
uint32_t memmgr_heap_thread_trace_depth = 0;

void region_bounds(uint8_t** aligned_start, uint8_t** aligned_end) {
    const MoltHalMemoryRegion* region = molt_hal_memory_get_region(MoltHalMemoryRegionIdHeap);
    molt_check(region && region->start && region->size_bytes > 4 * kMinimumBlockSize);
    const uintptr_t start = reinterpret_cast<uintptr_t>(region->start);
    const uintptr_t first = (start + kAlignment - 1) & ~uintptr_t(kAlignment - 1);
    const uintptr_t last = (start + region->size_bytes - kHeaderSize) & ~uintptr_t(kAlignment - 1);
    molt_check(last - first < kAllocatedBit);
    *aligned_start = reinterpret_cast<uint8_t*>(first);
    *aligned_end = reinterpret_cast<uint8_t*>(last);
}

// Called with the scheduler suspended (or before it runs).
void heap_init() {
    uint8_t* first = nullptr;
    uint8_t* last = nullptr;
    region_bounds(&first, &last);
    heap.base = first;
    heap.end = reinterpret_cast<BlockHeader*>(last);
    heap.end->pxNextFreeBlock = 0;
    heap.end->xBlockSize = 0;
    auto* block = reinterpret_cast<BlockHeader*>(first);
    block->xBlockSize = static_cast<uint32_t>(last - first);
    block->pxNextFreeBlock = static_cast<uint32_t>(last - first);
    heap.first_free = block;
    heap.total = block->xBlockSize;
    heap.xFreeBytesRemaining = heap.total;
    heap.xMinimumEverFreeBytesRemaining = heap.total;
}

uint32_t offset_of(const BlockHeader* block) {
    return static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(block) - heap.base);
}
BlockHeader* at_offset(uint32_t offset) {
    return reinterpret_cast<BlockHeader*>(heap.base + offset);
}
BlockHeader* next_free(const BlockHeader* block) { return at_offset(block->pxNextFreeBlock); }
uint8_t* block_end(BlockHeader* block) {
    return reinterpret_cast<uint8_t*>(block) + (block->xBlockSize & ~kAllocatedBit);
}

// Puts a free block into the list at its address, merging with free neighbours. Absorbed
// headers are zeroed so that free memory stays zero apart from live headers.
void insert_free(BlockHeader* block) {
    BlockHeader* previous = nullptr;  // none: the list head
    BlockHeader* next = heap.first_free;
    while (next != heap.end && next < block) {
        previous = next;
        next = next_free(next);
    }
    if (next != heap.end && block_end(block) == reinterpret_cast<uint8_t*>(next)) {
        block->xBlockSize += next->xBlockSize;
        block->pxNextFreeBlock = next->pxNextFreeBlock;
        memset(next, 0, kHeaderSize);
    } else {
        block->pxNextFreeBlock = offset_of(next);
    }
    if (previous && block_end(previous) == reinterpret_cast<uint8_t*>(block)) {
        previous->xBlockSize += block->xBlockSize;
        previous->pxNextFreeBlock = block->pxNextFreeBlock;
        memset(block, 0, kHeaderSize);
    } else if (previous) {
        previous->pxNextFreeBlock = offset_of(block);
    } else {
        heap.first_free = block;
    }
}

ThreadTrace* find_trace(KrnTask thread) {
    for (ThreadTrace* t = heap.traces; t; t = t->next) {
        if (t->thread == thread) {
            return t;
        }
    }
    return nullptr;
}

bool is_live_block(const BlockHeader* block) {
    return (block->xBlockSize & kAllocatedBit) && block->pxNextFreeBlock == 0;
}

// The heap state a block pointer handed to free must meet; anything else is a corrupted or
// foreign pointer, or a block freed twice.
BlockHeader* checked_header(void* payload) {
    auto* bytes = static_cast<uint8_t*>(payload);
    molt_check(heap.base && bytes >= heap.base + kHeaderSize &&
               bytes < reinterpret_cast<uint8_t*>(heap.end) &&
               (reinterpret_cast<uintptr_t>(bytes) & (kAlignment - 1)) == 0);
    auto* block = reinterpret_cast<BlockHeader*>(bytes - kHeaderSize);
    molt_check(is_live_block(block));
    const uint32_t size = block->xBlockSize & ~kAllocatedBit;
    molt_check(size >= kMinimumBlockSize && (size & (kAlignment - 1)) == 0 &&
               size <= static_cast<size_t>(reinterpret_cast<uint8_t*>(heap.end) -
                                           reinterpret_cast<uint8_t*>(block)));
    return block;
}

class SchedulerSuspended {
public:
    SchedulerSuspended() { krn_suspend_all(); }
    ~SchedulerSuspended() { krn_resume_all(); }
    SchedulerSuspended(const SchedulerSuspended&) = delete;
    SchedulerSuspended& operator=(const SchedulerSuspended&) = delete;
};

class TraceDepth {
public:
    TraceDepth() { memmgr_heap_thread_trace_depth++; }
    ~TraceDepth() { memmgr_heap_thread_trace_depth--; }
    TraceDepth(const TraceDepth&) = delete;
    TraceDepth& operator=(const TraceDepth&) = delete;
};

bool in_thread() {
    return krn_get_scheduler_state() != KrnSchedulerNotStarted && krn_task_get_current();
}

}  // namespace

extern "C" void* pvPortMalloc(size_t size) {
    if (krn_is_in_isr()) {
        molt_crash("memmgt in ISR");
    }
    void* payload = nullptr;
    {
        SchedulerSuspended suspended;
        if (!heap.base) {
            heap_init();
        }
        if (size == 0) {
            molt_crash("malloc(0)");
        }
        if (size >= kAllocatedBit) {
            molt_crash("out of memory");
        }
        const size_t wanted = (size + kHeaderSize + kAlignment - 1) & ~size_t(kAlignment - 1);
        if (wanted > heap.xFreeBytesRemaining) {
            molt_crash("out of memory");
        }
        BlockHeader* previous = nullptr;
        BlockHeader* block = heap.first_free;
        while (block != heap.end && block->xBlockSize < wanted) {
            previous = block;
            block = next_free(block);
        }
        if (block == heap.end) {
            molt_crash("out of memory");
        }
        BlockHeader* after = next_free(block);
        if (previous) {
            previous->pxNextFreeBlock = block->pxNextFreeBlock;
        } else {
            heap.first_free = after;
        }
        if (block->xBlockSize - wanted > kMinimumBlockSize) {
            auto* rest = reinterpret_cast<BlockHeader*>(reinterpret_cast<uint8_t*>(block) + wanted);
            rest->xBlockSize = block->xBlockSize - static_cast<uint32_t>(wanted);
            block->xBlockSize = static_cast<uint32_t>(wanted);
            insert_free(rest);
        }
        heap.xFreeBytesRemaining -= block->xBlockSize;
        if (heap.xFreeBytesRemaining < heap.xMinimumEverFreeBytesRemaining) {
            heap.xMinimumEverFreeBytesRemaining = heap.xFreeBytesRemaining;
        }
        block->xBlockSize |= kAllocatedBit;
        block->pxNextFreeBlock = 0;
        payload = reinterpret_cast<uint8_t*>(block) + kHeaderSize;

        if (memmgr_heap_thread_trace_depth == 0 && in_thread()) {
            if (ThreadTrace* trace = find_trace(krn_task_get_current())) {
                TraceDepth depth;
                trace->blocks[payload] = size;
            }
        }
    }
    memset(payload, 0, size);
    return payload;
}

extern "C" void vPortFree(void* block) {
    if (krn_is_in_isr()) {
        molt_crash("memmgt in ISR");
    }
    if (!block) {
        return;
    }
    SchedulerSuspended suspended;
    BlockHeader* header = checked_header(block);
    header->xBlockSize &= ~kAllocatedBit;
    heap.xFreeBytesRemaining += header->xBlockSize;
    if (memmgr_heap_thread_trace_depth == 0 && heap.traces) {
        // Whoever frees it, a freed block is no longer anyone's: the address may be handed out
        // again, to another thread.
        TraceDepth depth;
        for (ThreadTrace* t = heap.traces; t; t = t->next) {
            t->blocks.erase(block);
        }
    }
    memset(block, 0, header->xBlockSize - kHeaderSize);
    insert_free(header);
}

extern "C" size_t xPortGetTotalHeapSize(void) {
    if (!heap.base) {
        uint8_t* first = nullptr;
        uint8_t* last = nullptr;
        region_bounds(&first, &last);
        return static_cast<size_t>(last - first);
    }
    return heap.total;
}
extern "C" size_t xPortGetFreeHeapSize(void) {
    return heap.base ? heap.xFreeBytesRemaining : xPortGetTotalHeapSize();
}
extern "C" size_t xPortGetMinimumEverFreeHeapSize(void) {
    return heap.base ? heap.xMinimumEverFreeBytesRemaining : xPortGetTotalHeapSize();
}

extern "C" void* molt_malloc(size_t size) { return pvPortMalloc(size); }
extern "C" void molt_free(void* block) { vPortFree(block); }

extern "C" void* molt_calloc(size_t count, size_t size) {
    // A product beyond 32 bits cannot be served: it is out of memory, never a smaller block.
    const uint64_t bytes = static_cast<uint64_t>(count) * static_cast<uint64_t>(size);
    if ((count != 0 && bytes / count != size) || bytes > UINT32_MAX) {
        molt_crash("out of memory");
    }
    return pvPortMalloc(static_cast<size_t>(bytes));
}

extern "C" void* molt_realloc(void* block, size_t size) {
    if (size == 0) {
        vPortFree(block);
        return nullptr;
    }
    if (!block) {
        return pvPortMalloc(size);
    }
    size_t old_size = 0;
    {
        SchedulerSuspended suspended;
        old_size = (checked_header(block)->xBlockSize & ~kAllocatedBit) - kHeaderSize;
    }
    void* fresh = pvPortMalloc(size);
    memcpy(fresh, block, old_size < size ? old_size : size);
    vPortFree(block);
    return fresh;
}

extern "C" char* molt_strdup(const char* text) {
    molt_check(text);
    const size_t length = strlen(text) + 1;
    auto* copy = static_cast<char*>(pvPortMalloc(length));
    memcpy(copy, text, length);
    return copy;
}

extern "C" size_t memmgr_get_free_heap(void) { return xPortGetFreeHeapSize(); }
extern "C" size_t memmgr_get_total_heap(void) { return xPortGetTotalHeapSize(); }
extern "C" size_t memmgr_get_minimum_free_heap(void) { return xPortGetMinimumEverFreeHeapSize(); }

extern "C" size_t memmgr_heap_get_max_free_block(void) {
    SchedulerSuspended suspended;
    if (!heap.base) {
        heap_init();
    }
    size_t largest = 0;
    for (BlockHeader* b = heap.first_free; b != heap.end; b = next_free(b)) {
        largest = b->xBlockSize > largest ? b->xBlockSize : largest;
    }
    return largest;
}

extern "C" size_t memmgr_heap_get_free_blocks(MoltHeapFreeBlock* blocks, size_t capacity) {
    SchedulerSuspended suspended;
    if (!heap.base) {
        heap_init();
    }
    size_t count = 0;
    for (BlockHeader* b = heap.first_free; b != heap.end; b = next_free(b)) {
        if (count < capacity) {
            blocks[count].address = b;
            blocks[count].size = b->xBlockSize;
        }
        count++;
    }
    return count;
}

extern "C" void* memmgr_alloc_from_pool(size_t size) {
    // This board has no pool: every pool request is served by the heap.
    return pvPortMalloc(size);
}
extern "C" size_t memmgr_pool_get_free(void) { return 0; }
extern "C" size_t memmgr_pool_get_max_block(void) { return 0; }

extern "C" void memmgr_heap_enable_thread_trace(KrnTask thread_id) {
    molt_check(thread_id);
    SchedulerSuspended suspended;
    if (find_trace(thread_id)) {
        return;
    }
    TraceDepth depth;
    ThreadTrace* trace = molt::make<ThreadTrace>();
    trace->thread = thread_id;
    trace->next = heap.traces;
    heap.traces = trace;
}

extern "C" void memmgr_heap_disable_thread_trace(KrnTask thread_id) {
    SchedulerSuspended suspended;
    TraceDepth depth;
    for (ThreadTrace** link = &heap.traces; *link; link = &(*link)->next) {
        if ((*link)->thread == thread_id) {
            ThreadTrace* trace = *link;
            *link = trace->next;
            molt::destroy(trace);
            return;
        }
    }
}

extern "C" size_t memmgr_heap_get_thread_memory(KrnTask thread_id) {
    SchedulerSuspended suspended;
    TraceDepth depth;
    const ThreadTrace* trace = find_trace(thread_id);
    if (!trace) {
        return MEMMGR_THREAD_NOT_TRACED;
    }
    size_t sum = 0;
    for (const auto& [address, size] : trace->blocks) {
        auto* header = reinterpret_cast<const BlockHeader*>(static_cast<uint8_t*>(address) -
                                                            kHeaderSize);
        if (is_live_block(header)) {
            sum += size;
        }
    }
    return sum;
}

#if defined(__arm__)
// The runtime library's allocation entries, wrapped onto the heap at link time
// (--wrap=malloc and its siblings), the re-entrant variants included.
struct _reent;
extern "C" {
void* __wrap_malloc(size_t size) { return pvPortMalloc(size); }
void __wrap_free(void* block) { vPortFree(block); }
void* __wrap_calloc(size_t count, size_t size) { return molt_calloc(count, size); }
void* __wrap_realloc(void* block, size_t size) { return molt_realloc(block, size); }
char* __wrap_strdup(const char* text) { return molt_strdup(text); }
void* __wrap__malloc_r(_reent*, size_t size) { return pvPortMalloc(size); }
void __wrap__free_r(_reent*, void* block) { vPortFree(block); }
void* __wrap__calloc_r(_reent*, size_t count, size_t size) { return molt_calloc(count, size); }
void* __wrap__realloc_r(_reent*, void* block, size_t size) { return molt_realloc(block, size); }
}
#endif
