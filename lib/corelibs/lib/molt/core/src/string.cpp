// MoltString over a small owned buffer: inline up to 6 bytes, then a heap buffer.
#include <molt/core/string.h>

#include <stdio.h>
#include <string.h>

#include <molt/core/check.h>
#include <molt/core/memmgr.h>

namespace {

// Implements a growable byte string that keeps short content inside the object and moves to the
// heap when it outgrows it. The exported functions check their pointers and then work through a
// few members: assign, append, truncate, release and format_at. These keep a zero byte after the
// content, so the data can be read as a C string, while the stored size still allows zero bytes
// inside it. Most edits accept source bytes that lie in the string being changed, which is why new
// buffers are filled before old ones are freed.
constexpr size_t kInlineBytes = 7;  // 6 bytes of content and the terminator

}  // namespace

struct MoltString {
    // Content bytes without the terminator; it stays below room().
    size_t size;
    size_t capacity;  // bytes of the separate buffer, terminator included; 0: inline
    // Both members share the same bytes, so storing `heap` destroys inline content. Code that
    // switches to the heap copies the content out first.
    union {
        char* heap;
        char local[kInlineBytes];
    };

    char* data() { return capacity ? heap : local; }
    const char* data() const { return capacity ? heap : local; }
    size_t room() const { return capacity ? capacity : kInlineBytes; }

    // Makes room for `needed` bytes (terminator included), keeping the content.
    void reserve(size_t needed) {
        if (needed <= room()) {
            return;
        }
        // Grows by half more than needed, so repeated small appends do not allocate each time:
        // needing 8 bytes gives 12.
        const size_t grown = needed + needed / 2;
        auto* buffer = static_cast<char*>(molt_malloc(grown));
        // Must come before `heap` is written, as data() may still point at the inline bytes. The
        // extra byte is the terminator.
        memcpy(buffer, data(), size + 1);
        if (capacity) {
            molt_free(heap);
        }
        heap = buffer;
        capacity = grown;
    }

    void assign(const char* bytes, size_t length) {
        // `bytes` may lie inside this string's own buffer.
        if (length + 1 > room()) {
            const size_t grown = (length + 1) + (length + 1) / 2;
            auto* buffer = static_cast<char*>(molt_malloc(grown));
            memcpy(buffer, bytes, length);
            if (capacity) {
                molt_free(heap);
            }
            heap = buffer;
            capacity = grown;
        } else {
            // memmove, because the source may overlap the destination, as when a string is set to
            // a part of itself.
            memmove(data(), bytes, length);
        }
        size = length;
        data()[size] = 0;
    }

    void append(const char* bytes, size_t length) {
        // An inline "hello" plus 4 bytes needs 10, so it moves to a heap buffer of 15.
        if (size + length + 1 > room()) {
            // `bytes` may lie in our own buffer: copy into the new one before releasing.
            const size_t needed = size + length + 1;
            const size_t grown = needed + needed / 2;
            auto* buffer = static_cast<char*>(molt_malloc(grown));
            memcpy(buffer, data(), size);
            memcpy(buffer + size, bytes, length);
            if (capacity) {
                molt_free(heap);
            }
            heap = buffer;
            capacity = grown;
        } else {
            memmove(data() + size, bytes, length);
        }
        // Updated only after the copy, which used the old size as the write position.
        size += length;
        data()[size] = 0;
    }

    // Only shortens: callers pass a length no larger than the current size. A heap buffer is kept,
    // so the string can grow again without allocating.
    void truncate(size_t length) {
        size = length;
        data()[size] = 0;
    }

    void release() {
        if (capacity) {
            molt_free(heap);
        }
        // Capacity 0 is what marks the string as inline. The buffer is freed before this, because
        // writing local[0] overwrites part of the heap pointer.
        capacity = 0;
        size = 0;
        local[0] = 0;
    }

    // Formats at `offset`, replacing what follows; returns the formatted length or negative.
    // The arguments may point into this string's own buffer (printf(s, "<%s>", s)), so the text
    // is never formatted over the bytes it is read from: short results go through a scratch
    // buffer, longer ones into a new buffer that replaces the old one afterwards.
    int format_at(size_t offset, const char* format, va_list args) {
        va_list again;
        // The first vsnprintf uses up `args`, so a second pass over the same arguments needs its
        // own copy.
        va_copy(again, args);
        char scratch[64];
        const int n = vsnprintf(scratch, sizeof(scratch), format, args);
        // A formatting error still drops everything from `offset` on, so a failed printf leaves
        // the string empty and a failed cat_printf leaves it as it was.
        if (n < 0) {
            truncate(offset);
        } else if (static_cast<size_t>(n) < sizeof(scratch)) {
            // The string is cut only now, after the arguments have been read, because they may
            // point into it. Results of up to 63 bytes take this path.
            truncate(offset);
            append(scratch, static_cast<size_t>(n));
        } else {
            const size_t needed = offset + static_cast<size_t>(n) + 1;
            // Never shrinks the buffer. With offset 10 and n = 100, 111 bytes are needed; if the
            // old room is smaller, 166 are allocated.
            const size_t grown = needed <= room() ? room() : needed + needed / 2;
            auto* buffer = static_cast<char*>(molt_malloc(grown));
            memcpy(buffer, data(), offset);
            // The old buffer is still intact here, so arguments that point into it are read
            // correctly a second time.
            vsnprintf(buffer + offset, grown - offset, format, again);
            if (capacity) {
                molt_free(heap);
            }
            heap = buffer;
            capacity = grown;
            size = offset + static_cast<size_t>(n);
        }
        va_end(again);
        return n;
    }
};

namespace {

MoltString* checked(MoltString* s) {
    molt_check(s);
    return s;
}
const MoltString* checked(const MoltString* s) {
    molt_check(s);
    return s;
}
const char* checked(const char* text) {
    molt_check(text);
    return text;
}

}  // namespace

extern "C" MoltString* molt_string_alloc(void) {
    // The heap hands out zero-filled memory: an empty, inline string.
    return static_cast<MoltString*>(molt_malloc(sizeof(MoltString)));
}

extern "C" MoltString* molt_string_alloc_set(const MoltString* source) {
    checked(source);
    MoltString* s = molt_string_alloc();
    // Only the content is copied; spare capacity of the source is not carried over.
    s->assign(source->data(), source->size);
    return s;
}

extern "C" MoltString* molt_string_alloc_set_str(const char* text) {
    checked(text);
    MoltString* s = molt_string_alloc();
    s->assign(text, strlen(text));
    return s;
}

extern "C" MoltString* molt_string_alloc_printf(const char* format, ...) {
    MoltString* s = molt_string_alloc();
    va_list args;
    va_start(args, format);
    molt_string_vprintf(s, format, args);
    va_end(args);
    return s;
}

extern "C" void molt_string_free(MoltString* s) {
    checked(s)->release();
    molt_free(s);
}

// Also gives back the heap buffer, unlike truncating to zero.
extern "C" void molt_string_reset(MoltString* s) { checked(s)->release(); }

extern "C" void molt_string_move(MoltString* dst, MoltString* src) {
    checked(dst);
    checked(src);
    // Without this, releasing dst would destroy the content that is about to be moved.
    if (dst == src) {
        return;
    }
    dst->release();
    // A plain byte copy takes over the heap pointer or the inline content alike. Only the src
    // object is freed afterwards, as its buffer now belongs to dst, so callers must not use src
    // again.
    memcpy(static_cast<void*>(dst), static_cast<const void*>(src), sizeof(MoltString));
    molt_free(src);
}

extern "C" void molt_string_set(MoltString* dst, const MoltString* src) {
    checked(dst)->assign(checked(src)->data(), src->size);
}

extern "C" void molt_string_set_str(MoltString* dst, const char* text) {
    checked(dst)->assign(checked(text), strlen(text));
}

extern "C" void molt_string_set_n(MoltString* dst, const MoltString* src, size_t offset,
                                  size_t length) {
    checked(dst);
    checked(src);
    // An offset at or past the end gives an empty string, not an error.
    if (offset >= src->size) {
        dst->truncate(0);
        return;
    }
    const size_t available = src->size - offset;
    // The length is cut to what is there: from "hello world", offset 6 and length 20 copy the 5
    // bytes of "world".
    dst->assign(src->data() + offset, length < available ? length : available);
}

extern "C" int molt_string_vprintf(MoltString* s, const char* format, va_list args) {
    return checked(s)->format_at(0, checked(format), args);
}

extern "C" int molt_string_printf(MoltString* s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = molt_string_vprintf(s, format, args);
    va_end(args);
    return n;
}

extern "C" int molt_string_cat_vprintf(MoltString* s, const char* format, va_list args) {
    // Passing the current size as the offset keeps the existing content and formats behind it.
    return checked(s)->format_at(s->size, checked(format), args);
}

extern "C" int molt_string_cat_printf(MoltString* s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = molt_string_cat_vprintf(s, format, args);
    va_end(args);
    return n;
}

extern "C" void molt_string_cat(MoltString* s, const MoltString* other) {
    // Appending a string to itself works: the length is taken before the call, and append copies
    // before it frees.
    checked(s)->append(checked(other)->data(), other->size);
}

extern "C" void molt_string_cat_str(MoltString* s, const char* text) {
    checked(s)->append(checked(text), strlen(text));
}

extern "C" void molt_string_push_back(MoltString* s, char byte) { checked(s)->append(&byte, 1); }

extern "C" void molt_string_replace_at(MoltString* s, size_t pos, size_t len, const char* text) {
    checked(s);
    checked(text);
    molt_check(pos <= s->size);
    // Compared by subtraction, since pos + len could wrap for a very large len. Too long a range
    // simply reaches the end.
    if (len > s->size - pos) {
        len = s->size - pos;
    }
    const size_t text_length = strlen(text);
    const size_t new_size = s->size - len + text_length;
    // Build the result separately: `text` may point into s itself.
    MoltString* result = molt_string_alloc();
    // Reserving the final size up front means the three appends below do not allocate again.
    result->reserve(new_size + 1);
    result->append(s->data(), pos);
    result->append(text, text_length);
    // The untouched tail. Replacing 3 bytes at position 1 of "hello" with "ipp" joins "h", "ipp"
    // and "o" into "hippo".
    result->append(s->data() + pos + len, s->size - pos - len);
    molt_string_move(s, result);
}

extern "C" void molt_string_left(MoltString* s, size_t index) {
    // An index at or beyond the size leaves the string unchanged.
    if (index < checked(s)->size) {
        s->truncate(index);
    }
}

extern "C" void molt_string_right(MoltString* s, size_t index) {
    checked(s);
    if (index >= s->size) {
        s->truncate(0);
        return;
    }
    // Drops the first `index` bytes and keeps the rest: "hello" with index 2 becomes "llo". The
    // ranges overlap, hence memmove.
    memmove(s->data(), s->data() + index, s->size - index);
    s->truncate(s->size - index);
}

extern "C" void molt_string_mid(MoltString* s, size_t index, size_t size) {
    checked(s);
    if (index >= s->size) {
        s->truncate(0);
        return;
    }
    const size_t available = s->size - index;
    // Compared against the bytes left after index, so a very large size just means "to the end"
    // and nothing can wrap.
    const size_t keep = size < available ? size : available;
    memmove(s->data(), s->data() + index, keep);
    s->truncate(keep);
}

extern "C" void molt_string_trim(MoltString* s, const char* chars) {
    checked(s);
    checked(chars);
    const size_t set_size = strlen(chars);
    // The set excludes its own terminator, so a zero byte in the content is not trimmed and stops
    // the scan.
    auto in_set = [&](char c) { return memchr(chars, c, set_size) != nullptr; };
    size_t begin = 0;
    size_t end = s->size;
    while (begin < end && in_set(s->data()[begin])) {
        begin++;
    }
    // The begin bound stops this scan when every byte is in the set; both ends then meet and the
    // result is empty.
    while (end > begin && in_set(s->data()[end - 1])) {
        end--;
    }
    memmove(s->data(), s->data() + begin, end - begin);
    s->truncate(end - begin);
}

// The pointer leads into the string's own storage, so it holds only until the string is next
// changed or freed. For short content it points into the object itself.
extern "C" const char* molt_string_get_cstr(const MoltString* s) { return checked(s)->data(); }

extern "C" char molt_string_get_char(const MoltString* s, size_t index) {
    molt_check(index < checked(s)->size);
    return s->data()[index];
}

extern "C" size_t molt_string_size(const MoltString* s) { return checked(s)->size; }

extern "C" bool molt_string_empty(const MoltString* s) { return checked(s)->size == 0; }

namespace {

int compare_bytes(const char* a, size_t a_size, const char* b, size_t b_size) {
    const size_t common = a_size < b_size ? a_size : b_size;
    const int c = memcmp(a, b, common);
    if (c != 0) {
        return c;
    }
    // With an equal common part the shorter one sorts first, so "ab" comes before "abc". Callers
    // should rely only on the sign of the result.
    return a_size < b_size ? -1 : (a_size > b_size ? 1 : 0);
}

}  // namespace

extern "C" int molt_string_cmp(const MoltString* a, const MoltString* b) {
    return compare_bytes(checked(a)->data(), a->size, checked(b)->data(), b->size);
}

extern "C" int molt_string_cmp_str(const MoltString* a, const char* text) {
    return compare_bytes(checked(a)->data(), a->size, checked(text), strlen(text));
}

extern "C" bool molt_string_equal(const MoltString* a, const MoltString* b) {
    // Comparing sizes first settles most cases cheaply and keeps memcmp within both buffers.
    return checked(a)->size == checked(b)->size && memcmp(a->data(), b->data(), a->size) == 0;
}

extern "C" bool molt_string_equal_str(const MoltString* a, const char* text) {
    const size_t length = strlen(checked(text));
    return checked(a)->size == length && memcmp(a->data(), text, length) == 0;
}

extern "C" bool molt_string_start_with(const MoltString* s, const MoltString* prefix) {
    // The size test guards the memcmp against reading past the end of s. An empty prefix matches
    // any string.
    return checked(prefix)->size <= checked(s)->size &&
           memcmp(s->data(), prefix->data(), prefix->size) == 0;
}

extern "C" size_t molt_string_search_str(const MoltString* s, const char* needle, size_t start) {
    checked(s);
    const size_t length = strlen(checked(needle));
    // Checking start first keeps the subtraction from wrapping. An empty needle is found at start,
    // even when start equals the size.
    if (start > s->size || length > s->size - start) {
        return MOLT_STRING_FAILURE;
    }
    for (size_t i = start; i + length <= s->size; i++) {
        if (memcmp(s->data() + i, needle, length) == 0) {
            return i;
        }
    }
    return MOLT_STRING_FAILURE;
}

extern "C" size_t molt_string_search_char(const MoltString* s, char byte, size_t start) {
    checked(s);
    if (start >= s->size) {
        return MOLT_STRING_FAILURE;
    }
    // The search is bounded by the size, not the terminator, so zero bytes can be found and later
    // ones are still reached.
    const void* found = memchr(s->data() + start, byte, s->size - start);
    return found ? static_cast<size_t>(static_cast<const char*>(found) - s->data())
                 : MOLT_STRING_FAILURE;
}

extern "C" uint32_t molt_string_hash(const MoltString* s) {
    checked(s);
    constexpr uint32_t kMultiplier = 709607;
    const auto* bytes = reinterpret_cast<const uint8_t*>(s->data());
    size_t remaining = s->size;
    uint32_t hash = 0x811C9DC5u;
    // Builds the word from single bytes, so it needs no alignment and gives the same value on
    // either byte order.
    auto load32 = [](const uint8_t* p) {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    // Consumes the content in steps of 8, then at most one each of 4, 2 and 1. A size of 15 passes
    // through all four stages, and an empty string returns the starting value.
    while (remaining >= 8) {
        const uint32_t a = load32(bytes);
        const uint32_t b = load32(bytes + 4);
        // Rotating the first word by 5 bits makes swapped words hash differently.
        hash = (b ^ ((a << 5) | (a >> 27)) ^ hash) * kMultiplier;
        bytes += 8;
        remaining -= 8;
    }
    if (remaining >= 4) {
        hash = (hash ^ load32(bytes)) * kMultiplier;
        bytes += 4;
        remaining -= 4;
    }
    if (remaining >= 2) {
        hash = (hash ^ (uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8)) * kMultiplier;
        bytes += 2;
        remaining -= 2;
    }
    if (remaining >= 1) {
        hash = (hash ^ bytes[0]) * kMultiplier;
    }
    return hash;
}
