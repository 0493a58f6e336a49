/*
 * klot_stream.h - the timed sample stream and the stream format.
 *
 * The stream is the queue between the scripts that receive audio from the
 * core and the output's playback thread. A writer queues packets of samples
 * stamped with their position on the stream's sample clock; a reader takes
 * windows of samples by position and gets silence where no packet covers
 * the window. The stream is reference-counted, bounded by a capacity in
 * samples, and recycles its packet records and data buffers through two
 * pools of up to 100 entries each.
 *
 * Sample layout: PCM frames interleaved, each sample little-endian in
 * bits / 8 bytes. DSD: per channel one byte holds 8 consecutive samples,
 * earliest in the most significant bit, the channels' bytes interleaved.
 * Silence is byte 0 for PCM and 0x69 for DSD.
 */
#ifndef KLOT_STREAM_H
#define KLOT_STREAM_H

#include <stdbool.h>
#include <stdint.h>

#include "kc_alloc.h"
#include "klot_log.h"

KC_EXTERN_C_BEGIN

enum {
    KLOT__SAMPLE_TYPE_PCM = 0,
    KLOT__SAMPLE_TYPE_DSD = 1,
};

enum {
    KLOT__SAMPLE_SUBTYPE_NONE = 0,
    KLOT__SAMPLE_SUBTYPE_MQA = 1,
    KLOT__SAMPLE_SUBTYPE_MQA_CORE = 2,
};

struct KLOT__StreamFormat {
    int32_t sample_type;     /* KLOT__SAMPLE_TYPE_* */
    int32_t sample_rate;     /* per channel; for DSD the bit rate */
    int32_t bits_per_sample; /* 16, 24 or 32 for PCM; 1 for DSD */
    int32_t channels;
    int32_t sample_subtype; /* KLOT__SAMPLE_SUBTYPE_* */
    int32_t mqa_original_sample_rate;
};
typedef struct KLOT__StreamFormat KLOT__StreamFormat;

typedef struct KLOT__Stream KLOT__Stream;

/* A queued packet, and what KLOT__stream_consume_packet hands out: the
 * caller then owns the data buffer and gives it back with
 * KLOT__stream_destroy_packet. */
typedef struct KLOT__StreamPacket {
    int64_t position; /* in samples */
    void *data;
    int32_t samples;
    double a, b; /* the writer's two numbers, handed back with reads */
    struct KLOT__StreamPacket *next;
    int64_t data_size; /* the size of the data buffer, which may exceed the samples' */
} KLOT__StreamPacket;

/* Where a packet's first delivered sample lies in a read's buffer (in
 * samples per channel), with the packet's two numbers: 24 bytes. */
typedef struct KLOT__StreamMark {
    int32_t offset;
    double a, b;
} KLOT__StreamMark;

typedef struct KLOT__StreamStats {
    uint32_t write_count;
    uint32_t read_count;
    uint64_t samples_in;
    uint64_t samples_out;
    uint32_t dropout_count;
    uint64_t samples_dropped;
    uint32_t overrun_count;
    uint64_t samples_overrun;
    uint64_t capacity_samples;
    uint64_t fill_samples;
} KLOT__StreamStats;

/* 0; 2 when memory runs out; 5 for a format the stream cannot describe
 * (PCM 16, 24 or 32 bits, DSD 1 bit, 1 to 32 channels, a positive rate)
 * or a capacity that is not positive or needs more than 2^31 bytes. */
KC_API int KLOT__stream_new(const KC__Allocator *allocator, KLOT__Log *log,
                            const KLOT__StreamFormat *format, int64_t capacity_samples,
                            KLOT__Stream **out_stream);
KC_API void KLOT__stream_incref(KLOT__Stream *stream);
/* At zero references everything the stream holds is freed. */
KC_API void KLOT__stream_decref(KLOT__Stream *stream);
/* Queues a packet of samples at the position (a packet already at that
 * position makes it a no-op). 0; 2 when memory runs out; 5 for a negative
 * count, a packet larger than the capacity, a position whose end does not
 * fit in 64 bits, or for DSD a position or count not a multiple of 8. The
 * queue is unchanged on failure. */
KC_API int KLOT__stream_write(KLOT__Stream *stream, int64_t position, double a, double b,
                              const void *data, int32_t samples);
/* As KLOT__stream_write, the data holding only the channels whose bit is
 * set in the mask (in channel order, frame by frame); the others are
 * silence. A mask of -1 is a plain write. */
KC_API int KLOT__stream_write_chmap(KLOT__Stream *stream, int64_t position, double a, double b,
                                    const void *data, int32_t samples, int32_t channel_mask);
/* Fills the buffer with the window [position, position + samples); missing
 * samples are silence and counted as dropouts. The marks stay owned by the
 * stream and are valid until its next read or clear. 0, or 5 for a window
 * the stream cannot address (negative count, end past 64 bits, DSD not on
 * byte bounds); the buffer is then untouched. */
KC_API int KLOT__stream_read(KLOT__Stream *stream, int64_t position, void *buffer, int32_t samples,
                             KLOT__StreamMark **out_marks, int32_t *out_mark_count);
/* Takes the oldest packet whole; when none is queued waits once for a
 * write or a cancel; still none: 6. */
KC_API int KLOT__stream_consume_packet(KLOT__Stream *stream, KLOT__StreamPacket *out_packet);
KC_API void KLOT__stream_cancel_consume_packet(KLOT__Stream *stream);
/* Gives a consumed packet's data buffer back to the pool. */
KC_API void KLOT__stream_destroy_packet(KLOT__Stream *stream, KLOT__StreamPacket *packet);
/* Drops every queued packet, frees the mark array and empties both pools. */
KC_API void KLOT__stream_clear(KLOT__Stream *stream);
KC_API void KLOT__stream_get_stats(KLOT__Stream *stream, KLOT__StreamStats *out_stats);
KC_API const KLOT__StreamFormat *KLOT__stream_format(KLOT__Stream *stream);
KC_API int64_t KLOT__stream_get_sample_capacity(KLOT__Stream *stream);

/* Sample type, rate, bits and channels equal. */
KC_API bool KLOT__stream_format_equals(const KLOT__StreamFormat *a, const KLOT__StreamFormat *b);
/* PCM: samples x channels x bits / 8; DSD: channels x (samples / 8); 0 for
 * another sample type or a negative count. */
KC_API int64_t KLOT__stream_format_compute_buffer_size(const KLOT__StreamFormat *format,
                                                       int64_t samples);
/* Silence (nothing for an invalid sample type). */
KC_API void KLOT__stream_format_zero_fill(const KLOT__StreamFormat *format, void *buffer,
                                          int64_t samples);
/* "pcm 44100/16/2" into a buffer of 128 bytes; returns the buffer. */
KC_API char *KLOT__stream_format_to_string(const KLOT__StreamFormat *format, char *text);
KC_API int64_t KLOT__stream_format_samples_to_ns(const KLOT__StreamFormat *format,
                                                 int64_t samples);
/* For DSD cut toward zero to a multiple of 8. */
KC_API int64_t KLOT__stream_format_ns_to_samples(const KLOT__StreamFormat *format, int64_t ns);
/* Copies frames x channels samples, widening each by zero low-order bytes
 * (16 to 24 or 32, 24 to 32); equal widths are copied as they are and a
 * narrower target keeps the high-order bytes. 0, or 5 when the sample types
 * or channel counts differ or a format is invalid. */
KC_API int KLOT__stream_format_repack(const KLOT__StreamFormat *source_format, const void *source,
                                      const KLOT__StreamFormat *target_format, void *target,
                                      int64_t frames);

KC_EXTERN_C_END

#endif
