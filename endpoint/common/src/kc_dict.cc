/*
 * kc_dict.cc - the two-table cuckoo dictionary. It owns its slot array and,
 * with destroyers, the keys and values inserted into it.
 *
 * An insertion moves pairs between their two slots; when it runs out of
 * rounds the tables double. Every round is undone exactly (a table-1
 * resident always sits in its own table-1 slot, a table-2 resident in its
 * own table-2 slot), so an insertion that cannot get memory, or that hits
 * the size bound, puts every pair back where it was and only releases the
 * pair it was given.
 */
#include "kc_dict.h"

#include <ctype.h>
#include <string.h>

#include <utility>

#include "kc_log.h"

namespace {

constexpr uint32_t kInitialSize = 8;
/* Slots of both tables together that growth never goes past. */
constexpr uint32_t kMaxSlots = 65536;

const KC__DictOps kDefaultOps = {KC__dict_direct_hash, KC__dict_direct_equal, nullptr, nullptr};

struct Pair {
    void *key;
    void *value;
};

uint32_t slot1(const KC__DictOps *ops, const void *key, uint32_t size)
{
    return ops->hash(key, 1) & (size - 1);
}

uint32_t slot2(const KC__DictOps *ops, const void *key, uint32_t size)
{
    return size + (ops->hash(key, 2) & (size - 1));
}

void destroy_pair(const KC__Dict *d, void *key, void *value)
{
    if (d->ops->destroy_key && key)
        d->ops->destroy_key(d->allocator, key);
    if (d->ops->destroy_value && value)
        d->ops->destroy_value(d->allocator, value);
}

/* The slot takes the pair in place of an equal key: the old key and value
 * are destroyed (unless they are the very words given again). */
void replace(const KC__Dict *d, KC__DictSlot *slot, const Pair &pair)
{
    void *old_key = slot->key != pair.key ? slot->key : nullptr;
    void *old_value = slot->value != pair.value ? slot->value : nullptr;
    slot->key = pair.key;
    slot->value = pair.value;
    destroy_pair(d, old_key, old_value);
}

void swap_slot(KC__DictSlot *slot, Pair &hand)
{
    std::swap(slot->key, hand.key);
    std::swap(slot->value, hand.value);
}

/* Places the pair in hand by displacement. True when placed; false after
 * 2 * size full rounds, with the pair then in hand left over. Moving pairs
 * into a fresh array (rehash) never compares keys. */
bool place(const KC__Dict *d, KC__DictSlot *slots, uint32_t size, Pair &hand, bool rehash)
{
    const KC__DictOps *ops = d->ops;
    /* The pair in hand into slot s: true when it settled there (an empty
     * slot, or its own key's); else it took the slot's pair in its place. */
    auto settle = [&](KC__DictSlot *s) {
        if (!s->key) {
            s->key = hand.key;
            s->value = hand.value;
            return true;
        }
        if (!rehash && ops->equal(s->key, hand.key)) {
            replace(d, s, hand);
            return true;
        }
        swap_slot(s, hand);
        return false;
    };
    for (uint32_t round = 1;; round++) {
        /* (the second slot is the one of the pair taken from the first) */
        if (settle(&slots[slot1(ops, hand.key, size)]) ||
            settle(&slots[slot2(ops, hand.key, size)]))
            return true;
        if (round >= 2 * size)
            return false;
    }
}

/* Undoes `rounds` full rounds of place(): the pair in hand goes back to the
 * table-2 slot it was taken from and the pair there back to its table-1
 * slot, which hands back the pair of the round before. */
void unplace(const KC__Dict *d, KC__DictSlot *slots, uint32_t size, Pair &hand, uint32_t rounds)
{
    while (rounds--) {
        swap_slot(&slots[slot2(d->ops, hand.key, size)], hand);
        swap_slot(&slots[slot1(d->ops, hand.key, size)], hand);
    }
}

KC__DictSlot *new_slots(const KC__Dict *d, uint32_t size)
{
    return static_cast<KC__DictSlot *>(
        KC__allocator_alloc0(d->allocator, sizeof(KC__DictSlot) * 2 * (size_t)size));
}

/* Moves every pair and then the pair in hand into tables of twice the size
 * (or more, while a pair does not fit), up to the bound. The old array is
 * only read, so on failure it is still whole. */
bool grow(KC__Dict *d, const Pair &hand, bool *no_memory)
{
    *no_memory = false;
    for (uint32_t size = d->size * 2; 2 * size <= kMaxSlots; size *= 2) {
        KC__DictSlot *fresh = new_slots(d, size);
        if (!fresh) {
            *no_memory = true;
            return false;
        }
        bool placed = true;
        for (uint32_t i = 0; placed && i < 2 * d->size; i++) {
            if (d->slots[i].key) {
                Pair p = {d->slots[i].key, d->slots[i].value};
                placed = place(d, fresh, size, p, true);
            }
        }
        if (placed) {
            Pair p = hand;
            placed = place(d, fresh, size, p, true);
        }
        if (placed) {
            KC__allocator_free(d->allocator, d->slots);
            d->slots = fresh;
            d->size = size;
            return true;
        }
        KC__allocator_free(d->allocator, fresh);
    }
    return false;
}

/* Three keys whose two full hashes agree share both their slots in every
 * table size: no growth can place the third. */
bool never_fits(const KC__Dict *d, const void *key)
{
    const uint32_t h1 = d->ops->hash(key, 1), h2 = d->ops->hash(key, 2);
    int alike = 0;
    for (uint32_t i = 0; i < 2 * d->size && alike < 2; i++) {
        const void *k = d->slots[i].key;
        if (k && k != key && d->ops->hash(k, 1) == h1 && d->ops->hash(k, 2) == h2)
            alike++;
    }
    return alike >= 2;
}

int refuse(KC__Dict *d, void *key, void *value, const char *why)
{
    destroy_pair(d, key, value);
    KC__log_writef(1, "[dict] insertion failed: %s (%u slots)", why, 2 * d->size);
    return 2;
}

KC__DictSlot *find(const KC__Dict *d, const void *key)
{
    if (!d->slots || !key)
        return nullptr;
    KC__DictSlot *s = &d->slots[slot1(d->ops, key, d->size)];
    if (d->ops->equal(s->key, key))
        return s;
    s = &d->slots[slot2(d->ops, key, d->size)];
    if (d->ops->equal(s->key, key))
        return s;
    return nullptr;
}

uint32_t str_hash(const char *text, int kind, bool fold)
{
    if (!text)
        return 0;
    uint32_t h;
    uint32_t mul;
    if (kind == 1) {
        h = 5381;
        mul = 33;
    } else if (kind == 2) {
        h = 0;
        mul = 65599;
    } else {
        return 0;
    }
    for (const char *p = text; *p; p++) {
        int c = fold ? tolower((unsigned char)*p) : (unsigned char)*p;
        /* Characters count as signed bytes: 0x80 and up add negative values. */
        h = h * mul + (uint32_t)(int32_t)(signed char)c;
    }
    return h;
}

} // namespace

extern "C" {

uint32_t KC__dict_mem_hash(const void *bytes, size_t length, int kind)
{
    const auto *p = static_cast<const unsigned char *>(bytes);
    uint32_t h;
    if (kind == 1) {
        h = 5381;
        for (size_t i = 0; i < length; i++)
            h = h * 33 + p[i];
    } else if (kind == 2) {
        h = 0;
        for (size_t i = 0; i < length; i++)
            h = h * 65599 + p[i];
    } else {
        h = 0;
    }
    return h;
}

uint32_t KC__dict_direct_hash(const void *key, int kind)
{
    uint32_t word = (uint32_t)(uintptr_t)key;
    const unsigned char bytes[4] = {(unsigned char)word, (unsigned char)(word >> 8),
                                    (unsigned char)(word >> 16), (unsigned char)(word >> 24)};
    return KC__dict_mem_hash(bytes, sizeof bytes, kind);
}

int KC__dict_direct_equal(const void *a, const void *b)
{
    return a == b;
}

uint32_t KC__dict_str_hash(const void *text, int kind)
{
    return str_hash(static_cast<const char *>(text), kind, false);
}

uint32_t KC__dict_strcase_hash(const void *text, int kind)
{
    return str_hash(static_cast<const char *>(text), kind, true);
}

int KC__dict_str_equal(const void *a, const void *b)
{
    return a && b && strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

int KC__dict_strcase_equal(const void *a, const void *b)
{
    return a && b && strcasecmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

void KC__dict_str_destroy(const KC__Allocator *allocator, void *text)
{
    KC__allocator_free(allocator, text);
}

uint32_t KC__dict_guid_hash(const void *guid, int kind)
{
    if (!guid)
        return 0;
    uint8_t bytes[16];
    KC__guid_tobytes(static_cast<const KC__Guid *>(guid), bytes);
    return KC__dict_mem_hash(bytes, sizeof bytes, kind);
}

int KC__dict_guid_equal(const void *a, const void *b)
{
    return a && b &&
           KC__guid_equals(static_cast<const KC__Guid *>(a), static_cast<const KC__Guid *>(b));
}

void KC__dict_init(KC__Dict *dict, const KC__Allocator *allocator, const KC__DictOps *ops)
{
    dict->allocator = KC__ALLOCATOR_OR_DEFAULT(allocator);
    dict->ops = ops ? ops : &kDefaultOps;
    dict->slots = nullptr;
    dict->size = 0;
}

int KC__dict_insert(KC__Dict *dict, void *key, void *value)
{
    if (!key) {
        refuse(dict, nullptr, value, "null key");
        return 5;
    }
    if (!dict->slots) {
        dict->slots = new_slots(dict, kInitialSize);
        if (!dict->slots)
            return refuse(dict, key, value, "no memory");
        dict->size = kInitialSize;
    }
    /* A key already held in its table-2 slot is replaced there: the rounds
     * below look at table 1 first and would otherwise keep it twice. */
    KC__DictSlot *s2 = &dict->slots[slot2(dict->ops, key, dict->size)];
    if (s2->key && dict->ops->equal(s2->key, key) &&
        !dict->ops->equal(dict->slots[slot1(dict->ops, key, dict->size)].key, key)) {
        replace(dict, s2, Pair{key, value});
        return 0;
    }
    Pair hand = {key, value};
    if (place(dict, dict->slots, dict->size, hand, false))
        return 0;
    bool no_memory = false;
    bool hopeless = never_fits(dict, key) || never_fits(dict, hand.key);
    if (!hopeless && grow(dict, hand, &no_memory))
        return 0;
    /* Back to the state before this insertion; the given pair is in hand. */
    unplace(dict, dict->slots, dict->size, hand, 2 * dict->size);
    return refuse(dict, hand.key, hand.value,
                  no_memory ? "no memory"
                  : hopeless ? "two keys already share both its hashes"
                             : "no place within the largest tables");
}

int KC__dict_lookup_full(const KC__Dict *dict, const void *key, void **out_value)
{
    KC__DictSlot *s = find(dict, key);
    if (out_value)
        *out_value = s ? s->value : nullptr;
    return s != nullptr;
}

void *KC__dict_lookup(const KC__Dict *dict, const void *key)
{
    KC__DictSlot *s = find(dict, key);
    return s ? s->value : nullptr;
}

int KC__dict_remove(KC__Dict *dict, const void *key)
{
    KC__DictSlot *s = find(dict, key);
    if (!s)
        return 0;
    void *old_key = s->key, *old_value = s->value;
    s->key = nullptr;
    s->value = nullptr;
    destroy_pair(dict, old_key, old_value);
    return 1;
}

uint32_t KC__dict_count(const KC__Dict *dict)
{
    uint32_t n = 0;
    if (dict->slots)
        for (uint32_t i = 0; i < 2 * dict->size; i++)
            n += dict->slots[i].key != nullptr;
    return n;
}

uint32_t KC__dict_iterate(const KC__Dict *dict, uint32_t index, void **out_key, void **out_value)
{
    if (!dict->slots)
        return 0;
    for (uint32_t i = index; i < 2 * dict->size; i++) {
        if (dict->slots[i].key) {
            if (out_key)
                *out_key = dict->slots[i].key;
            if (out_value)
                *out_value = dict->slots[i].value;
            return i + 1;
        }
    }
    return 0;
}

int KC__dict_foreach(const KC__Dict *dict, int (*func)(void *key, void *value, void *user),
                     void *user)
{
    if (!dict->slots)
        return 0;
    for (uint32_t i = 0; i < 2 * dict->size; i++) {
        if (dict->slots[i].key) {
            int result = func(dict->slots[i].key, dict->slots[i].value, user);
            if (result)
                return result;
        }
    }
    return 0;
}

void KC__dict_clear(KC__Dict *dict)
{
    if (!dict->slots)
        return;
    for (uint32_t i = 0; i < 2 * dict->size; i++) {
        KC__DictSlot *s = &dict->slots[i];
        if (s->key) {
            void *key = s->key, *value = s->value;
            s->key = nullptr;
            s->value = nullptr;
            destroy_pair(dict, key, value);
        }
    }
}

void KC__dict_destroy(KC__Dict *dict)
{
    if (!dict->slots)
        return;
    KC__dict_clear(dict);
    KC__allocator_free(dict->allocator, dict->slots);
    dict->slots = nullptr;
    dict->size = 0;
}

} // extern "C"
