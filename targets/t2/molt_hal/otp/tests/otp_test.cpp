// The white label in the simulated chip's OTP (layout, once-only programming, failures at each
// step), the start-up check, and the device information.
#include <gtest/gtest.h>
#include <molt_hal/otp.h>
#include <platform/rp2350/bootrom.h>
#include <platform/rp2350/unique_id.h>
#include <version/version.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hal_fixture.h"

namespace {

using molt::testing::plain;
using molt::testing::run_ok;

using OtpTest = molt_hal::testing::HalTest;

bool contains(const std::string& log, const std::string& text) {
    return plain(log).find(text) != std::string::npos;
}

// The strings of the table in entry order, as the boot ROM reads them back.
struct Label {
    // Index into the white label table; the entry itself sits in row 0x400 + entry.
    unsigned entry;
    std::string text;
};

// The indices have gaps because entries 0 to 3, 6 and 7 hold numbers instead of strings. The order
// counts too: expected_rows lays the strings out in the order of this list.
std::vector<Label> expected_strings(const std::string& board_id) {
    return {{4, "Quarlo Labs"},
            {5, "Quarlo Tern MCU Bootloader"},
            {8, "QuarTernMCU"},
            {9, "Quarlo"},
            {10, "Tern"},
            {11, "1.00"},
            {12, MOLT_HAL_OTP_REDIRECT_URL},
            {13, "How to Update Firmware"},
            {14, "Quarlo Tern"},
            {15, board_id}};
}

// Row of each string when laid out one after another from row offset 0x10.
std::map<unsigned, unsigned> expected_rows(const std::string& board_id) {
    std::map<unsigned, unsigned> rows;
    // The table takes 16 rows from 0x400, so the first string starts at 0x400 + 0x10.
    unsigned row = 0x410;
    for (const Label& l : expected_strings(board_id)) {
        rows[l.entry] = row;
        // An ECC row holds two characters and an odd length is rounded up: "Quarlo Labs" has 11
        // characters and takes (11 + 1) / 2 = 6 rows, which puts entry 5 at 0x416.
        row += static_cast<unsigned>(l.text.size() + 1) / 2;
    }
    return rows;
}

// Reads string entry `entry` from the table as the boot ROM does.
std::string read_string(const sim::Otp& otp, unsigned entry) {
    // The high byte of an entry is the string's row offset from 0x400 and the low seven bits are
    // its character count: 0x100B means 11 characters from row 0x410.
    const uint16_t e = otp.read_ecc(0x400 + entry);
    const unsigned offset = e >> 8;
    const unsigned count = e & 0x7F;
    // Bit 7 is no part of the count; it must be clear for a string stored one byte per character.
    EXPECT_EQ(e & 0x80, 0) << "ASCII strings";
    std::string text;
    for (unsigned i = 0; i < count; i++) {
        const uint16_t pair = otp.read_ecc(0x400 + offset + i / 2);
        // The first character of a pair is in the low byte, the second in the high byte.
        text.push_back(static_cast<char>(i % 2 ? pair >> 8 : pair & 0xFF));
    }
    // An odd count leaves half a row over: with 11 characters the last one is in the low byte of
    // row offset + 5, and the high byte there must be zero.
    if (count % 2) {
        EXPECT_EQ(otp.read_ecc(0x400 + offset + count / 2) >> 8, 0) << "padding of entry " << entry;
    }
    return text;
}

TEST_F(OtpTest, BlankOtpHasNoWhiteLabel) {
    const auto run = run_ok([] {
        molt_hal_otp_init();
        EXPECT_FALSE(molt_hal_otp_usb_white_label_valid());
    });
    EXPECT_EQ(plain(run.log),
              "[I][MoltHalOtp] OTP init\r\n"
              "[E][MoltHalOtp] USB white label is not valid\r\n"
              "[E][MoltHalOtp] BOOTSEL LED is not valid\r\n");
    // Raw reads over the whole OTP, so a bit set in any row would show up, not just one in the
    // label's own rows.
    for (unsigned row = 0; row < sim::kOtpRows; row++) {
        ASSERT_EQ(chip->otp->read_raw(row), 0u) << "the check writes nothing; row " << row;
    }
}

TEST_F(OtpTest, WhiteLabelLayoutAsTheBootRomReadsIt) {
    const auto run = run_ok([] {
        // The three numbers end up in the board id string as F1B22C333, with no zero padding, so
        // their digits decide how long entry 15 is.
        EXPECT_EQ(molt_hal_otp_write_usb_white_label(1, 22, 333), MoltHalOtpUsbWhiteLabelErrorNone);
        EXPECT_TRUE(molt_hal_otp_usb_white_label_valid());
        molt_hal_otp_init();
    });
    EXPECT_FALSE(contains(run.log, "USB white label is not valid")) << run.log;
    const sim::Otp& otp = *chip->otp;
    // The boot flags are kept in three rows written raw, and each must hold the same value.
    for (unsigned row : {0x59u, 0x5Au, 0x5Bu}) {
        EXPECT_EQ(otp.read_raw(row), 0x40FFBFu) << row;
    }
    // This row tells where the table starts; it is the 0x400 that read_string and the entry checks
    // add their offsets to.
    EXPECT_EQ(otp.read_ecc(0x5C), 0x0400);
    const std::pair<unsigned, uint16_t> numbers[] = {{0, 0x37C1}, {1, 0xF102}, {2, 0x0100},
                                                     {3, 0x0409}, {6, 0x0000}, {7, 0xFA80}};
    for (const auto& [entry, value] : numbers) {
        EXPECT_EQ(otp.read_ecc(0x400 + entry), value) << "entry " << entry;
    }
    const auto rows = expected_rows("F1B22C333");
    for (const Label& l : expected_strings("F1B22C333")) {
        EXPECT_EQ(read_string(otp, l.entry), l.text) << "entry " << l.entry;
        // Correct text alone would also pass with gaps between the strings, so the start row of
        // each one is compared as well.
        EXPECT_EQ(0x400u + (otp.read_ecc(0x400 + l.entry) >> 8), rows.at(l.entry)) << l.entry;
    }
    // The strings start right after the table.
    EXPECT_EQ(otp.read_ecc(0x400 + 4), (0x10 << 8) | 11);
}

TEST_F(OtpTest, ProgrammingOnlySetsBitsSoASecondLabelIsRefused) {
    run_ok([] {
        // The first id, F1B2C3, has 6 characters. F10B2C3 has 7, so the count in entry 15 would
        // differ and the table write is refused. F9B2C3 again has 6, so the table matches what is
        // there and the refusal comes only at the string itself.
        ASSERT_EQ(molt_hal_otp_write_usb_white_label(1, 2, 3), MoltHalOtpUsbWhiteLabelErrorNone);
        // The same label again changes nothing and succeeds.
        EXPECT_EQ(molt_hal_otp_write_usb_white_label(1, 2, 3), MoltHalOtpUsbWhiteLabelErrorNone);
        // A board id of another length changes the table's last entry: refused there.
        EXPECT_EQ(molt_hal_otp_write_usb_white_label(10, 2, 3),
                  MoltHalOtpUsbWhiteLabelErrorWriteTableFailed);
        // One of the same length gets as far as its own string.
        EXPECT_EQ(molt_hal_otp_write_usb_white_label(9, 2, 3),
                  MoltHalOtpUsbWhiteLabelErrorWriteBoardIdFailed);
        // The refused writes must leave the first label usable.
        EXPECT_TRUE(molt_hal_otp_usb_white_label_valid());
    });
    EXPECT_EQ(read_string(*chip->otp, 15), "F1B2C3");
}

// Puts a write fault on one row at a time and checks the returned error, the log line and the
// state left behind. The flags make a label take effect, so a failure in any earlier step must
// leave them blank.
TEST_F(OtpTest, EachStepReportsItsOwnFailureAndTheBootFlagsComeLast) {
    // The id that the numbers 7, 8 and 9 produce in the loop; its layout tells which row to make
    // faulty for each string.
    const auto rows = expected_rows("F7B8C9");
    struct Case {
        unsigned faulty_row;
        MoltHalOtpUsbWhiteLabelError error;
        // Null for the string cases, whose text is taken from logs instead.
        const char* log;
    };
    std::vector<Case> cases = {
        {0x400, MoltHalOtpUsbWhiteLabelErrorWriteTableFailed,
         "[E][MoltHalOtp] OTP white label table write failed: -18\r\n"},
        {0x05C, MoltHalOtpUsbWhiteLabelErrorWriteAddrFailed,
         "[E][MoltHalOtp] OTP ECC write row 0x005c failed: -18\r\n"},
        {0x059, MoltHalOtpUsbWhiteLabelErrorWriteBootFlagsFailed,
         "[E][MoltHalOtp] OTP raw write row 0x0059 failed: -18\r\n"},
        {0x05A, MoltHalOtpUsbWhiteLabelErrorWriteBootFlagsR1Failed,
         "[E][MoltHalOtp] OTP raw write row 0x005a failed: -18\r\n"},
        {0x05B, MoltHalOtpUsbWhiteLabelErrorWriteBootFlagsR2Failed,
         "[E][MoltHalOtp] OTP raw write row 0x005b failed: -18\r\n"},
    };
    const std::pair<unsigned, MoltHalOtpUsbWhiteLabelError> strings[] = {
        {4, MoltHalOtpUsbWhiteLabelErrorWriteManufacturerFailed},
        {5, MoltHalOtpUsbWhiteLabelErrorWriteProductFailed},
        {8, MoltHalOtpUsbWhiteLabelErrorWriteVolumeLabelFailed},
        {9, MoltHalOtpUsbWhiteLabelErrorWriteScsiVendorFailed},
        {10, MoltHalOtpUsbWhiteLabelErrorWriteScsiProductFailed},
        {11, MoltHalOtpUsbWhiteLabelErrorWriteScsiVersionFailed},
        {12, MoltHalOtpUsbWhiteLabelErrorWriteRedirectUrlFailed},
        {13, MoltHalOtpUsbWhiteLabelErrorWriteRedirectNameFailed},
        {14, MoltHalOtpUsbWhiteLabelErrorWriteModelFailed},
        {15, MoltHalOtpUsbWhiteLabelErrorWriteBoardIdFailed},
    };
    // A Case holds only a pointer, and pointers into these strings could become invalid when the
    // vector grows. The string cases therefore carry null and find their line by position.
    std::vector<std::string> logs;
    for (const auto& [entry, error] : strings) {
        char line[80];
        snprintf(line, sizeof(line), "[E][MoltHalOtp] OTP string write row 0x%04x failed: -18\r\n",
                 rows.at(entry));
        logs.emplace_back(line);
        cases.push_back({rows.at(entry), error, nullptr});
    }
    // Advances only on cases with a null log. Those were pushed in the same order as the lines in
    // logs, so the first of them takes logs[0], the second logs[1] and so on.
    size_t string_case = 0;
    for (Case& c : cases) {
        const std::string log = c.log ? c.log : logs[string_case++];
        SCOPED_TRACE(log);
        // A fresh chip for each case, made before the fault is set on it: programmed bits cannot
        // be cleared, so rows written by one case would otherwise still be there in the next.
        make_chip();
        chip->otp->set_write_fault(c.faulty_row, true);
        const auto run = run_ok([&] {
            EXPECT_EQ(molt_hal_otp_write_usb_white_label(7, 8, 9), c.error);
            // A fault in 0x5A or 0x5B strikes after the flags in 0x59 were written, and the label
            // then already counts as valid although the write reports an error.
            EXPECT_EQ(molt_hal_otp_usb_white_label_valid(),
                      c.faulty_row == 0x05A || c.faulty_row == 0x05B);
        });
        EXPECT_TRUE(contains(run.log, log)) << run.log;
        // The comparison relies on the error values rising in the order of the steps: whatever is
        // below the boot flags error failed before the flags were due.
        if (c.error < MoltHalOtpUsbWhiteLabelErrorWriteBootFlagsFailed) {
            EXPECT_EQ(chip->otp->read_raw(0x59), 0u) << "boot flags written after a failure";
        }
    }
}

TEST_F(OtpTest, ABusyBootRomFailsTheAccess) {
    const auto run = run_ok([] {
        // The test holds the lock itself, and the attempts inside the calls fail at once instead
        // of waiting, which gives the -19 in the log lines.
        ASSERT_TRUE(bootrom_try_acquire_lock(BOOTROM_LOCK_OTP));
        molt_hal_otp_init();
        EXPECT_FALSE(molt_hal_otp_usb_white_label_valid());
        EXPECT_EQ(molt_hal_otp_write_usb_white_label(1, 2, 3),
                  MoltHalOtpUsbWhiteLabelErrorWriteTableFailed);
        bootrom_release_lock(BOOTROM_LOCK_OTP);
    });
    EXPECT_EQ(plain(run.log),
              "[I][MoltHalOtp] OTP init\r\n"
              "[E][MoltHalOtp] OTP read failed: -19\r\n"
              "[E][MoltHalOtp] USB white label is not valid\r\n"
              "[E][MoltHalOtp] OTP read failed: -19\r\n"
              "[E][MoltHalOtp] BOOTSEL LED is not valid\r\n"
              "[E][MoltHalOtp] OTP white label table write failed: -19\r\n");
    // Read straight from the simulated chip: the refused table write has programmed nothing.
    EXPECT_EQ(chip->otp->read_ecc(0x400), 0);
}

TEST_F(OtpTest, BootselLedFlagIsReadFromBootFlags0) {
    // With bit 1 of raw row 0x48 set before the start-up check runs, the LED error that a blank
    // chip logs must be missing.
    ASSERT_EQ(chip->otp->write_raw(0x48, 1u << 1), sim::Otp::Result::Ok);
    const auto run = run_ok([] { molt_hal_otp_init(); });
    EXPECT_FALSE(contains(run.log, "BOOTSEL LED is not valid")) << run.log;
}

struct Property {
    // Owned copies, so the results can be compared after the run without relying on how long the
    // callback's pointers stay valid.
    std::string key, value;
    bool last;
};

// Callback for molt_hal_info_get; the context is the vector passed as that call's last argument.
void collect(const char* key, const char* value, bool last, void* context) {
    static_cast<std::vector<Property>*>(context)->push_back({key, value, last});
}

TEST_F(OtpTest, DeviceInformationKeysFollowTheSeparator) {
    std::vector<Property> dotted, underscored;
    std::string uid_text;
    run_ok([&] {
        molt_hal_info_get(&collect, '.', &dotted);
        molt_hal_info_get(&collect, '_', &underscored);
        // Room for 16 hex digits and the terminating zero.
        char text[17];
        pico_get_unique_board_id_string(text, sizeof(text));
        uid_text = text;
        EXPECT_EQ(molt_hal_version_uid_size(), 8u);
        // Starting at 9 proves that the zeros expected afterwards were written by the call.
        uint16_t major = 9, minor = 9;
        molt_hal_info_get_api_version(&major, &minor);
        EXPECT_EQ(major, 0);
        EXPECT_EQ(minor, 0);
    });
    const Version* v = version_get();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"rp2350.firmware.commit.hash", v->git_hash},
        {"rp2350.firmware.branch.name", v->git_branch},
        {"rp2350.firmware.commit.dirty", v->build_is_dirty ? "true" : "false"},
        {"rp2350.firmware.version", v->version},
        {"rp2350.firmware.builddate", v->build_date},
        {"rp2350.firmware.target", std::to_string(v->target)},
        {"rp2350.firmware.api.major", "0"},
        {"rp2350.firmware.api.minor", "0"},
        {"rp2350.firmware.origin.fork", v->firmware_origin},
        {"rp2350.firmware.origin.git", v->git_origin},
        {"rp2350.hardware.uid", ""},
    };
    // Both sizes are asserted because the loop indexes both vectors up to the expected size.
    ASSERT_EQ(dotted.size(), expected.size());
    ASSERT_EQ(underscored.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(dotted[i].key, expected[i].first);
        // The last property, the uid, depends on the chip, so its value is left out here and
        // compared with the board id string at the end.
        if (i + 1 < expected.size()) {
            EXPECT_EQ(dotted[i].value, expected[i].second);
        }
        EXPECT_EQ(dotted[i].last, i + 1 == expected.size()) << dotted[i].key;
        // The separator may change the keys but not the values.
        EXPECT_EQ(underscored[i].value, dotted[i].value);
    }
    // The '_' form is more than a swap of separators: the commit hash and branch name keys lose
    // their last part, while commit_dirty keeps all of its parts.
    EXPECT_EQ(underscored[0].key, "rp2350_firmware_commit");
    EXPECT_EQ(underscored[1].key, "rp2350_firmware_branch");
    EXPECT_EQ(underscored[2].key, "rp2350_firmware_commit_dirty");
    EXPECT_EQ(underscored[10].key, "rp2350_hardware_uid");
    // The uid: the chip's 8 bytes as 16 hex digits.
    const std::string uid = dotted.back().value;
    ASSERT_EQ(uid.size(), 16u);
    // The board id string has upper-case hex digits, so a copy of the uid is raised to upper case
    // before they are compared.
    std::string upper = uid;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(upper, uid_text);
    // Two sources that both yielded zeros would pass the comparison above, so zeros are ruled out
    // separately.
    EXPECT_NE(uid, "0000000000000000");
}

}  // namespace
