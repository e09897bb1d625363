// MoltString: the operations table, storage growth and the hash.
#include <molt/core/string.h>

#include <gtest/gtest.h>

#include <string>

#include <molt/core/memmgr.h>
#include <molt/core/testing/testing.h>

namespace {

using molt::testing::run_crash;
using molt::testing::run_ok;

// Takes the length from molt_string_size and not from the terminator, so a wrong size shows up
// even when the characters are right.
std::string text(const MoltString* s) { return {molt_string_get_cstr(s), molt_string_size(s)}; }

// One edit applied to a fresh string holding `input`.
struct EditCase {
    const char* name;
    const char* input;
    void (*edit)(MoltString*);
    // Null means that the result is too long to write out here, and the test builds it itself.
    const char* expected;
};

// Positions and lengths past the end are mostly clipped: replacing 99 characters at 1 in "abc"
// takes only the 2 that exist and gives "aZ". molt_string_right takes a start index, not a count,
// so 2 on "abcdef" leaves "cdef". The cases that pass the string's own text check that the source
// is still readable while the storage is rewritten or moved.
const EditCase kEdits[] = {
    {"TrimBlanksAndLineEnds", "  abc \r\n", [](MoltString* s) { molt_string_trim(s, " \r\n"); }, "abc"},
    {"TrimOnlyBlanks", "     ", [](MoltString* s) { molt_string_trim(s, " \r\n"); }, ""},
    {"TrimInnerKept", "\tx y\t", [](MoltString* s) { molt_string_trim(s, "\t"); }, "x y"},
    {"TrimEmptySet", " a ", [](MoltString* s) { molt_string_trim(s, ""); }, " a "},
    {"RightBeyondSize", "ab", [](MoltString* s) { molt_string_right(s, 3); }, ""},
    {"RightAtSize", "ab", [](MoltString* s) { molt_string_right(s, 2); }, ""},
    {"Right", "abcdef", [](MoltString* s) { molt_string_right(s, 2); }, "cdef"},
    {"LeftBeyondSize", "ab", [](MoltString* s) { molt_string_left(s, 5); }, "ab"},
    {"Left", "abcdef", [](MoltString* s) { molt_string_left(s, 2); }, "ab"},
    {"LeftZero", "abc", [](MoltString* s) { molt_string_left(s, 0); }, ""},
    {"Mid", "abcd", [](MoltString* s) { molt_string_mid(s, 1, 2); }, "bc"},
    {"MidPastEnd", "abcd", [](MoltString* s) { molt_string_mid(s, 2, 10); }, "cd"},
    {"MidFromBeyond", "abcd", [](MoltString* s) { molt_string_mid(s, 4, 1); }, ""},
    {"ReplaceGrows", "hello world", [](MoltString* s) { molt_string_replace_at(s, 6, 5, "there, everyone"); },
     "hello there, everyone"},
    {"ReplaceShrinks", "hello world", [](MoltString* s) { molt_string_replace_at(s, 0, 6, ""); }, "world"},
    {"ReplaceAtEnd", "abc", [](MoltString* s) { molt_string_replace_at(s, 3, 0, "def"); }, "abcdef"},
    {"ReplaceLengthClipped", "abc", [](MoltString* s) { molt_string_replace_at(s, 1, 99, "Z"); }, "aZ"},
    {"PushBack", "abcdef", [](MoltString* s) { molt_string_push_back(s, 'g'); }, "abcdefg"},
    {"CatStr", "abc", [](MoltString* s) { molt_string_cat_str(s, "defghijklmnop"); }, "abcdefghijklmnop"},
    {"CatOwnText", "abcdef", [](MoltString* s) { molt_string_cat_str(s, molt_string_get_cstr(s)); },
     "abcdefabcdef"},
    {"SetStr", "old content that is long", [](MoltString* s) { molt_string_set_str(s, "new"); }, "new"},
    {"Printf", "old", [](MoltString* s) { EXPECT_EQ(molt_string_printf(s, "%d-%02X-%s", 42, 10, "x"), 7); },
     "42-0A-x"},
    {"CatPrintf", "v=", [](MoltString* s) { EXPECT_EQ(molt_string_cat_printf(s, "%lu%%", 99ul), 3); },
     "v=99%"},
    {"PrintfLong", "", [](MoltString* s) { molt_string_printf(s, "%0300d", 5); },
     nullptr /* checked below */},
    // Formatting from the string's own text: inline, in its own buffer, and past the scratch.
    {"CatPrintfOwnInline", "abc", [](MoltString* s) { molt_string_cat_printf(s, "%s", molt_string_get_cstr(s)); },
     "abcabc"},
    {"CatPrintfOwn", "abcdefgh", [](MoltString* s) { molt_string_cat_printf(s, "%s", molt_string_get_cstr(s)); },
     "abcdefghabcdefgh"},
    {"PrintfOwn", "abcdefgh", [](MoltString* s) { EXPECT_EQ(molt_string_printf(s, "<%s>", molt_string_get_cstr(s)), 10); },
     "<abcdefgh>"},
    {"PrintfOwnInline", "ab", [](MoltString* s) { molt_string_printf(s, "<%s>", molt_string_get_cstr(s)); },
     "<ab>"},
    {"PrintfOwnLong", "0123456789012345678901234567890123456789",
     [](MoltString* s) { molt_string_printf(s, "<%s|%s>", molt_string_get_cstr(s), molt_string_get_cstr(s)); },
     "<0123456789012345678901234567890123456789|0123456789012345678901234567890123456789>"},
    {"CatPrintfOwnLong", "0123456789012345678901234567890123456789",
     [](MoltString* s) { molt_string_cat_printf(s, "%s%s", molt_string_get_cstr(s), molt_string_get_cstr(s)); },
     "0123456789012345678901234567890123456789" "0123456789012345678901234567890123456789"
     "0123456789012345678901234567890123456789"},
    {"Reset", "some long text here", [](MoltString* s) { molt_string_reset(s); }, ""},
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class StringEditTest : public ::testing::TestWithParam<EditCase> {};

// Runs each edit on a fresh string, then checks what must hold after any edit: the terminator sits
// right at the size, and empty agrees with a size of zero.
TEST_P(StringEditTest, GivesTheExpectedContent) {
    const EditCase c = GetParam();
    run_ok([&c] {
        MoltString* s = molt_string_alloc_set_str(c.input);
        c.edit(s);
        if (c.expected) {
            EXPECT_EQ(text(s), c.expected);
        } else {
            // Only PrintfLong gets here: "%0300d" pads the single digit 5 to 300 characters, which
            // makes 299 zeros in front.
            EXPECT_EQ(text(s), std::string(299, '0') + "5");
        }
        EXPECT_EQ(molt_string_get_cstr(s)[molt_string_size(s)], '\0');
        EXPECT_EQ(molt_string_empty(s), molt_string_size(s) == 0);
        molt_string_free(s);
    });
}

INSTANTIATE_TEST_SUITE_P(Table, StringEditTest, ::testing::ValuesIn(kEdits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StringTest, LifeCycleAndCopies) {
    run_ok([] {
        // Taken before the first string exists, so the comparison at the end covers the records as
        // well as their buffers.
        const size_t free_before = memmgr_get_free_heap();
        MoltString* a = molt_string_alloc();
        EXPECT_TRUE(molt_string_empty(a));
        EXPECT_STREQ(molt_string_get_cstr(a), "");
        molt_string_set_str(a, "a fairly long source text");
        MoltString* b = molt_string_alloc_set(a);
        EXPECT_TRUE(molt_string_equal(a, b));
        // Changes the source after the copy. b must keep the old text, which proves that the two
        // do not share a buffer.
        molt_string_set_str(a, "changed");
        EXPECT_EQ(text(b), "a fairly long source text");

        MoltString* c = molt_string_alloc_printf("%s:%u", "n", 12u);
        EXPECT_EQ(text(c), "n:12");
        molt_string_set(c, b);
        EXPECT_EQ(text(c), text(b));

        MoltString* d = molt_string_alloc();
        // Start 2, length 6: "a " is skipped and the next six characters are "fairly".
        molt_string_set_n(d, b, 2, 6);
        EXPECT_EQ(text(d), "fairly");
        // The text has 25 characters, so only 4 are left from position 21 and the length of 100 is
        // cut to that.
        molt_string_set_n(d, b, 21, 100);
        EXPECT_EQ(text(d), "text");
        // A start beyond the end gives an empty string and is no misuse, unlike in
        // molt_string_replace_at.
        molt_string_set_n(d, b, 200, 1);
        EXPECT_EQ(text(d), "");

        // The move takes over c's content and releases c itself, so c is missing from the frees
        // below and must not be used again.
        molt_string_move(d, c);  // c is gone
        EXPECT_EQ(text(d), "a fairly long source text");
        molt_string_cat(d, a);
        EXPECT_EQ(text(d), "a fairly long source textchanged");

        molt_string_free(a);
        molt_string_free(b);
        molt_string_free(d);
        EXPECT_EQ(memmgr_get_free_heap(), free_before);  // nothing leaked
    });
}

TEST(StringTest, QueriesAndSearches) {
    run_ok([] {
        MoltString* s = molt_string_alloc_set_str("hello world");
        MoltString* prefix = molt_string_alloc_set_str("hello");
        MoltString* empty = molt_string_alloc();
        EXPECT_EQ(molt_string_get_char(s, 4), 'o');
        EXPECT_TRUE(molt_string_start_with(s, prefix));
        // The empty string is a prefix of everything, while a longer string is never a prefix of a
        // shorter one.
        EXPECT_TRUE(molt_string_start_with(s, empty));
        EXPECT_FALSE(molt_string_start_with(prefix, s));
        EXPECT_EQ(molt_string_search_str(s, "o", 0), 4u);
        // The search begins at the given position: starting at 5 passes over the "o" at 4 and
        // finds the one at 7. The result still counts from the start of the string.
        EXPECT_EQ(molt_string_search_str(s, "o", 5), 7u);
        EXPECT_EQ(molt_string_search_str(s, "world", 0), 6u);
        EXPECT_EQ(molt_string_search_str(s, "worlds", 0), MOLT_STRING_FAILURE);
        // Empty text matches right where the search starts.
        EXPECT_EQ(molt_string_search_str(s, "", 3), 3u);
        EXPECT_EQ(molt_string_search_str(s, "h", 50), MOLT_STRING_FAILURE);
        EXPECT_EQ(molt_string_search_char(s, 'l', 0), 2u);
        EXPECT_EQ(molt_string_search_char(s, 'l', 4), 9u);
        EXPECT_EQ(molt_string_search_char(s, 'z', 0), MOLT_STRING_FAILURE);
        // The largest size_t value, so it cannot be confused with a real position.
        EXPECT_EQ(MOLT_STRING_FAILURE, size_t(-1));

        struct Cmp {
            const char* a;
            const char* b;
        };
        // The pairs cover a difference in the last character, equality, a prefix, and an empty
        // string. "\xff" against "a" checks that bytes compare as unsigned, since as a signed char
        // 0xff would be negative and sort first.
        for (const Cmp& c : {Cmp{"abc", "abd"}, Cmp{"abc", "abc"}, Cmp{"ab", "abc"}, Cmp{"b", "abc"},
                             Cmp{"", "a"}, Cmp{"\xff", "a"}}) {
            MoltString* a = molt_string_alloc_set_str(c.a);
            MoltString* b = molt_string_alloc_set_str(c.b);
            const int expected = strcmp(c.a, c.b);
            // The C standard fixes only the sign of strcmp's result, so both sides are reduced to
            // -1, 0 or 1 before they are compared.
            const auto sign = [](int v) { return (v > 0) - (v < 0); };
            EXPECT_EQ(sign(molt_string_cmp(a, b)), sign(expected)) << c.a << " vs " << c.b;
            EXPECT_EQ(sign(molt_string_cmp_str(a, c.b)), sign(expected));
            EXPECT_EQ(molt_string_equal(a, b), expected == 0);
            EXPECT_EQ(molt_string_equal_str(a, c.b), expected == 0);
            molt_string_free(a);
            molt_string_free(b);
        }
        molt_string_free(s);
        molt_string_free(prefix);
        molt_string_free(empty);
    });
}

// Short text lives in the string record itself. The test follows the content out to a heap buffer
// and back by watching the free heap.
TEST(StringTest, SixBytesStayInsideTheRecord) {
    run_ok([] {
        MoltString* s = molt_string_alloc();
        // Taken after the record is allocated, so any later difference is the cost of a separate
        // buffer alone.
        const size_t with_record = memmgr_get_free_heap();
        molt_string_set_str(s, "abcdef");
        EXPECT_EQ(memmgr_get_free_heap(), with_record);  // no separate buffer
        // The seventh character makes 8 bytes with the terminator, one more than six characters
        // needed.
        molt_string_push_back(s, 'g');
        // The content moved out: 8 bytes needed, 1.5 times that allocated (12 -> a 24-byte block).
        EXPECT_EQ(with_record - memmgr_get_free_heap(), 24u);
        EXPECT_EQ(text(s), "abcdefg");
        const size_t grown = memmgr_get_free_heap();
        // Four more characters, h to k, bring the text from 7 to 11. With the terminator that is
        // exactly the 12 bytes allocated, so no push may touch the heap.
        for (char c = 'h'; c <= 'k'; c++) {
            molt_string_push_back(s, c);  // up to 11 bytes + terminator fit in 12
        }
        EXPECT_EQ(memmgr_get_free_heap(), grown);
        // Reset must release the buffer and not merely set the size to 0, as the free heap returns
        // to its earlier value.
        molt_string_reset(s);
        EXPECT_EQ(memmgr_get_free_heap(), with_record);
        molt_string_free(s);
    });
}

// A separate calculation of the hash to check molt_string_hash against. Whole groups of 8 bytes
// are mixed in first, then what is left in pieces of 4, 2 and 1. Text of 15 characters uses each
// step once: 8 + 4 + 2 + 1.
uint32_t reference_hash(const std::string& s) {
    uint32_t hash = 0x811C9DC5u;
    size_t i = 0;
    auto word = [&](size_t at, size_t n) {
        uint32_t v = 0;
        for (size_t k = 0; k < n; k++) {
            // Builds the word with the lowest byte first, whatever the byte order of the machine.
            // The cast to uint8_t keeps bytes from 0x80 up from being sign-extended over the
            // higher bits.
            v |= uint32_t(uint8_t(s[at + k])) << (8 * k);
        }
        return v;
    };
    for (; i + 8 <= s.size(); i += 8) {
        const uint32_t a = word(i, 4);
        const uint32_t b = word(i + 4, 4);
        // The first word is rotated left by 5 bits before it is combined with the second, so
        // swapping the two words generally gives another result.
        hash = (b ^ ((a << 5) | (a >> 27)) ^ hash) * 709607u;
    }
    // At most 7 bytes remain here, so each size is needed once at most: 7 is taken as 4 + 2 + 1, 3
    // as 2 + 1.
    for (size_t n : {4, 2, 1}) {
        if (s.size() - i >= n) {
            hash = (hash ^ word(i, n)) * 709607u;
            i += n;
        }
    }
    return hash;
}

TEST(StringTest, Hash) {
    run_ok([] {
        // The lengths 0, 1, 2, 3, 4, 7, 8 and 15 lead through each step of the hash, alone and in
        // combination.
        for (const char* t : {"", "a", "ab", "abc", "abcd", "abcdefg", "abcdefgh", "abcdefghijklmno",
                              "help", "power", "led"}) {
            MoltString* s = molt_string_alloc_set_str(t);
            EXPECT_EQ(molt_string_hash(s), reference_hash(t)) << t;
            molt_string_free(s);
        }
        MoltString* empty = molt_string_alloc();
        // With no bytes to mix in, the hash is just its starting value.
        EXPECT_EQ(molt_string_hash(empty), 0x811C9DC5u);
        // The two words differ only in their last character, which falls in the 2-byte step after
        // the first 4 bytes.
        MoltString* a = molt_string_alloc_set_str("status");
        MoltString* b = molt_string_alloc_set_str("statut");
        EXPECT_NE(molt_string_hash(a), molt_string_hash(b));
        molt_string_free(a);
        molt_string_free(b);
        molt_string_free(empty);
    });
}

// Index 2 of a 2-character string is where the terminator stands. It is the first index refused,
// so the terminator cannot be read this way.
TEST(StringTest, CharBeyondSizeIsAMisuse) {
    run_crash(
        [] {
            MoltString* s = molt_string_alloc_set_str("ab");
            (void)molt_string_get_char(s, 2);
        },
        "molt_check failed");
}

// Position 3 is one past the size of 2. A position equal to the size is still allowed and appends,
// as ReplaceAtEnd in the table shows.
TEST(StringTest, ReplaceBeyondSizeIsAMisuse) {
    run_crash(
        [] {
            MoltString* s = molt_string_alloc_set_str("ab");
            molt_string_replace_at(s, 3, 0, "x");
        },
        "molt_check failed");
}

}  // namespace
