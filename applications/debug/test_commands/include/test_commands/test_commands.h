// The debug commands of the command table: the on-device self-tests, the image loading test and
// the keys-LEDs-backlight-haptics walk.
#pragma once

#include <cli/cli.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "unit_tests [name]": runs every self-test (or the one named) and prints a line each. */
void unit_tests_cli_command(PipeSide* pipe, MoltString* args, void* context);
/* "load_image_test <image>": draws an image asset on the display; size and time. */
void load_image_test_command_cli(PipeSide* pipe, MoltString* args, void* context);
/* "hmi_test [keys|leds|backlight|haptic|all]": walks the user-facing hardware step by step. */
void hmi_test_command_cli(PipeSide* pipe, MoltString* args, void* context);

#ifdef __cplusplus
}
#endif
