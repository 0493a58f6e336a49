/*
 * yelto_host.h - the entry points of the endpoint library libyelto that the
 * player daemon calls: run and stop the endpoint, tear its output down, and
 * tell it of volume and mute changes made on the box. The library calls the
 * player back through the yelto_host_ops record.
 */
#ifndef TQ58_YELTO_HOST_H
#define TQ58_YELTO_HOST_H

#ifdef __cplusplus
extern "C" {
#endif

/* What the shared library exports. */
#define YELTO_API __attribute__((visibility("default")))

/* What the player daemon hands start_yelto. The library copies the words
 * it uses at start and never writes to the record; texts and buffers it
 * passes to a slot are valid only during the call. Null slots are never
 * called. */
typedef struct yelto_host_ops {
    /* a negative result means the output device is gone */
    int (*audio_write)(const void *buffer, int bytes);
    /* source "YELTO"; mqa 0 none, 1 MQA, 2 MQA core; the context is null */
    int (*audio_create)(const char *source, int sample_rate, int bits_per_sample, int channels,
                        int is_dsd, int mqa, void *context);
    void (*audio_stop)(void);
    void (*audio_play)(void);
    void *reserved4;
    void (*audio_pause)(void);
    void (*set_volume)(double volume);
    void (*set_mute)(int mute);
    int (*get_dsd_mode)(void);      /* 0 none, 1 native, 2 DoP, 3 D2P */
    int (*get_output_device)(void);
    int (*get_min_sample_rate)(void);
    int (*get_max_sample_rate)(void);
    void (*update_play_mode)(const char *loop, int shuffle);
    void (*update_now_playing)(const char *title, const char *artist, const char *album,
                               int sample_rate, int bits_per_sample, int channels, double length,
                               double seek, const char *state, const char *source);
    /* data null clears */
    void (*update_artwork)(const void *data, const char *mime_type, int length);
    int max_volume;
    int current_volume;
    int mute_state; /* only the low byte is read */
    int firmware_version;
} yelto_host_ops;

/* The glue record of the running endpoint; null while it does not run. */
struct zuvo_yelto_glue;
YELTO_API extern struct zuvo_yelto_glue *zuvoYelto;

/* Loads the device configuration and runs the endpoint on the calling
 * thread until stop_yelto. */
YELTO_API int start_yelto(const char *config_path, yelto_host_ops *host);
/* 0 when stopped or not running, else the failure code. */
YELTO_API int stop_yelto(void);
/* Ends every process left by the endpoint's script hosts of an earlier
 * run (their users' processes): called at the daemon's start, before any
 * of its doors binds. The number of users still holding a process. */
YELTO_API int yelto_end_script_users(void);
/* Bounds what one script host can make the kernel hold (the box's bounds
 * for users without privileges, the hosts' memory groups): called at the
 * daemon's start, as root, before the first host. The number of bounds not
 * in force (each said on stderr). */
YELTO_API int yelto_bound_script_hosts(void);
/* Tears the endpoint's output down at once ("source_deselected"). */
YELTO_API void yelto_teardown_output(void);
YELTO_API void yelto_update_volume(int volume, int max_volume);
YELTO_API void yelto_update_volume_mute(unsigned mute);
/* The volume-enable flag (1 enables). */
YELTO_API void yelto_update_volume_en(int enable);
/* The host's output device changed: a new route is stored; changed != 0
 * tears the output down ("route_changed"), else a new signal-path report
 * is sent. */
YELTO_API void yelto_update_route(int output_device, int changed);
/* Transport requests to the Yelto core (nothing while the library does not
 * run); the seek is to a position in whole seconds. */
YELTO_API void yelto_transport_play_pause(void);
YELTO_API void yelto_transport_pause(void);
YELTO_API void yelto_transport_next(void);
YELTO_API void yelto_transport_previous(void);
YELTO_API void yelto_transport_seek(int seconds);
/* What the core currently allows: 1 allowed (also while the library does
 * not run), 0 not. */
YELTO_API int get_yelto_next_allowed(void);
YELTO_API int get_yelto_previous_allowed(void);
YELTO_API int get_yelto_seek_allowed(void);
/* Asks the Yelto core to toggle its repeat / shuffle (nothing while the
 * endpoint does not run). */
YELTO_API void yelto_transport_loop(void);
YELTO_API void yelto_transport_shuffle(void);

#ifdef __cplusplus
}
#endif

#endif
