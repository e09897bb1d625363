#include <cli/cli_ansi.h>
#include <molt/core/allocator.h>
#include <molt/core/check.h>

namespace {

constexpr uint8_t kEsc = 27;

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
    return parser;
}

void cli_ansi_parser_free(CliAnsiParser* parser) {
    molt_check(parser);
    molt::destroy(parser);
}

CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, uint8_t byte) {
    molt_check(parser);
    switch (parser->state) {
        case CliAnsiParserStateInitial:
            if (byte == kEsc) {
                parser->state = CliAnsiParserStateEscape;
                return pending();
            }
            return done(CliModKeyNo, byte);

        case CliAnsiParserStateEscape:
            if (byte == kEsc) {
                parser->state = CliAnsiParserStateInitial;
                return done(CliModKeyNo, CliKeyEsc);
            }
            if (byte == '[') {
                parser->state = CliAnsiParserStateEscapeBrace;
                return pending();
            }
            parser->state = CliAnsiParserStateInitial;
            return done(CliModKeyAlt, byte);

        case CliAnsiParserStateEscapeBrace:
            if (byte == '1') {
                parser->state = CliAnsiParserStateEscapeBraceOne;
                return pending();
            }
            parser->state = CliAnsiParserStateInitial;
            return done(CliModKeyNo, final_key(byte));

        case CliAnsiParserStateEscapeBraceOne:
            if (byte == ';') {
                parser->state = CliAnsiParserStateEscapeBraceOneSemicolon;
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
            parser->modifiers = CliModKeyNo;
            parser->state = CliAnsiParserStateInitial;
            return done(modifiers, final_key(byte));
        }
    }
    molt_crash("CliAnsiParser: bad state");
}

CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser) {
    molt_check(parser);
    bool lone_escape = parser->state == CliAnsiParserStateEscape;
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
    if (lone_escape) {
        return done(CliModKeyNo, CliKeyEsc);
    }
    return pending();
}
