/*
 * klot_listeners.h - the listener lists through which the plugins deliver
 * their events: output messages, transport control events, volume states
 * and source-selection states. A list is a mutex-guarded list of (callback,
 * user data) pairs. Callbacks run on the thread that raised the event with
 * the list's mutex held: they must not add to or remove from the same list,
 * and those that must not block post the event onward.
 */
#ifndef KLOT_LISTENERS_H
#define KLOT_LISTENERS_H

#include <jansson.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "kc_list.h"

KC_EXTERN_C_BEGIN

/* The volume plugin's state (64 bytes on the box as here). */
typedef struct KLOT__VolumeState {
    int32_t type; /* 0 none, 1 number, 2 db, 3 incremental, 4 hidden_number */
    uint8_t reserved0[4];
    double min;
    double max;
    double value;
    bool mute;
    uint8_t reserved1[7];
    double step;
    double db_min;
    double db_max;
} KLOT__VolumeState;

#ifdef __cplusplus
static_assert(sizeof(KLOT__VolumeState) == 64, "KLOT__VolumeState is 64 bytes");
#else
_Static_assert(sizeof(KLOT__VolumeState) == 64, "KLOT__VolumeState is 64 bytes");
#endif

/* One listener list; its entries are {callback, user} pairs it owns. */
typedef struct KLOT__ListenerList {
    const KC__Allocator *allocator;
    pthread_mutex_t mutex;
    KC__List entries;
} KLOT__ListenerList;

typedef KLOT__ListenerList KLOT__OutputMessageListeners;
typedef KLOT__ListenerList KLOT__TransportControlListeners;
typedef KLOT__ListenerList KLOT__VolumeStateListeners;
typedef KLOT__ListenerList KLOT__SourceSelectionStateListeners;

typedef void (*KLOT__OutputMessageListener)(void *user, json_t *message);
typedef void (*KLOT__TransportControlListener)(void *user, json_t *event);
typedef void (*KLOT__VolumeStateListener)(void *user, const KLOT__VolumeState *state);
typedef void (*KLOT__SourceSelectionStateListener)(void *user, int32_t state);

/* Each family: init (allocator kept as given; 0), add (0, or 2 when the
 * entry cannot be had; the same pair twice is called twice), remove (the
 * first matching pair; 0 in every case), invoke (every entry, oldest first,
 * on the calling thread; 0), destroy (mutex and entries). */
KC_API int KLOT__output_message_listeners_init(KLOT__OutputMessageListeners *list,
                                               const KC__Allocator *allocator);
KC_API int KLOT__output_message_listeners_add(KLOT__OutputMessageListeners *list,
                                              KLOT__OutputMessageListener callback, void *user);
KC_API int KLOT__output_message_listeners_remove(KLOT__OutputMessageListeners *list,
                                                 KLOT__OutputMessageListener callback, void *user);
KC_API int KLOT__output_message_listeners_invoke(KLOT__OutputMessageListeners *list,
                                                 json_t *message);
KC_API void KLOT__output_message_listeners_destroy(KLOT__OutputMessageListeners *list);

KC_API int KLOT__transport_control_listeners_init(KLOT__TransportControlListeners *list,
                                                  const KC__Allocator *allocator);
KC_API int KLOT__transport_control_listeners_add(KLOT__TransportControlListeners *list,
                                                 KLOT__TransportControlListener callback,
                                                 void *user);
KC_API int KLOT__transport_control_listeners_remove(KLOT__TransportControlListeners *list,
                                                    KLOT__TransportControlListener callback,
                                                    void *user);
KC_API int KLOT__transport_control_listeners_invoke(KLOT__TransportControlListeners *list,
                                                    json_t *event);
KC_API void KLOT__transport_control_listeners_destroy(KLOT__TransportControlListeners *list);

KC_API int KLOT__volume_state_listeners_init(KLOT__VolumeStateListeners *list,
                                             const KC__Allocator *allocator);
KC_API int KLOT__volume_state_listeners_add(KLOT__VolumeStateListeners *list,
                                            KLOT__VolumeStateListener callback, void *user);
KC_API int KLOT__volume_state_listeners_remove(KLOT__VolumeStateListeners *list,
                                               KLOT__VolumeStateListener callback, void *user);
KC_API int KLOT__volume_state_listeners_invoke(KLOT__VolumeStateListeners *list,
                                               const KLOT__VolumeState *state);
KC_API void KLOT__volume_state_listeners_destroy(KLOT__VolumeStateListeners *list);

KC_API int KLOT__source_selection_state_listeners_init(KLOT__SourceSelectionStateListeners *list,
                                                       const KC__Allocator *allocator);
KC_API int KLOT__source_selection_state_listeners_add(KLOT__SourceSelectionStateListeners *list,
                                                      KLOT__SourceSelectionStateListener callback,
                                                      void *user);
KC_API int
KLOT__source_selection_state_listeners_remove(KLOT__SourceSelectionStateListeners *list,
                                              KLOT__SourceSelectionStateListener callback,
                                              void *user);
KC_API int
KLOT__source_selection_state_listeners_invoke(KLOT__SourceSelectionStateListeners *list,
                                              int32_t state);
KC_API void
KLOT__source_selection_state_listeners_destroy(KLOT__SourceSelectionStateListeners *list);

KC_EXTERN_C_END

#endif
