// The image builder against the boot ROM model's reading of an image block.
#include <fwimage/fwimage.h>

#include <gtest/gtest.h>

#include <sim/chip/boot_rom.h>
#include <sim/chip/flash.h>

TEST(FwImage, CrcIsXmodem) {
    const std::string text = "123456789";
    EXPECT_EQ(fwimage::crc16(std::vector<uint8_t>(text.begin(), text.end())), 0x31C3);
}

TEST(FwImage, BlockReadsAsTheBootRomReadsItPaddedToWholeBlocks) {
    const std::vector<uint8_t> payload(70000, 0x5A);
    const auto image = fwimage::build(0x0203, 7, payload);
    EXPECT_EQ(image.size() % 256, 0u);
    EXPECT_EQ(image.size(), (32 + payload.size() + 255) / 256 * 256);
    EXPECT_EQ(image[fwimage::kPayloadOffset], 0x5A);
    EXPECT_EQ(image.back(), 0xFF);
    sim::Flash flash("", 8 * 1024 * 1024, false);
    flash.write_raw(0x2000, image.data(), image.size());
    const auto info = sim::BootRom::find_image(flash, 0x2000);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->major, 0x0203);
    EXPECT_EQ(info->minor, 7);
    uint16_t version = 0, counter = 0;
    ASSERT_TRUE(fwimage::read_version(image, version, counter));
    EXPECT_EQ(version, 0x0203);
    EXPECT_EQ(counter, 7);
    // A small payload still makes the 64 blocks an update needs.
    EXPECT_EQ(fwimage::build(1, 0, {}).size(), 64u * 256);
}
