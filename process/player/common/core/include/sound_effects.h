/*
 * sound_effects.h - the player's stereo effects chain for 32-bit PCM: a
 * preamp, a ten-band peaking equaliser with seven built-in styles, a bass
 * and a treble enhancer, a stereo-width stage and a loudness compressor.
 *
 * One process-wide configuration, no lock: every call runs in its caller's
 * thread, and a write path that processes blocks on another thread must not
 * change the configuration at the same time. Samples inside the chain are
 * doubles on the scale of 32-bit integers; blocks are interleaved stereo
 * (even positions left, odd positions right). Filter coefficients are single
 * precision, the filtering itself runs in double precision.
 */
#ifndef TQ58_SOUND_EFFECTS_H
#define TQ58_SOUND_EFFECTS_H

#define EQ_BAND_NUM 10
#define EQ_STYLE_NUM 7
/* A preset: the preamp in dB, then the ten band gains. */
#define EQ_PRESET_LEN (1 + EQ_BAND_NUM)
/* Entries of a preset table given to eq_apply_preset. */
#define EQ_PRESET_NUM 10

/* Input formats of sound_effects_process. */
enum sound_effects_format_e {
    SOUND_EFFECTS_PCM16 = 0, /* 16-bit LE, widened to the upper half of 32 bits */
    SOUND_EFFECTS_PCM24 = 1, /* packed 24-bit LE (3 bytes), widened to 32 bits */
    SOUND_EFFECTS_PCM32 = 2, /* 32-bit integers (also any unknown code) */
    SOUND_EFFECTS_FLOAT = 3, /* 32-bit floats, full scale +-1.0 */
};

/* Parameter types of sound_effects_set_param. */
enum sound_effects_param_e {
    SOUND_EFFECTS_BASS = 1,     /* amount in percent, 0 = off */
    SOUND_EFFECTS_TREBLE = 2,   /* amount in percent, 0 = off */
    SOUND_EFFECTS_WIDTH = 3,    /* value x 0.7 / 100 becomes the width factor, 0 = off */
    SOUND_EFFECTS_LOUDNESS = 4, /* any value above 0 switches the compressor on */
};

/* One equaliser band as the chain holds it. */
typedef struct eq_band {
    int centre_hz;
    float gain_db;
    float q;
    int enabled;    /* 1 when the gain lies outside -0.01 .. +0.01 dB */
    float b0, b1, b2; /* feed-forward, divided by a0 */
    float c1, c2;     /* -a1/a0 and -a2/a0: feedback terms, added */
} eq_band_t;

/* Runs the chain on one block of `bytes` input bytes in `format`
 * (sound_effects_format_e) at `sample_rate` Hz and writes 32-bit samples
 * to `output`, which must hold the converted block: 2 x bytes for 16-bit,
 * bytes / 3 x 4 for packed 24-bit, bytes otherwise. Returns the number of
 * bytes written; 0 for a missing buffer or an empty block. A rate that is
 * not positive keeps the rate the filters were designed for. */
int sound_effects_process(const void *input, void *output, int bytes, int format, int sample_rate);

/* Loads style 0..6 (0 JAZZ, 1 ROCK, 4 POP, 6 CLASSICAL) into the band
 * table; any other value changes nothing. Always prints "set eq style %d". */
void set_eq_style(int style);
/* Stores one band (index 0..9) and recomputes it; other indexes do nothing. */
void eq_set_band(int index, int centre_hz, float gain_db, float q);
/* Recomputes one band (index 0..9) from its stored values and the stored rate. */
void eq_update_band(int index);
/* Stores the preamp gain and its linear factor 10^(|gain|/20). */
void eq_set_preamp(float gain_db);
/* Entry `index` (0..9) of a table of EQ_PRESET_NUM presets: preamp and the
 * ten gains at the standard centres with Q 0.7. Nothing for a missing table
 * or an index outside 0..9. */
void eq_apply_preset(int index, const float (*presets)[EQ_PRESET_LEN]);
/* Preamp 0 dB; every band at its standard centre, 0 dB, Q 0.7, disabled. */
void eq_reset(void);
/* Sets one enhancer parameter (sound_effects_param_e); others do nothing. */
void sound_effects_set_param(int type, int value);

/* 2147483647 above, -2147483648 below, else truncated toward zero (NaN: 0). */
int clamp_to_int32(double value);

/* ---- looking at the configuration ---- */

/* A copy of band `index` (0..9): 0, or -1 for another index or no `out`. */
int eq_get_band(int index, eq_band_t *out);
/* The rate the filters are designed for (44100 at start). */
int sound_effects_get_rate(void);
/* The stored preamp gain in dB. */
float eq_get_preamp(void);

#endif
