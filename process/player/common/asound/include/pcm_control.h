/*
 * pcm_control.h - the player daemon's one PCM output: which output device
 * is selected, where each device lives among the ALSA cards, the board's
 * output multiplexers, the sample widths and rate limits of each device,
 * and the PCM handle itself (tinyalsa; the Bluetooth output for BTSRC).
 *
 * Every open, write, read and close of a PCM handle runs under
 * g_pcm_device->mutex. Selection, the width and rate tables and the
 * configuration fill run without it, from the control loop and the track's
 * create step, which never overlap with writes to a device being changed.
 */
#ifndef TQ58_PCM_CONTROL_H
#define TQ58_PCM_CONTROL_H

#include <atomic>
#include <mutex>

#include <tinyalsa/asoundlib.h>

/* Output devices (out_dev). */
enum out_dev_e {
    NO_OUT_DEV = 0,
    LOCAL_ANALOG = 1,
    BTSRC = 2,         /* Bluetooth headphones or speakers */
    USB_HOST = 3,      /* USB DAC */
    SPDIF_TX = 4,
    NO_DEFINED = 5,
    I2S3_OUT = 6,
    USB_HOST_NULL = 7, /* USB output chosen while the system has no second card */
    OUT_DEV_NUM = 8
};

/* "NO_OUT_DEV", "LOCAL_ANALOG", ... "USB_HOST_NULL"; "UNKNOWN" outside 0..7. */
const char *get_out_dev_name(int out_dev);

/* Sample-width table of a device: 1 when it takes 16-bit, packed 24-bit,
 * 32-bit samples. */
enum { OUT_BITS_16 = 0, OUT_BITS_24 = 1, OUT_BITS_32 = 2, OUT_BITS_NUM = 3 };

typedef struct pcm_dev_slot {
    int card;                  /* ALSA card number */
    int device;                /* PCM device on that card */
    int opened;                /* 1 while pcm is open (under the mutex) */
    std::atomic<int> max_rate; /* Hz, 0 when not set */
    std::atomic<int> min_rate; /* Hz, 0 when not set */
    struct pcm *pcm;           /* tinyalsa handle or null */
    int *bits;                 /* width table; null for 0, 5 and 7 */
} pcm_dev_slot;

typedef struct pcm_device {
    std::mutex mutex;          /* open, write, read and close */
    struct pcm_config config;  /* of the next open */
    std::atomic<int> out_mode; /* always 0; anything else refuses every operation */
    std::atomic<int> out_dev;  /* selected device; USB_HOST_NULL until the first selection */
    pcm_dev_slot dev[OUT_DEV_NUM];
} pcm_device_t;

/* The record, from init_pcm_device on; null before. */
extern pcm_device_t *g_pcm_device;

/* ---- life ---------------------------------------------------------------- */

/* 0, or -1 when the record cannot be allocated. */
int init_pcm_device(void);
void uninit_pcm_device(void);
/* Points the slots of LOCAL_ANALOG, BTSRC, USB_HOST, SPDIF_TX and I2S3_OUT at
 * their width tables again. */
void bind_out_dev_bits_tables(void);

/* ---- selection (audio router) -------------------------------------------- */

/* Selects the output device and routes the board's multiplexer to it;
 * returns the device then selected, or -1 for a non-zero out_mode. */
int set_out_device(int out_mode, int out_dev);
int get_out_device(void);
/* Rate limits of the selected device (0 when not set). */
int get_out_dev_max_sample(void);
int get_out_dev_min_sample(void);
/* Rate limits of any device; a device code outside 0..7 is refused. */
void set_out_dev_sample_array_max(int out_dev, int rate);
void set_out_dev_sample_array_min(int out_dev, int rate);
/* The one width (16, 24 or 32) that the Bluetooth output takes from the
 * next track on; any other width is refused (-1). */
int set_btsrc_bits(int bits);

/* Card and device of an output from /proc/asound: 0, or -1 when the slot
 * is null, the card list cannot be read or no card matches. */
int get_usb_pcm_device(pcm_dev_slot *slot);
int get_spdif_pcm_device(pcm_dev_slot *slot);
int get_i2s3_pcm_device(pcm_dev_slot *slot);
int get_local_pcm_device(pcm_dev_slot *slot);

/* Opens the card's mixer, sets control name (value 0) to value, closes it:
 * -1 only when the mixer cannot be opened. */
int init_dma(int card, const char *name, int value);
/* The same on a mixer already open: -1 for a missing control. */
int mixer_set_dma(struct mixer *mixer, const char *name, int value);
int mixer_set_volume(struct mixer *mixer, int value);

/* ---- format ---------------------------------------------------------------- */

/* Sample-width conversions between track and device (stream_type). */
enum stream_type_e {
    STREAM_NONE = 0,
    STREAM_16_TO_24 = 1,
    STREAM_16_TO_32 = 2,
    STREAM_24_TO_32 = 3,
    STREAM_24_TO_16 = 4,
    STREAM_32_TO_16 = 5,
    STREAM_32_TO_24 = 6,
};

/* The output width for a source width on the selected device and the
 * conversion between them: 0, or -1 when the device takes nothing that fits. */
int update_pcm_out_stream_bits(int src_bits, int *out_bits, int *stream_type);

/* Fills the configuration, checks the device's limits and opens it: 0, or
 * -1 (nothing opened). A device already open keeps its handle and format. */
int pcm_device_config(void *ctx, int rate, int bits, int channels);
/* The two halves of pcm_device_config: the fill and check (1 playable, 0
 * not, -1 device unreadable) and the open (0 or -1). */
int set_pcm_config(void *ctx, int rate, int bits, int channels);
int player_pcm_open(void);

/* The device's hardware limits against a configuration: 1 all fit, 0 one
 * does not (reported on standard error), -1 the device cannot be read. */
int pcm_config_supported(int card, int device, int channels, int rate, int bits,
                         int period_size, int period_count);
/* One limit of pcm_config_supported: 1 in range, else 0. */
int pcm_param_in_range(struct pcm_params *params, enum pcm_param param, int value,
                       const char *name, const char *unit);

/* ---- block I/O ----------------------------------------------------------- */

/* One block to the selected device: 0 or the device's negative error; -1
 * when the device is not open; 0 (nothing written) for a device that has no
 * PCM (NO_OUT_DEV, NO_DEFINED, USB_HOST_NULL). */
int player_pcm_write(const void *buf, int bytes);
/* pcm_read on the selected device: 0, negative error, -1 when not open. */
int player_pcm_read(void *buf, int bytes);
/* Closes the selected device's handle (the Bluetooth PCM stays open). */
void player_pcm_close(void);

/* Removes every blank of text in place; returns text. */
char *remove_spaces(char *text);

#endif
