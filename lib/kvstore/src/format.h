// The on-flash layout of the log-structured store (see lib/kvstore/README.md).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kvstore {

// Every sector starts with this header, programmed when the sector is opened.
inline constexpr uint32_t kSectorMagic = 0x3156'4B51;  // "QKV1" read as little-endian bytes
inline constexpr uint16_t kFormatVersion = 1;
inline constexpr size_t kSectorHeaderSize = 32;
inline constexpr size_t kHeaderCrcOffset = 20;   // CRC over bytes [0, 20)
inline constexpr size_t kHeaderCommitOffset = 24;  // commit word, 0 once committed
inline constexpr uint32_t kCommitted = 0;
inline constexpr uint32_t kUncommitted = 0xFFFF'FFFF;

struct SectorHeader {
    uint32_t magic;
    uint16_t version;
    uint16_t header_size;
    uint32_t seq;          // position of the sector in the log, never reused
    uint32_t erase_count;  // erases of this sector so far
    uint32_t retire_seq;   // every sector with a sequence number up to this one is dead
    uint32_t crc;          // CRC-32 of the fields above
    uint32_t commit;       // kCommitted once the sector's header (and compaction) is complete
    uint32_t reserved;     // left erased
};
static_assert(sizeof(SectorHeader) == kSectorHeaderSize, "the sector header is 32 bytes");

// Records follow the sector header back to back, each starting on a 4-byte boundary.
//
// A record's header carries, besides the CRC of its contents, a check of the header itself
// bound to where it lies (the sector's seq and the record's offset): a record whose contents
// are damaged still proves its own size, so the records behind it are found, and a record
// boundary can be proved anywhere in a sector (a value that happens to contain a record image
// does not pass for one, since the check names the place the record was written to).
inline constexpr size_t kRecordHeaderSize = 12;
inline constexpr size_t kRecordAlignment = 4;
inline constexpr uint8_t kRecordValue = 0xA2;
inline constexpr uint8_t kRecordDelete = 0xD2;
// Records of the first format (8-byte header without the check) are still read.
inline constexpr size_t kLegacyRecordHeaderSize = 8;
inline constexpr uint8_t kLegacyRecordValue = 0xA1;
inline constexpr uint8_t kLegacyRecordDelete = 0xD0;

struct RecordHeader {
    uint8_t type;         // kRecordValue or kRecordDelete (or a legacy type)
    uint8_t key_length;   // 1..KVSTORE_MAX_KEY_LENGTH, the key has no terminator on flash
    uint16_t value_size;  // 0 for a deletion
    uint32_t crc;         // CRC-32 of the four bytes above, the key and the value
    uint32_t check;       // CRC-32 of the sector's seq, the record's offset and bytes 0..7
};
static_assert(sizeof(RecordHeader) == kRecordHeaderSize, "the record header is 12 bytes");

constexpr size_t align_record(size_t size) {
    return (size + kRecordAlignment - 1) & ~(kRecordAlignment - 1);
}

constexpr size_t record_size(size_t key_length, size_t value_size) {
    return align_record(kRecordHeaderSize + key_length + value_size);
}

constexpr size_t legacy_record_size(size_t key_length, size_t value_size) {
    return align_record(kLegacyRecordHeaderSize + key_length + value_size);
}

// Length of `text`, looking at no more than `limit` + 1 characters: returns `limit` + 1 when the
// text is longer than `limit`.
constexpr size_t bounded_length(const char* text, size_t limit) {
    size_t length = 0;
    while (length <= limit && text[length] != '\0') {
        ++length;
    }
    return length;
}

// CRC-32 (IEEE 802.3, reflected, initial and final value 0xFFFFFFFF).
namespace detail {
constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1) ? (0xEDB8'8320u ^ (c >> 1)) : (c >> 1);
        }
        table[i] = c;
    }
    return table;
}
inline constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();
}  // namespace detail

// Continues a CRC: start with crc32_update(0, ...) and feed further bytes with the result.
constexpr uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t size) {
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) {
        crc = detail::kCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

// The header check of a record at `offset` of the sector with `seq`.
constexpr uint32_t record_check(uint32_t seq, uint32_t offset, const RecordHeader& header) {
    const uint8_t place[8] = {static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8),
                              static_cast<uint8_t>(seq >> 16), static_cast<uint8_t>(seq >> 24),
                              static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                              static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(offset >> 24)};
    const uint8_t fields[8] = {header.type,
                               header.key_length,
                               static_cast<uint8_t>(header.value_size),
                               static_cast<uint8_t>(header.value_size >> 8),
                               static_cast<uint8_t>(header.crc),
                               static_cast<uint8_t>(header.crc >> 8),
                               static_cast<uint8_t>(header.crc >> 16),
                               static_cast<uint8_t>(header.crc >> 24)};
    return crc32_update(crc32_update(0, place, sizeof place), fields, sizeof fields);
}

}  // namespace kvstore
