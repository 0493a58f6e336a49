/*
 * klot_listeners.cc - the four listener-list families over one list type.
 * Each list owns its entries; the events belong to the caller.
 */
#include "klot_listeners.h"

namespace {

using AnyCallback = void (*)();

// One registration: the callback with its real type erased, and the pointer handed back to it as
// its first argument. Callback and user together identify an entry, so one function may be
// registered with several users.
struct Entry {
    AnyCallback callback;
    void *user;
};

// The allocator must outlive the list, since list_add, list_remove and list_destroy all go through
// the pointer kept here.
int list_init(KLOT__ListenerList *list, const KC__Allocator *allocator)
{
    list->allocator = allocator;
    pthread_mutex_init(&list->mutex, nullptr);
    KC__list_init(&list->entries, allocator);
    return 0;
}

// Returns 0, or 2 when the entry cannot be allocated or the push fails. Duplicates are not looked
// for: a pair added twice is called twice and needs two removals.
int list_add(KLOT__ListenerList *list, AnyCallback callback, void *user)
{
    auto *entry = static_cast<Entry *>(KC__allocator_alloc(list->allocator, sizeof(Entry)));
    if (!entry)
        return 2;
    entry->callback = callback;
    entry->user = user;
    pthread_mutex_lock(&list->mutex);
    int added = KC__list_push(&list->entries, entry);
    pthread_mutex_unlock(&list->mutex);
    if (!added) {
        // The list did not take the entry, so it is still ours to free.
        KC__allocator_free(list->allocator, entry);
        return 2;
    }
    return 0;
}

// Drops the first entry whose callback and user both match; a pair that is not there also yields
// 0.
int list_remove(KLOT__ListenerList *list, AnyCallback callback, void *user)
{
    pthread_mutex_lock(&list->mutex);
    for (KC__ListNode *node = list->entries.head; node; node = node->next) {
        auto *entry = static_cast<Entry *>(node->data);
        if (entry->callback == callback && entry->user == user) {
            KC__list_remove(&list->entries, node);
            KC__allocator_free(list->allocator, entry);
            // The node is gone by now, so the loop must end before it reads node->next.
            break;
        }
    }
    pthread_mutex_unlock(&list->mutex);
    return 0;
}

// Casts each entry back to the type it was added with and calls it in list order. The mutex is
// held throughout, so a callback must not add to, remove from or invoke the same list: a default
// pthread mutex is not recursive, and the thread would wait for itself.
template <typename Callback, typename Event>
int list_invoke(KLOT__ListenerList *list, Event event)
{
    pthread_mutex_lock(&list->mutex);
    for (KC__ListNode *node = list->entries.head; node; node = node->next) {
        auto *entry = static_cast<Entry *>(node->data);
        reinterpret_cast<Callback>(entry->callback)(entry->user, event);
    }
    pthread_mutex_unlock(&list->mutex);
    return 0;
}

void free_entry(void *data, void *user)
{
    KC__allocator_free(static_cast<KLOT__ListenerList *>(user)->allocator, data);
}

// No other thread may still use the list: the mutex goes first, then the entries are freed through
// free_entry, which gets the list as user to find the allocator.
void list_destroy(KLOT__ListenerList *list)
{
    pthread_mutex_destroy(&list->mutex);
    KC__list_foreach_destroy(&list->entries, free_entry, list);
}

} // namespace

// Writes the five functions of one family. The casts to AnyCallback are undone in list_invoke, so
// one Callback type must serve add and invoke; calling through a different function type would be
// undefined.
#define KLOT_LISTENER_FAMILY(prefix, Callback, Event)                                             \
    int prefix##_init(KLOT__ListenerList *list, const KC__Allocator *allocator)                   \
    {                                                                                             \
        return list_init(list, allocator);                                                        \
    }                                                                                             \
    int prefix##_add(KLOT__ListenerList *list, Callback callback, void *user)                     \
    {                                                                                             \
        return list_add(list, reinterpret_cast<AnyCallback>(callback), user);                     \
    }                                                                                             \
    int prefix##_remove(KLOT__ListenerList *list, Callback callback, void *user)                  \
    {                                                                                             \
        return list_remove(list, reinterpret_cast<AnyCallback>(callback), user);                  \
    }                                                                                             \
    int prefix##_invoke(KLOT__ListenerList *list, Event event)                                    \
    {                                                                                             \
        return list_invoke<Callback, Event>(list, event);                                         \
    }                                                                                             \
    void prefix##_destroy(KLOT__ListenerList *list)                                               \
    {                                                                                             \
        list_destroy(list);                                                                       \
    }

extern "C" {

KLOT_LISTENER_FAMILY(KLOT__output_message_listeners, KLOT__OutputMessageListener, json_t *)
KLOT_LISTENER_FAMILY(KLOT__transport_control_listeners, KLOT__TransportControlListener, json_t *)
KLOT_LISTENER_FAMILY(KLOT__volume_state_listeners, KLOT__VolumeStateListener,
                     const KLOT__VolumeState *)
KLOT_LISTENER_FAMILY(KLOT__source_selection_state_listeners, KLOT__SourceSelectionStateListener,
                     int32_t)

} // extern "C"
