/*
 * yelto_glue.h - the glue record of one endpoint run: the copies of the
 * player daemon's callbacks, the volume and route state the plugins share,
 * the run's DSD-to-PCM converter and the identity texts. The maker's
 * plugins reach the player daemon only through it.
 */
#ifndef TQ58_YELTO_GLUE_H
#define TQ58_YELTO_GLUE_H

#include "dsd_convert.h"
#include "kc_api.h"

KC_EXTERN_C_BEGIN

struct KLOT__Device;

/* The host's output devices and DSD modes the route rule knows. */
enum {
    YELTO_OUTPUT_USB_HOST = 3,
    YELTO_OUTPUT_SPDIF_TX = 4,
    YELTO_OUTPUT_I2S3_OUT = 6,
    YELTO_OUTPUT_USB_HOST_NULL = 7,
};
enum {
    YELTO_DSD_MODE_NONE = 0,
    YELTO_DSD_MODE_NATIVE = 1,
    YELTO_DSD_MODE_DOP = 2,
    YELTO_DSD_MODE_D2P = 3,
};
/* Route codes: 0 analogue and others, 4/5 USB, 6/7 S/PDIF, 8/9 I2S, 10 no
 * output device. */
enum { YELTO_ROUTE_NO_DEVICE = 10 };

typedef struct zuvo_yelto_glue {
    /* These four are read and written with atomic builtins: the session
     * thread and the player's threads share them. */
    int previous_allowed, next_allowed, seek_allowed;
    int route;
    int max_volume, current_volume;
    unsigned char mute;
    struct KLOT__Device *device;
    void (*set_volume)(double volume);
    void (*set_mute)(int mute);
    int (*audio_create)(const char *source, int sample_rate, int bits_per_sample, int channels,
                        int is_dsd, int mqa, void *context);
    void (*audio_play)(void);
    void *reserved4;
    void (*audio_pause)(void);
    void (*audio_stop)(void);
    int (*audio_write)(const void *buffer, int bytes);
    void (*update_play_mode)(const char *loop, int shuffle);
    void (*update_now_playing)(const char *title, const char *artist, const char *album,
                               int sample_rate, int bits_per_sample, int channels, double length,
                               double seek, const char *state, const char *source);
    void (*update_artwork)(const void *data, const char *mime_type, int length);
    int (*get_dsd_mode)(void);
    int (*get_output_device)(void);
    int (*net_type_probe)(void);
    dsd_pcm_state dsd;
    int conversion_mode; /* 0 none (rate -1), 1 MQA core, 2 MQA render, 3 PCM to DSD */
    int conversion_rate;
    char unique_id[25];
    char version[11];
} zuvo_yelto_glue;

/* The route code of an output device and DSD mode. */
int yelto_route_code(int output_device, int dsd_mode);

KC_EXTERN_C_END

#endif
