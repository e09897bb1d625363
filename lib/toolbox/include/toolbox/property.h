// Hierarchical key/value output through a callback ("device.name" = "value").
#pragma once

#include <stdbool.h>

#include <molt/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*PropertyValueCallback)(const char* key, const char* value, bool last,
                                      void* context);

typedef struct {
    MoltString* key;   /* work buffer */
    MoltString* value; /* work buffer */
    PropertyValueCallback out;
    char sep;          /* between key parts */
    bool last;         /* passed to `out`; the caller sets it before its final property */
    void* context;
} PropertyValueContext;

/* Builds the key from `key_parts` texts joined with `sep`, then the value: formatted with
 * `format` and the arguments after the key parts, or, with no format, the next argument taken as
 * the value text; and calls `out`. The work buffers must be allocated. */
void property_value_out(PropertyValueContext* context, const char* format, unsigned key_parts,
                        ...);

#ifdef __cplusplus
}
#endif
