/*
 * pcm.cc - codewords out of the input blocks and 16-bit frames out of the
 * decoder's samples.
 */
#include "hdxdec_pcm.h"

namespace hdxdec {

void block_codewords(const unsigned char block[kBlockBytes], uint32_t codewords[2])
{
    for (unsigned w = 0; w < 2; w++)
        codewords[w] = static_cast<uint32_t>(block[3 * w]) << 16 |
                       static_cast<uint32_t>(block[3 * w + 1]) << 8 | block[3 * w + 2];
}

int16_t sample16(int32_t sample24)
{
    // Arithmetic since C++20; a 24-bit value shifted by 8 always fits.
    return static_cast<int16_t>(sample24 >> 8);
}

void interleave16(const int32_t left[kFramesPerBlock], const int32_t right[kFramesPerBlock],
                  int16_t out[2 * kFramesPerBlock])
{
    for (unsigned i = 0; i < kFramesPerBlock; i++) {
        out[2 * i] = sample16(left[i]);
        out[2 * i + 1] = sample16(right[i]);
    }
}

}  // namespace hdxdec
