// The boot ROM as far as this board uses it: the partition table written at provisioning (two
// firmware slots A and B and a storage partition), the choice of the slot to boot at reset (the
// slot holding a valid image block with the higher version, then counter; A on a tie), the boot
// information it keeps, and the image-block format it reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class Flash;

struct Partition {
    uint32_t first_sector = 0;
    uint32_t last_sector = 0;  // inclusive
    uint32_t flags = 0;
    uint64_t id = 0;
    uint32_t base() const { return first_sector * 4096; }
    uint32_t size() const { return (last_sector - first_sector + 1) * 4096; }
    // The location word: first sector in bits 12..0, last sector in bits 25..13.
    uint32_t location() const { return (first_sector & 0x1FFF) | ((last_sector & 0x1FFF) << 13); }
};

struct ImageInfo {
    uint32_t block_offset = 0;  // of the start marker within the slot
    uint16_t major = 0;         // the firmware version
    uint16_t minor = 0;         // the update counter
};

inline constexpr uint32_t kBlockStart = 0xFFFFDED3;
inline constexpr uint32_t kBlockEnd = 0xAB123579;

class BootRom {
public:
    BootRom();

    // The board's default table: A, B (ids 0, 1) and storage (id 2).
    static std::vector<Partition> default_table();
    void set_partition_table(std::vector<Partition> table) { table_ = std::move(table); }
    const std::vector<Partition>& partition_table() const { return table_; }

    // Reads an image block within the first 4096 bytes of `base` (nullopt: no valid block).
    static std::optional<ImageInfo> find_image(const Flash& flash, uint32_t base);
    // A minimal executable image block (image definition, version, last item, link, end).
    static std::vector<uint8_t> build_image_block(uint16_t major, uint16_t minor);

    // The firmware image provisioned at the factory: the version a fresh board's slot A holds.
    static constexpr uint16_t kFactoryFirmwareVersion = 0x0100;
    // Writes the factory image's block into slot A when neither slot holds a valid image (a
    // fresh flash). True when it wrote.
    bool provision_factory_image(Flash& flash) const;
    // The slot choice at reset; records the boot information. Returns the partition index
    // booted (-1: none; the chip then waits in its USB boot mode).
    int choose_boot_partition(const Flash& flash);
    int boot_partition() const { return boot_partition_; }

    // Boot type recorded for the next boot information (normal, or after a USB boot request).
    enum BootType : uint8_t { kBootNormal = 0, kBootBootsel = 2, kBootFlashUpdate = 4 };
    void set_boot_type(uint8_t type) { boot_type_ = type; }
    // The four boot information words (after the echoed flags word).
    std::vector<uint32_t> boot_info_words() const;

    // A USB boot request (rom_reset_usb_boot): the device sits in its boot ROM afterwards.
    bool in_usb_boot() const { return in_usb_boot_; }
    void set_in_usb_boot(bool v) { in_usb_boot_ = v; }

private:
    std::vector<Partition> table_;
    int boot_partition_ = -1;
    uint8_t boot_type_ = kBootNormal;
    bool in_usb_boot_ = false;
};

}  // namespace sim
