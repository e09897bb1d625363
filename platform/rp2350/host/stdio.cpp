// Standard I/O over the enabled drivers (host build of the SDK's stdio layer).
#include <platform/rp2350/stdio.h>
#include <platform/rp2350/types.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Sends formatted text, strings and single characters to a linked list of drivers, and polls the
// same list for input. Each output call ends in out_all, which hands the bytes to out_translated
// once per driver with an out_chars hook. That step turns a bare \n into \r\n for drivers that ask
// for it, using a per-driver record of whether the last byte was \r. A driver must be linked in by
// stdio_set_driver_enabled before it receives or supplies anything.
stdio_driver_t* g_drivers = nullptr;

// The driver list changes only at start-up; output walks it without a lock.
void out_translated(stdio_driver_t* d, const char* s, int len, bool translate) {
    if (!translate || !d->crlf_enabled) {
        if (len > 0) {
            d->out_chars(s, len);
            // Untranslated output updates the record too, so a translated call that follows still
            // knows whether a \r came just before it.
            d->last_ended_with_cr = s[len - 1] == '\r';
        }
        return;
    }
    int start = 0;
    for (int i = 0; i < len; i++) {
        if (s[i] != '\n') {
            continue;
        }
        // The first byte has no predecessor in this buffer, so the driver's record stands in. With
        // "a\r" in one call and "\n" in the next, the \n passes unchanged instead of gaining a
        // second \r.
        const bool after_cr = i > 0 ? s[i - 1] == '\r' : d->last_ended_with_cr;
        if (!after_cr) {
            // Bytes go out in runs: "a\nb" becomes three calls, "a", "\r\n" and "b". A \n already
            // preceded by \r stays inside its run.
            if (i > start) {
                d->out_chars(s + start, i - start);
            }
            d->out_chars("\r\n", 2);
            start = i + 1;
        }
    }
    if (len > start) {
        d->out_chars(s + start, len - start);
    }
    if (len > 0) {
        d->last_ended_with_cr = s[len - 1] == '\r';
    }
}

void out_all(const char* s, int len, bool translate) {
    for (stdio_driver_t* d = g_drivers; d != nullptr; d = d->next) {
        if (d->out_chars != nullptr) {
            out_translated(d, s, len, translate);
        }
    }
}

}  // namespace

extern "C" void stdio_set_driver_enabled(stdio_driver_t* driver, bool enabled) {
    stdio_driver_t** link = &g_drivers;
    while (*link != nullptr) {
        if (*link == driver) {
            if (!enabled) {
                *link = driver->next;
                driver->next = nullptr;
            }
            // Enabling a driver that is already linked changes nothing, so it cannot appear twice
            // and keeps its place.
            return;
        }
        link = &(*link)->next;
    }
    if (enabled) {
        driver->next = nullptr;
        *link = driver;
    }
}

extern "C" void stdio_set_translate_crlf(stdio_driver_t* driver, bool translate) {
    driver->crlf_enabled = translate;
}

extern "C" int stdio_vprintf(const char* format, va_list va) {
    char small[256];
    va_list copy;
    // The first vsnprintf consumes va, so a second formatting pass needs its own copy.
    va_copy(copy, va);
    const int n = std::vsnprintf(small, sizeof small, format, va);
    if (n < 0) {
        va_end(copy);
        return n;
    }
    // n excludes the terminator: 255 characters still fit in small, 256 take the heap path.
    if (static_cast<size_t>(n) < sizeof small) {
        out_all(small, n, true);
    } else {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), format, copy);
        out_all(big.data(), n, true);
    }
    va_end(copy);
    return n;
}

extern "C" int stdio_printf(const char* format, ...) {
    va_list va;
    va_start(va, format);
    const int n = stdio_vprintf(format, va);
    va_end(va);
    return n;
}

extern "C" int stdio_puts_raw(const char* s) {
    const int len = static_cast<int>(std::strlen(s));
    out_all(s, len, true);
    return len;
}

extern "C" int stdio_puts(const char* s) {
    const int len = stdio_puts_raw(s);
    out_all("\n", 1, true);
    return len + 1;
}

extern "C" int stdio_putchar(int c) {
    const char ch = static_cast<char>(c);
    out_all(&ch, 1, true);
    return c;
}

extern "C" int stdio_putchar_raw(int c) {
    const char ch = static_cast<char>(c);
    out_all(&ch, 1, false);
    return c;
}

extern "C" void stdio_flush(void) {
    for (stdio_driver_t* d = g_drivers; d != nullptr; d = d->next) {
        if (d->out_flush != nullptr) {
            d->out_flush();
        }
    }
}

extern "C" int stdio_getchar(void) {
    for (;;) {
        // Each pass restarts at the head of the list, so an earlier driver with input wins over
        // later ones. The call returns only once some driver delivers a character.
        for (stdio_driver_t* d = g_drivers; d != nullptr; d = d->next) {
            if (d->in_chars == nullptr) {
                continue;
            }
            char c = 0;
            if (d->in_chars(&c, 1) == 1) {
                return static_cast<unsigned char>(c);
            }
        }
    }
}
