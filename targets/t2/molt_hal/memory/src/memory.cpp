#include <molt_hal/memory.h>

#include <molt/core/check.h>

namespace {

// The heap region: on this board a statically placed, 8-byte aligned block of RAM between the
// firmware's static data and the stacks at the top of main RAM.
alignas(8) uint8_t heap_region_storage[MOLT_HAL_MEMORY_HEAP_SIZE];

const MoltHalMemoryRegion heap_region = {heap_region_storage, sizeof(heap_region_storage)};

}  // namespace

extern "C" const MoltHalMemoryRegion* molt_hal_memory_get_region(MoltHalMemoryRegionId id) {
    molt_check(id == MoltHalMemoryRegionIdHeap);
    return &heap_region;
}

extern "C" MoltHalMemoryHeapTrackMode molt_hal_memory_get_heap_track_mode(void) {
    return MoltHalMemoryHeapTrackModeNone;
}
