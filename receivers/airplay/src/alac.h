/*
 * alac.h - the receiver's Apple Lossless decoder: one frame at a time into
 * interleaved PCM in the caller's buffer. A decoder is made per stream,
 * given the stream's parameters (from the SDP format line, or from an
 * 'alac' atom), and then used by one thread only.
 *
 * The decoder never reads past its input nor writes past the caller's
 * capacity; a frame it cannot decode gives -1 and leaves the output as it
 * was. Its few messages go to standard error, each at most once per
 * decoder.
 */
#ifndef TQ58_AIRPLAY_ALAC_H
#define TQ58_AIRPLAY_ALAC_H

#include <cstdint>

/* The longest frame a decoder takes (samples per channel). */
#define ALAC_MAX_FRAME_LENGTH 65536

struct alac_decoder {
    /* the bit reader of the frame in progress */
    const uint8_t *input;
    int input_bit;

    int sample_size;     /* output bits per sample, from the creation */
    int channels;        /* output channels, from the creation (1 or 2) */
    int bytes_per_frame; /* sample_size / 8 x channels */

    int32_t *predict_error_a, *predict_error_b;
    int32_t *output_samples_a, *output_samples_b;
    int32_t *uncompressed_bytes_a, *uncompressed_bytes_b;

    /* the stream's configuration, in the format's order */
    uint32_t frame_length;
    uint8_t compatible_version;
    uint8_t bit_depth;
    uint8_t rice_history_mult;
    uint8_t rice_initial_history;
    uint8_t rice_parameter_limit;
    uint8_t stream_channels;
    uint16_t max_run;
    uint32_t max_frame_bytes;
    uint32_t avg_bit_rate;
    uint32_t sample_rate;

    /* the length the arrays were allocated for; 0 before */
    uint32_t allocated_length;
    /* messages already printed (bits of alac.cc's message list) */
    unsigned printed;
};

/* A zeroed decoder for sample_size (8, 16, 24 or 32) bits and 1 or 2
 * channels; null for other values. The caller sets the stream fields. */
alac_decoder *alac_create(int sample_size, int channels);
/* The six arrays of frame_length samples: 0, or -1 when frame_length is 0
 * or above ALAC_MAX_FRAME_LENGTH (nothing allocated). */
int alac_allocate_buffers(alac_decoder *d);
/* The stream fields from an 'alac' atom (48 bytes: 24 of atom headers,
 * then the configuration, big-endian), then the arrays: 0 or -1. */
int alac_set_info(alac_decoder *d, const uint8_t *atom);
/* Decodes one frame of input_len bytes into output (at most capacity
 * bytes): the bytes written, or -1 (nothing written). *output_size, when
 * given, is first set to frame_length x bytes_per_frame, then to the
 * frame's own sample count x bytes_per_frame when it carries one. */
int alac_decode_frame(alac_decoder *d, const uint8_t *input, int input_len, void *output,
                      int capacity, int *output_size);
void alac_free(alac_decoder *d);

#endif
