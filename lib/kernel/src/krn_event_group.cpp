// Event groups: 24 bits that tasks wait on for any or all of a set.
#include "krn_internal.h"

using namespace krn;

namespace {

// These flags travel in the waiting task's event_wait_flags, so that the task doing the set can
// judge the waiter's condition while the waiter itself is asleep.
constexpr uint32_t kWaitForAll = 1;
constexpr uint32_t kClearOnExit = 2;

// With bits 0b0101 and wanted 0b0110 the common part is 0b0100: enough for "any", but not equal to
// wanted, so "all" fails.
bool satisfied(uint32_t bits, uint32_t wanted, bool all) {
    return all ? (bits & wanted) == wanted : (bits & wanted) != 0;
}

// Sets bits and releases every waiter whose condition now holds. Returns whether a released
// task outranks the current one.
bool set_bits_internal(KrnEventGroup* group, uint32_t bits) {
    group->bits |= bits & KRN_EVENT_BITS_MASK;
    // Gathered during the walk and applied after it, so that every waiter is tested against the
    // same bits. Two tasks waiting for 0x1, both with clear on exit, are both released by one set
    // of 0x1.
    uint32_t clear = 0;
    bool higher = false;
    KrnListItem* item = group->waiters.end.next;
    while (item != &group->waiters.end) {
        // Read before unblock(), because taking an item off its list resets its links.
        KrnListItem* next = item->next;
        KrnTcb* task = static_cast<KrnTcb*>(item->owner);
        if (satisfied(group->bits, task->event_wait_bits,
                      (task->event_wait_flags & kWaitForAll) != 0)) {
            // A snapshot taken before the clearing below: the waiter runs later and still gets the
            // bits that satisfied it.
            task->event_result = group->bits;
            if (task->event_wait_flags & kClearOnExit) {
                clear |= task->event_wait_bits;
            }
            higher |= unblock(task);
        }
        item = next;
    }
    group->bits &= ~clear;
    return higher;
}

// krn_event_group_set_bits refuses to run in an interrupt, so the interrupt variant pends this
// adapter instead of touching the waiters itself.
void deferred_set(void* group, uint32_t bits) {
    krn_event_group_set_bits(static_cast<KrnEventGroup*>(group), bits);
}

void deferred_clear(void* group, uint32_t bits) {
    krn_event_group_clear_bits(static_cast<KrnEventGroup*>(group), bits);
}

}  // namespace

extern "C" KrnEventGroup* krn_event_group_create_static(KrnEventGroup* group) {
    KRN_ASSERT(group);
    group->bits = 0;
    list_init(&group->waiters);
    return group;
}

extern "C" void krn_event_group_delete(KrnEventGroup* group) {
    KRN_ASSERT(group && list_empty(&group->waiters));
}

extern "C" uint32_t krn_event_group_set_bits(KrnEventGroup* group, uint32_t bits) {
    krn_port_switch_point();
    KRN_ASSERT(group && (bits & ~KRN_EVENT_BITS_MASK) == 0);
    KRN_ASSERT(!krn_port_in_isr());
    critical_enter();
    const bool higher = set_bits_internal(group, bits);
    // Read after the clear on exit but before any switch. Setting 0x3 in an empty group with a
    // clearing waiter on 0x1 returns 0x2.
    const uint32_t result = group->bits;
    if (higher) {
        reschedule();
    }
    critical_exit();
    return result;
}

extern "C" uint32_t krn_event_group_clear_bits(KrnEventGroup* group, uint32_t bits) {
    KRN_ASSERT(group && (bits & ~KRN_EVENT_BITS_MASK) == 0);
    // Removing bits cannot fulfil a waiter's condition, so masking around the update is enough: no
    // walk of the list, no reschedule.
    const uint32_t saved = krn_port_save_mask();
    const uint32_t before = group->bits;
    group->bits &= ~bits;
    krn_port_restore_mask(saved);
    return before;
}

extern "C" bool krn_event_group_set_bits_from_isr(KrnEventGroup* group, uint32_t bits,
                                                  bool* woken) {
    KRN_ASSERT(group && (bits & ~KRN_EVENT_BITS_MASK) == 0);
    return krn_timer_pend_function_call_from_isr(deferred_set, group, bits, woken);
}

extern "C" bool krn_event_group_clear_bits_from_isr(KrnEventGroup* group, uint32_t bits,
                                                    bool* woken) {
    KRN_ASSERT(group && (bits & ~KRN_EVENT_BITS_MASK) == 0);
    return krn_timer_pend_function_call_from_isr(deferred_clear, group, bits, woken);
}

extern "C" uint32_t krn_event_group_get_bits(const KrnEventGroup* group) {
    KRN_ASSERT(group);
    return group->bits;
}

extern "C" uint32_t krn_event_group_wait_bits(KrnEventGroup* group, uint32_t bits,
                                              bool clear_on_exit, bool wait_for_all,
                                              KrnTick wait) {
    krn_port_switch_point();
    // A wait for no bits is refused: satisfied() would hold at once for "all" and could not hold
    // for "any".
    KRN_ASSERT(group && bits != 0 && (bits & ~KRN_EVENT_BITS_MASK) == 0);
    KRN_ASSERT(!krn_port_in_isr());
    critical_enter();
    uint32_t result = group->bits;
    if (satisfied(result, bits, wait_for_all)) {
        if (clear_on_exit) {
            group->bits &= ~bits;
        }
        critical_exit();
        return result;
    }
    // A poll returns the bits even when the condition fails, and so does a time-out. The caller
    // has to compare the result with what it asked for.
    if (wait == 0) {
        critical_exit();
        return result;
    }
    KrnTcb* cur = k.current;
    // Must be filled in before blocking, since set_bits_internal reads both fields through the
    // list item's owner.
    cur->event_wait_bits = bits;
    cur->event_wait_flags = (wait_for_all ? kWaitForAll : 0) | (clear_on_exit ? kClearOnExit : 0);
    const WakeReason reason = block_current(&group->waiters, true, wait);
    // Released by a set: the bits it saw (the set already cleared ours when asked to).
    result = reason == WakeEvent ? cur->event_result : group->bits;
    critical_exit();
    return result;
}
