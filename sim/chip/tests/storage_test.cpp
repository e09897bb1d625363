// Flash NOR rules and power cuts, OTP bit setting and ECC, the boot ROM's slot choice.
#include <sim/chip/boot_rom.h>
#include <sim/chip/flash.h>
#include <sim/chip/otp.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Copies the range into a vector so that a whole run of bytes can be compared at once. There is no
// bounds check here: off + n must stay within the image.
std::vector<uint8_t> bytes(const sim::Flash& f, uint32_t off, size_t n) {
    return std::vector<uint8_t>(f.data() + off, f.data() + off + n);
}

TEST(FlashNor, EraseSetsSectorProgramOnlyClearsBits) {
    sim::Flash f("", 64 * 1024, false);
    EXPECT_EQ(bytes(f, 0, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    std::vector<uint8_t> page(256, 0xF0);
    ASSERT_EQ(f.program(4096, page.data(), 256), sim::Flash::Result::Ok);
    std::vector<uint8_t> again(256, 0x3C);
    // Goes to the same page with no erase in between. That is accepted, and old and new data are
    // ANDed.
    ASSERT_EQ(f.program(4096, again.data(), 256), sim::Flash::Result::Ok);
    EXPECT_EQ(f.data()[4096], 0x30);  // 0xF0 & 0x3C: bits never come back by programming
    ASSERT_EQ(f.erase(4096, 4096), sim::Flash::Result::Ok);
    EXPECT_EQ(f.data()[4096], 0xFF);
    EXPECT_EQ(f.data()[8191], 0xFF);
}

// Erases go by 4096 bytes and programs by 256, in offset as well as length. The out-of-range rows
// are aligned, so that their end alone is at fault: 60 KiB + 8 KiB = 68 KiB in a 64 KiB image.
TEST(FlashNor, AlignmentAndRangeAreChecked) {
    sim::Flash f("", 64 * 1024, false);
    // As long as the longest program in the table, so that an accepted row has enough source
    // bytes.
    std::vector<uint8_t> page(512, 0);
    struct Case {
        bool erase;
        uint32_t off;
        size_t n;
        sim::Flash::Result want;
    } cases[] = {
        {true, 100, 4096, sim::Flash::Result::Misaligned},
        {true, 4096, 100, sim::Flash::Result::Misaligned},
        {true, 60 * 1024, 8192, sim::Flash::Result::OutOfRange},
        {false, 128, 256, sim::Flash::Result::Misaligned},
        {false, 256, 200, sim::Flash::Result::Misaligned},
        {false, 64 * 1024 - 256, 512, sim::Flash::Result::OutOfRange},
        {false, 512, 512, sim::Flash::Result::Ok},
    };
    for (const Case& c : cases) {
        const auto r = c.erase ? f.erase(c.off, c.n) : f.program(c.off, page.data(), c.n);
        EXPECT_EQ(r, c.want) << (c.erase ? "erase " : "program ") << c.off << "+" << c.n;
    }
    // Byte 128 is where the misaligned program would have begun; the accepted row covers 512 to
    // 1023 and leaves it alone.
    EXPECT_EQ(f.data()[128], 0xFF);  // refused operations wrote nothing
}

// Every operation names the sectors it touched, a refused one none; a page program across a
// sector boundary names both.
TEST(FlashNor, TouchedSectorsAreListedUntilForgotten) {
    sim::Flash f("", 64 * 1024, false);
    EXPECT_EQ(f.touched_sectors().size(), 16u);  // the fresh image's fill
    // Without this, the 16 sectors of the fill (64 KiB / 4096) would hide what the operations
    // below add.
    f.forget_touched();
    std::vector<uint8_t> page(512, 0);
    EXPECT_EQ(f.program(100, page.data(), 256), sim::Flash::Result::Misaligned);
    EXPECT_TRUE(f.touched_sectors().empty());
    ASSERT_EQ(f.erase(3 * 4096, 8192), sim::Flash::Result::Ok);
    // Covers 3840 to 4351: the last page of sector 0 and the first of sector 1.
    ASSERT_EQ(f.program(4096 - 256, page.data(), 512), sim::Flash::Result::Ok);
    f.write_raw(15 * 4096 + 4095, page.data(), 1);
    // The list is in ascending order, although sectors 3 and 4 were touched first.
    EXPECT_EQ(f.touched_sectors(), (std::vector<uint32_t>{0, 1, 3, 4, 15}));
    EXPECT_EQ(f.touched_sectors().size(), 5u);
    f.forget_touched();
    EXPECT_TRUE(f.touched_sectors().empty());
}

TEST(FlashNor, PowerCutTearsTheProgramAndCallsTheHandler) {
    for (uint32_t seed : {1u, 7u, 12345u}) {
        sim::Flash f("", 64 * 1024, false);
        int cuts = 0;
        f.set_power_cut_handler([&] { cuts++; });
        std::vector<uint8_t> data(1024, 0x00);
        // The first argument counts the operations that still complete before the cut. A 1024-byte
        // program is one operation, not four pages: with 1, the program at 0 succeeds and the one
        // at 4096 is torn.
        f.arm_power_cut(1, seed);
        ASSERT_EQ(f.program(0, data.data(), 1024), sim::Flash::Result::Ok);  // 1 op to go
        EXPECT_EQ(cuts, 0);
        ASSERT_EQ(f.program(4096, data.data(), 1024), sim::Flash::Result::PowerCut);
        EXPECT_EQ(cuts, 1);
        // Some page of the cut program is neither old (0xFF) nor new (0x00) everywhere.
        size_t programmed = 0, erased = 0;
        for (uint32_t i = 4096; i < 4096 + 1024; i++) {
            programmed += f.data()[i] == 0x00;
            erased += f.data()[i] == 0xFF;
        }
        // If all 1024 bytes were 0x00, the program would have finished in spite of the cut.
        EXPECT_LT(programmed, 1024u) << "seed " << seed;
        EXPECT_FALSE(f.power_cut_armed());
        // The next operation runs normally.
        ASSERT_EQ(f.program(8192, data.data(), 256), sim::Flash::Result::Ok);
        EXPECT_EQ(f.data()[8192], 0x00);
    }
}

TEST(FlashNor, PowerCutDuringEraseLeavesASectorPartlyErased) {
    sim::Flash f("", 64 * 1024, false);
    std::vector<uint8_t> zero(4096, 0);
    // Zeros first, so that an erased byte (0xFF) differs from one the erase did not reach, and
    // counting 0xFF shows how far it got.
    ASSERT_EQ(f.program(0, zero.data(), 4096), sim::Flash::Result::Ok);
    // With 0 the very next operation is cut. No handler is set here, and the erase still returns
    // PowerCut.
    f.arm_power_cut(0, 3);
    ASSERT_EQ(f.erase(0, 4096), sim::Flash::Result::PowerCut);
    size_t erased = 0;
    for (uint32_t i = 0; i < 4096; i++) {
        erased += f.data()[i] == 0xFF;
    }
    EXPECT_GT(erased, 0u);
    EXPECT_LT(erased, 4096u);
}

TEST(FlashNor, FileKeepsContentsAcrossInstances) {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char dir[] = "/tmp/flash_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/flash.bin";
    {
        sim::Flash f(path, 64 * 1024, false);
        std::vector<uint8_t> page(256, 0x5A);
        ASSERT_EQ(f.program(256, page.data(), 256), sim::Flash::Result::Ok);
    }
    {
        // The first instance was destroyed at the end of its block, so this one has to get the
        // contents from the file.
        sim::Flash f(path, 64 * 1024, false);
        EXPECT_EQ(f.data()[256], 0x5A);
        EXPECT_EQ(f.data()[0], 0xFF);
    }
    // rmdir removes a directory only when it is empty, so the file goes first.
    std::remove(path.c_str());
    rmdir(dir);
}

TEST(Otp, RawWritesOnlySetBits) {
    sim::Otp otp;
    EXPECT_EQ(otp.read_raw(0x59), 0u);
    EXPECT_EQ(otp.write_raw(0x59, 0x40FFBF), sim::Otp::Result::Ok);
    EXPECT_EQ(otp.read_raw(0x59), 0x40FFBFu);
    EXPECT_EQ(otp.write_raw(0x59, 0x40FFBF), sim::Otp::Result::Ok);  // same value: fine
    EXPECT_EQ(otp.write_raw(0x59, 0x000001), sim::Otp::Result::Refused);  // would clear bits
    EXPECT_EQ(otp.read_raw(0x59), 0x40FFBFu);
    // The upper eight bits are dropped without an error, as the next read shows.
    EXPECT_EQ(otp.write_raw(0x5A, 0xFFFFFFFF), sim::Otp::Result::Ok);
    EXPECT_EQ(otp.read_raw(0x5A), 0xFFFFFFu);  // 24 bits a row
    EXPECT_EQ(otp.write_raw(4096, 1), sim::Otp::Result::BadRow);
}

TEST(Otp, EccRowsProgramOnceAndCorrectSingleErrors) {
    sim::Otp otp;
    EXPECT_EQ(otp.write_ecc(0x400, 0x37C1), sim::Otp::Result::Ok);
    EXPECT_EQ(otp.read_ecc(0x400), 0x37C1);
    EXPECT_EQ(otp.write_ecc(0x400, 0x37C1), sim::Otp::Result::Ok);
    EXPECT_EQ(otp.write_ecc(0x400, 0xF102), sim::Otp::Result::Refused);
    for (uint16_t v : {0x0000, 0x0001, 0x8000, 0xFFFF, 0x1234, 0xF102}) {
        const uint32_t cw = sim::Otp::ecc_encode(v);
        // Flips each of the 22 codeword bits in turn, the six beyond the 16 data bits included.
        // `bad` starts out true, so the decoder has to clear it itself.
        for (unsigned bit = 0; bit < 22; bit++) {
            bool bad = true;
            EXPECT_EQ(sim::Otp::ecc_decode(cw ^ (1u << bit), &bad), v) << v << " bit " << bit;
            EXPECT_FALSE(bad);
        }
        // Starts out false this time, so the decoder has to set it. Two flipped bits are detected
        // but not corrected, which is why the returned value is not looked at.
        bool bad = false;
        sim::Otp::ecc_decode(cw ^ 0x3, &bad);
        EXPECT_TRUE(bad) << "double error in " << v;
    }
}

TEST(Otp, FileKeepsRows) {
    char dir[] = "/tmp/otp_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/otp.bin";
    {
        sim::Otp otp(path);
        ASSERT_EQ(otp.write_ecc(0x5C, 0x0400), sim::Otp::Result::Ok);
    }
    sim::Otp otp(path);
    EXPECT_EQ(otp.read_ecc(0x5C), 0x0400);
    std::remove(path.c_str());
    rmdir(dir);
}

// `at` counts from the partition's base. Writing raw avoids the 256-byte page rule, so a block can
// be put at an offset such as 3500.
void put_image(sim::Flash& f, uint32_t base, uint32_t at, uint16_t major, uint16_t minor) {
    auto block = sim::BootRom::build_image_block(major, minor);
    f.write_raw(base + at, block.data(), block.size());
}

TEST(BootRom, ChoosesTheValidSlotWithTheHigherVersion) {
    sim::Flash f("", 16u << 20, false);
    sim::BootRom rom;
    const uint32_t a = rom.partition_table()[0].base();
    const uint32_t b = rom.partition_table()[1].base();
    EXPECT_EQ(rom.choose_boot_partition(f), -1);  // blank flash: nothing to boot
    // `want` is the index of the partition. The major version decides first (0x11.0 beats 0x10.5),
    // then the minor, and a tie goes to partition 0.
    struct Case {
        int a_major, a_minor, b_major, b_minor;  // -1: no image
        int want;
    } cases[] = {
        {0x10, 0, -1, -1, 0},
        {-1, -1, 0x10, 0, 1},
        {0x10, 0, 0x11, 0, 1},
        {0x11, 0, 0x10, 5, 0},
        {0x10, 2, 0x10, 3, 1},
        {0x10, 3, 0x10, 3, 0},
    };
    for (const Case& c : cases) {
        // Removes the images of the previous case, which would otherwise still count as
        // candidates.
        f.fill_erased();
        if (c.a_major >= 0) {
            put_image(f, a, 0, c.a_major, c.a_minor);
        }
        if (c.b_major >= 0) {
            put_image(f, b, 0x100, c.b_major, c.b_minor);
        }
        EXPECT_EQ(rom.choose_boot_partition(f), c.want)
            << c.a_major << "." << c.a_minor << " vs " << c.b_major << "." << c.b_minor;
        // Read after the choice, since the word reports its outcome: bits 16 to 23 hold the
        // partition as a signed byte, and the cast drops the bits above them.
        EXPECT_EQ(static_cast<int8_t>(rom.boot_info_words()[0] >> 16), c.want);
    }
}

TEST(BootRom, ReadsTheVersionAndRejectsBrokenBlocks) {
    sim::Flash f("", 16u << 20, false);
    sim::BootRom rom;
    const uint32_t a = rom.partition_table()[0].base();
    put_image(f, a, 3500, 0x0010, 7);
    auto img = sim::BootRom::find_image(f, a);
    ASSERT_TRUE(img.has_value());
    // The offset is relative to the partition, not to the start of the flash.
    EXPECT_EQ(img->block_offset, 3500u);
    EXPECT_EQ(img->major, 0x0010);
    EXPECT_EQ(img->minor, 7);
    // Clearing the start marker (what invalidation does) removes the image.
    const uint8_t zero[4] = {0, 0, 0, 0};
    f.write_raw(a + 3500, zero, 4);
    EXPECT_FALSE(sim::BootRom::find_image(f, a).has_value());
    // A block without its end marker is not an image either.
    f.fill_erased();
    auto block = sim::BootRom::build_image_block(1, 0);
    // The last four bytes of a block are its end marker.
    block.resize(block.size() - 4);
    f.write_raw(a, block.data(), block.size());
    EXPECT_FALSE(sim::BootRom::find_image(f, a).has_value());
}

TEST(BootRom, DefaultTableLocationsDecode) {
    for (const sim::Partition& p : sim::BootRom::default_table()) {
        // Bits 0 to 12 hold the first sector and bits 13 to 25 the last one, inclusive, hence the
        // + 1. First 2 and last 5 give base 8192 and size 4 * 4096 = 16384.
        const uint32_t loc = p.location();
        EXPECT_EQ((loc & 0x1FFF) * 4096, p.base());
        EXPECT_EQ((((loc >> 13) & 0x1FFF) - (loc & 0x1FFF) + 1) * 4096, p.size());
    }
}

}  // namespace
