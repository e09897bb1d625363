#include <sim/chip/boot_rom.h>

#include <sim/chip/flash.h>

#include <cstring>

namespace sim {

BootRom::BootRom() : table_(default_table()) {}

std::vector<Partition> BootRom::default_table() {
    // 16 MiB flash: sectors 0-1 hold the table block; A and B take 4 MiB less a sector each,
    // storage 256 KiB after them.
    return {
        Partition{2, 1023, 0, 0},
        Partition{1024, 2045, 0, 1},
        Partition{2048, 2111, 0, 2},
    };
}

static uint32_t word_at(const uint8_t* p) {
    uint32_t w;
    memcpy(&w, p, 4);
    return w;
}

std::optional<ImageInfo> BootRom::find_image(const Flash& flash, uint32_t base) {
    if (base >= flash.size() || flash.size() - base < 4096) {
        return std::nullopt;
    }
    const uint8_t* p = flash.data() + base;
    for (uint32_t off = 0; off + 4 <= 4096; off += 4) {
        if (word_at(p + off) != kBlockStart) {
            continue;
        }
        // Walk the items to the last item; the end marker follows the link word.
        ImageInfo info;
        info.block_offset = off;
        bool have_end = false;
        uint32_t pos = off + 4;
        while (pos + 4 <= 4096) {
            const uint8_t type = p[pos];
            uint32_t size_words;
            if (type & 0x80) {
                size_words = p[pos + 1] | (uint32_t{p[pos + 2]} << 8);
            } else {
                size_words = p[pos + 1];
            }
            if (type == 0xFF) {
                // Last item, then the link word, then the end marker.
                if (pos + 12 <= 4096 && word_at(p + pos + 8) == kBlockEnd) {
                    have_end = true;
                }
                break;
            }
            if (size_words == 0) {
                break;
            }
            if (type == 0x48 && size_words == 2 && pos + 8 <= 4096) {
                info.minor = static_cast<uint16_t>(p[pos + 4] | (p[pos + 5] << 8));
                info.major = static_cast<uint16_t>(p[pos + 6] | (p[pos + 7] << 8));
            }
            pos += size_words * 4;
        }
        if (have_end) {
            return info;
        }
    }
    return std::nullopt;
}

std::vector<uint8_t> BootRom::build_image_block(uint16_t major, uint16_t minor) {
    std::vector<uint8_t> b;
    auto word = [&](uint32_t w) {
        for (int i = 0; i < 4; i++) {
            b.push_back(static_cast<uint8_t>(w >> (8 * i)));
        }
    };
    word(kBlockStart);
    word(0x10210142);  // image definition: executable, secure, ARM, RP2350
    word(0x00000248);  // version item, two words, no rollback rows
    word(uint32_t{minor} | (uint32_t{major} << 16));
    word(0x000003FF);  // last item: three words of items before it
    word(0);           // link: the block loops to itself
    word(kBlockEnd);
    return b;
}

bool BootRom::provision_factory_image(Flash& flash) const {
    if (table_.size() < 2 || find_image(flash, table_[0].base()) ||
        find_image(flash, table_[1].base())) {
        return false;
    }
    const std::vector<uint8_t> block = build_image_block(kFactoryFirmwareVersion, 0);
    flash.write_raw(table_[0].base(), block.data(), block.size());
    return true;
}

int BootRom::choose_boot_partition(const Flash& flash) {
    boot_partition_ = -1;
    std::optional<ImageInfo> best;
    for (int i = 0; i < 2 && i < static_cast<int>(table_.size()); i++) {
        auto img = find_image(flash, table_[i].base());
        if (!img) {
            continue;
        }
        if (!best || img->major > best->major ||
            (img->major == best->major && img->minor > best->minor)) {
            best = img;
            boot_partition_ = i;
        }
    }
    return boot_partition_;
}

std::vector<uint32_t> BootRom::boot_info_words() const {
    const uint32_t w0 = 0xFFu /* no diagnostic partition */ | (uint32_t{boot_type_} << 8) |
                        (static_cast<uint32_t>(static_cast<uint8_t>(boot_partition_)) << 16);
    return {w0, 0, 0, 0};
}

}  // namespace sim
