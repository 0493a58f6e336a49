// GUID forms and serials; the doubly linked list.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "counting_allocator.h"
#include "kc_guid.h"
#include "kc_list.h"

namespace ca = counting_allocator;

namespace {

// Checks GUIDs in their text, byte and serial forms, the random ones made by two threads, and the
// doubly linked list. The GUID tests turn a value into one form and back and compare. The list
// tests store small integers in the data pointers and compare the whole sequence, read through a
// helper that also checks the backward links and the count. Lists on the counting allocator show
// that nodes are freed and that a failed allocation changes nothing.
std::string text_of(const KC__Guid &g)
{
    // 36 characters with the dashes, and the terminator.
    char text[37];
    KC__guid_tostring(&g, text);
    return text;
}

std::string serial_of(const KC__Guid &g)
{
    // A serial has at most 16 characters, plus the terminator.
    char text[17];
    KC__guid_serial_tostring(&g, text);
    return text;
}

} // namespace

TEST(KcGuid, TextAndByteForms)
{
    KC__Guid g;
    ASSERT_EQ(KC__guid_init_string(&g, "5e2042ad-9bc5-4508-be92-ff68f19bdc93"), 0);
    // The text comes out in upper case whatever case was read.
    EXPECT_EQ(text_of(g), "5E2042AD-9BC5-4508-BE92-FF68F19BDC93");
    uint8_t bytes[16];
    KC__guid_tobytes(&g, bytes);
    // The first three fields are stored with the low byte first, so 5E2042AD becomes AD 42 20 5E;
    // the last eight bytes keep the order of the text.
    const uint8_t want[16] = {0xAD, 0x42, 0x20, 0x5E, 0xC5, 0x9B, 0x08, 0x45,
                              0xBE, 0x92, 0xFF, 0x68, 0xF1, 0x9B, 0xDC, 0x93};
    EXPECT_EQ(memcmp(bytes, want, 16), 0);
    KC__Guid back;
    KC__guid_init_bytes(&back, bytes);
    EXPECT_TRUE(KC__guid_equals(&g, &back));

    char compact[33];
    KC__guid_tostring_compact(&g, compact);
    EXPECT_STREQ(compact, "5E2042AD9BC54508BE92FF68F19BDC93");
    KC__Guid from_compact;
    // The form of 32 characters without dashes is read by the same function; the length tells the
    // two forms apart.
    ASSERT_EQ(KC__guid_init_string(&from_compact, compact), 0);
    EXPECT_TRUE(KC__guid_equals(&g, &from_compact));

    KC__Guid made;
    KC__guid_init(&made, 0x5e2042ad, 0x9bc5, 0x4508, 0xbe, 0x92, 0xff, 0x68, 0xf1, 0x9b, 0xdc, 0x93);
    EXPECT_TRUE(KC__guid_equals(&g, &made));
    // Flips one bit of the last byte, so a comparison that stops early would be noticed.
    made.data4[7] ^= 1;
    EXPECT_FALSE(KC__guid_equals(&g, &made));
}

TEST(KcGuid, TextLengthsAndGroups)
{
    // Lengths other than 36 and 32 are refused with -1. Within an accepted length the content is
    // read leniently: "0000001g" stops at the g and gives 1, "00z2" gives 0.
    struct Case {
        const char *text;
        int result;
        const char *dashed; // after a success
    } cases[] = {
        {"5e2042ad-9bc5-4508-be92-ff68f19bdc9", -1, nullptr},   // 35
        {"5e2042ad-9bc5-4508-be92-ff68f19bdc931", -1, nullptr}, // 37
        {"", -1, nullptr},
        {"5e2042ad9bc54508be92ff68f19bdc9", -1, nullptr}, // 31
        // Dash positions are not checked.
        {"00000001x0002x0003x0405x060708090a0b", 0, "00000001-0002-0003-0405-060708090A0B"},
        // A group is read up to its first non-hexadecimal character.
        {"0000001g-00z2-0003-0405-060708090a0b", 0, "00000001-0000-0003-0405-060708090A0B"},
    };
    for (const Case &c : cases) {
        KC__Guid g;
        // Known contents, so that a refused text which still wrote part of the GUID would show.
        KC__guid_init(&g, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
        KC__Guid before = g;
        EXPECT_EQ(KC__guid_init_string(&g, c.text), c.result) << c.text;
        if (c.result)
            EXPECT_TRUE(KC__guid_equals(&g, &before)) << "unchanged after a refusal: " << c.text;
        else
            EXPECT_EQ(text_of(g), c.dashed) << c.text;
    }
    KC__Guid g;
    EXPECT_EQ(KC__guid_init_string(&g, nullptr), -1);
}

TEST(KcGuid, SerialsRoundTrip)
{
    // The length decides how a serial is kept. Twelve characters are taken as hexadecimal digits
    // and come back in upper case; other lengths stay text, cut after 16 characters.
    struct Case {
        const char *serial;
        const char *back;
    } cases[] = {
        {"ABC", "ABC"},
        {"0123456789ab", "0123456789AB"},
        {"FFFFFFFFFFFF", "FFFFFFFFFFFF"},
        {"", ""},
        {"serial-0123", "serial-0123"},            // 11 characters: kept as text
        {"0123456789abcdef", "0123456789abcdef"}, // 16: all bytes used
        {"0123456789abcdefXYZ", "0123456789abcdef"},
    };
    for (const Case &c : cases) {
        KC__Guid g;
        KC__guid_init_serial_string(&g, c.serial);
        EXPECT_EQ(serial_of(g), c.back) << c.serial;
    }
    KC__Guid g;
    // Twelve characters again, so this is read as digits although the g is none.
    KC__guid_init_serial_string(&g, "12345678901g"); // a non-hex digit counts as 0
    EXPECT_EQ(serial_of(g), "123456789010");
}

TEST(KcGuid, RandomIdsFromTwoThreadsAreDistinct)
{
    const int per_thread = 10000;
    std::vector<std::string> a, b;
    // Each thread fills a vector of its own, so the vectors need no lock; what the threads share
    // is the generator under test.
    auto make = [](std::vector<std::string> &out) {
        for (int i = 0; i < per_thread; i++) {
            KC__Guid g;
            KC__guid_init_random(&g);
            out.push_back(text_of(g));
        }
    };
    srand(12345);
    // The first number after this seed. Seeding again below rewinds the sequence, so the last
    // check gets the same number only if making the ids neither drew from rand nor reseeded it.
    int expected_rand = rand();
    srand(12345);
    std::thread t1(make, std::ref(a)), t2(make, std::ref(b));
    t1.join();
    t2.join();
    // The set drops equal texts, so fewer than 20,000 entries would mean a repeated id, within one
    // thread or across both.
    std::set<std::string> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    EXPECT_EQ(all.size(), (size_t)(2 * per_thread));
    EXPECT_EQ(rand(), expected_rand) << "the C library's generator is left alone";
}

namespace {

// Returns the data from head to tail, and on the way checks that the walk from the tail and the
// stored count agree with it. A test that calls this verifies the links too.
std::vector<intptr_t> items(const KC__List &l)
{
    std::vector<intptr_t> out;
    for (KC__ListNode *n = l.head; n; n = n->next)
        out.push_back((intptr_t)n->data);
    // The backward links agree.
    std::vector<intptr_t> back;
    for (KC__ListNode *n = l.tail; n; n = n->prev)
        back.insert(back.begin(), (intptr_t)n->data);
    EXPECT_EQ(out, back);
    EXPECT_EQ(out.size(), (size_t)l.count);
    return out;
}

// Puts an integer into a data pointer. The tests compare these pointers and do not dereference
// them; 0 becomes null.
void *d(intptr_t v)
{
    return (void *)v;
}

// A non-null result ends the foreach and is what it returns, so this works as a search by value; a
// stored 0 could not be found this way.
void *find_value(void *data, void *user)
{
    return data == user ? data : nullptr;
}

int is_even(void *data, void *)
{
    return ((intptr_t)data % 2) == 0;
}

void *times_ten(void *data, void *)
{
    return d((intptr_t)data * 10);
}

int g_visited;

// Removes its own entry while the list is being walked, to show that the walk does not depend on
// the current node afterwards.
void visit_remove_self(void *data, void *user)
{
    g_visited++;
    KC__List *l = static_cast<KC__List *>(user);
    KC__list_remove_by_data(l, data);
}

// Returns null so that the foreach goes on to the next node after the removal.
void *remove_self(void *data, void *user)
{
    KC__list_remove_by_data(static_cast<KC__List *>(user), data);
    return nullptr;
}

} // namespace

TEST(KcList, AddTakeAndFind)
{
    KC__List l;
    KC__list_init(&l, nullptr);
    // The functions that add return the new count, which is why the results run 1, 2, 3, 4.
    EXPECT_EQ(KC__list_insert_before(&l, nullptr, d(1)), 1);
    EXPECT_EQ(l.head, l.tail) << "a null node on an empty list: both head and tail";
    EXPECT_EQ(KC__list_push(&l, d(2)), 2);
    EXPECT_EQ(KC__list_prepend(&l, d(0)), 3);
    // After a null node means at the front: -1 ends up before 0.
    EXPECT_EQ(KC__list_insert_after(&l, nullptr, d(-1)), 4);
    KC__ListNode *two = KC__list_find(&l, d(2));
    ASSERT_NE(two, nullptr);
    KC__list_insert_before(&l, two, d(15));
    KC__list_insert_after(&l, two, d(25));
    EXPECT_EQ(items(l), (std::vector<intptr_t>{-1, 0, 1, 15, 2, 25}));
    EXPECT_EQ(KC__list_get_nth_data(&l, 4), d(2));
    EXPECT_EQ(KC__list_get_nth_data(&l, 6), nullptr);
    EXPECT_EQ(KC__list_find(&l, d(99)), nullptr);

    // A non-null start value, so that the output written by the call can be seen.
    void *out = d(9);
    EXPECT_EQ(KC__list_pop_full(&l, &out), 1);
    EXPECT_EQ(out, d(25));
    EXPECT_EQ(KC__list_shift(&l), d(-1));
    EXPECT_EQ(KC__list_remove_by_data(&l, d(15)), 1);
    EXPECT_EQ(KC__list_remove_by_data(&l, d(15)), 0);
    // Remove by node returns how many remain, here 0 and 2; remove by data above tells whether it
    // found something.
    EXPECT_EQ(KC__list_remove(&l, KC__list_find(&l, d(1))), 2);
    EXPECT_EQ(items(l), (std::vector<intptr_t>{0, 2}));
    EXPECT_EQ(KC__list_pop(&l), d(2));
    // Data 0 is a null pointer, so this result looks the same as the one from the empty list on
    // the next line. The _full variants return a flag that tells the two apart.
    EXPECT_EQ(KC__list_pop(&l), d(0));
    EXPECT_EQ(KC__list_pop(&l), nullptr);
    out = d(9);
    EXPECT_EQ(KC__list_shift_full(&l, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(l.head, nullptr);
    EXPECT_EQ(l.tail, nullptr);
    KC__list_destroy(&l);
}

TEST(KcList, Walks)
{
    KC__List l, target;
    KC__list_init(&l, nullptr);
    KC__list_init(&target, nullptr);
    for (intptr_t i = 1; i <= 6; i++)
        KC__list_push(&l, d(i));
    EXPECT_EQ(KC__list_foreach(&l, find_value, d(4)), d(4));
    EXPECT_EQ(KC__list_foreach(&l, find_value, d(40)), nullptr);
    EXPECT_EQ(KC__list_contains(&l, is_even, nullptr), 1);
    // The copying calls append to the target and leave the source alone: three even values, then
    // six multiplied, then six plain ones. Index 3 is therefore the first multiplied value, 10.
    KC__list_filter_copy(&l, &target, is_even, nullptr);
    KC__list_map_copy(&l, &target, times_ten, nullptr);
    KC__list_copy(&l, &target);
    EXPECT_EQ(target.count, 3u + 6u + 6u);
    EXPECT_EQ(KC__list_get_nth_data(&target, 3), d(10));
    // Filter, map and reverse work on the list itself: 2, 4, 6 become 20, 40, 60 and are then
    // turned round.
    KC__list_filter(&l, is_even, nullptr);
    EXPECT_EQ(items(l), (std::vector<intptr_t>{2, 4, 6}));
    KC__list_map(&l, times_ten, nullptr);
    KC__list_reverse(&l);
    EXPECT_EQ(items(l), (std::vector<intptr_t>{60, 40, 20}));
    // foreach may remove the node of the data it gets.
    KC__list_foreach(&l, remove_self, &l);
    EXPECT_EQ(l.count, 0u);
    KC__list_destroy(&l);
    KC__list_destroy(&target);
}

TEST(KcList, ForeachRemoveLeavesAUsableEmptyList)
{
    ca::reset();
    KC__List l;
    KC__list_init(&l, &ca::object);
    for (intptr_t i = 1; i <= 4; i++)
        KC__list_push(&l, d(i));
    g_visited = 0;
    // The callback already removes each entry, and the call must cope with that: four visits, no
    // node freed twice or left over.
    KC__list_foreach_remove(&l, visit_remove_self, &l);
    EXPECT_EQ(g_visited, 4);
    EXPECT_EQ(l.head, nullptr);
    EXPECT_EQ(l.tail, nullptr);
    EXPECT_EQ(l.count, 0u);
    EXPECT_EQ(ca::live(), 0);
    EXPECT_EQ(KC__list_push(&l, d(7)), 1);
    // Accepts a null callback; it frees the nodes and also clears the list's allocator, unlike
    // foreach_remove, after which the list can be filled again.
    KC__list_foreach_destroy(&l, nullptr, nullptr);
    EXPECT_EQ(l.allocator, nullptr) << "must be initialised again";
    EXPECT_EQ(ca::live(), 0);
    ca::reset();
}

TEST(KcList, ANodeThatCannotBeHadLeavesTheListUnchanged)
{
    ca::reset();
    KC__List l;
    KC__list_init(&l, &ca::object);
    KC__list_push(&l, d(1));
    KC__list_push(&l, d(2));
    ca::budget = 0;
    // 0 means that no node could be allocated; it cannot be mistaken for a count, since a
    // successful addition gives at least 1.
    EXPECT_EQ(KC__list_push(&l, d(3)), 0);
    EXPECT_EQ(KC__list_prepend(&l, d(3)), 0);
    EXPECT_EQ(KC__list_insert_before(&l, l.head, d(3)), 0);
    EXPECT_EQ(KC__list_insert_after(&l, l.head, d(3)), 0);
    // Reads the list in both directions, so a link changed before the allocation failed would
    // show.
    EXPECT_EQ(items(l), (std::vector<intptr_t>{1, 2}));
    ca::budget = -1;
    KC__list_destroy(&l);
    EXPECT_EQ(ca::live(), 0);
    ca::reset();
}
