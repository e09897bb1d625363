/*
 * Joins the leading variadic strings into a key, builds the value from the arguments that follow,
 * and hands both to the context's callback; the context's two strings are reused by the next call.
 */
#include <toolbox/property.h>

#include <stdarg.h>

#include <molt/core/check.h>

extern "C" void property_value_out(PropertyValueContext* context, const char* format,
                                   unsigned key_parts, ...) {
    molt_check(context && context->key && context->value && context->out);
    va_list args;
    va_start(args, key_parts);
    molt_string_reset(context->key);
    for (unsigned i = 0; i < key_parts; i++) {
        molt_string_cat_str(context->key, va_arg(args, const char*));
        if (i + 1 < key_parts) {
            molt_string_push_back(context->key, context->sep);
        }
    }
    // The key loop must run first: it leaves args at the value. Without a format, percent signs
    // stay literal.
    if (format) {
        molt_string_vprintf(context->value, format, args);
    } else {
        molt_string_set_str(context->value, va_arg(args, const char*));
    }
    va_end(args);
    context->out(molt_string_get_cstr(context->key), molt_string_get_cstr(context->value),
                 context->last, context->context);
}
