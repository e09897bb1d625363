/*
 * Checks the readers that take arguments off the front of a command line. run_case() picks the
 * reader for a table row and turns its output into text, so that numbers, words and hex bytes
 * share one comparison. Each row checks the success flag, the value and what is left of the line.
 * A second test chains readers on one string, as a command handler would.
 */
#include <cli/cli_args.h>
#include <gtest/gtest.h>
#include <molt/core/testing/testing.h>

#include <string>
#include <vector>

namespace {

enum class Op { Int, Word, Quoted, Hex2 };

// A failed read must leave the arguments exactly as they were, so in those rows rest equals args.
// The hex reader leaves them alone on success too: "a0Ff rest" is still whole after its two bytes
// are read.
struct Case {
    Op op;
    const char* args;
    bool ok;
    std::string result;  // the number in decimal, the word, or the bytes in hex
    const char* rest;    // the arguments afterwards
};

// Edges worth knowing: 2147483648 is one above the largest int and fails, while -2147483648 still
// fits. A leading blank makes the integer reader fail. An opening quote without a partner takes
// the rest of the line, a lone quote is returned as a word, and an empty pair of quotes fails.
const std::vector<Case> kCases = {
    {Op::Int, "12", true, "12", ""},
    {Op::Int, "12x", true, "12", ""},
    {Op::Int, "x12", false, "", "x12"},
    {Op::Int, "12   5", true, "12", "5"},
    {Op::Int, "-7 rest ", true, "-7", "rest"},
    {Op::Int, "+3", true, "3", ""},
    {Op::Int, "2147483647", true, "2147483647", ""},
    {Op::Int, "-2147483648", true, "-2147483648", ""},
    {Op::Int, "2147483648", false, "", "2147483648"},
    {Op::Int, "--1", false, "", "--1"},
    {Op::Int, "-", false, "", "-"},
    {Op::Int, "", false, "", ""},
    {Op::Int, " 5", false, "", " 5"},
    {Op::Int, "12\t5", true, "12", "5"},
    {Op::Word, "main 50", true, "main", "50"},
    {Op::Word, "alone", true, "alone", ""},
    {Op::Word, "a \r\n", true, "a", ""},
    {Op::Word, "", false, "", ""},
    {Op::Quoted, "\"hello world\" next", true, "hello world", "next"},
    {Op::Quoted, "\"no end here", true, "no end here", ""},
    {Op::Quoted, "plain words", true, "plain", "words"},
    {Op::Quoted, "\"", true, "\"", ""},
    {Op::Quoted, "\"\" x", false, "", "\"\" x"},
    {Op::Quoted, "", false, "", ""},
    {Op::Hex2, "a0Ff rest", true, "a0ff", "a0Ff rest"},
    {Op::Hex2, "a0f", false, "", "a0f"},
    {Op::Hex2, "a0ff0", false, "", "a0ff0"},
    {Op::Hex2, "a0fg", false, "", "a0fg"},
    {Op::Hex2, "", false, "", ""},
};

// Gives an empty result when the reader fails, which is what the failing rows of the table expect.
std::string run_case(const Case& c, MoltString* args, bool* ok) {
    MoltString* word = molt_string_alloc();
    std::string result;
    switch (c.op) {
        case Op::Int: {
            int value = 0;
            *ok = args_read_int_and_trim(args, &value);
            result = *ok ? std::to_string(value) : "";
            break;
        }
        case Op::Word:
            *ok = args_read_string_and_trim(args, word);
            // The text is copied into result here, so word can be freed before returning.
            result = *ok ? molt_string_get_cstr(word) : "";
            break;
        case Op::Quoted:
            *ok = args_read_probably_quoted_string_and_trim(args, word);
            result = *ok ? molt_string_get_cstr(word) : "";
            break;
        case Op::Hex2: {
            uint8_t bytes[2] = {0, 0};
            *ok = args_read_hex_bytes(args, bytes, 2);
            if (*ok) {
                // Two bytes make four hex digits, and the fifth place holds the terminating zero.
                char text[5];
                snprintf(text, sizeof(text), "%02x%02x", bytes[0], bytes[1]);
                result = text;
            }
            break;
        }
    }
    molt_string_free(word);
    return result;
}

TEST(CliArgs, ReadersConsumeAndTrim) {
    molt::testing::run_ok([] {
        for (const Case& c : kCases) {
            MoltString* args = molt_string_alloc_set_str(c.args);
            bool ok = false;
            std::string result = run_case(c, args, &ok);
            EXPECT_EQ(ok, c.ok) << "args \"" << c.args << "\"";
            EXPECT_EQ(result, c.result) << "args \"" << c.args << "\"";
            EXPECT_STREQ(molt_string_get_cstr(args), c.rest) << "args \"" << c.args << "\"";
            molt_string_free(args);
        }
    });
}

TEST(CliArgs, SuccessiveReadsWalkTheArguments) {
    molt::testing::run_ok([] {
        // Each read also removes the blanks after its value, so the next one starts right on its
        // own: "main" leaves "50 00 4", then 50 leaves "00 4". "00" reads as 0.
        MoltString* args = molt_string_alloc_set_str("main 50 00 4");
        MoltString* bus = molt_string_alloc();
        int device = 0, reg = 0, length = 0;
        EXPECT_TRUE(args_read_string_and_trim(args, bus));
        EXPECT_TRUE(args_read_int_and_trim(args, &device));
        EXPECT_TRUE(args_read_int_and_trim(args, &reg));
        EXPECT_TRUE(args_read_int_and_trim(args, &length));
        EXPECT_STREQ(molt_string_get_cstr(bus), "main");
        EXPECT_EQ(device, 50);
        EXPECT_EQ(reg, 0);
        EXPECT_EQ(length, 4);
        EXPECT_TRUE(molt_string_empty(args));
        // With nothing left, a further read reports failure rather than a zero.
        EXPECT_FALSE(args_read_int_and_trim(args, &length));
        molt_string_free(bus);
        molt_string_free(args);
    });
}

}  // namespace
