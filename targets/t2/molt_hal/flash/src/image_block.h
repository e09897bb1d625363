// Image blocks of the boot ROM's image format, read from a bounded byte range.
//
// A block starts with the marker word 0xFFFFDED3 and ends with 0xAB123579; between them are
// items, each starting with a type byte: below 0x80 a one-byte size in words follows, from 0x80
// a 16-bit size; 0xFF is the last item. Every read here stays inside the span it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace molt_hal::flash {

inline constexpr uint32_t kBlockStartMarker = 0xFFFFDED3u;
inline constexpr uint32_t kBlockEndMarker = 0xAB123579u;
inline constexpr uint8_t kItemTypeVersion = 0x48;
inline constexpr uint8_t kItemTypeLast = 0xFF;
inline constexpr uint8_t kItemTypeLargeSize = 0x80;  // and above: 16-bit size
inline constexpr size_t kVersionItemWords = 2;
inline constexpr size_t kItemWalkLimit = 640;  // bytes from the block start
inline constexpr size_t kVersionMinorOffset = 4;
inline constexpr size_t kVersionMajorOffset = 6;

inline uint32_t load_word(std::span<const uint8_t> bytes, size_t offset) {
    uint32_t word;
    std::memcpy(&word, bytes.data() + offset, sizeof(word));
    return word;
}

// Offset of the first word equal to `marker` at or after `from` (word steps from 0), whole
// words inside `bytes` only.
inline std::optional<size_t> find_word(std::span<const uint8_t> bytes, uint32_t marker,
                                       size_t from) {
    for (size_t offset = from; offset + sizeof(uint32_t) <= bytes.size(); offset += 4) {
        if (load_word(bytes, offset) == marker) {
            return offset;
        }
    }
    return std::nullopt;
}

struct BlockMarkers {
    size_t start;  // offset of the start marker
    size_t end;    // offset of the end marker
};

// The first block whose start and end markers both lie in `bytes`.
inline std::optional<BlockMarkers> find_block(std::span<const uint8_t> bytes) {
    const std::optional<size_t> start = find_word(bytes, kBlockStartMarker, 0);
    if (!start) {
        return std::nullopt;
    }
    const std::optional<size_t> end = find_word(bytes, kBlockEndMarker, *start + 4);
    if (!end) {
        return std::nullopt;
    }
    return BlockMarkers{*start, *end};
}

// Offset of the version item of the block in `bytes`, checked to be two words long and to lie
// wholly inside `bytes`.
inline std::optional<size_t> find_version_item(std::span<const uint8_t> bytes) {
    const std::optional<BlockMarkers> block = find_block(bytes);
    if (!block) {
        return std::nullopt;
    }
    size_t offset = block->start + 4;
    while (offset - block->start < kItemWalkLimit && offset + 4 <= bytes.size()) {
        if (load_word(bytes, offset) == kBlockEndMarker) {
            return std::nullopt;
        }
        const uint8_t type = bytes[offset];
        if (type == kItemTypeLast) {
            return std::nullopt;
        }
        const size_t words = type < kItemTypeLargeSize
                                 ? bytes[offset + 1]
                                 : size_t{bytes[offset + 1]} | (size_t{bytes[offset + 2]} << 8);
        if (words == 0) {
            return std::nullopt;
        }
        if (type == kItemTypeVersion) {
            if (words != kVersionItemWords || offset + kVersionItemWords * 4 > bytes.size()) {
                return std::nullopt;
            }
            return offset;
        }
        offset += words * 4;
    }
    return std::nullopt;
}

}  // namespace molt_hal::flash
