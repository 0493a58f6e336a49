/*
 * zuvo_output_internal.h - the maker's output plugin record, shared by the
 * plugin and its signal-path report.
 */
#ifndef TQ58_ZUVO_OUTPUT_INTERNAL_H
#define TQ58_ZUVO_OUTPUT_INTERNAL_H

#include <jansson.h>
#include <pthread.h>

#include "klot_drift.h"
#include "klot_listeners.h"
#include "klot_plugins.h"
#include "klot_stream.h"
#include "yelto_glue.h"

struct ZuvoOutput {
    KLOT__OutputPlugin slots; /* first: the plugin pointer is the record's */
    const KC__Allocator *allocator;
    KLOT__Log *log;
    json_t *config;      /* the "output" object, or null */
    json_t *signal_path; /* a copy of its "signal_path" array, or null */
    json_t *info;
    KLOT__OutputMessageListeners listeners;
    zuvo_yelto_glue *glue;

    /* Everything below under the mutex. */
    pthread_mutex_t mutex;
    int state;
    int counter;
    int current; /* -1 when none */
    KLOT__StreamFormat stream_format, open_format;
    KLOT__OutputLostCallback lost_cb;
    void *lost_user;
    KLOT__OutputSetupCallback setup_cb;
    void *setup_user;
    KLOT__Stream *stream;
    int64_t start_sample, start_time;
    bool start_pending;
    int frames_per_buffer;
    int dsd_mode;
    int64_t sync_offset, output_delay, resync_countdown, consumed, next_local;
    uint8_t dop_marker;
    KLOT__DriftCorrection drift;
    pthread_t thread;
    bool thread_joinable;
    int bt_rate;
    double resync_delay;
    int value;
};

/* Builds the report and hands it to the message listeners on the calling
 * thread. Called with the plugin's mutex held. */
void zuvo_output_send_signal_path(ZuvoOutput *plugin);
/* The report itself (a new reference), for the sender and tests. */
json_t *zuvo_output_signal_path(ZuvoOutput *plugin);

#endif
