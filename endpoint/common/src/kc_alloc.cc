/*
 * kc_alloc.cc - the allocator operations, the clock and the growable string
 * of the common runtime. Owns nothing of its own: every block belongs to the
 * caller or to the string record it was made for.
 */
#include "kc_alloc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

// Gives every block of the library its route to memory: each operation picks the given allocator,
// or the malloc pair when it is null, and calls through its two function pointers. Resizing and
// duplicating are built from a plain alloc, a copy and a free, so an allocator needs no realloc.
// The string appends all end in KC__string_append_len, which first has string_reserve make room,
// so text, length and capacity change only once memory is there. The clock calls share no state
// with the rest.
void *malloc_alloc(size_t size)
{
    return malloc(size);
}

void malloc_free(void *block)
{
    if (block)
        free(block);
}

/* Room for a formatted text before it needs a block of its own. */
constexpr size_t kSprintfStack = 1023;
/* The block of a new string. */
constexpr uint32_t kStringInitial = 64;

void *resize_block(const KC__Allocator *allocator, void *block, size_t old_len, size_t new_len,
                   bool zero)
{
    allocator = KC__ALLOCATOR_OR_DEFAULT(allocator);
    if (new_len == 0) {
        // A null block gets here too, and at the free below, so a custom free function must accept
        // null if callers resize from nothing.
        allocator->free(block);
        return nullptr;
    }
    void *fresh = allocator->alloc(new_len);
    if (fresh) {
        // Zeroing the whole block first and then copying over it leaves just the tail zero: from 4
        // to 10 bytes, bytes 4 to 9 stay 0.
        if (zero)
            memset(fresh, 0, new_len);
        /* A shrinking resize keeps only what fits. */
        size_t keep = old_len < new_len ? old_len : new_len;
        if (block && keep)
            memcpy(fresh, block, keep);
    }
    // Runs even when the alloc failed, so the caller's old pointer is dead after any resize and
    // its contents are lost on failure.
    allocator->free(block);
    return fresh;
}

/* Makes room for `extra` more bytes of text and its NUL; false (and the
 * string untouched) when the block cannot grow. */
bool string_reserve(KC__String *s, size_t extra)
{
    // Summed as size_t because length is 32-bit; the result must still fit the record's 32-bit
    // capacity, hence the limit below.
    size_t need = (size_t)s->length + extra + 1;
    if (need > UINT32_MAX)
        return false;
    if (s->text && need <= s->capacity)
        return true;
    size_t capacity = s->text && s->capacity ? s->capacity : kStringInitial;
    // A string without a block takes 64 bytes if that is enough. Otherwise capacity doubles until
    // it fits: with 64 bytes, length 60 and 10 more, need is 71 and the new block has 128.
    if (s->text || need > capacity) {
        do
            capacity *= 2;
        while (capacity < need);
    }
    // Doubling can pass the 32-bit range while need does not: from 2^31 it reaches 2^32, so the
    // exact need is used instead.
    if (capacity > UINT32_MAX)
        capacity = need;
    const KC__Allocator *allocator = KC__ALLOCATOR_OR_DEFAULT(s->allocator);
    char *fresh = static_cast<char *>(allocator->alloc(capacity));
    if (!fresh)
        return false;
    if (s->text) {
        // The old block is freed only after the copy, NUL included, so a failed alloc above leaves
        // the text intact.
        memcpy(fresh, s->text, (size_t)s->length + 1);
        allocator->free(s->text);
    } else {
        fresh[0] = '\0';
    }
    s->text = fresh;
    s->capacity = (uint32_t)capacity;
    return true;
}

} // namespace

extern "C" {

const KC__Allocator KC__malloc_allocator = {malloc_alloc, malloc_free};

void *KC__allocator_alloc(const KC__Allocator *allocator, size_t size)
{
    return KC__ALLOCATOR_OR_DEFAULT(allocator)->alloc(size);
}

void *KC__allocator_alloc0(const KC__Allocator *allocator, size_t size)
{
    void *block = KC__ALLOCATOR_OR_DEFAULT(allocator)->alloc(size);
    if (block)
        memset(block, 0, size);
    return block;
}

void KC__allocator_free(const KC__Allocator *allocator, void *block)
{
    KC__ALLOCATOR_OR_DEFAULT(allocator)->free(block);
}

void *KC__allocator_resize(const KC__Allocator *allocator, void *block, size_t old_len,
                           size_t new_len)
{
    return resize_block(allocator, block, old_len, new_len, false);
}

void *KC__allocator_resize0(const KC__Allocator *allocator, void *block, size_t old_len,
                            size_t new_len)
{
    return resize_block(allocator, block, old_len, new_len, true);
}

// Both functions must be set before use: the default replaces a null allocator pointer, not null
// members.
void KC__allocator_init(KC__Allocator *allocator)
{
    allocator->alloc = nullptr;
    allocator->free = nullptr;
}

void KC__allocator_set_alloc(KC__Allocator *allocator, void *(*alloc)(size_t))
{
    allocator->alloc = alloc;
}

void KC__allocator_set_free(KC__Allocator *allocator, void (*free_fn)(void *))
{
    allocator->free = free_fn;
}

void KC__allocator_destroy(KC__Allocator *)
{
}

void *KC__allocator_memdup(const KC__Allocator *allocator, const void *bytes, size_t length)
{
    void *copy = KC__ALLOCATOR_OR_DEFAULT(allocator)->alloc(length);
    // With length 0 the bytes are never read and may be null; the result is then whatever the
    // allocator gives for size 0.
    if (copy && length)
        memcpy(copy, bytes, length);
    return copy;
}

char *KC__allocator_pathdup(const KC__Allocator *allocator, const char *text)
{
    return KC__allocator_strdup(allocator, text);
}

char *KC__allocator_strdup(const KC__Allocator *allocator, const char *text)
{
    if (!text)
        return nullptr;
    return static_cast<char *>(KC__allocator_memdup(allocator, text, strlen(text) + 1));
}

char *KC__allocator_sprintf(const KC__Allocator *allocator, const char *format, ...)
{
    char stack[kSprintfStack];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(stack, sizeof stack, format, args);
    va_end(args);
    if (length < 0)
        return nullptr;
    // The length excludes the NUL, so 1022 characters still fit the 1023-byte buffer, while 1023
    // need the second pass.
    if ((size_t)length < sizeof stack)
        return static_cast<char *>(KC__allocator_memdup(allocator, stack, (size_t)length + 1));
    char *text = static_cast<char *>(KC__allocator_alloc(allocator, (size_t)length + 1));
    if (!text)
        return nullptr;
    // The first pass used up the argument list, so it is started afresh.
    va_start(args, format);
    vsnprintf(text, (size_t)length + 1, format, args);
    va_end(args);
    return text;
}

int64_t KC__now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int64_t KC__now_us(void)
{
    // Integer division drops the remainder: 1999 ns gives 1.
    return KC__now_ns() / 1000;
}

void KC__usleep(uint32_t microseconds)
{
    usleep(microseconds);
}

void KC__suppress_crash_dialogs(void)
{
}

int KC__string_init(KC__String *string, const KC__Allocator *allocator)
{
    string->allocator = KC__ALLOCATOR_OR_DEFAULT(allocator);
    // Set before the alloc so that a failed init still leaves a valid empty record for a later
    // append.
    string->length = 0;
    string->capacity = 0;
    string->text = static_cast<char *>(string->allocator->alloc(kStringInitial));
    if (!string->text)
        return 2;
    string->text[0] = '\0';
    string->capacity = kStringInitial;
    return 0;
}

int KC__string_append_len(KC__String *string, const char *bytes, size_t length)
{
    // The bytes must not lie within the string's own text, since growing frees that block before
    // they are copied.
    if (!string_reserve(string, length))
        return 2;
    if (length)
        memcpy(string->text + string->length, bytes, length);
    string->length += (uint32_t)length;
    string->text[string->length] = '\0';
    return 0;
}

int KC__string_append(KC__String *string, const char *text)
{
    if (!text)
        return 0;
    return KC__string_append_len(string, text, strlen(text));
}

int KC__string_append_c(KC__String *string, char c)
{
    return KC__string_append_len(string, &c, 1);
}

int KC__string_append_vprintf(KC__String *string, const char *format, va_list args)
{
    char *text = nullptr;
    int length = vasprintf(&text, format, args);
    if (length < 0)
        return 2;
    int status = KC__string_append_len(string, text, (size_t)length);
    // vasprintf takes its buffer from malloc, so it goes back through free and not through the
    // string's allocator.
    free(text);
    return status;
}

int KC__string_append_printf(KC__String *string, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int status = KC__string_append_vprintf(string, format, args);
    va_end(args);
    return status;
}

void KC__string_destroy(KC__String *string)
{
    if (!string)
        return;
    if (string->text)
        KC__ALLOCATOR_OR_DEFAULT(string->allocator)->free(string->text);
    // The allocator stays in the record, so a later append starts a new block from it.
    string->text = nullptr;
    string->capacity = 0;
    string->length = 0;
}

} // extern "C"
