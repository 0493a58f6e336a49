/*
 * kc_list.h - the doubly linked list of the endpoint library: callback,
 * listener, request and packet lists. The list owns its nodes, never the
 * data words. No lock: the owner serialises.
 *
 * An operation that adds a node and cannot allocate it leaves the list
 * unchanged and returns 0.
 */
#ifndef KC_LIST_H
#define KC_LIST_H

#include <stdint.h>

#include "kc_alloc.h"

KC_EXTERN_C_BEGIN

typedef struct KC__ListNode {
    struct KC__ListNode *next;
    struct KC__ListNode *prev;
    void *data;
} KC__ListNode;

typedef struct KC__List {
    KC__ListNode *head;
    KC__ListNode *tail;
    uint32_t count;
    const KC__Allocator *allocator;
} KC__List;

/* Walk functions: a non-null / non-zero result stops the walks that stop. */
typedef void *(*KC__ListFunc)(void *data, void *user);
typedef int (*KC__ListPredicate)(void *data, void *user);
typedef void (*KC__ListVisit)(void *data, void *user);

KC_API void KC__list_init(KC__List *list, const KC__Allocator *allocator);
/* Append / prepend; the new count, or 0 when no node could be had. */
KC_API int KC__list_push(KC__List *list, void *data);
KC_API int KC__list_prepend(KC__List *list, void *data);
/* Before the node (null: at the tail) / after it (null: at the head); the
 * new count, or 0. */
KC_API int KC__list_insert_before(KC__List *list, KC__ListNode *node, void *data);
KC_API int KC__list_insert_after(KC__List *list, KC__ListNode *node, void *data);
/* Unlinks and frees the node; the new count. */
KC_API int KC__list_remove(KC__List *list, KC__ListNode *node);
/* 1 when a node holding the data was removed, else 0. */
KC_API int KC__list_remove_by_data(KC__List *list, void *data);
/* Tail (pop) and head (shift): 1 and the data, or 0 and null when empty. */
KC_API int KC__list_pop_full(KC__List *list, void **out_data);
KC_API void *KC__list_pop(KC__List *list);
KC_API int KC__list_shift_full(KC__List *list, void **out_data);
KC_API void *KC__list_shift(KC__List *list);
KC_API KC__ListNode *KC__list_find(const KC__List *list, void *data);
KC_API void *KC__list_get_nth_data(const KC__List *list, uint32_t index);
/* Head to tail until the function gives non-null; that result, or null. The
 * function may remove the node of the data it gets. */
KC_API void *KC__list_foreach(KC__List *list, KC__ListFunc func, void *user);
/* The first non-zero result, or 0. */
KC_API int KC__list_contains(const KC__List *list, KC__ListPredicate func, void *user);
/* Each data word replaced by the function's result. */
KC_API void KC__list_map(KC__List *list, KC__ListFunc func, void *user);
/* Removes every node for which the function gives 0. */
KC_API void KC__list_filter(KC__List *list, KC__ListPredicate func, void *user);
/* Append to the target: every data word / the function's results / the
 * words the function accepts. */
KC_API void KC__list_copy(const KC__List *list, KC__List *target);
KC_API void KC__list_map_copy(const KC__List *list, KC__List *target, KC__ListFunc func,
                              void *user);
KC_API void KC__list_filter_copy(const KC__List *list, KC__List *target, KC__ListPredicate func,
                                 void *user);
KC_API void KC__list_reverse(KC__List *list);
/* Calls the function (when given) for every data word from the head, frees
 * every node and leaves the list empty and usable. */
KC_API void KC__list_foreach_remove(KC__List *list, KC__ListVisit func, void *user);
/* As KC__list_foreach_remove, and the list must be initialised again. */
KC_API void KC__list_foreach_destroy(KC__List *list, KC__ListVisit func, void *user);
KC_API void KC__list_destroy(KC__List *list);

KC_EXTERN_C_END

#endif
