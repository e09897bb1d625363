// Decoder of the bytes a terminal sends for keys: plain bytes, Esc, Alt+byte, cursor keys with
// and without modifiers, Home and End, and the editing keys' "ESC [ n ~" sequences (Delete is
// decoded; Insert, Page Up, Page Down and the function keys are consumed whole as Unrecognized).
// The key codes from CliKeySpecial up are the decoder's own: a byte of 0x80 or above from the
// wire (part of a UTF-8 character, say) is Unrecognized, never one of them.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CliKeyUnrecognized = 0,
    CliKeySOH = 1,
    CliKeyETX = 3,
    CliKeyEOT = 4,
    CliKeyBell = 7,
    CliKeyBackspace = 8,
    CliKeyTab = 9,
    CliKeyLF = 10,
    CliKeyFF = 12,
    CliKeyCR = 13,
    CliKeyETB = 23,
    CliKeyEsc = 27,
    CliKeyUS = 31,
    CliKeySpace = 32,
    CliKeyDEL = 127,
    CliKeySpecial = 128,
    CliKeyLeft = 129,
    CliKeyRight = 130,
    CliKeyUp = 131,
    CliKeyDown = 132,
    CliKeyHome = 133,
    CliKeyEnd = 134,
    CliKeyDelete = 135,
} CliKey;

typedef enum {
    CliModKeyNo = 0,
    CliModKeyAlt = 2,
    CliModKeyCtrl = 4,
    CliModKeyMeta = 8,
} CliModKey;

typedef struct {
    uint8_t modifiers; /* CliModKey bits */
    uint8_t key;       /* CliKey, or the byte itself for printable characters */
} CliKeyCombo;

typedef struct {
    bool is_done;
    CliKeyCombo result;
} CliAnsiParserResult;

typedef enum {
    CliAnsiParserStateInitial = 0,
    CliAnsiParserStateEscape = 1,
    CliAnsiParserStateEscapeBrace = 2,
    CliAnsiParserStateEscapeBraceOne = 3,
    CliAnsiParserStateEscapeBraceOneSemicolon = 4,
    CliAnsiParserStateEscapeBraceOneSemicolonModifiers = 5,
    CliAnsiParserStateEscapeBraceNumber = 6, /* ESC [ digits, up to the final byte */
} CliAnsiParserState;

typedef struct {
    CliAnsiParserState state;
    uint8_t modifiers;
    uint8_t number; /* ESC [ n ~: n so far; 255 once it can no longer be a key we decode */
} CliAnsiParser;

CliAnsiParser* cli_ansi_parser_alloc(void);
void cli_ansi_parser_free(CliAnsiParser* parser);
/* Feeds one byte; a finished key comes back with is_done set. */
CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, uint8_t byte);
/* No byte followed within the escape window: a pending lone ESC becomes the Esc key, any other
 * partial sequence is dropped. The state returns to Initial. */
CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser);

#ifdef __cplusplus
}
#endif
