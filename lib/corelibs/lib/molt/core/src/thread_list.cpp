// The thread list: kernel task snapshot with CPU and stack figures.
#include <molt/core/allocator.h>
#include <molt/core/check.h>
#include <molt/core/memmgr.h>
#include <molt/core/thread_list.h>

#include <kernel/krn.h>

#include <cstring>

// The items vector owns the entries; search maps a thread to the same pointer for lookup, so both
// must gain and lose entries together. The previous/current pairs hold the figures of the last two
// molt_thread_list_process calls, and rates come from their difference.
struct MoltThreadList {
    molt::Vector<MoltThreadListItem*> items;
    molt::UnorderedMap<MoltThreadId, MoltThreadListItem*> search;
    uint32_t runtime_previous = 0;
    uint32_t runtime_current = 0;
    uint32_t isr_previous = 0;
    uint32_t isr_current = 0;
};

namespace {

MoltThreadListIsrTimeSource isr_time_source = nullptr;

const char* state_text(KrnTaskState state) {
    switch (state) {
    case KrnTaskRunning:
        return "Running";
    case KrnTaskReady:
        return "Ready";
    case KrnTaskBlocked:
        return "Blocked";
    case KrnTaskSuspended:
        return "Suspended";
    case KrnTaskDeleted:
        return "Deleted";
    case KrnTaskInvalid:
        return "Invalid";
    }
    return "?";
}

}  // namespace

extern "C" void molt_thread_list_set_isr_time_source(MoltThreadListIsrTimeSource source) {
    isr_time_source = source;
}

extern "C" MoltThreadList* molt_thread_list_alloc(void) { return molt::make<MoltThreadList>(); }

extern "C" void molt_thread_list_free(MoltThreadList* list) {
    molt_check(list);
    // The search map holds the same pointers, so freeing through items alone releases each entry
    // once.
    for (MoltThreadListItem* item : list->items) {
        molt_free(item);
    }
    molt::destroy(list);
}

extern "C" size_t molt_thread_list_size(const MoltThreadList* list) {
    molt_check(list);
    return list->items.size();
}

// The list keeps ownership: the pointer is valid until molt_thread_list_process drops the item or
// the list is freed.
extern "C" MoltThreadListItem* molt_thread_list_get_at(MoltThreadList* list, size_t index) {
    molt_check(list);
    molt_check(index < list->items.size());
    return list->items[index];
}

extern "C" MoltThreadListItem* molt_thread_list_get_or_insert(MoltThreadList* list,
                                                              MoltThreadId thread) {
    molt_check(list);
    auto found = list->search.find(thread);
    if (found != list->search.end()) {
        return found->second;
    }
    // Zeroed memory makes counter_previous 0 after the first sample, which process takes as no
    // earlier figure. The caller must fill thread and tick before process runs, since it erases
    // the search entry by item->thread and drops items with another tick.
    auto* item = static_cast<MoltThreadListItem*>(molt_calloc(1, sizeof(MoltThreadListItem)));
    list->items.push_back(item);
    list->search.emplace(thread, item);
    return item;
}

extern "C" void molt_thread_list_process(MoltThreadList* list, uint32_t runtime, uint32_t tick) {
    molt_check(list);
    list->runtime_previous = list->runtime_current;
    list->runtime_current = runtime;
    list->isr_previous = list->isr_current;
    list->isr_current = isr_time_source ? isr_time_source() : 0;

    // Unsigned subtraction stays right across one wrap: from 0xFFFFFFF0 to 0x10 gives 0x20.
    const uint32_t runtime_delta = list->runtime_current - list->runtime_previous;
    auto it = list->items.begin();
    while (it != list->items.end()) {
        MoltThreadListItem* item = *it;
        // An item without this tick was not in the latest snapshot. Its search entry goes first
        // because the key is read from the item, and erase already yields the next position, so
        // the loop must not advance again.
        if (item->tick != tick) {
            list->search.erase(item->thread);
            molt_free(item);
            it = list->items.erase(it);
            continue;
        }
        float cpu = 0.0f;
        // A percentage of the runtime delta: a counter going from 1000 to 1500 while the runtime
        // grows by 2000 gives 25. A thread seen for the first time stays at 0.
        if (item->counter_current != item->counter_previous && item->counter_current != 0 &&
            item->counter_previous != 0 && runtime_delta != 0) {
            cpu = static_cast<float>(item->counter_current - item->counter_previous) /
                  static_cast<float>(runtime_delta) * 100.0f;
            // Figures above 200 are treated as bogus and shown as 0, not clamped.
            if (cpu > 200.0f) {
                cpu = 0.0f;
            }
        }
        item->cpu = cpu;
        ++it;
    }
}

extern "C" float molt_thread_list_get_isr_time(const MoltThreadList* list) {
    molt_check(list);
    const uint32_t runtime_delta = list->runtime_current - list->runtime_previous;
    if (runtime_delta == 0) {
        return 0.0f;
    }
    // This is a fraction, unlike the cpu percentage: 50 out of 200 gives 0.25.
    return static_cast<float>(list->isr_current - list->isr_previous) /
           static_cast<float>(runtime_delta);
}

extern "C" bool molt_thread_enumerate(MoltThreadList* list) {
    molt_check(!molt_kernel_is_irq_or_masked());
    molt_check(list);

    // The scheduler stays suspended until the items are processed, so the task set cannot change
    // between the count, the snapshot and the lookups by handle. Every exit below has to resume
    // it.
    krn_suspend_all();
    const uint32_t tick = krn_get_tick_count();
    const uint32_t count = krn_task_get_count();
    auto* table = static_cast<KrnTaskStatus*>(molt_malloc(sizeof(KrnTaskStatus) * (count ? count : 1)));
    if (!table) {
        krn_resume_all();
        return false;
    }
    uint32_t total_runtime = 0;
    const uint32_t filled = krn_get_system_state(table, count, &total_runtime);
    for (uint32_t i = 0; i < filled; i++) {
        const KrnTaskStatus& status = table[i];
        MoltThreadListItem* item = molt_thread_list_get_or_insert(list, status.handle);
        item->thread = status.handle;
        item->app_id = molt_thread_get_appid(status.handle);
        item->name = status.name;
        item->priority = static_cast<MoltThreadPriority>(status.current_priority);
        item->stack_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(status.stack_base));
        const size_t heap = memmgr_heap_get_thread_memory(status.handle);
        // Both all-ones values mean no figure and become 0; they differ where size_t is wider than
        // 32 bits.
        item->heap = heap == static_cast<size_t>(-1) || heap == 0xFFFFFFFFu ? 0 : heap;
        item->stack_size = status.stack_words * 4;
        item->stack_min_free = status.stack_high_water_mark * 4;
        item->state = state_text(status.state);
        // The old counter must be saved before the new one overwrites it, or the difference would
        // be 0.
        item->counter_previous = item->counter_current;
        item->counter_current = status.runtime_counter;
        item->tick = tick;
    }
    molt_free(table);
    molt_thread_list_process(list, total_runtime, tick);
    krn_resume_all();
    return true;
}
