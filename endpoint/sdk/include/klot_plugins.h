/*
 * klot_plugins.h - the four plugin records a device holds: output, volume,
 * transport and source selection. Each is a table of function slots that
 * the plugin's own data follows; an empty slot means the operation is not
 * supported. The device never owns a plugin.
 */
#ifndef KLOT_PLUGINS_H
#define KLOT_PLUGINS_H

#include <jansson.h>
#include <stdbool.h>
#include <stdint.h>

#include "kc_alloc.h"
#include "klot_listeners.h"

/* Sets the C calling contract between a device and its plugins. Apart from the reserved slot, a
   slot takes the plugin record itself first, so an implementation can reach its own data behind
   the table. Results come back through out parameters or callbacks. An output is driven by token:
   setup reports one through its callback, and start, stop, teardown and the time calls pass a
   token in again. */
KC_EXTERN_C_BEGIN

typedef struct KLOT__StreamFormat KLOT__StreamFormat;
/* Declared without a body because the slots handle streams and formats only by pointer.
   klot_stream.h repeats both typedefs, which C11 and C++ allow, so the two headers can be included
   together. */
typedef struct KLOT__Stream KLOT__Stream;

/* Delivers the outcome of setup together with the token, which the return value of setup has no
   way to carry. */
typedef void (*KLOT__OutputSetupCallback)(void *user, int status, int token);
typedef void (*KLOT__OutputLostCallback)(void *user, json_t *reason);

typedef struct KLOT__OutputPlugin KLOT__OutputPlugin;
/* The slots are found by their offset, so their order is part of the binary interface: moving,
   adding or removing one breaks plugins built against the former layout. */
struct KLOT__OutputPlugin {
    int (*get_info)(KLOT__OutputPlugin *plugin, json_t **out);
    int (*get_supported_formats)(KLOT__OutputPlugin *plugin, const KC__Allocator *allocator,
                                 int *count, KLOT__StreamFormat **formats);
    int (*setup)(KLOT__OutputPlugin *plugin, const KLOT__StreamFormat *format,
                 KLOT__OutputSetupCallback setup_cb, void *setup_user,
                 KLOT__OutputLostCallback lost_cb, void *lost_user);
    int (*teardown)(KLOT__OutputPlugin *plugin, int token);
    /* Ties a local time to a position on the stream's sample clock, the position by which
       KLOT__stream_read fetches samples. */
    int (*start)(KLOT__OutputPlugin *plugin, int token, int64_t local_time,
                 int64_t stream_sample, KLOT__Stream *stream);
    int (*get_local_time)(KLOT__OutputPlugin *plugin, int token, int64_t *out);
    int (*set_remote_time)(KLOT__OutputPlugin *plugin, int token, int64_t remote_time,
                           bool reset);
    int (*stop)(KLOT__OutputPlugin *plugin, int token);
    /* Takes a reason in place of a token, so it can be called without knowing which setup is
       current. */
    int (*force_teardown)(KLOT__OutputPlugin *plugin, json_t *reason);
    int (*set_value)(KLOT__OutputPlugin *plugin, int value);
    /* Holds a place in the table; without it send_message and the slots after it would shift. */
    void (*reserved)(void);
    int (*send_message)(KLOT__OutputPlugin *plugin, json_t *message);
    /* The user pointer belongs to the registration, and removal takes the same two values. */
    int (*add_message_listener)(KLOT__OutputPlugin *plugin, KLOT__OutputMessageListener callback,
                                void *user);
    int (*remove_message_listener)(KLOT__OutputPlugin *plugin,
                                   KLOT__OutputMessageListener callback, void *user);
    int (*get_output_delay)(KLOT__OutputPlugin *plugin, int token, int64_t *out);
};

typedef struct KLOT__VolumePlugin KLOT__VolumePlugin;
struct KLOT__VolumePlugin {
    int (*get_info)(KLOT__VolumePlugin *plugin, json_t **out);
    int (*add_state_listener)(KLOT__VolumePlugin *plugin, KLOT__VolumeStateListener callback,
                              void *user);
    int (*remove_state_listener)(KLOT__VolumePlugin *plugin, KLOT__VolumeStateListener callback,
                                 void *user);
    int (*get_state)(KLOT__VolumePlugin *plugin, KLOT__VolumeState *out);
    int (*set_volume)(KLOT__VolumePlugin *plugin, double volume);
    /* Passes a direction only; the size of the step is left to the plugin. */
    int (*increment_volume)(KLOT__VolumePlugin *plugin, int down);
    int (*set_mute)(KLOT__VolumePlugin *plugin, bool mute);
    int (*toggle_mute)(KLOT__VolumePlugin *plugin);
};

typedef struct KLOT__TransportPlugin KLOT__TransportPlugin;
struct KLOT__TransportPlugin {
    int (*get_info)(KLOT__TransportPlugin *plugin, json_t **out);
    int (*add_control_listener)(KLOT__TransportPlugin *plugin,
                                KLOT__TransportControlListener callback, void *user);
    int (*remove_control_listener)(KLOT__TransportPlugin *plugin,
                                   KLOT__TransportControlListener callback, void *user);
    int (*update_status)(KLOT__TransportPlugin *plugin, json_t *status);
    /* The artwork is raw bytes with an explicit length, so it may hold zero bytes and needs no
       terminator. */
    int (*update_artwork)(KLOT__TransportPlugin *plugin, const char *mime_type, const void *data,
                          int length);
};

typedef void (*KLOT__SourceSelectionStateCallback)(void *user, const int *status);
typedef void (*KLOT__SourceSelectionRequestCallback)(void *user, int status, json_t *result);

typedef struct KLOT__SourceSelectionPlugin KLOT__SourceSelectionPlugin;
struct KLOT__SourceSelectionPlugin {
    int (*get_info)(KLOT__SourceSelectionPlugin *plugin, json_t **out);
    int (*add_state_listener)(KLOT__SourceSelectionPlugin *plugin,
                              KLOT__SourceSelectionStateCallback callback, void *user);
    int (*remove_state_listener)(KLOT__SourceSelectionPlugin *plugin,
                                 KLOT__SourceSelectionStateCallback callback, void *user);
    int (*get_state)(KLOT__SourceSelectionPlugin *plugin, int *status);
    /* The outcome and its JSON result arrive through the callback, apart from the returned int. */
    int (*request_source)(KLOT__SourceSelectionPlugin *plugin,
                          KLOT__SourceSelectionRequestCallback callback, void *user);
    int (*request_standby)(KLOT__SourceSelectionPlugin *plugin,
                           KLOT__SourceSelectionRequestCallback callback, void *user);
};

KC_EXTERN_C_END

#endif
