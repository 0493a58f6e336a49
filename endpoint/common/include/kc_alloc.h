/*
 * kc_alloc.h - the lowest layer of the endpoint library's common runtime:
 * the allocator object through which every endpoint object gets and returns
 * its memory, the monotonic clock, and a growable text buffer.
 *
 * Conventions every endpoint module follows:
 * - A constructor takes the allocator first (null meaning
 *   KC__malloc_allocator, resolved before anything is allocated), keeps the
 *   resolved allocator in the object, allocates the object zeroed through
 *   it, and writes it to an out-pointer given last, which it clears first.
 *   It returns a status: 0, 2 when memory runs out, or a module's own code;
 *   on failure everything made so far is released again.
 * - A delete frees the object through the allocator it was made with; null
 *   is ignored.
 * - Every text or block a module keeps is copied through its allocator and
 *   freed through the same one.
 */
#ifndef KC_ALLOC_H
#define KC_ALLOC_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "kc_api.h"

KC_EXTERN_C_BEGIN

typedef struct KC__Allocator {
    void *(*alloc)(size_t size); /* a block or null */
    void (*free)(void *block);   /* null is accepted by the default */
} KC__Allocator;

/* malloc and free. A null allocator anywhere in the library means this. */
KC_API extern const KC__Allocator KC__malloc_allocator;

/* The allocator itself, or the default one for null. */
#define KC__ALLOCATOR_OR_DEFAULT(a) ((a) ? (a) : &KC__malloc_allocator)

KC_API void *KC__allocator_alloc(const KC__Allocator *allocator, size_t size);
/* A zeroed block, or null. */
KC_API void *KC__allocator_alloc0(const KC__Allocator *allocator, size_t size);
KC_API void KC__allocator_free(const KC__Allocator *allocator, void *block);
/* A new block of new_len holding the first min(old_len, new_len) bytes of
 * the old one, which is freed in every case (also when the new block cannot
 * be had: then null). A new_len of 0 frees the block and gives null. */
KC_API void *KC__allocator_resize(const KC__Allocator *allocator, void *block, size_t old_len,
                                  size_t new_len);
/* As KC__allocator_resize, with the bytes past the copy zeroed. */
KC_API void *KC__allocator_resize0(const KC__Allocator *allocator, void *block, size_t old_len,
                                   size_t new_len);
KC_API void KC__allocator_init(KC__Allocator *allocator);
KC_API void KC__allocator_set_alloc(KC__Allocator *allocator, void *(*alloc)(size_t));
KC_API void KC__allocator_set_free(KC__Allocator *allocator, void (*free_fn)(void *));
KC_API void KC__allocator_destroy(KC__Allocator *allocator);
KC_API void *KC__allocator_memdup(const KC__Allocator *allocator, const void *bytes, size_t length);
KC_API char *KC__allocator_pathdup(const KC__Allocator *allocator, const char *text);
/* A copy of the text with its NUL; null for a null text or no memory. */
KC_API char *KC__allocator_strdup(const KC__Allocator *allocator, const char *text);
KC_API char *KC__allocator_sprintf(const KC__Allocator *allocator, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* CLOCK_MONOTONIC_RAW in nanoseconds, and the same in microseconds. */
KC_API int64_t KC__now_ns(void);
KC_API int64_t KC__now_us(void);
KC_API void KC__usleep(uint32_t microseconds);
/* Nothing to suppress on this platform. */
KC_API void KC__suppress_crash_dialogs(void);

/* A NUL-terminated text that grows by doubling; the block is the string's,
 * the record the caller's. When a block cannot grow, the append reports 2
 * and the text and its length stay as they were. */
typedef struct KC__String {
    const KC__Allocator *allocator;
    char *text;
    uint32_t capacity; /* bytes of the block */
    uint32_t length;   /* bytes of text, without the NUL */
} KC__String;

/* A 64-byte block with the empty text; 0, or 2 (then text is null and the
 * first append tries again). */
KC_API int KC__string_init(KC__String *string, const KC__Allocator *allocator);
KC_API int KC__string_append_len(KC__String *string, const char *bytes, size_t length);
/* A null text is ignored. */
KC_API int KC__string_append(KC__String *string, const char *text);
KC_API int KC__string_append_c(KC__String *string, char c);
KC_API int KC__string_append_vprintf(KC__String *string, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
KC_API int KC__string_append_printf(KC__String *string, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* Frees the block and clears the pointer; null is ignored. */
KC_API void KC__string_destroy(KC__String *string);

KC_EXTERN_C_END

#endif
