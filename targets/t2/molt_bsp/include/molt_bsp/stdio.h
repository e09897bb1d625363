// Standard I/O binding: the chip SDK's standard input and output (printf, puts, getchar) go to
// the calling thread's standard streams of the core runtime.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Enables the binding; once. */
void molt_bsp_stdio_init(void);

#ifdef __cplusplus
}
#endif
