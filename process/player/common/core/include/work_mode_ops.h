/*
 * work_mode_ops.h - the callback records through which every source of the
 * player reaches the playback engine: one static record per work mode,
 * filled by the engine with its audio-track operations and the volume state
 * the source needs at start. The UPnP renderer, the AirPlay receiver and the
 * endpoint library include this header for their records.
 *
 * Plain C: the endpoint library is a C API and these are its seams. Every
 * create slot takes (name, rate, bits, channels, is_dsd, mqa, context);
 * every write slot (buffer, byte count) and returns a negative value when
 * the output is gone; every set_volume slot takes the step 0..100. Null
 * slots are never called.
 */
#ifndef TQ58_WORK_MODE_OPS_H
#define TQ58_WORK_MODE_OPS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*track_write_fn)(const void *buf, int bytes);
/* mqa: 0 none, 1 MQA, 2 MQA core; ctx is read only for "BTSINK", whose
 * first int is the Bluetooth codec. 0, or -1 when no track was made. */
typedef int (*track_create_fn)(const char *name, int rate, int bits, int channels, int is_dsd,
                               int mqa, void *ctx);
typedef void (*track_control_fn)(void);
typedef void (*set_volume_fn)(double step);
typedef void (*mute_fn)(int on);
/* What a source knows of the playing track; the engine shows none of it. */
typedef void (*track_info_fn)(const char *title, const char *artist, const char *album,
                              int sample_rate, int bits, int channels, int duration_s,
                              int position_ms, const char *state, const char *source);
typedef void (*now_playing_fn)(const char *title, const char *artist, const char *album,
                               int sample_rate, int bits, int channels, double length_s,
                               double position_s, const char *state, const char *source);
/* data may be null (no picture) */
typedef void (*cover_art_fn)(const void *data, const char *mime, int size);

/* LOCALPLAYER */
typedef struct local_player_ops {
    track_write_fn write;
    void *reserved1;
    track_create_fn create;
    track_control_fn stop;
    track_control_fn play;
    void *reserved5;
    track_control_fn pause;
    set_volume_fn set_volume;
    mute_fn mute;
    int max_volume;
    int volume;     /* the step at registration */
    int mute_state; /* the mute flag at registration */
} local_player_ops;

/* UAC: the local record's layout; no mute slot, max_volume stays 0. */
typedef struct uac_player_ops {
    track_write_fn write;
    void *reserved1;
    track_create_fn create;
    track_control_fn stop;
    track_control_fn play;
    void *reserved5;
    track_control_fn pause;
    set_volume_fn set_volume;
    mute_fn mute;
    int max_volume;
    int volume;
    int mute_state;
} uac_player_ops;

/* BTSINK */
typedef struct btsink_player_ops {
    track_write_fn write;
    void *reserved1;
    track_create_fn create;
    track_control_fn stop;
    track_control_fn play;
    track_control_fn pause;
    /* status 0: no peer connected (pairing); else connected with codec */
    void (*status_change)(int status, int codec);
    void *reserved7;
} btsink_player_ops;

/* What the UPnP renderer calls; it keeps the pointer for its whole run. */
typedef struct dlna_render_ops {
    void *reserved0;
    track_control_fn play;
    track_control_fn pause;
    track_control_fn stop;
    set_volume_fn set_volume;
    void (*set_uri)(const char *url);
    int (*get_position)(void); /* seconds */
    int (*get_duration)(void); /* milliseconds */
    int (*seek)(int ms);
    int (*get_status)(void);
    int max_volume;
    int volume;               /* the step at registration */
    unsigned char mute_state; /* written by the renderer's SetMute */
    const char *friendly_name;
    /* A copy of the next transport URI, the renderer's own: it allocates
     * and frees it, and hands the URI to the engine through set_uri when
     * the engine reports the end of a stream. The engine never reads it. */
    char *next_uri;
} dlna_render_ops;

/* DLNA: the engine's two slots, then the renderer's part. */
typedef struct dlna_player_ops {
    track_write_fn write;
    track_create_fn create;
    dlna_render_ops render;
} dlna_player_ops;

/* The callback part of the AirPlay record. */
typedef struct airplay_output_ops {
    const char *name;
    track_write_fn write;
    track_create_fn create;
    track_control_fn stop;
    track_control_fn play;
    track_control_fn pause;
    set_volume_fn set_volume;
    mute_fn mute;
    track_info_fn track_info;
    void (*progress)(int position_ms);
    cover_art_fn cover_art;
    int max_volume;
    double volume;            /* the step; the receiver writes what it set */
    unsigned char mute_state;
    int reserved15;
    int buffer_start_fill;    /* frames buffered before the stream starts */
    int reserved17[3];
    const char *directory;    /* for the receiver's temporary files */
    int reserved21[3];
} airplay_output_ops;

/* AIRPLAY: what start_airplay is given. */
typedef struct airplay_player_ops {
    const char *service_name;
    const char *output_name;
    airplay_output_ops output;
} airplay_player_ops;

/* YELTO: the record start_yelto is given belongs to the endpoint library's
 * public header (found beside this tree's endpoint folder, so that every
 * user of this header sees it without a further include path). */
#include "../../../../../endpoint/host/include/yelto_host.h"

#ifdef __cplusplus
}
#endif

#endif
