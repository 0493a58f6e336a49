/*
 * aptxhd.h - the aptX HD stereo decoder library libaptxHD.so: one decoder
 * state per stream, fed two 24-bit codewords (6 bytes of the stream) at a
 * time and giving four samples a channel for each pair.
 *
 * A plain C interface: the box links the closed library of the same name
 * instead, so nothing here may change shape.
 *
 * Life of a state: the caller allocates SizeofAptxhdbtdec() bytes,
 * aptxhdbtdec_init prepares them, aptxhdbtdec_decodestereo decodes,
 * aptxhdbtdec_destroy releases what the library holds, and the caller frees
 * the block. A state belongs to one thread at a time; different states are
 * independent.
 *
 * Timing: the output is the decoded stream delayed by 90 samples, which are
 * zero; every call gives exactly four samples a channel, so a stream of n
 * codeword pairs gives 4n samples a channel.
 */
#ifndef APTXHD_H
#define APTXHD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define APTXHD_API __attribute__((visibility("default")))

/* Bytes of one decoder state. */
APTXHD_API size_t SizeofAptxhdbtdec(void);

/*
 * Prepares the state block for a new stream. The mode must be 0 (the only
 * one there is). 0 on success; -1 for a null state, another mode or when
 * the decoder cannot be set up (the block then holds nothing to destroy).
 */
APTXHD_API int aptxhdbtdec_init(void *state, int mode);

/*
 * Decodes one pair of codewords, each in the low 24 bits of its word
 * (codeword 0 first in the stream, most significant byte first; the upper
 * 8 bits are ignored), into four signed 24-bit samples a channel held in
 * 32-bit integers. 0 when the pair decoded; non-zero when it failed its
 * parity check (its four samples a channel are then silence, and the next
 * pair decodes as usual) or the state is not initialised (the outputs are
 * then zero).
 */
APTXHD_API int aptxhdbtdec_decodestereo(void *state, int32_t left[4], int32_t right[4],
                                        const uint32_t codewords[2]);

/* Releases what the library holds in the state and clears it; the block
 * stays the caller's. Harmless on a cleared state. 0. */
APTXHD_API int aptxhdbtdec_destroy(void *state);

/* "major.minor.patch" of the decoding library linked underneath. */
APTXHD_API const char *aptxhdbtdec_version(void);

/* A fixed text naming this library and its own version. */
APTXHD_API const char *aptxhdbtdec_build(void);

#ifdef __cplusplus
}
#endif

#endif
