/*
 * Turns the bytes a terminal sends into key presses, one byte at a time. Each feed either reports
 * a finished key with its modifiers or says that more bytes are needed; the place within an escape
 * sequence is kept in the parser between calls. A lone ESC looks just like the start of a
 * sequence, so the caller has to report a pause through the timeout function, which then yields
 * the Esc key. Numbered sequences without a key of their own are read to their final byte and
 * reported as one unrecognized key, so that their tails are not taken for typed text.
 */
#include <cli/cli_ansi.h>
#include <molt/core/allocator.h>
#include <molt/core/check.h>

namespace {

constexpr uint8_t kEsc = 27;
constexpr uint8_t kFirstOwnKey = CliKeySpecial;  // from here up the codes are the decoder's own
// Marks a number that matches no key. Digits cannot produce it by themselves, since at most two
// are combined and 99 is the largest result.
constexpr uint8_t kNumberUnknown = 255;
constexpr uint8_t kDeleteNumber = 3;  // ESC [ 3 ~

// A byte that stands for itself: everything below the decoder's own codes.
constexpr uint8_t plain(uint8_t byte) {
    // A byte from kFirstOwnKey up would be mistaken for one of the decoder's own key codes, so it
    // is reported as unrecognized.
    return byte < kFirstOwnKey ? byte : static_cast<uint8_t>(CliKeyUnrecognized);
}

constexpr bool is_digit(uint8_t byte) {
    return byte >= '0' && byte <= '9';
}

// Parameter bytes of a control sequence (digits, ";", "<" to "?").
constexpr bool is_parameter(uint8_t byte) {
    return byte >= 0x30 && byte <= 0x3F;
}

// The key in this result is only a filler; the leading false tells the caller to ignore it.
constexpr CliAnsiParserResult pending() {
    return {false, {CliModKeyNo, CliKeyUnrecognized}};
}
constexpr CliAnsiParserResult done(uint8_t modifiers, uint8_t key) {
    return {true, {modifiers, key}};
}

// The key named by the last byte of a cursor-key sequence.
constexpr uint8_t final_key(uint8_t byte) {
    switch (byte) {
        case 'A':
            return CliKeyUp;
        case 'B':
            return CliKeyDown;
        case 'C':
            return CliKeyRight;
        case 'D':
            return CliKeyLeft;
        case 'F':
            return CliKeyEnd;
        case 'H':
            return CliKeyHome;
        default:
            return CliKeyUnrecognized;
    }
}

}  // namespace

CliAnsiParser* cli_ansi_parser_alloc(void) {
    CliAnsiParser* parser = molt::make<CliAnsiParser>();
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
    parser->number = 0;
    return parser;
}

void cli_ansi_parser_free(CliAnsiParser* parser) {
    molt_check(parser);
    molt::destroy(parser);
}

// Ctrl+Right arrives as ESC [ 1 ; 5 C. The first five bytes each return a pending result and move
// the state on; `5` is stored as 4, which is Ctrl, and `C` finishes the key as Right. The state is
// back to initial whenever a key is reported.
CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, uint8_t byte) {
    molt_check(parser);
    switch (parser->state) {
        case CliAnsiParserStateInitial:
            if (byte == kEsc) {
                parser->state = CliAnsiParserStateEscape;
                return pending();
            }
            return done(CliModKeyNo, plain(byte));

        case CliAnsiParserStateEscape:
            // The second ESC settles that the first was a key press. Both bytes are used up and
            // give one Esc.
            if (byte == kEsc) {
                parser->state = CliAnsiParserStateInitial;
                return done(CliModKeyNo, CliKeyEsc);
            }
            if (byte == '[') {
                parser->state = CliAnsiParserStateEscapeBrace;
                return pending();
            }
            // ESC before an ordinary byte means Alt: ESC b is reported as `b` with the Alt
            // modifier.
            parser->state = CliAnsiParserStateInitial;
            if (plain(byte) == CliKeyUnrecognized) {
                return done(CliModKeyNo, CliKeyUnrecognized);
            }
            return done(CliModKeyAlt, byte);

        case CliAnsiParserStateEscapeBrace:
            // A leading 1 has its own state because a semicolon and a modifier digit may follow
            // it.
            if (byte == '1') {
                parser->state = CliAnsiParserStateEscapeBraceOne;
                return pending();
            }
            if (is_digit(byte)) {
                // ESC [ n ~ (Insert, Delete, Page Up, Page Down, ...): read up to its final byte.
                parser->number = static_cast<uint8_t>(byte - '0');
                parser->state = CliAnsiParserStateEscapeBraceNumber;
                return pending();
            }
            parser->state = CliAnsiParserStateInitial;
            return done(CliModKeyNo, final_key(byte));

        case CliAnsiParserStateEscapeBraceOne:
            if (byte == ';') {
                parser->state = CliAnsiParserStateEscapeBraceOneSemicolon;
                return pending();
            }
            if (is_digit(byte)) {
                // ESC [ 1 n ~ (the function keys from F5 up).
                parser->number = kNumberUnknown;
                parser->state = CliAnsiParserStateEscapeBraceNumber;
                return pending();
            }
            parser->state = CliAnsiParserStateInitial;
            return done(CliModKeyNo, CliKeyUnrecognized);

        case CliAnsiParserStateEscapeBraceOneSemicolon:
            if (byte >= '0' && byte <= '9') {
                // The terminal sends 1 + its modifier bits; clearing the lowest bit leaves Alt (2)
                // and Ctrl (4).
                parser->modifiers = static_cast<uint8_t>((byte - '0') & ~1u);
                parser->state = CliAnsiParserStateEscapeBraceOneSemicolonModifiers;
                return pending();
            }
            parser->state = CliAnsiParserStateInitial;
            return done(CliModKeyNo, CliKeyUnrecognized);

        case CliAnsiParserStateEscapeBraceOneSemicolonModifiers: {
            uint8_t modifiers = parser->modifiers;
            // Cleared so that the stored modifiers do not outlast this key.
            parser->modifiers = CliModKeyNo;
            parser->state = CliAnsiParserStateInitial;
            return done(modifiers, final_key(byte));
        }

        case CliAnsiParserStateEscapeBraceNumber: {
            if (is_digit(byte)) {
                // A third digit turns the number into kNumberUnknown, which keeps it from
                // overflowing its byte: 2 then 0 gives 20, and one more digit gives 255. Since 255
                // is also at least 10, an unknown number stays unknown.
                parser->number = parser->number >= 10 ? kNumberUnknown
                                                      : static_cast<uint8_t>(parser->number * 10 +
                                                                             (byte - '0'));
                return pending();
            }
            if (is_parameter(byte)) {
                // Without this, ESC [ 3 ; 5 ~ could pass for a plain Delete.
                parser->number = kNumberUnknown;  // modifiers or more parameters
                return pending();
            }
            // The final byte (or a byte that cannot continue the sequence) ends it whole.
            const uint8_t number = parser->number;
            parser->number = 0;
            parser->state = CliAnsiParserStateInitial;
            if (byte == '~' && number == kDeleteNumber) {
                return done(CliModKeyNo, CliKeyDelete);
            }
            return done(CliModKeyNo, CliKeyUnrecognized);
        }
    }
    molt_crash("CliAnsiParser: bad state");
}

CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser) {
    molt_check(parser);
    // Read before the reset below wipes it. Only a single ESC becomes a key; a sequence broken off
    // later is dropped and the result is pending.
    bool lone_escape = parser->state == CliAnsiParserStateEscape;
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
    parser->number = 0;
    if (lone_escape) {
        return done(CliModKeyNo, CliKeyEsc);
    }
    return pending();
}
