// The log-structured store behind the C interface of <kvstore/kvstore.h>.
#pragma once

#include <cstddef>
#include <cstdint>

#include <kvstore/kvstore.h>
#include <molt/core/allocator.h>

#include "format.h"

namespace kvstore {

class LogStore {
public:
    explicit LogStore(blockdevice_t* device);
    ~LogStore();
    LogStore(const LogStore&) = delete;
    LogStore& operator=(const LogStore&) = delete;

    // Rebuilds the in-memory state from the flash. False when the device cannot be read.
    [[nodiscard]] bool mount();

    [[nodiscard]] int set(const char* key, const void* value, size_t size);
    [[nodiscard]] int get(const char* key, void* buffer, size_t buffer_size, size_t* actual_size);
    [[nodiscard]] int get_str(const char* key, char* buffer, size_t buffer_size);
    [[nodiscard]] int remove(const char* key);
    // Copies into `key` the smallest key above `after` (or the smallest at all when `after` is
    // null) that starts with `prefix`; KVSTORE_ERROR_ITEM_NOT_FOUND when there is none.
    [[nodiscard]] int next_key(const char* prefix, const char* after,
                               char (&key)[KVSTORE_MAX_KEY_LENGTH + 1]);

    void stats(kvs_stats_t* out) const;
    [[nodiscard]] bool erase_count(size_t sector, uint32_t* count) const;

private:
    enum class SectorState : uint8_t { Blank, Dirty, Live };
    struct Sector {
        uint32_t seq = 0;
        uint32_t erase_count = 0;
        SectorState state = SectorState::Dirty;
        bool count_known = false;
    };
    // One live key: where its newest value record is. Keys stay on the flash; the hash picks the
    // candidates and the flash copy decides.
    struct Entry {
        uint32_t hash;
        uint32_t sector;
        uint32_t offset;
        uint32_t size;  // record size on flash (aligned)
    };
    // A record as found on the flash; its key and value are in the scratch buffer, after room
    // for a record header (a legacy record's shorter header is not copied there).
    struct Record {
        RecordHeader header;
        size_t size = 0;              // aligned size on flash
        bool value = false;           // a value record (else a deletion)
        bool legacy = false;          // written in the first format
        bool size_proven = false;     // Invalid, but the header's own check holds: skip `size`
    };
    const uint8_t* scratch_key() const { return scratch_ + kRecordHeaderSize; }
    const uint8_t* scratch_value(const Record& r) const { return scratch_key() + r.header.key_length; }
    enum class ReadResult { Valid, End, Invalid, DeviceError };

    [[nodiscard]] int scan_sector(uint32_t sector, bool is_head);
    // After a damaged record at `offset`: the next offset at which a record proves itself (its
    // header check names this place and its contents match their CRC), or 0 when none does.
    [[nodiscard]] int resynchronise(uint32_t sector, uint32_t offset, uint32_t* next);
    // Fills in the header of the record in the scratch buffer (key and value in place) for the
    // place it is about to be written to: the head at its current offset.
    void seal_record(uint8_t type, size_t key_length, size_t value_size);
    [[nodiscard]] int apply(const Record& record, uint32_t sector, uint32_t offset);
    int set_once(const char* key, size_t key_length, const void* value, size_t size);
    int remove_once(const char* key, size_t key_length);
    bool recover_after_failure();

    // Reads and checks the record at `offset` of `sector` into the scratch buffer.
    ReadResult read_record(uint32_t sector, uint32_t offset, Record* record);
    // Finds the live entry of `key`; returns its index or -1. Reports a device error in *rc.
    long find(const char* key, size_t key_length, uint32_t hash, int* rc);
    // The live record of `key` (its value in the scratch buffer), mounting first if need be: the
    // lookup shared by get and get_str. KVSTORE_SUCCESS, or the error to return.
    int read_live(const char* key, size_t key_length, Record* record);
    bool key_matches(const Entry& entry, const char* key, size_t key_length, int* rc);

    int make_room(size_t record_size);
    int open_sector(bool for_compaction, uint32_t retire_seq);
    int compact();
    // Appends a record at the head. Deferred records are collected one program unit at a time
    // (compaction writes many small records) and reach the flash at the latest with flush().
    int write_record(const uint8_t* record, size_t size, bool deferred = false);
    [[nodiscard]] int read_key(const Entry& entry, uint8_t* key, size_t* key_length);
    int write_bytes(size_t address, const uint8_t* data, size_t size);
    int stage_bytes(size_t address, const uint8_t* data, size_t size);
    int flush();
    int read_bytes(size_t address, void* buffer, size_t size);
    int is_blank(size_t address, size_t size, bool* blank);
    size_t free_sectors() const;
    size_t live_sectors() const;

    blockdevice_t* device_;
    size_t sector_size_;
    size_t sector_count_;
    size_t program_size_;
    size_t capacity_ = 0;
    Sector* sectors_ = nullptr;
    uint8_t* page_ = nullptr;     // one program unit
    uint8_t* stage_ = nullptr;    // the program unit being collected
    size_t stage_unit_ = 0;       // its address
    size_t stage_begin_ = 0;      // the bytes collected in it: [begin, end)
    size_t stage_end_ = 0;
    uint8_t* scratch_ = nullptr;  // one record of the largest size
    molt::Vector<Entry> index_;
    uint32_t max_seq_ = 0;
    uint32_t dead_seq_ = 0;
    long head_ = -1;
    size_t head_offset_ = 0;
    size_t live_bytes_ = 0;
    uint32_t compactions_ = 0;
    uint32_t damaged_records_ = 0;  // skipped by the last mount
    bool mounted_ = false;
};

}  // namespace kvstore
