// The five user-interface fonts in the u8g2 font format, generated at build time from Debian's
// X11 bitmap fonts by tools/fontgen (see applications/services/gui/font/CMakeLists.txt).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const uint8_t u8g2_font_haxrcorp4089_tr[];
extern const uint8_t u8g2_font_helvB08_tr[];
extern const uint8_t u8g2_font_profont11_mr[];
extern const uint8_t u8g2_font_busy9_tr[];
extern const uint8_t u8g2_font_born2bsporty2_tn[];

#ifdef __cplusplus
}
#endif
