// The banner every command-line session starts with.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Prints the picture and the firmware version to the calling thread's standard output. */
void cli_main_motd(void* context);

#ifdef __cplusplus
}
#endif
