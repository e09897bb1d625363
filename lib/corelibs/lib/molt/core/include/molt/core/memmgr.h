// The firmware heap: one first-fit, address-ordered, coalescing allocator over the heap region.
// Every block is zero-filled when allocated and again when freed. Exhaustion and misuse crash
// ("out of memory", "malloc(0)", "memmgt in ISR"); an allocation never returns none.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <kernel/krn.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kernel-facing primitives. */
void* pvPortMalloc(size_t size);
void vPortFree(void* block);
size_t xPortGetTotalHeapSize(void);
size_t xPortGetFreeHeapSize(void);
size_t xPortGetMinimumEverFreeHeapSize(void);

/* The runtime library's allocation entries, as firmware code calls them. */
void* molt_malloc(size_t size);
void molt_free(void* block);
void* molt_calloc(size_t count, size_t size);
void* molt_realloc(void* block, size_t size);
char* molt_strdup(const char* text);

size_t memmgr_get_free_heap(void);
size_t memmgr_get_total_heap(void);
size_t memmgr_get_minimum_free_heap(void);
/* Size of the largest free block, header included. */
size_t memmgr_heap_get_max_free_block(void);
/* Prints every free block as "A %p S %lu\r\n" on the calling thread's standard output. */
void memmgr_heap_printf_free_blocks(void);

typedef struct {
    void* address; /* the block's header */
    size_t size;   /* header included */
} MoltHeapFreeBlock;
/* Copies up to `capacity` free blocks in address order; returns how many free blocks exist. */
size_t memmgr_heap_get_free_blocks(MoltHeapFreeBlock* blocks, size_t capacity);

/* Memory that is never freed. This board has no pool: requests fall through to the heap. */
void* memmgr_alloc_from_pool(size_t size);
size_t memmgr_pool_get_free(void);
size_t memmgr_pool_get_max_block(void);

void memmgr_heap_enable_thread_trace(KrnTask thread_id);
void memmgr_heap_disable_thread_trace(KrnTask thread_id);
/* Bytes the thread allocated that are still allocated, or MEMMGR_THREAD_NOT_TRACED. */
size_t memmgr_heap_get_thread_memory(KrnTask thread_id);
#define MEMMGR_THREAD_NOT_TRACED ((size_t)-1)

#ifdef __cplusplus
}
#endif
