// Firmware update images: an image block at the start (start marker, image definition
// (executable, ARM, RP2350, secure), the VERSION item, the last item, a link to itself, end
// marker), the payload after it, padded with 0xFF to whole 256-byte blocks and to at least the
// 64 blocks an update needs; the CRC-16/XMODEM of the whole image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fwimage {

inline constexpr size_t kBlockSize = 256;
inline constexpr size_t kMinBlocks = 64;
// Where the VERSION item's value word (counter in bits 15..0, version in 31..16) lies.
inline constexpr size_t kVersionWordOffset = 12;
// Where the payload starts.
inline constexpr size_t kPayloadOffset = 32;

std::vector<uint8_t> build(uint16_t version, uint16_t counter, const std::vector<uint8_t>& payload,
                           size_t min_blocks = kMinBlocks);
uint16_t crc16(const std::vector<uint8_t>& image);
// The version and counter of an image built here (false: no image block at its start).
bool read_version(const std::vector<uint8_t>& image, uint16_t& version, uint16_t& counter);
bool read_file(const std::string& path, std::vector<uint8_t>& data, std::string& error);
bool write_file(const std::string& path, const std::vector<uint8_t>& data, std::string& error);

}  // namespace fwimage
