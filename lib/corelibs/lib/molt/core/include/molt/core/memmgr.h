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
size_t memmgr_heap_get_max_free_block(void);
void memmgr_heap_printf_free_blocks(void);

void* memmgr_alloc_from_pool(size_t size);
size_t memmgr_pool_get_free(void);
size_t memmgr_pool_get_max_block(void);

void memmgr_heap_enable_thread_trace(KrnTask thread_id);
void memmgr_heap_disable_thread_trace(KrnTask thread_id);
size_t memmgr_heap_get_thread_memory(KrnTask thread_id);

#ifdef __cplusplus
}
#endif
