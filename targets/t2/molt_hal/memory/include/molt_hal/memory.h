// Memory regions of the board, as the heap manager sees them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MoltHalMemoryRegionIdHeap = 0,
} MoltHalMemoryRegionId;

typedef struct {
    void* start;
    size_t size_bytes;
} MoltHalMemoryRegion;

typedef enum {
    MoltHalMemoryHeapTrackModeNone = 0, /* only threads that ask for it are traced */
    MoltHalMemoryHeapTrackModeMain = 1,
    MoltHalMemoryHeapTrackModeTree = 2,
    MoltHalMemoryHeapTrackModeAll = 3,
} MoltHalMemoryHeapTrackMode;

/* The heap is 496784 bytes on this board. */
#define MOLT_HAL_MEMORY_HEAP_SIZE 496784u

/* Region 0 is the heap; any other id is a check failure. */
const MoltHalMemoryRegion* molt_hal_memory_get_region(MoltHalMemoryRegionId id);
MoltHalMemoryHeapTrackMode molt_hal_memory_get_heap_track_mode(void);

#ifdef __cplusplus
}
#endif
