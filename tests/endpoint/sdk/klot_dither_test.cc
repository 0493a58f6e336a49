// The dither generator in blocks and the PCM gain built on it give exactly
// the values of the plain value-by-value forms: a reference written out
// here from the generator's step and the gain's formula, over many seeds,
// counts around the block size, gains and sample widths.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <cmath>
#include <random>
#include <vector>

#include "klot_dither.h"
#include "klot_drift.h"

namespace {

int32_t reference_step(int32_t x)
{
    return int32_t((uint32_t(x) & ~7u) ^ uint32_t(x >> 3) ^ ((uint32_t(x) << 28) & 0x70000000u));
}

int32_t reference_value(int32_t *state)
{
    const int32_t first = reference_step(*state), second = reference_step(first);
    *state = second;
    return int32_t(uint32_t(first) - uint32_t(second));
}

/* The process-wide generator's word as the reference keeps it: the gain
 * calls of this binary are the only users, from its seed on. */
int32_t g_reference_state = 0x3FFFFFFF;

int64_t reference_gain_word(double gain)
{
    const double gd = gain * 2147483647.0;
    return gd <= -2147483648.0 ? INT32_MIN : gd >= 2147483647.0 ? INT32_MAX : int64_t(gd);
}

/* Packed little-endian samples of the width, scaled one after another. */
void reference_gain(std::vector<uint8_t> &bytes, int bits, double gain, int32_t count)
{
    if (count < 1 || gain == 1.0 || !std::isfinite(gain))
        return;
    const int64_t g = reference_gain_word(gain);
    const int unit = bits / 8;
    for (int32_t i = 0; i < count; ++i) {
        uint32_t raw = 0;
        for (int b = 0; b < unit; ++b)
            raw |= uint32_t(bytes[size_t(i * unit + b)]) << (8 * b + 32 - bits);
        const int64_t x = int32_t(raw);
        const int64_t d = reference_value(&g_reference_state);
        int64_t v;
        if (bits == 32)
            v = (x * g + d + (int64_t(1) << 30)) / (int64_t(1) << 31);
        else
            v = (x * g + d * (int64_t(1) << (32 - bits))) / (int64_t(1) << 31) +
                (bits == 16 ? 1 << 15 : 1 << 7);
        v = v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v;
        for (int b = 0; b < unit; ++b)
            bytes[size_t(i * unit + b)] = uint8_t(uint32_t(int32_t(v)) >> (8 * b + 32 - bits));
    }
}

const int32_t kCounts[] = {0,    1,    3,    511,  512,  513,  1023, 1024,
                           1025, 1536, 1920, 4099, 7680, 8192, 15000};

} // namespace

TEST(KlotDitherBlocks, SameValuesAndWordAsOneByOne)
{
    std::mt19937 random(20261215);
    std::vector<int32_t> seeds = {0x3FFFFFFF, 0, 1, -1, INT32_MIN, INT32_MAX, 0x12345678};
    for (int i = 0; i < 200; ++i)
        seeds.push_back(int32_t(random()));
    std::vector<int32_t> counts(std::begin(kCounts), std::end(kCounts));
    for (int i = 0; i < 20; ++i)
        counts.push_back(int32_t(random() % 20000));
    for (int32_t seed : seeds)
        for (int32_t count : counts) {
            std::vector<int32_t> want(static_cast<size_t>(count));
            int32_t end = seed;
            for (int32_t &v : want)
                v = reference_value(&end);
            for (auto fill : {klot::dither_fill, klot::dither_fill_portable}) {
                std::vector<int32_t> got(size_t(count) + 1, 0x5A5A5A5A);
                int32_t state = seed, reference = end;
                fill(&state, got.data(), count);
                ASSERT_EQ(std::vector<int32_t>(got.begin(), got.end() - 1), want)
                    << "seed " << seed << ", count " << count;
                ASSERT_EQ(got.back(), 0x5A5A5A5A) << "nothing written past the count";
                ASSERT_EQ(state, end) << "seed " << seed << ", count " << count;
                /* The value-by-value form goes on from there. */
                ASSERT_EQ(klot::dither_next(&state), reference_value(&reference));
            }
        }
}

TEST(KlotDitherBlocks, GainSameAsTheFormulaSampleBySample)
{
    std::mt19937 random(35);
    const double gains[] = {0.5,  0.0,  0.999, 1e-9, 0.70710678, 0.25, 2.0, 1.0,
                            -0.3, -1.0, -2.0,  0.1,  0.999999999};
    /* Extreme samples mixed into random ones, so that the saturating cases
     * (negative gains at full scale) come up. */
    auto fill = [&](std::vector<uint8_t> &bytes) {
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(random());
        for (size_t i = 0; i + 4 <= bytes.size(); i += 64) {
            bytes[i] = bytes[i + 1] = bytes[i + 2] = 0;
            bytes[i + 3] = 0x80;
        }
    };
    for (int round = 0; round < 3; ++round)
        for (int bits : {16, 24, 32})
            for (double gain : gains)
                for (int32_t count : kCounts)
                    for (size_t offset : {size_t(0), size_t(1)}) {
                        const size_t size = size_t(count) * size_t(bits / 8);
                        std::vector<uint8_t> buffer(size + offset + 4);
                        fill(buffer);
                        std::vector<uint8_t> want(buffer.begin() + long(offset),
                                                  buffer.begin() + long(offset + size));
                        reference_gain(want, bits, gain, count);
                        uint8_t *p = buffer.data() + offset;
                        if (bits == 16)
                            KLOT__pcm_gain_16(p, gain, count);
                        else if (bits == 24)
                            KLOT__pcm_gain_24(p, gain, count);
                        else
                            KLOT__pcm_gain_32(p, gain, count);
                        ASSERT_EQ(std::vector<uint8_t>(p, p + size), want)
                            << bits << " bits, gain " << gain << ", count " << count
                            << ", offset " << offset;
                    }
    /* The single values continue from the word the gains left. */
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(KLOT__dither(), reference_value(&g_reference_state));
}
