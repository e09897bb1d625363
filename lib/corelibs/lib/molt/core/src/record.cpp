// The record registry.
#include <molt/core/allocator.h>
#include <molt/core/check.h>
#include <molt/core/event_flag.h>
#include <molt/core/mutex.h>
#include <molt/core/record.h>

#include <cstring>

namespace {

// Maps names to data pointers and lets a thread open a name before its owner has created it. Both
// create and open add the entry if it is absent; open then sleeps on the entry's event flag until
// create stores the pointer and sets the flag. A holder count, raised by open and lowered by
// close, makes destroy refuse while the record is in use. The registry's mutex guards the map and
// the counts, and molt_record_init must run before any other call.
constexpr uint32_t kRecordCreated = 1u << 0;

struct MoltRecordData {
    MoltEventFlag* flags;
    void* data;
    size_t holders_count;
};

struct NameLess {
    bool operator()(const molt::String& a, const molt::String& b) const { return a < b; }
};

struct MoltRecord {
    MoltMutex* mutex;
    molt::Map<molt::String, MoltRecordData, NameLess> records;
};

MoltRecord* registry = nullptr;

MoltRecordData* find(const char* name) {
    auto it = registry->records.find(molt::String(name));
    return it == registry->records.end() ? nullptr : &it->second;
}

MoltRecordData& find_or_create(const char* name) {
    // try_emplace leaves an existing entry alone, so the event flag is allocated just once per
    // name, by whichever of create or open comes first.
    auto [it, inserted] = registry->records.try_emplace(molt::String(name));
    if (inserted) {
        it->second.flags = molt_event_flag_alloc();
    }
    return it->second;
}

void check_args(const char* name) {
    molt_check(registry);
    molt_check(name);
}

}  // namespace

extern "C" void molt_record_init(void) {
    molt_check(registry == nullptr);
    registry = molt::make<MoltRecord>();
    registry->mutex = molt_mutex_alloc(MoltMutexTypeNormal);
}

extern "C" void molt_record_create(const char* name, void* data) {
    check_args(name);
    molt::MutexLock lock(registry->mutex);
    MoltRecordData& record = find_or_create(name);
    // An entry added by an earlier open still has null data and passes; a name that already has
    // data does not.
    molt_check(record.data == nullptr);
    record.data = data;
    // Set after the pointer is stored, because an opener reads the data without the lock as soon
    // as it sees this flag.
    molt_event_flag_set(record.flags, kRecordCreated);
}

extern "C" void* molt_record_open(const char* name) {
    check_args(name);
    MoltRecordData* record;
    {
        molt::MutexLock lock(registry->mutex);
        record = &find_or_create(name);
        // Counted before the wait, so an opener that is still waiting already blocks destroy. The
        // lock is dropped first, since create needs it to set the flag.
        record->holders_count++;
    }
    // The entry cannot go away while we hold it: destroy refuses while holders remain.
    const uint32_t flags =
        molt_event_flag_wait(record->flags, kRecordCreated, MoltFlagWaitAny | MoltFlagNoClear,
                             MoltWaitForever);
    molt_check(flags != MoltFlagErrorTimeout && flags != MoltFlagErrorResource &&
               (flags & kRecordCreated));
    return record->data;
}

extern "C" void molt_record_close(const char* name) {
    check_args(name);
    molt::MutexLock lock(registry->mutex);
    MoltRecordData* record = find(name);
    molt_check(record);
    molt_check(record->holders_count > 0);
    record->holders_count--;
}

extern "C" bool molt_record_exists(const char* name) {
    check_args(name);
    molt::MutexLock lock(registry->mutex);
    MoltRecordData* record = find(name);
    // An entry that exists only because someone is waiting to open it does not count as existing.
    return record && (molt_event_flag_get(record->flags) & kRecordCreated);
}

extern "C" bool molt_record_destroy(const char* name) {
    check_args(name);
    molt::MutexLock lock(registry->mutex);
    auto it = registry->records.find(molt::String(name));
    molt_check(it != registry->records.end());
    if (it->second.holders_count > 0) {
        return false;
    }
    molt_event_flag_free(it->second.flags);
    registry->records.erase(it);
    return true;
}
