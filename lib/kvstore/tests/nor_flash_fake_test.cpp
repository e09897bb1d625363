// The NOR flash fake itself: the semantics the store's tests rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nor_flash_fake.h"

namespace kvstore::testing {
namespace {

// Drives the fake through the function pointers of its blockdevice_t and checks the results
// against the rules of NOR flash. Each test starts on a fresh, initialised flash of four sectors,
// so its operation count owes nothing to other tests. The fault tests arm a cut or fault first,
// then issue the request it should hit, then look at what landed. Reads fail while the power is
// off, so contents are compared only after restore_power(). The torn program test builds its own
// one-sector flashes because it needs a different seed each round.
class FlashFakeTest : public ::testing::Test {
protected:
    FlashFakeTest() : flash_(4) { dev_->init(dev_); }
    int program(size_t address, const std::vector<uint8_t>& data) {
        return dev_->program(dev_, data.data(), address, data.size());
    }
    // Expects success, so it suits only a powered flash; a failed read marks the test as failed
    // but does not stop it.
    std::vector<uint8_t> read(size_t address, size_t length) {
        std::vector<uint8_t> out(length);
        EXPECT_EQ(dev_->read(dev_, out.data(), address, length), BD_ERROR_OK);
        return out;
    }
    // Must stay declared before dev_: members are initialised in declaration order, and dev_ gets
    // its pointer from flash_.
    NorFlashFake flash_;
    blockdevice_t* dev_ = flash_.device();
};

TEST_F(FlashFakeTest, GeometryIsTheStoragePartitions) {
    EXPECT_EQ(dev_->read_size, 1u);
    EXPECT_EQ(dev_->program_size, 256u);
    EXPECT_EQ(dev_->erase_size, 4096u);
    EXPECT_EQ(dev_->size(dev_), 4u * 4096u);
    EXPECT_STREQ(dev_->name, "flash");
    EXPECT_EQ(read(0, 16), std::vector<uint8_t>(16, 0xFF));
}

TEST_F(FlashFakeTest, ProgramOnlyClearsBitsAndEraseSetsThemAgain) {
    std::vector<uint8_t> page(256, 0xFF);
    page[0] = 0x0F;
    ASSERT_EQ(program(4096, page), BD_ERROR_OK);
    page[0] = 0xF3;  // asks to set bits 4..7 again: they stay clear
    ASSERT_EQ(program(4096, page), BD_ERROR_OK);
    // The second program is ANDed into the first: 0x0F & 0xF3 = 0x03.
    EXPECT_EQ(read(4096, 1)[0], 0x03);
    ASSERT_EQ(dev_->erase(dev_, 4096, 4096), BD_ERROR_OK);
    EXPECT_EQ(read(4096, 4096), std::vector<uint8_t>(4096, 0xFF));
    EXPECT_EQ(flash_.erase_count(1), 1u);
    EXPECT_EQ(flash_.erase_count(0), 0u);
    EXPECT_EQ(flash_.misuse_count(), 0u);
}

TEST_F(FlashFakeTest, MisalignedRequestsAreRefusedAndRecorded) {
    struct Case {
        const char* what;
        bool erase;
        size_t address;
        size_t length;
    };
    // Each row breaks one rule and keeps the others, so a refusal can only come from the rule it
    // names.
    const Case cases[] = {
        {"program off a page boundary", false, 16, 256},
        {"program of a partial page", false, 0, 100},
        {"program past the end", false, 4 * 4096, 256},
        {"erase off a sector boundary", true, 256, 4096},
        {"erase of a partial sector", true, 0, 1024},
    };
    // Zeros, so that a refused program that still reached sector 0 would show against the 0xFF
    // expected at the end.
    std::vector<uint8_t> data(4096, 0x00);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t before = flash_.misuse_count();
        int rc = c.erase ? dev_->erase(dev_, c.address, c.length)
                         : dev_->program(dev_, data.data(), c.address, c.length);
        EXPECT_EQ(rc, BD_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(flash_.misuse_count(), before + 1);
    }
    EXPECT_EQ(read(0, 4096), std::vector<uint8_t>(4096, 0xFF));
}

TEST_F(FlashFakeTest, CleanCutCompletesTheOperationAndStopsEverythingAfter) {
    std::vector<uint8_t> two_pages(512, 0x00);
    // Two pages are two operations: page 0 completes as operation 1, page 1 finds the power gone,
    // and the whole call reports an error although half its data landed.
    flash_.cut_power_after(1, CutMode::Clean);
    EXPECT_EQ(program(0, two_pages), BD_ERROR_DEVICE_ERROR);
    EXPECT_FALSE(flash_.powered());
    std::vector<uint8_t> out(1);
    EXPECT_EQ(dev_->read(dev_, out.data(), 0, 1), BD_ERROR_DEVICE_ERROR);
    flash_.restore_power();
    EXPECT_EQ(read(0, 256), std::vector<uint8_t>(256, 0x00));
    EXPECT_EQ(read(256, 256), std::vector<uint8_t>(256, 0xFF));
}

TEST_F(FlashFakeTest, TornProgramLeavesAPartlyProgrammedPage) {
    // As the simulated chip tears a page: over many seeds the torn page is neither its old
    // contents nor fully programmed, only ever clears bits the program asked for, and the bits
    // that landed are spread over the page (not a prefix of it).
    size_t scattered = 0;
    for (uint64_t seed = 1; seed <= 64; ++seed) {
        NorFlashFake flash(1, seed);
        blockdevice_t* dev = flash.device();
        dev->init(dev);
        std::vector<uint8_t> page(256, 0xFF);
        page[0] = 0xAA;
        ASSERT_EQ(dev->program(dev, page.data(), 0, 256), BD_ERROR_OK);  // earlier contents
        std::vector<uint8_t> data(256, 0x00);
        flash.cut_power_after(1, CutMode::Torn);
        EXPECT_EQ(dev->program(dev, data.data(), 0, 256), BD_ERROR_DEVICE_ERROR);
        flash.restore_power();
        const std::vector<uint8_t>& c = flash.contents();
        EXPECT_NE(std::vector<uint8_t>(c.begin(), c.begin() + 256), page);
        EXPECT_NE(std::vector<uint8_t>(c.begin(), c.begin() + 256), data);
        EXPECT_EQ(c[0] & ~0xAA, 0);  // no bit set that was clear
        // Progress (a cleared bit) behind a byte the program left unfinished.
        bool seen_unfinished = false, after_unfinished = false;
        for (size_t i = 0; i < 256; ++i) {
            // Tested before this byte can set seen_unfinished, so only earlier bytes count. With
            // old bytes FF and new bytes 00, the result 00 FF 00 is scattered, while 00 00 FF is a
            // plain prefix and is not.
            if (seen_unfinished && c[i] != page[i]) {
                after_unfinished = true;
            }
            if (c[i] != data[i]) {
                seen_unfinished = true;
            }
        }
        scattered += after_unfinished ? 1 : 0;
    }
    // Single seeds may tear in a prefix-like way, so more than three quarters of the 64 must
    // scatter, not all.
    EXPECT_GT(scattered, 48u);
}

TEST_F(FlashFakeTest, TornEraseLeavesASectorThatIsNeitherOldNorErased) {
    // All zeros, so the old contents differ from an erased sector in every bit.
    std::vector<uint8_t> data(4096, 0x00);
    ASSERT_EQ(dev_->program(dev_, data.data(), 0, 4096), BD_ERROR_OK);
    flash_.cut_power_after(1, CutMode::Torn);
    EXPECT_EQ(dev_->erase(dev_, 0, 4096), BD_ERROR_DEVICE_ERROR);
    flash_.restore_power();
    std::vector<uint8_t> after = read(0, 4096);
    EXPECT_NE(after, std::vector<uint8_t>(4096, 0xFF));
    EXPECT_NE(after, data);
}

TEST_F(FlashFakeTest, SingleFaultsHitTheNumberedOperation) {
    std::vector<uint8_t> page(256, 0x00);
    flash_.fail_operation(2);
    EXPECT_EQ(program(0, page), BD_ERROR_OK);
    EXPECT_EQ(program(256, page), BD_ERROR_DEVICE_ERROR);
    EXPECT_EQ(read(256, 256), std::vector<uint8_t>(256, 0xFF));
    EXPECT_TRUE(flash_.powered());
    // Numbered from this call, so 1 means the next program, the third operation overall.
    flash_.weaken_program(1);
    EXPECT_EQ(program(512, page), BD_ERROR_OK);
    std::vector<uint8_t> weak = read(512, 256);
    // The one bit left unprogrammed is bit 0 of the first byte, and only reading back reveals it.
    EXPECT_EQ(weak[0], 0x01);
    EXPECT_EQ(std::vector<uint8_t>(weak.begin() + 1, weak.end()), std::vector<uint8_t>(255, 0x00));
    // The failed program counts too, though it changed nothing.
    EXPECT_EQ(flash_.operations(), 3u);
}

}  // namespace
}  // namespace kvstore::testing
