// The board's unique id from the simulated chip's configuration.
#include "host.h"

#include <platform/rp2350/unique_id.h>

#include <cstdio>

using namespace platform_host;

// Copies the configured 64-bit id out as bytes, most significant first, or as upper-case
// hexadecimal text.
extern "C" void pico_get_unique_board_id(pico_unique_board_id_t* id_out) {
    enter();
    if (!id_out) {
        fail("unique id: null output");
    }
    const uint64_t uid = chip().config().unique_id;
    for (int i = 0; i < PICO_UNIQUE_BOARD_ID_SIZE_BYTES; i++) {
        id_out->id[i] = static_cast<uint8_t>(uid >> (8 * (7 - i)));
    }
}
extern "C" void pico_get_unique_board_id_string(char* id_out, uint len) {
    if (!id_out || len == 0) {
        fail("unique id: no output");
    }
    pico_unique_board_id_t id;
    pico_get_unique_board_id(&id);
    // Eight bytes make 16 digits, plus the terminator.
    char text[17];
    for (int i = 0; i < 8; i++) {
        snprintf(text + 2 * i, 3, "%02X", id.id[i]);
    }
    // A short buffer gets a truncated but terminated string: len 5 yields four digits.
    snprintf(id_out, len, "%s", text);
}
