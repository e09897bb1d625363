// The feedback steps of the HMI walk: status LEDs, backlight, haptics. Each returns false when
// the user stopped the walk (Ctrl+C or a broken pipe) and counts the steps that failed.
#pragma once

#include <cli/cli.h>

bool hmi_walk_leds(PipeSide* pipe, unsigned* failed);
bool hmi_walk_backlight(PipeSide* pipe, unsigned* failed);
bool hmi_walk_haptic(PipeSide* pipe, unsigned* failed);
