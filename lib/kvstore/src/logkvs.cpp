/*
 * Keeps key-value pairs as an append-only log across erase units, with a RAM index that maps key
 * hashes to the newest records. A change passes from `set` or `remove` through `make_room`, which
 * opens or compacts sectors, to a record sealed in the scratch buffer and programmed with
 * read-back; the index follows afterwards. Lookups bring the record into that same scratch buffer,
 * so its contents last only until the next record is read or built. The index depends on a
 * successful `mount`, which also serves as recovery: after a failed write it rebuilds the RAM
 * state from flash before one more attempt.
 */
#include "logkvs.h"

#include <cstring>

#include <molt/core/memmgr.h>

namespace kvstore {

namespace {

// The largest record: 12 + 127 + 1024 = 1163 bytes, aligned to 1164.
constexpr size_t kMaxRecordSize = record_size(KVSTORE_MAX_KEY_LENGTH, KVSTORE_MAX_VALUE_SIZE);

// The hash lives only in the RAM index, not on flash. Different keys may share a hash, so a match
// still has to be confirmed against the stored key.
uint32_t hash_key(const char* key, size_t length) {
    uint32_t hash = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < length; ++i) {
        hash = (hash ^ static_cast<uint8_t>(key[i])) * 16777619u;
    }
    return hash;
}

// Covers the first 20 bytes only. The commit word lies outside, so it can be cleared later without
// invalidating the header.
uint32_t header_crc(const SectorHeader& header) {
    return crc32_update(0, reinterpret_cast<const uint8_t*>(&header), kHeaderCrcOffset);
}

// Names the results after which RAM and flash may disagree. Others, such as MEDIA_FULL or
// ITEM_NOT_FOUND, are plain answers and cause no remount.
bool is_device_failure(int rc) {
    return rc == KVSTORE_ERROR_READ_FAILED || rc == KVSTORE_ERROR_WRITE_FAILED;
}

// Key length of a caller's key, or 0 when the key is unusable.
size_t checked_key_length(const char* key) {
    if (key == nullptr) {
        return 0;
    }
    // A key of 128 or more characters gives 128 here and becomes 0, the same answer as NULL or an
    // empty key.
    size_t length = bounded_length(key, KVSTORE_MAX_KEY_LENGTH);
    return length > KVSTORE_MAX_KEY_LENGTH ? 0 : length;
}

}  // namespace

// Sizes the buffers and the capacity from the device geometry, which the creator has checked. No
// flash is read here, and the store is unusable until `mount` succeeds.
LogStore::LogStore(blockdevice_t* device)
    : device_(device),
      sector_size_(device->erase_size),
      sector_count_(device->size(device) / device->erase_size),
      program_size_(device->program_size) {
    sectors_ = static_cast<Sector*>(molt_calloc(sector_count_, sizeof(Sector)));
    // Two separate unit buffers are needed because `flush` compares what it reads into `page_`
    // with what it programmed from `stage_`.
    page_ = static_cast<uint8_t*>(molt_malloc(program_size_));
    stage_ = static_cast<uint8_t*>(molt_malloc(program_size_));
    // The scratch buffer holds a whole record and is read as a RecordHeader at its start.
    scratch_ = static_cast<uint8_t*>(molt_malloc(kMaxRecordSize));
    // Compaction must always be able to make room for the largest record: keep two sectors'
    // worth of slack plus one record in reserve (see the format document).
    size_t per_sector = sector_size_ - kSectorHeaderSize - kMaxRecordSize;
    // With three sectors of 4096 bytes, `per_sector` is 4096 - 32 - 1164 = 2900 and the capacity 1
    // * 2900 - 1164 = 1736 bytes. A fourth sector raises it to 4636. Fewer than three sectors
    // would make the unsigned arithmetic wrap.
    capacity_ = (sector_count_ - 2) * per_sector - kMaxRecordSize;
}

// Frees RAM only; nothing still staged is programmed.
LogStore::~LogStore() {
    molt_free(scratch_);
    molt_free(stage_);
    molt_free(page_);
    molt_free(sectors_);
}

int LogStore::read_bytes(size_t address, void* buffer, size_t size) {
    return device_->read(device_, buffer, address, size) == BD_ERROR_OK ? KVSTORE_SUCCESS
                                                                        : KVSTORE_ERROR_READ_FAILED;
}

// Compares the range with 0xFF in chunks of one program unit and stops at the first other byte.
// `blank` is set to true before reading, so on a device error it means nothing and the return code
// must be checked first.
int LogStore::is_blank(size_t address, size_t size, bool* blank) {
    *blank = true;
    // `page_` holds one program unit, so a longer range is read piecewise.
    while (size > 0) {
        size_t chunk = size < program_size_ ? size : program_size_;
        if (int rc = read_bytes(address, page_, chunk); rc != KVSTORE_SUCCESS) {
            return rc;
        }
        for (size_t i = 0; i < chunk; ++i) {
            if (page_[i] != 0xFF) {
                *blank = false;
                return KVSTORE_SUCCESS;
            }
        }
        address += chunk;
        size -= chunk;
    }
    return KVSTORE_SUCCESS;
}

// Collects `size` bytes for `address` into the staged program unit, programming each unit that
// is complete. Around the collected bytes the unit stays 0xFF, which leaves NOR flash unchanged.
int LogStore::stage_bytes(size_t address, const uint8_t* data, size_t size) {
    while (size > 0) {
        size_t unit = address / program_size_ * program_size_;
        // The stage holds a single unit. Bytes for another unit force the current one out first,
        // so a failure reported here may concern data from an earlier call.
        if (stage_end_ > stage_begin_ && unit != stage_unit_) {
            if (int rc = flush(); rc != KVSTORE_SUCCESS) {
                return rc;
            }
        }
        // An empty stage is refilled with 0xFF before use, or leftovers of the previous unit would
        // be programmed again at the new address.
        if (stage_end_ == stage_begin_) {
            memset(stage_, 0xFF, program_size_);
            stage_unit_ = unit;
            stage_begin_ = address - unit;
            stage_end_ = stage_begin_;
        }
        size_t offset = address - unit;
        // Takes what fits in this unit. With 256-byte units, 20 bytes for address 250 split into 6
        // bytes at offset 250 of unit 0 and 14 bytes at the start of unit 256.
        size_t chunk = program_size_ - offset < size ? program_size_ - offset : size;
        memcpy(stage_ + offset, data, chunk);
        // The collected range grows to cover both the old and the new bytes. A gap between them,
        // such as a record's alignment padding, stays 0xFF and is verified as such.
        stage_begin_ = offset < stage_begin_ ? offset : stage_begin_;
        stage_end_ = offset + chunk > stage_end_ ? offset + chunk : stage_end_;
        address += chunk;
        data += chunk;
        size -= chunk;
    }
    return KVSTORE_SUCCESS;
}

// Programs the staged unit and reads the collected bytes back.
int LogStore::flush() {
    if (stage_end_ == stage_begin_) {
        return KVSTORE_SUCCESS;
    }
    size_t begin = stage_begin_;
    size_t end = stage_end_;
    // The stage is emptied before programming, so a failed unit is not programmed again by a later
    // call; recovery works from the flash instead.
    stage_begin_ = stage_end_ = 0;
    if (device_->program(device_, stage_, stage_unit_, program_size_) != BD_ERROR_OK) {
        return KVSTORE_ERROR_WRITE_FAILED;
    }
    // A failed read-back counts as a write failure too, since the data cannot be confirmed.
    if (read_bytes(stage_unit_ + begin, page_, end - begin) != KVSTORE_SUCCESS ||
        memcmp(page_, stage_ + begin, end - begin) != 0) {
        return KVSTORE_ERROR_WRITE_FAILED;
    }
    return KVSTORE_SUCCESS;
}

// Programs `size` bytes at `address` now, one program unit at a time, each read back.
int LogStore::write_bytes(size_t address, const uint8_t* data, size_t size) {
    // Bytes already staged for the same unit go out together with these.
    if (int rc = stage_bytes(address, data, size); rc != KVSTORE_SUCCESS) {
        return rc;
    }
    return flush();
}

// Reads and verifies the record at `offset`, leaving its key and value in the scratch buffer
// behind the space for a current header. End means erased or no room for a header, Invalid means
// damaged. The sector's `seq` must be loaded beforehand because the header check depends on it.
LogStore::ReadResult LogStore::read_record(uint32_t sector, uint32_t offset, Record* record) {
    *record = Record{};
    // Fewer than 8 bytes cannot hold even a legacy header. In a 4096-byte sector, offset 4092 is
    // the end, while 4088 can still be read as a legacy header.
    if (offset + kLegacyRecordHeaderSize > sector_size_) {
        return ReadResult::End;
    }
    size_t base = static_cast<size_t>(sector) * sector_size_;
    RecordHeader header{};
    // Near the sector end only the short header is read, so the read does not cross into the next
    // sector.
    const bool room = offset + kRecordHeaderSize <= sector_size_;
    if (read_bytes(base + offset, &header, room ? kRecordHeaderSize : kLegacyRecordHeaderSize) !=
        KVSTORE_SUCCESS) {
        return ReadResult::DeviceError;
    }
    static constexpr uint8_t kErased[kLegacyRecordHeaderSize] = {0xFF, 0xFF, 0xFF, 0xFF,
                                                                 0xFF, 0xFF, 0xFF, 0xFF};
    // Eight erased bytes mark the end of the log. No accepted record starts this way, since 0xFF
    // is not a record type.
    if (memcmp(&header, kErased, sizeof(kErased)) == 0) {
        return ReadResult::End;
    }
    const bool legacy = header.type == kLegacyRecordValue || header.type == kLegacyRecordDelete;
    const bool current = header.type == kRecordValue || header.type == kRecordDelete;
    record->legacy = legacy;
    record->value = header.type == kRecordValue || header.type == kLegacyRecordValue;
    const size_t header_size = legacy ? kLegacyRecordHeaderSize : kRecordHeaderSize;
    if (!legacy && !current) {
        return ReadResult::Invalid;
    }
    if (current && !room) {
        return ReadResult::Invalid;
    }
    // The lengths are limited before they are used, because they determine how much is copied into
    // the scratch buffer. A deletion must not carry a value.
    bool lengths_ok = header.key_length != 0 && header.key_length <= KVSTORE_MAX_KEY_LENGTH &&
                      header.value_size <= KVSTORE_MAX_VALUE_SIZE &&
                      (record->value || header.value_size == 0);
    size_t size = legacy ? legacy_record_size(header.key_length, header.value_size)
                         : record_size(header.key_length, header.value_size);
    lengths_ok = lengths_ok && offset + size <= sector_size_;
    // The check covers the lengths and the place but not the contents, so it can hold even if the
    // key or value is damaged. That lets the callers step over exactly this record.
    if (current && lengths_ok && header.check == record_check(sectors_[sector].seq, offset, header)) {
        record->size_proven = true;  // whatever follows, this record's size is known
        record->size = size;
    }
    if (!lengths_ok) {
        return ReadResult::Invalid;
    }
    size_t contents = header.key_length + header.value_size;
    // Contents go to the position behind a 12-byte header even for legacy records, so compaction
    // can reseal them without moving the bytes.
    if (read_bytes(base + offset + header_size, scratch_ + kRecordHeaderSize, contents) !=
        KVSTORE_SUCCESS) {
        return ReadResult::DeviceError;
    }
    // The CRC starts with type, key length and value size, then continues over key and value as if
    // they were contiguous.
    uint32_t crc = crc32_update(0, reinterpret_cast<const uint8_t*>(&header), 4);
    crc = crc32_update(crc, scratch_ + kRecordHeaderSize, contents);
    // A current record needs both checks. Matching contents at the wrong place, such as a record
    // image inside a value, are rejected.
    if (crc != header.crc || (current && !record->size_proven)) {
        return ReadResult::Invalid;
    }
    record->size = size;
    // The flag matters only for Invalid results; a Valid record carries its size directly.
    record->size_proven = false;
    memcpy(&record->header, &header, sizeof(header));
    return ReadResult::Valid;
}

// Builds the header for the key and value already in the scratch buffer. The check is bound to the
// current head position, so the head must not move between this call and `write_record`.
void LogStore::seal_record(uint8_t type, size_t key_length, size_t value_size) {
    RecordHeader header{type, static_cast<uint8_t>(key_length), static_cast<uint16_t>(value_size),
                        0, 0};
    header.crc = crc32_update(0, reinterpret_cast<const uint8_t*>(&header), 4);
    header.crc = crc32_update(header.crc, scratch_ + kRecordHeaderSize, key_length + value_size);
    // Must follow the contents CRC, because the check includes that field.
    header.check = record_check(sectors_[head_].seq, static_cast<uint32_t>(head_offset_), header);
    memcpy(scratch_, &header, sizeof(header));
}

// Fetches just the key of an indexed record, without its value and without checking the CRC. The
// caller's buffer must hold KVSTORE_MAX_KEY_LENGTH bytes; no terminator is added.
int LogStore::read_key(const Entry& entry, uint8_t* key, size_t* key_length) {
    size_t address = static_cast<size_t>(entry.sector) * sector_size_ + entry.offset;
    RecordHeader header;
    // Eight bytes suffice: type and key length sit at the same place in both formats.
    if (int rc = read_bytes(address, &header, kLegacyRecordHeaderSize); rc != KVSTORE_SUCCESS) {
        return rc;
    }
    if (header.key_length == 0 || header.key_length > KVSTORE_MAX_KEY_LENGTH) {
        return KVSTORE_ERROR_INVALID_DATA_DETECTED;
    }
    const bool legacy = header.type == kLegacyRecordValue || header.type == kLegacyRecordDelete;
    *key_length = header.key_length;
    return read_bytes(address + (legacy ? kLegacyRecordHeaderSize : kRecordHeaderSize), key,
                      header.key_length);
}

// Resolves hash collisions by comparing the stored key. Only a device failure sets `rc`; a key
// with an unusable length simply does not match. During compaction an entry may already point at a
// copy that is still staged, where the erased length byte 0xFF exceeds 127 and gives such a
// mismatch.
bool LogStore::key_matches(const Entry& entry, const char* key, size_t key_length, int* rc) {
    uint8_t stored[KVSTORE_MAX_KEY_LENGTH];
    size_t stored_length = 0;
    int read_rc = read_key(entry, stored, &stored_length);
    if (read_rc == KVSTORE_ERROR_READ_FAILED) {
        *rc = read_rc;
        return false;
    }
    return read_rc == KVSTORE_SUCCESS && stored_length == key_length &&
           memcmp(stored, key, key_length) == 0;
}

// Scans the index linearly and touches flash only for entries with an equal hash. Returns the
// position or -1, and `rc` tells a missing key from a failed read. The scratch buffer is left
// alone, so a record loaded there survives the search.
long LogStore::find(const char* key, size_t key_length, uint32_t hash, int* rc) {
    *rc = KVSTORE_SUCCESS;
    for (size_t i = 0; i < index_.size(); ++i) {
        if (index_[i].hash == hash && key_matches(index_[i], key, key_length, rc)) {
            return static_cast<long>(i);
        }
        // Stops at once: going on after a failed read could report an existing key as missing.
        if (*rc != KVSTORE_SUCCESS) {
            return -1;
        }
    }
    return -1;
}

// Replays one record during mount, taking the key from the scratch buffer. Since records arrive
// oldest first, this one supersedes any entry of the same key.
int LogStore::apply(const Record& record, uint32_t sector, uint32_t offset) {
    const char* key = reinterpret_cast<const char*>(scratch_key());
    size_t key_length = record.header.key_length;
    uint32_t hash = hash_key(key, key_length);
    int rc = KVSTORE_SUCCESS;
    long found = find(key, key_length, hash, &rc);
    if (rc != KVSTORE_SUCCESS) {
        return rc;
    }
    if (found >= 0) {
        // The superseded record is garbage from here on, whether a value or a deletion replaces
        // it.
        live_bytes_ -= index_[found].size;
    }
    if (record.value) {
        Entry entry{hash, sector, offset, static_cast<uint32_t>(record.size)};
        if (found >= 0) {
            index_[found] = entry;
        } else {
            index_.push_back(entry);
        }
        live_bytes_ += record.size;
    } else if (found >= 0) {
        // The index has no order, so the last entry can fill the gap. A deletion of a key that is
        // not indexed changes nothing.
        index_[found] = index_.back();
        index_.pop_back();
    }
    return KVSTORE_SUCCESS;
}

// Replays a sector's records into the index. For the head it also decides where appending may
// continue.
int LogStore::scan_sector(uint32_t sector, bool is_head) {
    uint32_t offset = kSectorHeaderSize;
    uint32_t end = offset;  // behind the last record read whole
    for (;;) {
        Record record;
        ReadResult result = read_record(sector, offset, &record);
        if (result == ReadResult::DeviceError) {
            return KVSTORE_ERROR_READ_FAILED;
        }
        if (result == ReadResult::End) {
            break;  // erased space: the end of the log in this sector
        }
        if (result == ReadResult::Invalid) {
            // A damaged or torn record costs that record only: go on behind it when its size
            // is proven, else at the next place where a record proves itself.
            uint32_t next = 0;
            // A size of 20 proven at offset 100 leads straight to 120, even though the contents at
            // 100 are unusable.
            if (record.size_proven) {
                next = offset + static_cast<uint32_t>(record.size);
            } else if (int rc = resynchronise(sector, offset, &next); rc != KVSTORE_SUCCESS) {
                return rc;
            }
            if (next == 0) {
                break;  // nothing provable behind it (a torn last record, noise)
            }
            // Counted only if the scan can go on; a torn tail with nothing provable behind it is
            // not counted.
            ++damaged_records_;
            offset = next;
            end = offset;
            continue;
        }
        if (int rc = apply(record, sector, offset); rc != KVSTORE_SUCCESS) {
            return rc;
        }
        offset += static_cast<uint32_t>(record.size);
        end = offset;
    }
    if (is_head) {
        // Appending is only safe onto untouched flash. A torn record (or anything else left
        // behind the last record) closes the sector: the next write opens a fresh one.
        bool blank = false;
        size_t base = static_cast<size_t>(sector) * sector_size_;
        if (int rc = is_blank(base + end, sector_size_ - end, &blank); rc != KVSTORE_SUCCESS) {
            return rc;
        }
        // Setting the offset to the sector size makes the head look full, so `make_room` moves on
        // to another sector.
        head_offset_ = blank ? end : sector_size_;
    }
    return KVSTORE_SUCCESS;
}

// Searches forward in 4-byte steps for the next intact record of the current format. `next` stays
// 0 if there is none, which is unambiguous because the sector header occupies offset 0. The search
// overwrites the scratch buffer, so the caller has to read the found record again.
int LogStore::resynchronise(uint32_t sector, uint32_t offset, uint32_t* next) {
    *next = 0;
    for (uint32_t at = offset + kRecordAlignment; at + kRecordHeaderSize <= sector_size_;
         at += kRecordAlignment) {
        Record record;
        ReadResult result = read_record(sector, at, &record);
        if (result == ReadResult::DeviceError) {
            return KVSTORE_ERROR_READ_FAILED;
        }
        // Only a record of the current format proves its place; a legacy one may be an image
        // inside a value.
        if (result == ReadResult::Valid && !record.legacy) {
            *next = at;
            return KVSTORE_SUCCESS;
        }
    }
    return KVSTORE_SUCCESS;
}

// Rebuilds the whole RAM state in passes: classify the sectors, retire those already compacted,
// then replay the live ones from oldest to newest. It only reads flash, so it can be repeated at
// any time.
bool LogStore::mount() {
    // Set again only at the very end. If a read fails halfway, the next operation sees an
    // unmounted store and mounts again.
    mounted_ = false;
    stage_begin_ = stage_end_ = 0;  // anything collected and not programmed is forgotten
    index_.clear();
    live_bytes_ = 0;
    max_seq_ = 0;
    dead_seq_ = 0;
    head_ = -1;
    head_offset_ = 0;
    damaged_records_ = 0;
    uint32_t max_count = 0;
    for (size_t s = 0; s < sector_count_; ++s) {
        Sector& sector = sectors_[s];
        sector = Sector{};
        SectorHeader header;
        if (read_bytes(s * sector_size_, &header, sizeof(header)) != KVSTORE_SUCCESS) {
            return false;
        }
        // Sequence number 0 is refused because `dead_seq_` starts at 0 to mean that no sector is
        // retired.
        bool valid = header.magic == kSectorMagic && header.version == kFormatVersion &&
                     header.header_size == kSectorHeaderSize && header.crc == header_crc(header) &&
                     header.seq != 0 && header.seq != 0xFFFF'FFFF;
        if (valid) {
            sector.seq = header.seq;
            sector.erase_count = header.erase_count;
            sector.count_known = true;
            max_count = header.erase_count > max_count ? header.erase_count : max_count;
            // Uncommitted sectors count here too, so their sequence numbers are not given out
            // again.
            max_seq_ = header.seq > max_seq_ ? header.seq : max_seq_;
            // A sector whose header was never committed holds nothing but copies from an
            // interrupted compaction (or nothing at all): it is free space.
            if (header.commit == kCommitted) {
                sector.state = SectorState::Live;
                // Only committed headers may retire others. Before the commit, the old sector can
                // still hold the sole complete copy of its records.
                if (header.retire_seq != 0xFFFF'FFFF && header.retire_seq > dead_seq_) {
                    dead_seq_ = header.retire_seq;
                }
            }
        } else {
            // Without a valid header the whole sector is inspected: a blank one can be opened
            // without an erase, any other content needs one first.
            bool blank = false;
            if (is_blank(s * sector_size_, sector_size_, &blank) != KVSTORE_SUCCESS) {
                return false;
            }
            sector.state = blank ? SectorState::Blank : SectorState::Dirty;
        }
    }
    // Sectors already compacted are dead even when their erase has not happened (or was torn).
    molt::Vector<uint32_t> order;
    for (size_t s = 0; s < sector_count_; ++s) {
        Sector& sector = sectors_[s];
        if (!sector.count_known) {
            // An unknown erase count is assumed to be the highest known one, so the sector is not
            // preferred as if it were unworn. This needs the second pass, as the maximum is final
            // only now.
            sector.erase_count = max_count;
        }
        if (sector.state == SectorState::Live) {
            // If the newest commit retired number 5, sectors numbered 5 or lower are skipped even
            // though their headers still look valid. Replaying them could bring back keys whose
            // deletions were dropped.
            if (sector.seq <= dead_seq_) {
                sector.state = SectorState::Dirty;
            } else {
                order.push_back(static_cast<uint32_t>(s));
            }
        }
    }
    // Oldest first, so that newer records replace older ones.
    for (size_t i = 1; i < order.size(); ++i) {
        uint32_t s = order[i];
        size_t j = i;
        // An insertion sort by sequence number; the physical order of sectors says nothing about
        // age.
        while (j > 0 && sectors_[order[j - 1]].seq > sectors_[s].seq) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = s;
    }
    if (!order.empty()) {
        // The newest committed sector is the only one that may still be appended to.
        head_ = order.back();
    }
    for (uint32_t s : order) {
        if (scan_sector(s, static_cast<long>(s) == head_) != KVSTORE_SUCCESS) {
            return false;
        }
    }
    mounted_ = true;
    return true;
}

// Counts blank and dirty sectors alike, since a dirty one only needs an erase before use.
size_t LogStore::free_sectors() const {
    size_t count = 0;
    for (size_t s = 0; s < sector_count_; ++s) {
        count += sectors_[s].state != SectorState::Live ? 1 : 0;
    }
    return count;
}

size_t LogStore::live_sectors() const {
    return sector_count_ - free_sectors();
}

// Opens a fresh sector as the head of the log: the least-erased free sector, the one after the
// current head on a tie. A sector opened for compaction stays uncommitted until the copy is done.
int LogStore::open_sector(bool for_compaction, uint32_t retire_seq) {
    long best = -1;
    // Starting behind the head makes ties rotate through the device. With the head at 2 of 4
    // sectors and equal counts, the order is 3, 0, 1, 2, and the strict comparison keeps the first
    // free one.
    size_t start = head_ < 0 ? 0 : static_cast<size_t>(head_) + 1;
    for (size_t i = 0; i < sector_count_; ++i) {
        size_t s = (start + i) % sector_count_;
        if (sectors_[s].state != SectorState::Live &&
            (best < 0 || sectors_[s].erase_count < sectors_[best].erase_count)) {
            best = static_cast<long>(s);
        }
    }
    if (best < 0) {
        return KVSTORE_ERROR_MEDIA_FULL;
    }
    Sector& sector = sectors_[best];
    size_t base = static_cast<size_t>(best) * sector_size_;
    if (sector.state != SectorState::Blank) {
        // Marked dirty before the erase, so that a failed erase does not leave the sector recorded
        // as blank.
        sector.state = SectorState::Dirty;
        if (device_->erase(device_, base, sector_size_) != BD_ERROR_OK) {
            return KVSTORE_ERROR_WRITE_FAILED;
        }
        ++sector.erase_count;
        sector.state = SectorState::Blank;
    }
    SectorHeader header{};
    header.magic = kSectorMagic;
    header.version = kFormatVersion;
    header.header_size = kSectorHeaderSize;
    // Higher than any number seen so far, which makes this sector the newest in replay order.
    header.seq = max_seq_ + 1;
    header.erase_count = sector.erase_count;
    // Each new header repeats the retirement mark. The sector that first announced it may itself
    // be compacted and erased later, and the mark has to outlive it.
    header.retire_seq = retire_seq;
    header.crc = header_crc(header);
    header.commit = for_compaction ? kUncommitted : kCommitted;
    header.reserved = 0xFFFF'FFFF;
    // Stays dirty while the header is being written; the sector becomes live only once the
    // read-back has succeeded.
    sector.state = SectorState::Dirty;
    if (int rc = write_bytes(base, reinterpret_cast<const uint8_t*>(&header), sizeof(header));
        rc != KVSTORE_SUCCESS) {
        return rc;
    }
    // Head, state and sequence number change together after the header is verified. For a
    // compaction target, live holds in RAM only: a mount before the commit would treat it as free.
    max_seq_ = header.seq;
    sector.seq = header.seq;
    sector.state = SectorState::Live;
    head_ = best;
    head_offset_ = kSectorHeaderSize;
    return KVSTORE_SUCCESS;
}

// Appends a sealed record at the head. Normal writes are programmed and verified before returning,
// while deferred ones may stay in the stage until a later unit or `flush` pushes them out.
int LogStore::write_record(const uint8_t* record, size_t size, bool deferred) {
    size_t aligned = align_record(size);
    // The caller must have made room first. This result makes `set` and `remove` remount and try
    // again.
    if (head_ < 0 || head_offset_ + aligned > sector_size_) {
        return KVSTORE_ERROR_FAILED_OPERATION;
    }
    size_t address = static_cast<size_t>(head_) * sector_size_ + head_offset_;
    // Whatever happens to the program, this space is used now.
    head_offset_ += aligned;
    return deferred ? stage_bytes(address, record, size) : write_bytes(address, record, size);
}

// Moves the live records of the oldest sector into a fresh one, commits it and thereby declares
// the old sector dead. Its erase is left to the moment it is reused.
int LogStore::compact() {
    // The victim is chosen before the target is opened, so the new sector cannot be picked. The
    // oldest live sector is required because retiring its number also retires all lower ones.
    long victim = -1;
    for (size_t s = 0; s < sector_count_; ++s) {
        if (sectors_[s].state == SectorState::Live &&
            (victim < 0 || sectors_[s].seq < sectors_[victim].seq)) {
            victim = static_cast<long>(s);
        }
    }
    if (victim < 0) {
        return KVSTORE_ERROR_FAILED_OPERATION;
    }
    uint32_t victim_seq = sectors_[victim].seq;
    // If power fails before the commit, the target counts as free space and the victim still holds
    // its records.
    if (int rc = open_sector(true, victim_seq); rc != KVSTORE_SUCCESS) {
        return rc;
    }
    uint32_t target = static_cast<uint32_t>(head_);
    uint32_t offset = kSectorHeaderSize;
    for (;;) {
        Record record;
        ReadResult result = read_record(static_cast<uint32_t>(victim), offset, &record);
        if (result == ReadResult::DeviceError) {
            return KVSTORE_ERROR_READ_FAILED;
        }
        if (result == ReadResult::End) {
            break;
        }
        if (result == ReadResult::Invalid) {
            // Damaged: it was skipped at mount too; copy what lies behind it.
            uint32_t next = 0;
            if (record.size_proven) {
                next = offset + static_cast<uint32_t>(record.size);
            } else if (int rc = resynchronise(static_cast<uint32_t>(victim), offset, &next);
                       rc != KVSTORE_SUCCESS) {
                return rc;
            }
            if (next == 0) {
                break;
            }
            offset = next;
            continue;
        }
        // Only values are candidates for copying; the scan steps over deletions.
        if (record.value) {
            const char* key = reinterpret_cast<const char*>(scratch_key());
            size_t key_length = record.header.key_length;
            int rc = KVSTORE_SUCCESS;
            long found = find(key, key_length, hash_key(key, key_length), &rc);
            if (rc != KVSTORE_SUCCESS) {
                return rc;
            }
            // Copies a record only if the index points at exactly this place. A superseded value
            // must stay behind: in the target it would carry the newest sequence number and win
            // over the real one at the next mount.
            if (found >= 0 && index_[found].sector == static_cast<uint32_t>(victim) &&
                index_[found].offset == offset) {
                // Taken before the write, which advances the head.
                uint32_t new_offset = static_cast<uint32_t>(head_offset_);
                size_t payload = kRecordHeaderSize + key_length + record.header.value_size;
                // The copy is written in the current format, sealed for its new place.
                seal_record(kRecordValue, key_length, record.header.value_size);
                // Deferred so that small records sharing a program unit are programmed together
                // instead of once per record.
                if (rc = write_record(scratch_, payload, true); rc != KVSTORE_SUCCESS) {
                    return rc;
                }
                // The index runs ahead of the flash here. If a later step fails, the remount
                // restores the old places.
                index_[found].sector = target;
                index_[found].offset = new_offset;
            }
        }
        // Deletions are dropped: every older record of their key was in this sector or in one
        // compacted before it.
        offset += static_cast<uint32_t>(record.size);
    }
    // All copies must be programmed and verified before the commit. With large program units the
    // last copies could otherwise share a program operation with the commit word.
    if (int rc = flush(); rc != KVSTORE_SUCCESS) {
        return rc;
    }
    static constexpr uint32_t kCommitWord = kCommitted;
    size_t commit_address = static_cast<size_t>(target) * sector_size_ + kHeaderCommitOffset;
    // This four-byte write is the switch: from here on a mount takes the target as live and the
    // victim as dead. It only clears bits, so the unit holding the header can be programmed again
    // without an erase.
    if (int rc = write_bytes(commit_address, reinterpret_cast<const uint8_t*>(&kCommitWord),
                             sizeof(kCommitWord));
        rc != KVSTORE_SUCCESS) {
        return rc;
    }
    // Changed only after the commit is verified, so the victim cannot be erased for reuse before
    // then.
    dead_seq_ = victim_seq;
    sectors_[victim].state = SectorState::Dirty;
    ++compactions_;
    return KVSTORE_SUCCESS;
}

// Ensures that the head can take `size` bytes, which callers pass already aligned. It may change
// the head, move records and overwrite the scratch buffer, so the new record is built after it
// returns.
int LogStore::make_room(size_t size) {
    // Each round opens a sector or compacts one; the capacity limit guarantees that a round
    // through all sectors finds room (see the format document).
    for (size_t round = 0; round <= sector_count_ + 1; ++round) {
        if (head_ >= 0 && head_offset_ + size <= sector_size_) {
            return KVSTORE_SUCCESS;
        }
        size_t free = free_sectors();
        int rc = KVSTORE_ERROR_MEDIA_FULL;
        // The last free sector is kept back as the target for compaction. Using it for ordinary
        // writes would leave no place to copy live records to. With two free sectors one is
        // opened; with one left, `compact` fills it and frees the victim, so the number of free
        // sectors stays the same.
        if (free >= 2 || (free == 1 && live_sectors() == 0)) {
            rc = open_sector(false, dead_seq_);
        } else if (free == 1) {
            rc = compact();
        }
        if (rc != KVSTORE_SUCCESS) {
            return rc;
        }
    }
    return KVSTORE_ERROR_MEDIA_FULL;
}

bool LogStore::recover_after_failure() {
    // After a failed write the memory state may be ahead of the flash: rebuild it from the flash.
    return mount();
}

// One attempt at storing a value. The index and the live byte count change only after the record
// has been verified on flash, so a failed write leaves the old entry in place.
int LogStore::set_once(const char* key, size_t key_length, const void* value, size_t size) {
    uint32_t hash = hash_key(key, key_length);
    int rc = KVSTORE_SUCCESS;
    long found = find(key, key_length, hash, &rc);
    if (rc != KVSTORE_SUCCESS) {
        return rc;
    }
    size_t size_on_flash = record_size(key_length, size);
    size_t old_size = 0;
    if (found >= 0) {
        Entry entry = index_[found];
        old_size = entry.size;
        Record record;
        // Loads the old value for comparison. If it turns out damaged, the comparison is skipped
        // and the new value is written.
        ReadResult result = read_record(entry.sector, entry.offset, &record);
        if (result == ReadResult::DeviceError) {
            return KVSTORE_ERROR_READ_FAILED;
        }
        if (result == ReadResult::Valid && record.header.value_size == size &&
            (size == 0 || memcmp(scratch_value(record), value, size) == 0)) {
            return KVSTORE_SUCCESS;  // unchanged: spare the flash
        }
    }
    // The old record is deducted because it becomes garbage. With a capacity of 1736 and 1700 live
    // bytes, replacing a 20-byte record by a 60-byte one gives 1740 and is refused. `old_size` is
    // part of `live_bytes_`, so the subtraction cannot wrap.
    if (live_bytes_ - old_size + size_on_flash > capacity_) {
        return KVSTORE_ERROR_MEDIA_FULL;
    }
    if (rc = make_room(size_on_flash); rc != KVSTORE_SUCCESS) {
        return rc;
    }
    // Built only now, since the comparison and `make_room` both use the scratch buffer.
    memcpy(scratch_ + kRecordHeaderSize, key, key_length);
    if (size > 0) {
        memcpy(scratch_ + kRecordHeaderSize + key_length, value, size);
    }
    seal_record(kRecordValue, key_length, size);
    // The place is noted before the write moves the head past the record.
    uint32_t sector = static_cast<uint32_t>(head_);
    uint32_t offset = static_cast<uint32_t>(head_offset_);
    if (rc = write_record(scratch_, kRecordHeaderSize + key_length + size); rc != KVSTORE_SUCCESS) {
        return rc;
    }
    found = find(key, key_length, hash, &rc);
    if (rc != KVSTORE_SUCCESS) {
        return rc;
    }
    Entry entry{hash, sector, offset, static_cast<uint32_t>(size_on_flash)};
    if (found >= 0) {
        live_bytes_ -= index_[found].size;
        index_[found] = entry;
    } else {
        index_.push_back(entry);
    }
    live_bytes_ += size_on_flash;
    return KVSTORE_SUCCESS;
}

// One attempt at a deletion. A deletion record is appended because the older value remains on
// flash and would reappear at the next mount.
int LogStore::remove_once(const char* key, size_t key_length) {
    uint32_t hash = hash_key(key, key_length);
    int rc = KVSTORE_SUCCESS;
    long found = find(key, key_length, hash, &rc);
    if (rc != KVSTORE_SUCCESS) {
        return rc;
    }
    if (found < 0) {
        return KVSTORE_ERROR_ITEM_NOT_FOUND;
    }
    // The deletion needs flash space as well: a 5-character key takes 12 + 5 = 17, aligned to 20
    // bytes. It is not counted as live, so the capacity limit is not consulted.
    size_t size_on_flash = record_size(key_length, 0);
    if (rc = make_room(size_on_flash); rc != KVSTORE_SUCCESS) {
        return rc;
    }
    memcpy(scratch_ + kRecordHeaderSize, key, key_length);
    seal_record(kRecordDelete, key_length, 0);
    if (rc = write_record(scratch_, kRecordHeaderSize + key_length); rc != KVSTORE_SUCCESS) {
        return rc;
    }
    found = find(key, key_length, hash, &rc);
    if (rc != KVSTORE_SUCCESS) {
        return rc;
    }
    if (found >= 0) {
        // Done only after the deletion is on flash; if its write fails, the key stays readable.
        live_bytes_ -= index_[found].size;
        index_[found] = index_.back();
        index_.pop_back();
    }
    return KVSTORE_SUCCESS;
}

// Checks the arguments before touching the device, mounts if an earlier recovery failed, then
// allows one retry.
int LogStore::set(const char* key, const void* value, size_t size) {
    size_t key_length = checked_key_length(key);
    if (key_length == 0 || (value == nullptr && size > 0)) {
        return KVSTORE_ERROR_INVALID_ARGUMENT;
    }
    if (size > KVSTORE_MAX_VALUE_SIZE) {
        return KVSTORE_ERROR_INVALID_SIZE;
    }
    if (!mounted_ && !mount()) {
        return KVSTORE_ERROR_READ_FAILED;
    }
    int rc = set_once(key, key_length, value, size);
    // A full store is not retried, since a remount would not lower the live data.
    if (is_device_failure(rc) || rc == KVSTORE_ERROR_FAILED_OPERATION) {
        // One more attempt on the state the flash really holds (a failed verify closes the
        // sector it happened in).
        if (!recover_after_failure()) {
            return rc;
        }
        // If the first attempt did reach the flash, the remount finds the value and this call
        // returns through the unchanged-value path without writing again.
        rc = set_once(key, key_length, value, size);
        // A second failure is returned to the caller, but the RAM state is rebuilt once more so
        // that later reads match the flash.
        if (is_device_failure(rc) || rc == KVSTORE_ERROR_FAILED_OPERATION) {
            (void)recover_after_failure();
        }
    }
    return rc;
}

int LogStore::remove(const char* key) {
    size_t key_length = checked_key_length(key);
    if (key_length == 0) {
        return KVSTORE_ERROR_INVALID_ARGUMENT;
    }
    if (!mounted_ && !mount()) {
        return KVSTORE_ERROR_READ_FAILED;
    }
    int rc = remove_once(key, key_length);
    // Follows the same remount-and-retry rule as `set`.
    if (is_device_failure(rc) || rc == KVSTORE_ERROR_FAILED_OPERATION) {
        if (!recover_after_failure()) {
            return rc;
        }
        rc = remove_once(key, key_length);
        if (is_device_failure(rc) || rc == KVSTORE_ERROR_FAILED_OPERATION) {
            (void)recover_after_failure();
        }
    }
    return rc;
}

// Shared lookup of `get` and `get_str`. On success the value lies in the scratch buffer, and the
// caller must copy it before another record is read.
int LogStore::read_live(const char* key, size_t key_length, Record* record) {
    if (!mounted_ && !mount()) {
        return KVSTORE_ERROR_READ_FAILED;
    }
    int rc = KVSTORE_SUCCESS;
    long found = find(key, key_length, hash_key(key, key_length), &rc);
    if (rc != KVSTORE_SUCCESS) {
        return rc;
    }
    if (found < 0) {
        return KVSTORE_ERROR_ITEM_NOT_FOUND;
    }
    // The full record is verified again on each read, so damage that appeared after the mount is
    // noticed.
    ReadResult result = read_record(index_[found].sector, index_[found].offset, record);
    if (result == ReadResult::DeviceError) {
        return KVSTORE_ERROR_READ_FAILED;
    }
    if (result != ReadResult::Valid || !record->value) {
        return KVSTORE_ERROR_INVALID_DATA_DETECTED;  // the flash changed under the store
    }
    return KVSTORE_SUCCESS;
}

int LogStore::get(const char* key, void* buffer, size_t buffer_size, size_t* actual_size) {
    size_t key_length = checked_key_length(key);
    if (key_length == 0 || (buffer == nullptr && buffer_size > 0)) {
        return KVSTORE_ERROR_INVALID_ARGUMENT;
    }
    Record record;
    if (int rc = read_live(key, key_length, &record); rc != KVSTORE_SUCCESS) {
        return rc;
    }
    size_t stored = record.header.value_size;
    // Reported before the size comparison, so a caller who gets INVALID_SIZE learns which buffer
    // to provide.
    if (actual_size != nullptr) {
        *actual_size = stored;
    }
    if (buffer == nullptr && buffer_size == 0) {
        return KVSTORE_SUCCESS;  // a size query
    }
    // An exact match is required: a 10-byte value is refused for a 12-byte buffer as well as for
    // an 8-byte one.
    if (stored != buffer_size) {
        return KVSTORE_ERROR_INVALID_SIZE;
    }
    memcpy(buffer, scratch_value(record), stored);
    return KVSTORE_SUCCESS;
}

int LogStore::get_str(const char* key, char* buffer, size_t buffer_size) {
    size_t key_length = checked_key_length(key);
    if (key_length == 0 || buffer == nullptr || buffer_size == 0) {
        return KVSTORE_ERROR_INVALID_ARGUMENT;
    }
    Record record;
    if (int rc = read_live(key, key_length, &record); rc != KVSTORE_SUCCESS) {
        return rc;
    }
    size_t stored = record.header.value_size;
    const uint8_t* value = scratch_value(record);
    // Only the last byte is examined, so NULs earlier in the value are accepted. This comes before
    // the size check: an unterminated value reports INVALID_DATA_DETECTED even if it is also too
    // long.
    if (stored == 0 || value[stored - 1] != '\0') {
        return KVSTORE_ERROR_INVALID_DATA_DETECTED;
    }
    if (stored > buffer_size) {
        return KVSTORE_ERROR_INVALID_SIZE;
    }
    memcpy(buffer, value, stored);
    return KVSTORE_SUCCESS;
}

namespace {
// Byte order of keys; a key sorts after its own prefixes.
int compare_keys(const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length) {
    // Compares the shared length first, then lets the shorter key come first: "ab" sorts before
    // "abc", and "abc" before "b".
    size_t common = a_length < b_length ? a_length : b_length;
    if (int c = memcmp(a, b, common); c != 0) {
        return c;
    }
    return a_length < b_length ? -1 : (a_length > b_length ? 1 : 0);
}
}  // namespace

// Finds the smallest key that starts with `prefix` and sorts after `after`, by one pass over the
// unordered index. It reads every entry's key from flash, so a complete listing takes on the order
// of n * n key reads for n keys.
int LogStore::next_key(const char* prefix, const char* after, char (&key)[KVSTORE_MAX_KEY_LENGTH + 1]) {
    if (!mounted_ && !mount()) {
        return KVSTORE_ERROR_READ_FAILED;
    }
    size_t prefix_length = prefix == nullptr ? 0 : strlen(prefix);
    size_t after_length = after == nullptr ? 0 : strlen(after);
    const uint8_t* after_bytes = reinterpret_cast<const uint8_t*>(after);
    const uint8_t* prefix_bytes = reinterpret_cast<const uint8_t*>(prefix);
    uint8_t candidate[KVSTORE_MAX_KEY_LENGTH];
    uint8_t best[KVSTORE_MAX_KEY_LENGTH];
    size_t best_length = 0;
    bool have = false;
    for (const Entry& entry : index_) {
        size_t length = 0;
        int rc = read_key(entry, candidate, &length);
        // A device failure ends the search, while a record with an unusable key length is merely
        // left out.
        if (rc == KVSTORE_ERROR_READ_FAILED) {
            return rc;
        }
        if (rc != KVSTORE_SUCCESS || length < prefix_length ||
            memcmp(candidate, prefix_bytes, prefix_length) != 0) {
            continue;
        }
        // The bound is exclusive, so the key returned last is not repeated. It need not exist any
        // more: after "b", the keys "a" and "c" give "c".
        if (after != nullptr && compare_keys(candidate, length, after_bytes, after_length) <= 0) {
            continue;
        }
        if (!have || compare_keys(candidate, length, best, best_length) < 0) {
            memcpy(best, candidate, length);
            best_length = length;
            have = true;
        }
    }
    if (!have) {
        return KVSTORE_ERROR_ITEM_NOT_FOUND;
    }
    // Fits because a stored key has at most 127 bytes and the array holds 128.
    memcpy(key, best, best_length);
    key[best_length] = '\0';
    return KVSTORE_SUCCESS;
}

// Reports the RAM state without reading flash, so the figures are those of the last mount plus the
// changes since.
void LogStore::stats(kvs_stats_t* out) const {
    out->keys = index_.size();
    out->live_bytes = live_bytes_;
    out->capacity_bytes = capacity_;
    out->sectors = sector_count_;
    out->free_sectors = free_sectors();
    out->compactions = compactions_;
    out->damaged_records = damaged_records_;
}

// Gives the count held in RAM. For a sector without a valid header at mount, that is the estimate
// made there plus any erases since.
bool LogStore::erase_count(size_t sector, uint32_t* count) const {
    if (sector >= sector_count_) {
        return false;
    }
    *count = sectors_[sector].erase_count;
    return true;
}

}  // namespace kvstore
