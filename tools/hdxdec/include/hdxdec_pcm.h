/*
 * hdxdec_pcm.h - the stream formats of hdxdec: 6-byte blocks of two
 * big-endian 24-bit codewords in, 16 bytes of interleaved 16-bit stereo out.
 * Inline, as they run for every block.
 */
#ifndef HDXDEC_PCM_H
#define HDXDEC_PCM_H

#include <cstdint>

namespace hdxdec {

constexpr unsigned kBlockBytes = 6;
constexpr unsigned kFramesPerBlock = 4;
constexpr unsigned kOutBytes = kFramesPerBlock * 2 * sizeof(int16_t);

/* The two codewords of a block, each in the low 24 bits, upper bits zero. */
inline void block_codewords(const unsigned char block[kBlockBytes], uint32_t codewords[2])
{
    for (unsigned w = 0; w < 2; w++)
        codewords[w] = static_cast<uint32_t>(block[3 * w]) << 16 |
                       static_cast<uint32_t>(block[3 * w + 1]) << 8 | block[3 * w + 2];
}

/* A decoder sample as 16 bits: shifted right arithmetically by 8 (as every
 * right shift of a signed value is since C++20), no rounding, dither or
 * clipping. */
inline int16_t sample16(int32_t sample24)
{
    return static_cast<int16_t>(sample24 >> 8);
}

/* Four frames in order, each left then right, in 16 bits. */
inline void interleave16(const int32_t left[kFramesPerBlock], const int32_t right[kFramesPerBlock],
                         int16_t out[2 * kFramesPerBlock])
{
    for (unsigned i = 0; i < kFramesPerBlock; i++) {
        out[2 * i] = sample16(left[i]);
        out[2 * i + 1] = sample16(right[i]);
    }
}

}  // namespace hdxdec

#endif
