/*
 * kc_dict.h - the common runtime's hash dictionary: a two-table cuckoo map
 * from one word to another with pluggable hashing, equality and
 * destruction. The device information and discovery's properties live in
 * it. No lock: the owner serialises access.
 *
 * Keys are never null. With destroyers, keys and values belong to the
 * dictionary once inserted, and are destroyed when replaced, removed,
 * cleared or destroyed. An insertion that cannot get memory keeps every
 * entry, destroys the pair it was given and returns 2 (with a line on the
 * common log fan-out). Growth stops at 65,536 slots: a pair that cannot be
 * placed then fails the same way.
 */
#ifndef KC_DICT_H
#define KC_DICT_H

#include <stddef.h>
#include <stdint.h>

#include "kc_alloc.h"
#include "kc_guid.h"

KC_EXTERN_C_BEGIN

typedef struct KC__DictOps {
    /* kind 1: the first hash, kind 2: the second; any other kind gives 0 */
    uint32_t (*hash)(const void *key, int kind);
    /* non-zero when equal; also called with a null key (an empty slot) */
    int (*equal)(const void *a, const void *b);
    void (*destroy_key)(const KC__Allocator *allocator, void *key);     /* may be null */
    void (*destroy_value)(const KC__Allocator *allocator, void *value); /* may be null */
} KC__DictOps;

typedef struct KC__DictSlot {
    void *key; /* null: empty */
    void *value;
} KC__DictSlot;

typedef struct KC__Dict {
    const KC__Allocator *allocator;
    const KC__DictOps *ops;
    KC__DictSlot *slots; /* 2 * size slots: table 1, then table 2; null until the first insert */
    uint32_t size;       /* slots of one table, a power of two */
} KC__Dict;

KC_API uint32_t KC__dict_mem_hash(const void *bytes, size_t length, int kind);
/* The low 32 bits of the key word as four little-endian bytes. */
KC_API uint32_t KC__dict_direct_hash(const void *key, int kind);
KC_API int KC__dict_direct_equal(const void *a, const void *b);
KC_API uint32_t KC__dict_str_hash(const void *text, int kind);
KC_API uint32_t KC__dict_strcase_hash(const void *text, int kind);
KC_API int KC__dict_str_equal(const void *a, const void *b);
KC_API int KC__dict_strcase_equal(const void *a, const void *b);
KC_API void KC__dict_str_destroy(const KC__Allocator *allocator, void *text);
KC_API uint32_t KC__dict_guid_hash(const void *guid, int kind);
KC_API int KC__dict_guid_equal(const void *a, const void *b);

/* Null allocator: KC__malloc_allocator; null ops: the direct hash and
 * equality without destroyers. */
KC_API void KC__dict_init(KC__Dict *dict, const KC__Allocator *allocator, const KC__DictOps *ops);
/* Inserts, or replaces the entry of an equal key (destroying the old key and
 * value). 0, or 2 (see above); a null key is refused with 5 (the value is
 * destroyed). */
KC_API int KC__dict_insert(KC__Dict *dict, void *key, void *value);
/* Non-zero when found; *out_value (may be null) gets the value or null. */
KC_API int KC__dict_lookup_full(const KC__Dict *dict, const void *key, void **out_value);
KC_API void *KC__dict_lookup(const KC__Dict *dict, const void *key);
/* Non-zero when an entry was removed (its key and value destroyed). */
KC_API int KC__dict_remove(KC__Dict *dict, const void *key);
KC_API uint32_t KC__dict_count(const KC__Dict *dict);
/* Start with index 0; returns the index to go on from, 0 when done. */
KC_API uint32_t KC__dict_iterate(const KC__Dict *dict, uint32_t index, void **out_key,
                                 void **out_value);
/* Every entry in slot order until the function gives non-zero; that, or 0. */
KC_API int KC__dict_foreach(const KC__Dict *dict, int (*func)(void *key, void *value, void *user),
                            void *user);
/* Destroys every entry; the slot array stays. */
KC_API void KC__dict_clear(KC__Dict *dict);
/* Destroys every entry and frees the slot array. */
KC_API void KC__dict_destroy(KC__Dict *dict);

KC_EXTERN_C_END

#endif
