/*
 * Checks how the escape-sequence parser turns terminal bytes into keys. decode() feeds a string
 * byte by byte, can add the time-out that ends a pending escape, and returns the finished keys for
 * comparison. The tests run a table of sequences, then sweep the bytes from 0x80 up behind several
 * prefixes, then check that a time-out leaves no half-read sequence behind.
 */
#include <cli/cli_ansi.h>
#include <gtest/gtest.h>
#include <molt/core/testing/testing.h>

#include <string>
#include <vector>

namespace {

struct Key {
    uint8_t modifiers;
    uint8_t key;
    bool operator==(const Key&) const = default;
};

// Lets a failed EXPECT_EQ print keys readably. The casts to int matter because a uint8_t is
// streamed as a character, so key 3 would come out as a control byte.
std::ostream& operator<<(std::ostream& os, const Key& k) {
    return os << "{mod " << int(k.modifiers) << ", key " << int(k.key) << "}";
}

// Feeds the bytes, then (optionally) the escape-window time-out, and lists the finished keys.
std::vector<Key> decode(CliAnsiParser* parser, const std::string& bytes, bool timeout) {
    // Many bytes may give one key: of the three bytes of "\x1b[A", the first two return with
    // is_done unset and the last one delivers Up. The parser is not reset here, so a sequence can
    // go on into the next call.
    std::vector<Key> keys;
    for (char c : bytes) {
        // The cast keeps the byte's value where char is signed: 0xc3 arrives as 195, not as a
        // negative number.
        CliAnsiParserResult r = cli_ansi_parser_feed(parser, static_cast<uint8_t>(c));
        if (r.is_done) {
            keys.push_back({r.result.modifiers, r.result.key});
        }
    }
    if (timeout) {
        // The time-out yields one key at most: a lone ESC becomes the Esc key, while a cut "\x1b["
        // is dropped and adds nothing.
        CliAnsiParserResult r = cli_ansi_parser_feed_timeout(parser);
        if (r.is_done) {
            keys.push_back({r.result.modifiers, r.result.key});
        }
    }
    return keys;
}

// One row of the table. With timeout false the bytes alone must complete the expected keys; with
// true the escape window also runs out after the last byte. An empty keys list means that the
// input must vanish without a trace.
struct Case {
    const char* what;
    std::string bytes;
    bool timeout;
    std::vector<Key> keys;
};

// Byte sequences as an xterm-compatible terminal (picocom in a terminal emulator, screen,
// minicom) sends them.
const std::vector<Case> kCases = {
    {"printable", "a", false, {{CliModKeyNo, 'a'}}},
    {"word", "ls", false, {{CliModKeyNo, 'l'}, {CliModKeyNo, 's'}}},
    {"Enter", "\r", false, {{CliModKeyNo, CliKeyCR}}},
    {"Tab", "\t", false, {{CliModKeyNo, CliKeyTab}}},
    {"Backspace (DEL)", "\x7f", false, {{CliModKeyNo, CliKeyDEL}}},
    {"Backspace (BS)", "\x08", false, {{CliModKeyNo, CliKeyBackspace}}},
    {"Ctrl+C", "\x03", false, {{CliModKeyNo, CliKeyETX}}},
    {"Ctrl+D", "\x04", false, {{CliModKeyNo, CliKeyEOT}}},
    {"Ctrl+W", "\x17", false, {{CliModKeyNo, CliKeyETB}}},
    {"Ctrl+L", "\x0c", false, {{CliModKeyNo, CliKeyFF}}},
    {"Up", "\x1b[A", false, {{CliModKeyNo, CliKeyUp}}},
    {"Down", "\x1b[B", false, {{CliModKeyNo, CliKeyDown}}},
    {"Right", "\x1b[C", false, {{CliModKeyNo, CliKeyRight}}},
    {"Left", "\x1b[D", false, {{CliModKeyNo, CliKeyLeft}}},
    {"Home", "\x1b[H", false, {{CliModKeyNo, CliKeyHome}}},
    {"End", "\x1b[F", false, {{CliModKeyNo, CliKeyEnd}}},
    {"Ctrl+Right", "\x1b[1;5C", false, {{CliModKeyCtrl, CliKeyRight}}},
    {"Ctrl+Left", "\x1b[1;5D", false, {{CliModKeyCtrl, CliKeyLeft}}},
    {"Alt+Left", "\x1b[1;3D", false, {{CliModKeyAlt, CliKeyLeft}}},
    {"Ctrl+Home", "\x1b[1;5H", false, {{CliModKeyCtrl, CliKeyHome}}},
    {"Alt+x", "\x1bx", false, {{CliModKeyAlt, 'x'}}},
    {"Esc Esc", "\x1b\x1b", false, {{CliModKeyNo, CliKeyEsc}}},
    {"lone Esc after the window", "\x1b", true, {{CliModKeyNo, CliKeyEsc}}},
    {"nothing pending at the window", "a", true, {{CliModKeyNo, 'a'}}},
    {"cut sequence dropped at the window", "\x1b[", true, {}},
    {"cut modifier sequence dropped", "\x1b[1;", true, {}},
    {"unknown final byte", "\x1b[E", false, {{CliModKeyNo, CliKeyUnrecognized}}},
    {"ESC [ 1 then not ;", "\x1b[1x", false, {{CliModKeyNo, CliKeyUnrecognized}}},
    {"keys after a sequence", "\x1b[Ab", false, {{CliModKeyNo, CliKeyUp}, {CliModKeyNo, 'b'}}},
    // The editing keys' sequences are consumed whole: nothing of them is left to be typed.
    {"Delete", "\x1b[3~", false, {{CliModKeyNo, CliKeyDelete}}},
    {"Insert", "\x1b[2~", false, {{CliModKeyNo, CliKeyUnrecognized}}},
    {"Page Up", "\x1b[5~", false, {{CliModKeyNo, CliKeyUnrecognized}}},
    {"Page Down", "\x1b[6~", false, {{CliModKeyNo, CliKeyUnrecognized}}},
    {"Home as ESC [ 1 ~", "\x1b[1~", false, {{CliModKeyNo, CliKeyUnrecognized}}},
    {"F5", "\x1b[15~", false, {{CliModKeyNo, CliKeyUnrecognized}}},
    {"F12", "\x1b[24~", false, {{CliModKeyNo, CliKeyUnrecognized}}},
    {"Ctrl+Delete", "\x1b[3;5~", false, {{CliModKeyNo, CliKeyUnrecognized}}},
    {"ESC [ 33 ~ is not Delete", "\x1b[33~", false, {{CliModKeyNo, CliKeyUnrecognized}}},
    {"keys after Delete", "\x1b[3~x", false, {{CliModKeyNo, CliKeyDelete}, {CliModKeyNo, 'x'}}},
    {"cut Delete dropped at the window", "\x1b[3", true, {}},
    // Bytes from 0x80 up (UTF-8 text) never become the decoder's own keys.
    {"UTF-8 A with tilde", "\xc3\x83", false,
     {{CliModKeyNo, CliKeyUnrecognized}, {CliModKeyNo, CliKeyUnrecognized}}},
    {"UTF-8 euro sign", "\xe2\x82\xac", false,
     {{CliModKeyNo, CliKeyUnrecognized},
      {CliModKeyNo, CliKeyUnrecognized},
      {CliModKeyNo, CliKeyUnrecognized}}},
    {"Alt and a byte from 0x80 up", "\x1b\x81", false, {{CliModKeyNo, CliKeyUnrecognized}}},
    {"modifiers do not leak",
     "\x1b[1;5C\x1b[C",
     false,
     {{CliModKeyCtrl, CliKeyRight}, {CliModKeyNo, CliKeyRight}}},
};

TEST(CliAnsiParser, DecodesTerminalSequences) {
    molt::testing::run_ok([] {
        for (const Case& c : kCases) {
            // A fresh parser for each case, so that a sequence left open by one row cannot change
            // the result of the next.
            CliAnsiParser* parser = cli_ansi_parser_alloc();
            EXPECT_EQ(decode(parser, c.bytes, c.timeout), c.keys) << c.what;
            // The key list alone would not show a parser still waiting for more bytes, so the
            // state is checked as well. For "\x1b[3~" it proves that the tilde closed the
            // sequence.
            EXPECT_EQ(parser->state, CliAnsiParserStateInitial) << c.what;
            cli_ansi_parser_free(parser);
        }
    });
}

// No byte from the wire, alone or after ESC, ESC [ or ESC [ 1 ; 5, decodes to one of the
// decoder's own key codes unless a whole escape sequence names that key.
TEST(CliAnsiParser, HighBytesAreNeverTheDecodersOwnKeys) {
    molt::testing::run_ok([] {
        for (const std::string prefix : {"", "\x1b", "\x1b[", "\x1b[1;5"}) {
            // The counter is an int because a uint8_t would wrap from 0xFF to 0 and the loop would
            // never end. Four prefixes times 128 byte values make 512 runs.
            for (int b = 0x80; b <= 0xFF; b++) {
                CliAnsiParser* parser = cli_ansi_parser_alloc();
                const std::vector<Key> keys =
                    decode(parser, prefix + std::string(1, static_cast<char>(b)), false);
                // Must stop the test on a mismatch, because keys[0] below does not exist in an
                // empty list. Exactly one key also means that the prefix bytes were swallowed
                // together with the high byte, not typed separately.
                ASSERT_EQ(keys.size(), 1u) << "byte " << b;
                EXPECT_EQ(keys[0].key, CliKeyUnrecognized) << "byte " << b << " after " << prefix.size();
                EXPECT_EQ(parser->state, CliAnsiParserStateInitial);
                cli_ansi_parser_free(parser);
            }
        }
    });
}

TEST(CliAnsiParser, TimeoutResetsSoTheNextBytesArePlain) {
    molt::testing::run_ok([] {
        CliAnsiParser* parser = cli_ansi_parser_alloc();
        // ESC [ cut short by the window: the following "A" is the letter, not Up.
        EXPECT_EQ(decode(parser, "\x1b[", true), std::vector<Key>{});
        // Uses the same parser on purpose: had the time-out left "\x1b[" pending, this "A" would
        // complete it and come out as Up.
        EXPECT_EQ(decode(parser, "A", false), (std::vector<Key>{{CliModKeyNo, 'A'}}));
        cli_ansi_parser_free(parser);
    });
}

}  // namespace
