// Shared screen elements.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One soft key (index 0-4 along the bottom edge, 52 pixels apart, 2 in the middle) in the
 * current layout; its ids are local to the enclosing element. */
void elements_softkey_button_element(uint32_t index, const char* text, bool active, bool pressed);

#ifdef __cplusplus
}
#endif
