// The record registry: services publish their objects by name; others open them, waiting until
// the record exists, so start order never needs handshakes.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the registry (once, before the scheduler starts). */
void molt_record_init(void);
/* Publishes `data` under `name` and wakes every waiting opener. A name that already holds data
 * crashes. */
void molt_record_create(const char* name, void* data);
/* Counts a holder, then waits without limit until the record is created; returns its data. Every
 * open is matched by a close. */
void* molt_record_open(const char* name);
/* Drops one holder; a name without entry crashes. */
void molt_record_close(const char* name);
/* True only when the entry exists and is created; never waits. */
bool molt_record_exists(const char* name);
/* Removes the entry when no holder remains (true); with holders false and nothing changes. A name
 * without entry crashes. The published object itself is never freed. */
bool molt_record_destroy(const char* name);

#ifdef __cplusplus
}
#endif
