// Intrusive doubly linked lists with a sentinel, sorted or in insertion order.
#include "krn_internal.h"

namespace krn {

// The sentinel closes the ring on itself, so inserting and removing need no special case for an
// empty list or for either end.
void list_init(KrnList* list) {
    list->end.next = &list->end;
    list->end.prev = &list->end;
    list->end.value = UINT64_MAX;
    list->end.owner = nullptr;
    list->end.list = list;
    list->count = 0;
}

void list_item_init(KrnListItem* item, void* owner) {
    item->next = item->prev = nullptr;
    item->value = 0;
    item->owner = owner;
    item->list = nullptr;
}

static KRN_RAM_FUNC void insert_before(KrnList* list, KrnListItem* at, KrnListItem* item) {
    // An item has one pair of links, so joining a second list would corrupt the first.
    KRN_ASSERT(item->list == nullptr);
    item->next = at;
    item->prev = at->prev;
    at->prev->next = item;
    at->prev = item;
    item->list = list;
    list->count++;
}

KRN_RAM_FUNC void list_insert_end(KrnList* list, KrnListItem* item) {
    insert_before(list, &list->end, item);
}

KRN_RAM_FUNC void list_insert_sorted(KrnList* list, KrnListItem* item) {
    KrnListItem* at = list->end.next;
    // Equal values are passed over, which keeps them in arrival order: a new 5 put into 3, 5, 8
    // lands just before the 8. The end is recognised by address, not by value.
    while (at != &list->end && at->value <= item->value) {
        at = at->next;
    }
    insert_before(list, at, item);
}

KRN_RAM_FUNC void list_remove(KrnListItem* item) {
    KrnList* list = item->list;
    // Removing an item that is on no list does nothing.
    if (!list) {
        return;
    }
    item->prev->next = item->next;
    item->next->prev = item->prev;
    item->next = item->prev = nullptr;
    item->list = nullptr;
    list->count--;
}

}  // namespace krn
