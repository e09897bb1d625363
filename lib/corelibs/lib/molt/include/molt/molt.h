// Start-up of the core runtime.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Before the scheduler, in thread mode with interrupts enabled: thread bookkeeping (the scrub
 * queue), the log, the record registry, in this order. */
void molt_init(void);
/* Starts the scheduler; returns only if the kernel fails to start, which crashes. */
void molt_run(void);
/* Never returns: the calling thread becomes the scrubber of finished threads. */
[[noreturn]] void molt_background(void);

#ifdef __cplusplus
}
#endif
