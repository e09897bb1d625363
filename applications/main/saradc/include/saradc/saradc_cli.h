// The command "saradc": reads and sets the identification level the board presents to the
// application processor's ADC.
#pragma once

#include <cli/cli.h>

#ifdef __cplusplus
extern "C" {
#endif

void saradc_command_cli(PipeSide* pipe, MoltString* args, void* context);

#ifdef __cplusplus
}
#endif
