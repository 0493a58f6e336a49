/*
 * tinyalsa/asoundlib.h - the small PCM and mixer interface that the player
 * daemon drives its sound cards with, implemented over alsa-lib.
 *
 * pcm_open(card, device, ...) opens the ALSA PCM "hw:card,device" with the
 * configuration's hardware and software parameters; reads and writes count
 * bytes and recover from under- and overruns by themselves. The mixer calls
 * set controls of the card's control device.
 *
 * Off the box (TQ58_ROOT set) two simulation aids exist:
 *  - mixer_open(card) uses the folder $TQ58_ROOT/var/mixer/card<N> when it
 *    exists instead of the card's control device: each file in it is one
 *    control (its name the control's name), holding one value a line, and
 *    mixer_ctl_set_value rewrites it. Without that folder the real control
 *    device is opened.
 *  - TQ58_PCM_PACE=1 in the environment when a PCM is opened makes its
 *    writes block as a device with period_count periods would, for outputs
 *    that are files (the test ALSA configuration) and do not keep time.
 */
#ifndef TQ58_TINYALSA_ASOUNDLIB_H
#define TQ58_TINYALSA_ASOUNDLIB_H

#ifdef __cplusplus
extern "C" {
#endif

/* pcm_open flags. */
#define PCM_OUT 0x00000000
#define PCM_IN 0x10000000
#define PCM_NONBLOCK 0x00000010

/* Sample formats, numbered as the board's build numbers them. */
enum pcm_format {
    PCM_FORMAT_INVALID = -1,
    PCM_FORMAT_S16_LE = 0,  /* 16-bit little-endian */
    PCM_FORMAT_S24_3LE = 5, /* 24-bit little-endian, packed in 3 bytes */
    PCM_FORMAT_S32_LE = 7,  /* 32-bit little-endian */
};

struct pcm_config {
    unsigned int channels;
    unsigned int rate;
    unsigned int period_size;  /* frames */
    unsigned int period_count; /* periods in the buffer */
    enum pcm_format format;
    /* Software parameters in frames; 0 picks the default: start once one
     * period is queued, stop when the buffer has run dry, no silence fill,
     * wake when a period is free. */
    unsigned int start_threshold;
    unsigned int stop_threshold;
    unsigned int silence_threshold;
    unsigned int silence_size;
    unsigned int avail_min;
};

struct pcm;

/* Never null while memory lasts: a PCM that failed to open is returned not
 * ready, with its reason in pcm_get_error(); close it either way. */
struct pcm *pcm_open(unsigned int card, unsigned int device, unsigned int flags,
                     const struct pcm_config *config);
int pcm_close(struct pcm *pcm);
/* 1 when the PCM is open and configured. */
int pcm_is_ready(const struct pcm *pcm);
/* The reason of the last failure ("" when none). */
const char *pcm_get_error(const struct pcm *pcm);

/* Write or read whole frames of count bytes: 0 once all went through, a
 * negative errno value on failure. A device that ran dry (or over) is
 * prepared again and the transfer goes on. */
int pcm_write(struct pcm *pcm, const void *data, unsigned int count);
int pcm_read(struct pcm *pcm, void *data, unsigned int count);

/* ---- hardware limits of a device ----------------------------------------- */

enum pcm_param {
    PCM_PARAM_SAMPLE_BITS,
    PCM_PARAM_CHANNELS,
    PCM_PARAM_RATE,
    PCM_PARAM_PERIOD_TIME,
    PCM_PARAM_PERIOD_SIZE,
    PCM_PARAM_PERIODS,
    PCM_PARAM_BUFFER_TIME,
    PCM_PARAM_BUFFER_SIZE,
};

struct pcm_params;

/* The ranges the device accepts, or null when it cannot be opened. The
 * device is opened only for the look-up. */
struct pcm_params *pcm_params_get(unsigned int card, unsigned int device, unsigned int flags);
void pcm_params_free(struct pcm_params *params);
/* The smallest and largest value of a parameter; 0 for an unknown one. */
unsigned int pcm_params_get_min(const struct pcm_params *params, enum pcm_param param);
unsigned int pcm_params_get_max(const struct pcm_params *params, enum pcm_param param);

/* ---- mixer controls ------------------------------------------------------ */

struct mixer;
struct mixer_ctl;

/* Null when the card has no control device. */
struct mixer *mixer_open(unsigned int card);
void mixer_close(struct mixer *mixer);
/* The control of that name (owned by the mixer), or null. */
struct mixer_ctl *mixer_get_ctl_by_name(struct mixer *mixer, const char *name);
/* Sets value number id of the control (integer, boolean or enumerated):
 * 0, or a negative errno value. */
int mixer_ctl_set_value(struct mixer_ctl *ctl, unsigned int id, int value);

#ifdef __cplusplus
}
#endif

#endif
