/*
 * kc_list.cc - the doubly linked list. Nodes come from the list's allocator;
 * data words are the caller's.
 */
#include "kc_list.h"

namespace {

// Null when the allocator has no memory; the list itself is not touched until link_between.
KC__ListNode *new_node(KC__List *list, void *data)
{
    auto *node = static_cast<KC__ListNode *>(
        KC__allocator_alloc(KC__ALLOCATOR_OR_DEFAULT(list->allocator), sizeof(KC__ListNode)));
    if (node) {
        node->next = nullptr;
        node->prev = nullptr;
        node->data = data;
    }
    return node;
}

void free_node(KC__List *list, KC__ListNode *node)
{
    KC__allocator_free(KC__ALLOCATOR_OR_DEFAULT(list->allocator), node);
}

/* Links the node between prev and next (either may be null). */
int link_between(KC__List *list, KC__ListNode *node, KC__ListNode *prev, KC__ListNode *next)
{
    // A missing neighbour means an end of the list, so the head or tail moves instead. In an empty
    // list both are null and the node becomes head and tail at once.
    node->prev = prev;
    node->next = next;
    if (prev)
        prev->next = node;
    else
        list->head = node;
    if (next)
        next->prev = node;
    else
        list->tail = node;
    // The new count is at least 1 here, which lets the insert functions return 0 for no memory.
    return (int)++list->count;
}

// The node must be in this list. Its own links are left as they were and it is not freed.
void unlink_node(KC__List *list, KC__ListNode *node)
{
    if (node->prev)
        node->prev->next = node->next;
    else
        list->head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        list->tail = node->prev;
    list->count--;
}

void drain(KC__List *list, KC__ListVisit func, void *user)
{
    /* Each node leaves the list before its function runs, so the function
     * may remove data words (its own included) without freeing a node twice. */
    while (KC__ListNode *node = list->head) {
        // The head is read afresh each time, so nodes the function pushes onto the list are
        // drained too.
        unlink_node(list, node);
        if (func)
            func(node->data, user);
        free_node(list, node);
    }
    list->head = nullptr;
    list->tail = nullptr;
    list->count = 0;
}

} // namespace

extern "C" {

// Takes no memory. It forgets whatever the list held, so it is for a new or emptied list.
void KC__list_init(KC__List *list, const KC__Allocator *allocator)
{
    list->head = nullptr;
    list->tail = nullptr;
    list->count = 0;
    list->allocator = KC__ALLOCATOR_OR_DEFAULT(allocator);
}

// Adds at the tail, since a null node means "before the end". Returns the new count, or 0 without
// memory.
int KC__list_push(KC__List *list, void *data)
{
    return KC__list_insert_before(list, nullptr, data);
}

int KC__list_prepend(KC__List *list, void *data)
{
    return KC__list_insert_after(list, nullptr, data);
}

int KC__list_insert_before(KC__List *list, KC__ListNode *node, void *data)
{
    KC__ListNode *fresh = new_node(list, data);
    if (!fresh)
        return 0;
    if (!node)
        return link_between(list, fresh, list->tail, nullptr);
    // When node is the head its prev is null, and link_between makes the fresh node the new head.
    return link_between(list, fresh, node->prev, node);
}

// A null node means "after the start", so the data goes to the front.
int KC__list_insert_after(KC__List *list, KC__ListNode *node, void *data)
{
    KC__ListNode *fresh = new_node(list, data);
    if (!fresh)
        return 0;
    if (!node)
        return link_between(list, fresh, nullptr, list->head);
    return link_between(list, fresh, node, node->next);
}

// Returns the count that remains, so 0 means the list is now empty and not that the removal
// failed. The data word is left to the caller.
int KC__list_remove(KC__List *list, KC__ListNode *node)
{
    unlink_node(list, node);
    free_node(list, node);
    return (int)list->count;
}

// Removes the first node holding this very word; later duplicates stay. Returns 1 if there was
// one, else 0.
int KC__list_remove_by_data(KC__List *list, void *data)
{
    KC__ListNode *node = KC__list_find(list, data);
    if (!node)
        return 0;
    KC__list_remove(list, node);
    return 1;
}

// The return value tells an empty list (0) from a stored null word (1); out_data is null in both
// cases.
int KC__list_pop_full(KC__List *list, void **out_data)
{
    KC__ListNode *node = list->tail;
    if (out_data)
        *out_data = node ? node->data : nullptr;
    if (!node)
        return 0;
    KC__list_remove(list, node);
    return 1;
}

// data needs no initial value because KC__list_pop_full writes it even for an empty list.
void *KC__list_pop(KC__List *list)
{
    void *data;
    KC__list_pop_full(list, &data);
    return data;
}

// Takes from the head, so with KC__list_push the list serves as a queue.
int KC__list_shift_full(KC__List *list, void **out_data)
{
    KC__ListNode *node = list->head;
    if (out_data)
        *out_data = node ? node->data : nullptr;
    if (!node)
        return 0;
    KC__list_remove(list, node);
    return 1;
}

void *KC__list_shift(KC__List *list)
{
    void *data;
    KC__list_shift_full(list, &data);
    return data;
}

// Compares the words themselves, not what they point to.
KC__ListNode *KC__list_find(const KC__List *list, void *data)
{
    for (KC__ListNode *node = list->head; node; node = node->next)
        if (node->data == data)
            return node;
    return nullptr;
}

void *KC__list_get_nth_data(const KC__List *list, uint32_t index)
{
    KC__ListNode *node = list->head;
    // Index 2 takes two steps from the head. An index past the end runs out of nodes and gives
    // null.
    while (node && index--)
        node = node->next;
    return node ? node->data : nullptr;
}

void *KC__list_foreach(KC__List *list, KC__ListFunc func, void *user)
{
    KC__ListNode *node = list->head;
    while (node) {
        // Read before the call, so the function may remove its own node, though not the following
        // one.
        KC__ListNode *next = node->next;
        void *result = func(node->data, user);
        if (result)
            return result;
        node = next;
    }
    return nullptr;
}

// Gives back the first non-zero result itself, not just 1. The next link is read after the call,
// so the predicate must not remove the current node.
int KC__list_contains(const KC__List *list, KC__ListPredicate func, void *user)
{
    for (KC__ListNode *node = list->head; node; node = node->next) {
        int result = func(node->data, user);
        if (result)
            return result;
    }
    return 0;
}

// The result replaces the word even when null; the old word is not released.
void KC__list_map(KC__List *list, KC__ListFunc func, void *user)
{
    for (KC__ListNode *node = list->head; node; node = node->next)
        node->data = func(node->data, user);
}

void KC__list_filter(KC__List *list, KC__ListPredicate func, void *user)
{
    KC__ListNode *node = list->head;
    while (node) {
        // Saved first because removal frees the node. Nodes with a non-zero result stay.
        KC__ListNode *next = node->next;
        if (!func(node->data, user))
            KC__list_remove(list, node);
        node = next;
    }
}

// Appends the same words after what the target already holds. The target must be another list:
// pushing onto the one being walked would keep giving the loop a new node.
void KC__list_copy(const KC__List *list, KC__List *target)
{
    for (KC__ListNode *node = list->head; node; node = node->next)
        KC__list_push(target, node->data);
}

void KC__list_map_copy(const KC__List *list, KC__List *target, KC__ListFunc func, void *user)
{
    for (KC__ListNode *node = list->head; node; node = node->next)
        KC__list_push(target, func(node->data, user));
}

void KC__list_filter_copy(const KC__List *list, KC__List *target, KC__ListPredicate func,
                          void *user)
{
    for (KC__ListNode *node = list->head; node; node = node->next)
        if (func(node->data, user))
            KC__list_push(target, node->data);
}

void KC__list_reverse(KC__List *list)
{
    KC__ListNode *node = list->head;
    while (node) {
        // The old next link is saved before it is overwritten; each node swaps its two links, and
        // then the ends are swapped.
        KC__ListNode *next = node->next;
        node->next = node->prev;
        node->prev = next;
        node = next;
    }
    KC__ListNode *head = list->head;
    list->head = list->tail;
    list->tail = head;
}

// The allocator stays set, so the list can be filled again.
void KC__list_foreach_remove(KC__List *list, KC__ListVisit func, void *user)
{
    drain(list, func, user);
}

void KC__list_foreach_destroy(KC__List *list, KC__ListVisit func, void *user)
{
    // Draining comes first because freeing the nodes needs the allocator they came from.
    drain(list, func, user);
    list->allocator = nullptr;
}

// Frees the nodes only; with no function given, the data words are left alone.
void KC__list_destroy(KC__List *list)
{
    KC__list_foreach_destroy(list, nullptr, nullptr);
}

} // extern "C"
