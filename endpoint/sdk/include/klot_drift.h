/*
 * klot_drift.h - the endpoint's signal processing: drift correction that
 * keeps playback locked to the core's clock, the drift-corrected stream
 * reader, DSD-over-PCM and DCS packing, dither, PCM gain and the conversion
 * of an attenuation to a linear gain.
 *
 * A correction c (samples per channel) > 0 drops c samples from the next
 * buffer (n + c are read, n delivered); c < 0 inserts -c samples; 0 is a
 * plain read. DSD corrections are multiples of 8.
 */
#ifndef KLOT_DRIFT_H
#define KLOT_DRIFT_H

#include <stdbool.h>
#include <stdint.h>

#include "klot_log.h"
#include "klot_stream.h"

KC_EXTERN_C_BEGIN

#define KLOT__DRIFT_HISTORY 1000

/* Owned by the output for one setup; all times in nanoseconds. */
typedef struct KLOT__DriftCorrection {
    bool active; /* set by the first reading with the reset flag */
    KLOT__Log *log;
    KLOT__StreamFormat format;
    int64_t remote_base, local_base;
    int64_t remote_now, local_now;
    int64_t applied;        /* corrections returned since the reset, in samples */
    int64_t warmup_samples; /* samples counted during the warm-up */
    int64_t history[KLOT__DRIFT_HISTORY];
    int64_t error_sum;
    int32_t count, index;
} KLOT__DriftCorrection;

KC_API void KLOT__drift_correction_init(KLOT__DriftCorrection *state, KLOT__Log *log,
                                        const KLOT__StreamFormat *format);
/* A clock reading: the remote clock is local_time + remote_time. The low
 * byte of reset starts over. */
KC_API void KLOT__drift_correction_set_remote_time(KLOT__DriftCorrection *state,
                                                   int64_t local_time, int64_t remote_time,
                                                   int reset);
/* The correction for the next buffer of the given samples per channel.
 * Never more than the buffer can take: PCM segments keep at least 4
 * samples, DSD segments at least 17 bits. */
KC_API int64_t KLOT__drift_correction_compute_correction(KLOT__DriftCorrection *state,
                                                         int64_t samples);
/* Fills the buffer with n samples per channel from the stream position,
 * reading n + c and dropping or inserting as the correction says (a
 * correction larger than the buffer can take is limited as above). The
 * stream read's status. The marks are the stream's (valid until its next
 * read), their offsets moved to the delivered buffer. */
KC_API int KLOT__read_stream_with_drift_correction(KLOT__Stream *stream, int64_t position,
                                                   void *buffer, int32_t n, int64_t c,
                                                   KLOT__StreamMark **out_marks,
                                                   int32_t *out_mark_count);

/* DoP in 24-bit frames: per group 2 bytes of every channel (first bytes of
 * all channels, then second bytes), count DSD samples per channel (count /
 * 16 groups). Marker state 1: the next group is marked 0x05, else 0xFA;
 * the state for the next call is written back. */
KC_API void KLOT__pack_dop_samples(const KLOT__StreamFormat *format, const uint8_t *dsd,
                                   uint8_t *out, int32_t count, uint8_t *marker_state);
/* The same frames in 32-bit containers with a zero low byte; count is the
 * input size in bytes (count / (2 x channels) groups). */
KC_API void KLOT__pack_dop_samples_32(const KLOT__StreamFormat *format, const uint8_t *dsd,
                                      uint8_t *out, int32_t count, uint8_t *marker_state);
/* 24-bit frames as KLOT__pack_dop_samples with the constant marker 0xAA. */
KC_API void KLOT__pack_dcs_samples(const KLOT__StreamFormat *format, const uint8_t *dsd,
                                   uint8_t *out, int32_t count);

/* One dither value from the process-wide generator. */
KC_API int32_t KLOT__dither(void);
/* Scale packed little-endian samples in place, with dither and rounding.
 * A gain of 1.0 (or not finite) or a count below 1 leaves them alone. */
KC_API void KLOT__pcm_gain_16(void *samples, double gain, int32_t count);
KC_API void KLOT__pcm_gain_24(void *samples, double gain, int32_t count);
KC_API void KLOT__pcm_gain_32(void *samples, double gain, int32_t count);
/* 1.0 for 0 dB or more, else 10^(dB / 20). */
KC_API double KLOT__db_attenuation_to_linear_gain(double db);

KC_EXTERN_C_END

#endif
