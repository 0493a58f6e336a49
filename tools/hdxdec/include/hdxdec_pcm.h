/*
 * hdxdec_pcm.h - the stream formats of hdxdec: 6-byte blocks of two
 * big-endian 24-bit codewords in, 16 bytes of interleaved 16-bit stereo out.
 */
#ifndef HDXDEC_PCM_H
#define HDXDEC_PCM_H

#include <cstdint>

namespace hdxdec {

constexpr unsigned kBlockBytes = 6;
constexpr unsigned kFramesPerBlock = 4;
constexpr unsigned kOutBytes = kFramesPerBlock * 2 * sizeof(int16_t);

/* The two codewords of a block, each in the low 24 bits, upper bits zero. */
void block_codewords(const unsigned char block[kBlockBytes], uint32_t codewords[2]);

/* A decoder sample as 16 bits: shifted right arithmetically by 8, no
 * rounding, dither or clipping. */
int16_t sample16(int32_t sample24);

/* Four frames in order, each left then right, in 16 bits. */
void interleave16(const int32_t left[kFramesPerBlock], const int32_t right[kFramesPerBlock],
                  int16_t out[2 * kFramesPerBlock]);

}  // namespace hdxdec

#endif
