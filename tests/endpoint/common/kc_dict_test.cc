// The cuckoo dictionary: hashes, displacement, growth, replacement and the
// failures that must leave it whole.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "counting_allocator.h"
#include "kc_dict.h"

namespace ca = counting_allocator;

namespace {

// Drives the cuckoo dictionary with plain integers cast to pointers, and with heap strings where
// ownership matters. Hash functions made for the tests put keys into chosen slots, so
// displacement, replacement and hopeless collisions can be forced and then read directly from the
// slot array. Destroy callbacks that count, together with the counting allocator, show who
// releases a pair and when. These counters and limits are global, so tests that read them reset
// them first.
void *word(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}

uintptr_t num(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

// Calls of the two destroy callbacks below. The keys and values in those tests are integers, so
// the callbacks count and free nothing.
int g_keys_destroyed = 0;
int g_values_destroyed = 0;

void count_key(const KC__Allocator *, void *)
{
    g_keys_destroyed++;
}

void count_value(const KC__Allocator *, void *)
{
    g_values_destroyed++;
}

// Keys whose table slots the test chooses: kind 1 hashes to the bits above
// the low byte, kind 2 to the low byte.
uint32_t chosen_hash(const void *key, int kind)
{
    uintptr_t k = num(key);
    // Key 0x0001 gives 0 for kind 1 and 1 for kind 2; in tables of eight that is slot 0 of the
    // first and slot 8 + 1 of the array for the second.
    return kind == 1 ? (uint32_t)(k >> 8) : (uint32_t)(k & 0xff);
}

// With both hashes 0 for every key there are just two places, the first slot of each table,
// whatever the table size.
uint32_t same_hash(const void *, int)
{
    return 0;
}

// Distinct hashes whose low 16 bits agree: the same slots in every table
// size up to the bound.
uint32_t high_hash(const void *key, int)
{
    // Key 3 gives 0x30000. A mask for up to 32,768 slots keeps the low 15 bits, which are zero,
    // although the full hashes of the keys differ.
    return (uint32_t)num(key) << 16;
}

const KC__DictOps kChosenOps = {chosen_hash, KC__dict_direct_equal, count_key, count_value};
const KC__DictOps kSameOps = {same_hash, KC__dict_direct_equal, count_key, count_value};
const KC__DictOps kHighOps = {high_hash, KC__dict_direct_equal, count_key, count_value};
// Frees keys and values as strings, so a dictionary with these operations must be given copies
// made with its own allocator, not literals.
const KC__DictOps kStringOps = {KC__dict_str_hash, KC__dict_str_equal, KC__dict_str_destroy,
                                KC__dict_str_destroy};

struct Visit {
    int calls = 0;
    // The call number at which visit returns non-zero. Calls count from 1, so the default 0 lets
    // the walk run to its end.
    int stop_at = 0;
};

int visit(void *, void *, void *user)
{
    auto *v = static_cast<Visit *>(user);
    v->calls++;
    return v->calls == v->stop_at ? 7 : 0;
}

} // namespace

TEST(KcDictHash, KnownValues)
{
    // Kind 1 starts at 5381 and does h * 33 + c: 177670, 5863208, 193485963 for "abc". Kind 2
    // starts at 0 and does h * 65599 + c modulo 2^32. Other kinds give 0.
    EXPECT_EQ(KC__dict_str_hash("abc", 1), 193485963u);
    EXPECT_EQ(KC__dict_str_hash("abc", 2), 807794786u);
    EXPECT_EQ(KC__dict_str_hash("abc", 3), 0u);
    // A byte of 0x80 or more counts as a negative character in texts...
    EXPECT_EQ(KC__dict_str_hash("\x80", 1), 5381u * 33u - 128u);
    // 0xff counts as -1 here, hence the subtraction after 97 * 65599.
    EXPECT_EQ(KC__dict_str_hash("a\xff", 2), 97u * 65599u - 1u);
    // ...and as unsigned in byte blocks.
    const unsigned char high = 0x80;
    EXPECT_EQ(KC__dict_mem_hash(&high, 1, 1), 5381u * 33u + 128u);
    // The case-blind hash must match the plain hash of the lower-case text, since keys that
    // compare equal need equal hashes.
    EXPECT_EQ(KC__dict_strcase_hash("AbC", 1), KC__dict_str_hash("abc", 1));
    EXPECT_EQ(KC__dict_strcase_hash("AbC", 2), KC__dict_str_hash("abc", 2));
    EXPECT_TRUE(KC__dict_strcase_equal("AbC", "aBc"));
    EXPECT_FALSE(KC__dict_str_equal("AbC", "aBc"));
    EXPECT_FALSE(KC__dict_str_equal(nullptr, "a"));
    EXPECT_FALSE(KC__dict_strcase_equal("a", nullptr));

    // The direct hash takes the low 32 bits of the word as little-endian bytes.
    const unsigned char le[4] = {0x88, 0x77, 0x66, 0x55};
    uintptr_t key = (uintptr_t)0x55667788u;
    if (sizeof(uintptr_t) == 8)
        key |= (uintptr_t)0x11223344u << 16 << 16;
    for (int kind : {1, 2})
        EXPECT_EQ(KC__dict_direct_hash(word(key), kind), KC__dict_mem_hash(le, 4, kind));

    KC__Guid g;
    KC__guid_init_string(&g, "5e2042ad-9bc5-4508-be92-ff68f19bdc93");
    uint8_t bytes[16];
    KC__guid_tobytes(&g, bytes);
    // A GUID is hashed over its 16-byte form, so the same hash can be had from the bytes alone.
    EXPECT_EQ(KC__dict_guid_hash(&g, 1), KC__dict_mem_hash(bytes, 16, 1));
    KC__Guid same = g;
    EXPECT_TRUE(KC__dict_guid_equal(&g, &same));
    EXPECT_FALSE(KC__dict_guid_equal(&g, nullptr));
}

TEST(KcDict, FirstInsertionMakesSixteenSlots)
{
    KC__Dict d;
    KC__dict_init(&d, nullptr, nullptr);
    // Init allocates nothing; lookups, removal and the count must therefore work while the slot
    // array is still null.
    EXPECT_EQ(d.slots, nullptr);
    EXPECT_EQ(KC__dict_lookup(&d, word(1)), nullptr);
    // Starts as non-null, so the check below shows that a failed lookup clears the output.
    void *v = word(9);
    EXPECT_EQ(KC__dict_lookup_full(&d, word(1), &v), 0);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(KC__dict_remove(&d, word(1)), 0);
    EXPECT_EQ(KC__dict_count(&d), 0u);
    EXPECT_EQ(KC__dict_insert(&d, nullptr, word(100)), 5) << "a key is never null";
    EXPECT_EQ(KC__dict_insert(&d, word(1), word(100)), 0);
    EXPECT_NE(d.slots, nullptr);
    // The size is that of one table; the array holds two of them, 16 slots in all.
    EXPECT_EQ(d.size, 8u);
    EXPECT_EQ(KC__dict_lookup(&d, word(1)), word(100));
    KC__dict_destroy(&d);
    EXPECT_EQ(d.slots, nullptr);
    // A second destroy on the emptied dictionary does no harm.
    KC__dict_destroy(&d);
}

TEST(KcDict, DirectKeysCollidingInBothTablesAreBothKept)
{
    // Two keys whose slots agree in both tables of eight.
    uintptr_t first = 1, second = 0;
    // The mask 7 gives the slot in a table of eight. A match in both tables is expected about once
    // in 64 keys, so the search ends long before its limit.
    for (uintptr_t k = 2; k < 100000 && !second; k++)
        if ((KC__dict_direct_hash(word(k), 1) & 7) == (KC__dict_direct_hash(word(first), 1) & 7) &&
            (KC__dict_direct_hash(word(k), 2) & 7) == (KC__dict_direct_hash(word(first), 2) & 7))
            second = k;
    ASSERT_NE(second, 0u);
    KC__Dict d;
    KC__dict_init(&d, nullptr, nullptr);
    KC__dict_insert(&d, word(first), word(11));
    KC__dict_insert(&d, word(second), word(22));
    EXPECT_EQ(d.size, 8u) << "displacement, not growth";
    EXPECT_EQ(KC__dict_count(&d), 2u);
    // The newer key took table 1; the older one moved to its table-2 slot.
    uint32_t t1 = KC__dict_direct_hash(word(first), 1) & 7;
    // Table 2 follows table 1 in the same array, so its slots begin at index 8.
    uint32_t t2 = 8 + (KC__dict_direct_hash(word(first), 2) & 7);
    EXPECT_EQ(d.slots[t1].key, word(second));
    EXPECT_EQ(d.slots[t2].key, word(first));
    EXPECT_EQ(KC__dict_lookup(&d, word(first)), word(11));
    EXPECT_EQ(KC__dict_lookup(&d, word(second)), word(22));
    KC__dict_destroy(&d);
}

TEST(KcDict, GrowthKeepsEveryEntry)
{
    ca::reset();
    {
        KC__Dict d;
        KC__dict_init(&d, &ca::object, &kStringOps);
        std::map<std::string, std::string> want;
        for (int i = 0; i < 500; i++) {
            std::string k = "key-" + std::to_string(i * 7919);
            std::string v = "value-" + std::to_string(i);
            want[k] = v;
            // The dictionary takes over both copies; the test does not free them, and the live
            // count at the end shows that the dictionary did.
            ASSERT_EQ(KC__dict_insert(&d, KC__allocator_strdup(&ca::object, k.c_str()),
                                      KC__allocator_strdup(&ca::object, v.c_str())),
                      0);
            if (i == 15) {
                EXPECT_GT(d.size, 8u) << "more pairs than slots forces a growth";
            }
        }
        EXPECT_EQ(KC__dict_count(&d), 500u);
        for (const auto &[k, v] : want)
            EXPECT_STREQ(static_cast<const char *>(KC__dict_lookup(&d, k.c_str())), v.c_str());
        // Iteration visits each entry once.
        std::set<std::string> seen;
        void *key, *value;
        // The walk starts from 0, each result is the position to continue from, and 0 marks the
        // end.
        for (uint32_t at = KC__dict_iterate(&d, 0, &key, &value); at;
             at = KC__dict_iterate(&d, at, &key, &value))
            seen.insert(static_cast<const char *>(key));
        // A set alone would hide an entry visited twice, but one that is missed makes it smaller
        // than 500.
        EXPECT_EQ(seen.size(), 500u);
        KC__dict_clear(&d);
        EXPECT_EQ(KC__dict_count(&d), 0u);
        EXPECT_EQ(ca::live(), 1) << "clear frees the pairs, not the slot array";
        KC__dict_destroy(&d);
    }
    EXPECT_EQ(ca::live(), 0);
    ca::reset();
}

TEST(KcDict, ReplacementDestroysTheOldKeyAndValue)
{
    ca::reset();
    KC__Dict d;
    KC__dict_init(&d, &ca::object, &kStringOps);
    KC__dict_insert(&d, KC__allocator_strdup(&ca::object, "model"),
                    KC__allocator_strdup(&ca::object, "first"));
    long frees_before = ca::frees.load();
    KC__dict_insert(&d, KC__allocator_strdup(&ca::object, "model"),
                    KC__allocator_strdup(&ca::object, "second"));
    // Two frees for one replacement: a key and a value go, and the new pair leaves the count at
    // one.
    EXPECT_EQ(ca::frees.load() - frees_before, 2);
    EXPECT_EQ(KC__dict_count(&d), 1u);
    EXPECT_STREQ(static_cast<const char *>(KC__dict_lookup(&d, "model")), "second");
    EXPECT_EQ(KC__dict_remove(&d, "model"), 1);
    EXPECT_EQ(KC__dict_lookup(&d, "model"), nullptr);
    KC__dict_destroy(&d);
    // Remove and destroy together gave back the remaining strings and the slot array.
    EXPECT_EQ(ca::live(), 0);
    ca::reset();
}

TEST(KcDict, AKeyHeldInTableTwoIsReplacedThereNotKeptTwice)
{
    g_keys_destroyed = g_values_destroyed = 0;
    KC__Dict d;
    KC__dict_init(&d, nullptr, &kChosenOps);
    // Their table-2 slots differ, 1 for a and 2 for b, so one displacement is enough to seat both.
    const uintptr_t a = 0x0001, b = 0x0002; // both table-1 slot 0
    KC__dict_insert(&d, word(a), word(10));
    KC__dict_insert(&d, word(b), word(20)); // a moves to its table-2 slot
    ASSERT_EQ(d.slots[8 + 1].key, word(a));
    // Slot 0 of table 1 now holds b. An insertion that looked for the key there alone would seat a
    // second a and leave the old one in table 2.
    KC__dict_insert(&d, word(a), word(11));
    EXPECT_EQ(KC__dict_count(&d), 2u);
    // The old value of a is the one value released; b is not touched.
    EXPECT_EQ(g_values_destroyed, 1);
    EXPECT_EQ(KC__dict_lookup(&d, word(a)), word(11));
    EXPECT_EQ(KC__dict_remove(&d, word(a)), 1);
    EXPECT_EQ(KC__dict_lookup(&d, word(a)), nullptr) << "no stale copy surfaces";
    KC__dict_destroy(&d);
}

TEST(KcDict, ForeachStopsAtTheFirstNonZeroResult)
{
    KC__Dict d;
    KC__dict_init(&d, nullptr, nullptr);
    Visit none;
    // An empty dictionary gives 0 without a call.
    EXPECT_EQ(KC__dict_foreach(&d, visit, &none), 0);
    for (uintptr_t k = 1; k <= 5; k++)
        KC__dict_insert(&d, word(k), word(k));
    Visit all;
    EXPECT_EQ(KC__dict_foreach(&d, visit, &all), 0);
    EXPECT_EQ(all.calls, 5);
    Visit third;
    third.stop_at = 3;
    // The callback's own non-zero result comes back from foreach, so a caller can tell a stopped
    // walk from a finished one.
    EXPECT_EQ(KC__dict_foreach(&d, visit, &third), 7);
    EXPECT_EQ(third.calls, 3);
    KC__dict_destroy(&d);
}

// Runs one test with two operation tables: keys with identical hashes, and keys whose hashes
// differ too high up to matter for the slots.
class KcDictBound : public testing::TestWithParam<const KC__DictOps *> {};

INSTANTIATE_TEST_SUITE_P(SameOrSeparableOnlyPastTheBound, KcDictBound,
                         testing::Values(&kSameOps, &kHighOps));

TEST_P(KcDictBound, GrowthFailsCleanlyForKeysThatNeverSeparate)
{
    ca::reset();
    g_keys_destroyed = g_values_destroyed = 0;
    KC__Dict d;
    KC__dict_init(&d, &ca::object, GetParam());
    EXPECT_EQ(KC__dict_insert(&d, word(1), word(10)), 0);
    // Both keys want slot 0 of either table, so these two insertions fill the two places there
    // are.
    EXPECT_EQ(KC__dict_insert(&d, word(2), word(20)), 0);
    KC__DictSlot before[2] = {d.slots[0], d.slots[8]};
    // Taken before the third insertion, so the difference counts the arrays it tried.
    long allocs = ca::allocs.load();
    EXPECT_EQ(KC__dict_insert(&d, word(3), word(30)), 2);
    // Tables of 16 to 32,768 slots each tried, or none when two keys share
    // both full hashes with the third.
    EXPECT_EQ(ca::allocs.load() - allocs, GetParam() == &kHighOps ? 12 : 0);
    EXPECT_EQ(g_keys_destroyed, 1) << "the given pair is released";
    EXPECT_EQ(g_values_destroyed, 1);
    EXPECT_EQ(d.size, 8u) << "the tables stay as they were";
    EXPECT_EQ(d.slots[0].key, before[0].key);
    EXPECT_EQ(d.slots[8].key, before[1].key);
    EXPECT_EQ(KC__dict_count(&d), 2u);
    EXPECT_EQ(KC__dict_lookup(&d, word(1)), word(10));
    EXPECT_EQ(KC__dict_lookup(&d, word(2)), word(20));
    EXPECT_EQ(KC__dict_lookup(&d, word(3)), nullptr);
    EXPECT_EQ(ca::live(), 1) << "every larger array tried was freed";
    // Still usable.
    KC__dict_remove(&d, word(1));
    // With key 1 gone one of the two places is free, so the same key that was refused now fits.
    EXPECT_EQ(KC__dict_insert(&d, word(3), word(30)), 0);
    EXPECT_EQ(KC__dict_lookup(&d, word(3)), word(30));
    KC__dict_destroy(&d);
    EXPECT_EQ(ca::live(), 0);
    ca::reset();
}

TEST(KcDict, AGrowthWithoutMemoryPutsEveryPairBack)
{
    ca::reset();
    g_keys_destroyed = g_values_destroyed = 0;
    KC__Dict d;
    // Without operations no counting callback runs, so both counters are still 0 when the last
    // part of this test begins.
    KC__dict_init(&d, &ca::object, nullptr);
    std::map<uintptr_t, uintptr_t> want;
    int refused = 0;
    for (uintptr_t i = 1; i <= 3000; i++) {
        // Spreads the keys over 1 to 1,000,003; the + 1 keeps out 0, which would be a null key and
        // refused.
        uintptr_t key = i * 2654435761u % 1000003u + 1;
        // A repeated key would replace a pair instead of adding one, and could not force a growth.
        if (want.count(key))
            continue;
        // No array larger than the current one can be had.
        ca::refuse_from = sizeof(KC__DictSlot) * 2 * d.size + 1;
        // Without a slot array there is nothing to compare with, and the first one must be
        // allowed; 0 switches the refusal off.
        if (!d.slots)
            ca::refuse_from = 0;
        std::vector<KC__DictSlot> snapshot;
        // A copy of the slots before the insertion, to compare with if it fails.
        if (d.slots)
            snapshot.assign(d.slots, d.slots + 2 * d.size);
        int status = KC__dict_insert(&d, word(key), word(key * 3));
        if (status != 0) {
            refused++;
            ASSERT_EQ(status, 2);
            ASSERT_EQ(KC__dict_count(&d), want.size());
            // Looking for room moves pairs between the tables. When the growth then fails, each
            // move has to be undone, so the comparison is slot by slot and not just by lookup.
            for (uint32_t s = 0; s < 2 * d.size; s++)
                ASSERT_EQ(d.slots[s].key, snapshot[s].key) << "slot " << s;
            ca::refuse_from = 0;
            // With memory available again the same pair goes in, so the refusal left nothing
            // behind that blocks it.
            ASSERT_EQ(KC__dict_insert(&d, word(key), word(key * 3)), 0);
        }
        want[key] = key * 3;
    }
    // Guards the test itself: without several refusals the checks above would hardly have run.
    EXPECT_GT(refused, 3);
    EXPECT_EQ(KC__dict_count(&d), want.size());
    for (const auto &[k, v] : want)
        ASSERT_EQ(num(KC__dict_lookup(&d, word(k))), v);
    KC__dict_destroy(&d);
    EXPECT_EQ(ca::live(), 0);

    // The first slot array cannot be had: the pair is released, nothing kept.
    ca::budget = 0;
    KC__dict_init(&d, &ca::object, &kChosenOps);
    EXPECT_EQ(KC__dict_insert(&d, word(5), word(6)), 2);
    EXPECT_EQ(d.slots, nullptr);
    // The caller gave up the key with the call, so it is released although there was no table to
    // put it in.
    EXPECT_EQ(g_keys_destroyed, 1);
    ca::reset();
}
