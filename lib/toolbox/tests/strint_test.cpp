// Text to integer: the error kinds, bases and prefixes, limits and the end pointer.
#include <toolbox/strint.h>

#include <gtest/gtest.h>

#include <cctype>

#include <molt/core/testing/testing.h>

namespace {

// Two tables drive the same check against the 8-bit unsigned and 32-bit signed parsers: each row
// gives a text and base, then the expected error, value and stopping point. The parameterised
// tests seed the output with a marker value, so a failed parse can be shown to leave it alone.
// Separate tests call the shared 64-bit parser directly with explicit limits, and check that an
// impossible base crashes rather than returning an error.
struct Case {
    const char* text;
    uint8_t base;
    StrintParseError error;
    int64_t value;     // when NoError
    // Offset from the start of the text, so skipped whitespace, sign and prefix count: "  \t\n42 "
    // gives 4 + 2 = 6.
    size_t end_index;  // when NoError
};

// GoogleTest finds this by argument lookup when it prints a parameter. Spaces and control
// characters come out as hex, and std::dec is restored so that the base still prints in decimal.
void PrintTo(const Case& c, std::ostream* os) {
    for (const char* p = c.text; *p; p++) {
        if (isgraph(static_cast<unsigned char>(*p))) {
            *os << *p;
        } else {
            *os << "\\x" << std::hex << int(static_cast<unsigned char>(*p)) << std::dec;
        }
    }
    *os << "_base" << int(c.base);
}

// For an unsigned target any minus is a sign error, even "-0", while a lone "+" counts as absent
// digits. In "08" the leading zero selects octal, 8 is no octal digit, and parsing stops after one
// character.
const Case kUint8[] = {
    {"0", 10, StrintParseNoError, 0, 1},
    {"255", 10, StrintParseNoError, 255, 3},
    {"256", 10, StrintParseOverflowError, 0, 0},
    {"1000", 10, StrintParseOverflowError, 0, 0},
    {"-1", 10, StrintParseSignError, 0, 0},
    {"-0", 10, StrintParseSignError, 0, 0},
    {"+7", 10, StrintParseNoError, 7, 2},
    {"0x1f", 16, StrintParseNoError, 31, 4},
    {"0X1F", 0, StrintParseNoError, 31, 4},
    {"1f", 16, StrintParseNoError, 31, 2},
    {"12ab", 10, StrintParseNoError, 12, 2},
    {"  \t\n42 ", 10, StrintParseNoError, 42, 6},
    {"0b101", 0, StrintParseNoError, 5, 5},
    {"0b101", 2, StrintParseNoError, 5, 5},
    {"0b1", 16, StrintParseNoError, 0xB1, 3},  // in base 16 "0b" is made of digits
    {"0x10", 10, StrintParseNoError, 0, 1},    // in base 10 the x ends the number
    {"017", 0, StrintParseNoError, 15, 3},     // leading zero: octal
    {"08", 0, StrintParseNoError, 0, 1},
    {"0x", 0, StrintParseAbsentError, 0, 0},
    {"0b", 2, StrintParseAbsentError, 0, 0},
    {"0xg", 16, StrintParseAbsentError, 0, 0},
    {"", 10, StrintParseAbsentError, 0, 0},
    {"   ", 0, StrintParseAbsentError, 0, 0},
    {"x1", 10, StrintParseAbsentError, 0, 0},
    {"+", 10, StrintParseAbsentError, 0, 0},
    {"++1", 10, StrintParseSignError, 0, 0},
    {"+-1", 10, StrintParseSignError, 0, 0},
    {"zz", 36, StrintParseNoError, 0, 0},  // 35 * 36 + 35 = 1295: see the overflow below
};

// The limits are asymmetric: magnitude 2147483648 is accepted only with a minus.
const Case kInt32[] = {
    {"-2147483648", 10, StrintParseNoError, -2147483648ll, 11},
    {"2147483647", 10, StrintParseNoError, 2147483647, 10},
    {"2147483648", 10, StrintParseOverflowError, 0, 0},
    {"-2147483649", 10, StrintParseOverflowError, 0, 0},
    {"99999999999999999999999", 10, StrintParseOverflowError, 0, 0},
    {"-0x80000000", 0, StrintParseNoError, -2147483648ll, 11},
    {"0x7fffffff", 16, StrintParseNoError, 2147483647, 10},
    {"-12", 10, StrintParseNoError, -12, 3},
    {"--12", 10, StrintParseSignError, 0, 0},
    {"-", 10, StrintParseAbsentError, 0, 0},
    {"-17 rest", 10, StrintParseNoError, -17, 3},
    {"z", 36, StrintParseNoError, 35, 1},
    {"-0", 10, StrintParseNoError, 0, 2},
};

class StrintUint8Test : public ::testing::TestWithParam<Case> {};
class StrintInt32Test : public ::testing::TestWithParam<Case> {};

TEST_P(StrintUint8Test, Parses) {
    const Case c = GetParam();
    // Comparing as std::string matches contents, not pointers. This row returns early, so its
    // table expectations are not used.
    if (std::string(c.text) == "zz") {
        // Larger than a byte: a digit past the limit overflows.
        uint8_t out = 0;
        EXPECT_EQ(strint_to_uint8("zz", nullptr, &out, 36), StrintParseOverflowError);
        return;
    }
    // No row expects 0xAA, so a success that never wrote the output would also fail.
    uint8_t out = 0xAA;
    char* end = nullptr;
    EXPECT_EQ(strint_to_uint8(c.text, &end, &out, c.base), c.error);
    if (c.error == StrintParseNoError) {
        EXPECT_EQ(out, c.value);
        // Both sides are char pointers, so this compares addresses, not text.
        EXPECT_EQ(end, c.text + c.end_index);
    } else {
        EXPECT_EQ(out, 0xAA);
        EXPECT_EQ(end, nullptr);
    }
}

TEST_P(StrintInt32Test, Parses) {
    const Case c = GetParam();
    int32_t out = 77;
    char* end = nullptr;
    EXPECT_EQ(strint_to_int32(c.text, &end, &out, c.base), c.error);
    if (c.error == StrintParseNoError) {
        EXPECT_EQ(out, c.value);
        EXPECT_EQ(end, c.text + c.end_index);
    } else {
        EXPECT_EQ(out, 77);
    }
}

// Test names may not hold spaces or signs, hence the row index: "256" is Case2. Inserting a row
// renumbers those after it.
const auto kCaseName = [](const auto& info) { return "Case" + std::to_string(info.index); };
INSTANTIATE_TEST_SUITE_P(Table, StrintUint8Test, ::testing::ValuesIn(kUint8), kCaseName);
INSTANTIATE_TEST_SUITE_P(Table, StrintInt32Test, ::testing::ValuesIn(kInt32), kCaseName);

TEST(StrintTest, InternalParserReportsSignAndAbsoluteValue) {
    uint64_t value = 0;
    bool negative = false;
    EXPECT_EQ(strint_to_uint64_internal("-18446744073709551615", nullptr, &value, &negative, 10,
                                        UINT64_MAX, UINT64_MAX),
              StrintParseNoError);
    EXPECT_EQ(value, UINT64_MAX);
    EXPECT_TRUE(negative);
    // One above UINT64_MAX would wrap to 0 in 64 bits.
    EXPECT_EQ(strint_to_uint64_internal("18446744073709551616", nullptr, &value, &negative, 10,
                                        UINT64_MAX, UINT64_MAX),
              StrintParseOverflowError);
    char* end = nullptr;
    // Limits are inclusive: 100 passes a limit of 100. Base 0 without a prefix reads decimal.
    EXPECT_EQ(strint_to_uint64_internal("  100", &end, &value, &negative, 0, 100, 0),
              StrintParseNoError);
    EXPECT_EQ(value, 100u);
    EXPECT_FALSE(negative);
    EXPECT_EQ(*end, '\0');
}

TEST(StrintTest, BadBaseIsAMisuse) {
    // Digits end at z, worth 35, so 36 is the largest usable base.
    molt::testing::run_crash(
        [] {
            int32_t out = 0;
            (void)strint_to_int32("1", nullptr, &out, 37);
        },
        "molt_check failed");
}

}  // namespace
