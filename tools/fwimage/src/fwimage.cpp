/*
 * Builds, checksums, parses and stores firmware update images as byte vectors in memory. build
 * lays down eight 32-bit words and the payload, then pads with 0xFF; read_version checks some of
 * those same words before it takes the version back out. The word layout is therefore shared by
 * both functions and has to change in both together. The file helpers report failure through a
 * return value and an error text that starts with the path.
 */
#include <fwimage/fwimage.h>

#include <updater/crc16.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fwimage {

namespace {
constexpr uint32_t kStart = 0xFFFFDED3u;
constexpr uint32_t kEnd = 0xAB123579u;

void put_word(std::vector<uint8_t>& out, uint32_t w) {
    for (int i = 0; i < 4; i++) {
        out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
}
// Does no bounds check: the caller makes sure four bytes exist at the offset. memcpy keeps the
// read valid at an unaligned address.
uint32_t word_at(const std::vector<uint8_t>& in, size_t offset) {
    uint32_t w = 0;
    std::memcpy(&w, in.data() + offset, 4);
    return w;
}
}  // namespace

std::vector<uint8_t> build(uint16_t version, uint16_t counter, const std::vector<uint8_t>& payload,
                           size_t min_blocks) {
    std::vector<uint8_t> image;
    put_word(image, kStart);
    put_word(image, 0x10210142);  // image definition: executable, secure, ARM, RP2350
    put_word(image, 0x00000248);  // VERSION item, two words
    put_word(image, uint32_t{counter} | (uint32_t{version} << 16));
    put_word(image, 0x000003FF);  // last item: three words of items before it
    put_word(image, 0);           // link: the block loops to itself
    put_word(image, kEnd);
    put_word(image, 0xFFFFFFFF);  // the payload starts on a 32-byte boundary
    image.insert(image.end(), payload.begin(), payload.end());
    // Rounds up to whole blocks: a 70000-byte payload plus 32 header bytes is 70032, which gives
    // 274 blocks or 70144 bytes.
    size_t blocks = (image.size() + kBlockSize - 1) / kBlockSize;
    if (blocks < min_blocks) {
        blocks = min_blocks;
    }
    image.resize(blocks * kBlockSize, 0xFF);
    return image;
}

uint16_t crc16(const std::vector<uint8_t>& image) {
    return updater_crc16_update(0, image.data(), image.size());
}

bool read_version(const std::vector<uint8_t>& image, uint16_t& version, uint16_t& counter) {
    // The size test must come first, since the reads after it are unchecked. Bytes 8 and 9 are the
    // VERSION item's type and its length in words.
    if (image.size() < kPayloadOffset || word_at(image, 0) != kStart || image[8] != 0x48 ||
        image[9] != 2 || word_at(image, 24) != kEnd) {
        return false;
    }
    const uint32_t w = word_at(image, kVersionWordOffset);
    version = static_cast<uint16_t>(w >> 16);
    counter = static_cast<uint16_t>(w);
    return true;
}

bool read_file(const std::string& path, std::vector<uint8_t>& data, std::string& error) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    data.clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        data.insert(data.end(), buf, buf + n);
    }
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart and
    // must be asked before fclose.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    if (!ok) {
        error = path + ": read error";
    }
    return ok;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& data, std::string& error) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // Buffered bytes may reach the disk only at fclose, so its result counts too. It stands first
    // so that a short write still closes the file.
    if (std::fclose(f) != 0 || !ok) {
        error = path + ": write error";
        return false;
    }
    return true;
}

}  // namespace fwimage
