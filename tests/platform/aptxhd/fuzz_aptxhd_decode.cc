/*
 * fuzz_aptxhd_decode.cc - arbitrary bytes through one decoder state: init,
 * every whole 6-byte block decoded, destroy. Every call must give four
 * 24-bit samples a channel, whatever the bytes.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "aptxhd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    void *state = std::malloc(SizeofAptxhdbtdec());
    if (!state || aptxhdbtdec_init(state, 0) != 0)
        std::abort();
    for (size_t at = 0; at + 6 <= size; at += 6) {
        const uint8_t *p = data + at;
        // The upper bits of each word carry input bytes too: they must not
        // matter.
        const uint32_t words[2] = {
            static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[0]) << 16 |
                static_cast<uint32_t>(p[1]) << 8 | p[2],
            static_cast<uint32_t>(p[3]) << 16 | static_cast<uint32_t>(p[4]) << 8 | p[5],
        };
        int32_t left[4], right[4];
        aptxhdbtdec_decodestereo(state, left, right, words);
        for (int i = 0; i < 4; i++)
            if (left[i] < -8388608 || left[i] > 8388607 || right[i] < -8388608 || right[i] > 8388607)
                std::abort();
    }
    aptxhdbtdec_destroy(state);
    std::free(state);
    return 0;
}
