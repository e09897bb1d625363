// Printing the free list: kept apart from the allocator so that the allocator does not pull in
// the thread's standard output.
#include <stdio.h>

#include <molt/core/memmgr.h>
#include <molt/core/thread.h>

extern "C" void memmgr_heap_printf_free_blocks(void) {
    // Count and copy with the scheduler suspended, print afterwards. The table itself may split
    // a free block: leave room for one more entry.
    size_t count = memmgr_heap_get_free_blocks(nullptr, 0);
    auto* table = static_cast<MoltHeapFreeBlock*>(molt_malloc((count + 1) * sizeof(MoltHeapFreeBlock)));
    count = memmgr_heap_get_free_blocks(table, count + 1);
    for (size_t i = 0; i < count; i++) {
        char line[48];
        const int n = snprintf(line, sizeof(line), "A %p S %lu\r\n", table[i].address,
                               static_cast<unsigned long>(table[i].size));
        if (n > 0) {
            molt_thread_stdout_write(line, static_cast<size_t>(n) < sizeof(line) ? n : sizeof(line) - 1);
        }
    }
    molt_free(table);
}
