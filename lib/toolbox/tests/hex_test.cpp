// Hexadecimal conversion.
#include <toolbox/hex.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <molt/core/testing/testing.h>

namespace {

using molt::testing::run_ok;

TEST(HexTest, CharPairs) {
    struct Case {
        char high, low;
        bool ok;
        uint8_t value;
    };
    // The failing characters include the direct ASCII neighbours of the valid ranges: '/' before
    // '0', ':' after '9', and 'g' and 'G' after the letters. Both positions of the pair get a bad
    // character.
    const Case cases[] = {{'0', '0', true, 0x00}, {'f', 'F', true, 0xFF}, {'A', '9', true, 0xA9},
                          {'7', 'b', true, 0x7B}, {'g', '0', false, 0},   {'0', 'G', false, 0},
                          {' ', '1', false, 0},   {'1', ':', false, 0},   {'/', '0', false, 0}};
    run_ok([&] {
        for (const Case& c : cases) {
            // A marker value shows that a failed conversion leaves the output untouched.
            uint8_t out = 0x5A;
            EXPECT_EQ(hex_char_to_uint8(c.high, c.low, &out), c.ok) << c.high << c.low;
            EXPECT_EQ(out, c.ok ? c.value : 0x5A) << c.high << c.low;
        }
    });
}

TEST(HexTest, BytesToString) {
    run_ok([] {
        // The old text must be replaced, not appended to.
        MoltString* s = molt_string_alloc_set_str("old");
        const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x42};
        hex_bytes_to_string(bytes, sizeof(bytes), s);
        EXPECT_STREQ(molt_string_get_cstr(s), "000fa0ff42");
        molt_string_free(s);
    });
}

TEST(HexTest, StringToBytes) {
    struct Case {
        const char* text;
        size_t max;
        bool ok;
        std::vector<uint8_t> bytes;  // written
    };
    // Success means that at least one pair was converted and no bad pair was met before the end or
    // the maximum. Pairs converted before a bad one stay written and counted.
    const Case cases[] = {
        {"0a1B", 4, true, {0x0a, 0x1b}},
        {"0a1b", 2, true, {0x0a, 0x1b}},
        {"0a1b2c", 2, true, {0x0a, 0x1b}},  // max count reached
        {"0a", 1, true, {0x0a}},
        {"0azz", 4, false, {0x0a}},         // stops at the invalid pair
        {"zz0a", 4, false, {}},
        {"", 4, false, {}},
        {"0a1", 4, false, {}},              // odd: nothing written
    };
    run_ok([&] {
        for (const Case& c : cases) {
            uint8_t out[8];
            memset(out, 0xEE, sizeof(out));
            // Starts at a count that no case expects, so the function must set it on failure too.
            size_t parsed = 99;
            EXPECT_EQ(hex_string_to_bytes(c.text, out, c.max, &parsed), c.ok) << c.text;
            EXPECT_EQ(parsed, c.bytes.size()) << c.text;
            for (size_t i = 0; i < c.bytes.size(); i++) {
                EXPECT_EQ(out[i], c.bytes[i]) << c.text;
            }
            // The byte after the last expected one must keep its fill; where nothing is converted,
            // this is the first byte.
            EXPECT_EQ(out[c.bytes.size()], 0xEE) << c.text;
        }
        uint8_t one = 0;
        // The parsed count is optional.
        EXPECT_TRUE(hex_string_to_bytes("ff", &one, 1, nullptr));
        EXPECT_EQ(one, 0xFF);
    });
}

// A maximum of zero is a caller error that stops the program, unlike empty text, which just
// returns false.
TEST(HexTest, ZeroCountIsAMisuse) {
    molt::testing::run_crash(
        [] {
            uint8_t out = 0;
            (void)hex_string_to_bytes("00", &out, 0, nullptr);
        },
        "molt_check failed");
}

}  // namespace
