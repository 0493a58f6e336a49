/*
 * The DSD byte regroupings and the block level meter against plain
 * references computed here: byte permutations of random data, and mean
 * absolute levels looked up in a table built from the logarithm.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dsd_pack.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One row of a table that lets a single test drive every regrouping through the same call. The
// order is applied to each 8-byte group separately, so with {4, 5, 0, 1, ...} output byte 8 is
// input byte 12.
struct Regrouping {
    const char *name;
    std::function<void(void *dst, const void *src, int bytes)> run;
    int order[8]; /* output byte k takes input byte order[k] */
};

const Regrouping k_regroupings[] = {
    {"pair_interleave", dsd_pair_interleave, {0, 1, 4, 5, 2, 3, 6, 7}},
    {"pair_interleave_rev", dsd_pair_interleave_rev, {4, 5, 0, 1, 6, 7, 2, 3}},
    {"byte_deinterleave",
     [](void *dst, const void *src, int bytes) {
         // The deinterleave takes no source, so the input is copied into dst first. The in-place
         // run passes the same buffer twice, which memmove allows, and a negative count must
         // become 0 before the cast, or -8 would turn into a huge size.
         std::memmove(dst, src, bytes > 0 ? static_cast<size_t>(bytes) : 0);
         dsd_byte_deinterleave(dst, bytes);
     },
     {6, 4, 2, 0, 7, 5, 3, 1}},
};

Bytes random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

TEST(DsdRegroup, SpecimenGroups)
{
    Bytes in = {0, 1, 2, 3, 4, 5, 6, 7}, out(8);
    dsd_pair_interleave(out.data(), in.data(), 8);
    EXPECT_EQ(out, (Bytes{0, 1, 4, 5, 2, 3, 6, 7}));
    dsd_pair_interleave_rev(out.data(), in.data(), 8);
    EXPECT_EQ(out, (Bytes{4, 5, 0, 1, 6, 7, 2, 3}));
    // This call overwrites its input, so it has to come after the two that read it.
    dsd_byte_deinterleave(in.data(), 8);
    EXPECT_EQ(in, (Bytes{6, 4, 2, 0, 7, 5, 3, 1}));
}

TEST(DsdRegroup, EveryWholeGroupAndNothingElse)
{
    /* Byte counts: none, negative, less than a group, whole groups, a
     * DSF block, and whole groups with a partial one behind them. */
    const int sizes[] = {0, -8, 7, 8, 16, 4096, 4100, 8190};
    for (const auto &rg : k_regroupings) {
        for (int size : sizes) {
            size_t n = size > 0 ? static_cast<size_t>(size) : 0;
            // The 16 bytes past n give an overrun somewhere to show up. The seed comes from the
            // size alone, so a failing size fails again with the same bytes.
            Bytes in = random_bytes(n + 16, static_cast<unsigned>(size) + 1);
            // Starting both buffers from one filler value means that bytes which should not be
            // written are compared too.
            Bytes out(in.size(), 0xa5);
            Bytes expect = out;
            // Only whole groups are expected to change: 4100 bytes make 512 groups, and the last 4
            // bytes stay as they were.
            for (size_t g = 0; g + 8 <= n; g += 8)
                for (size_t k = 0; k < 8; k++)
                    expect[g + k] = in[g + static_cast<size_t>(rg.order[k])];
            if (std::string(rg.name) == "byte_deinterleave")
                for (size_t i = n / 8 * 8; i < n; i++)
                    expect[i] = in[i]; /* copied in by the wrapper, then left alone */
            rg.run(out.data(), in.data(), size);
            EXPECT_EQ(out, expect) << rg.name << " on " << size << " bytes";

            Bytes in_place = in;
            rg.run(in_place.data(), in_place.data(), size);
            Bytes expect_in_place = in;
            // In place, the bytes behind the last whole group must keep the input's values for all
            // three functions. For 8190 bytes the regrouped part ends at 8184.
            std::copy(expect.begin(), expect.begin() + static_cast<long>(n / 8 * 8), expect_in_place.begin());
            EXPECT_EQ(in_place, expect_in_place) << rg.name << " in place on " << size << " bytes";
        }
    }
}

TEST(LevelTable, TwentyLogOfTheIndexToSixDecimals)
{
    EXPECT_EQ(level_db_table[0], -70.0);
    EXPECT_EQ(level_db_table[1], -60.205999);
    EXPECT_EQ(level_db_table[16], -36.123599);
    EXPECT_EQ(level_db_table[512], -6.0206);
    EXPECT_EQ(level_db_table[1023], -0.008486);
    // Index 0 has no logarithm and holds the chosen floor of -70, so the formula is checked from 1
    // on.
    for (int i = 1; i < LEVEL_DB_TABLE_SIZE; i++) {
        double ref = std::round(20.0 * std::log10(i / 1024.0) * 1e6) / 1e6;
        ASSERT_NEAR(level_db_table[i], ref, 1e-9) << i;
        if (i > 1) {
            ASSERT_GT(level_db_table[i], level_db_table[i - 1]) << i;
        }
    }
}

TEST(LevelTable, LookupTruncatesAndClamps)
{
    // The fraction is dropped, so 16.9 reads entry 16, and 5000 reads the last entry. NaN compares
    // false with every number and has no defined integer value, so it must reach the floor before
    // an index is made from it.
    struct Case {
        double level;
        double db;
    } cases[] = {
        {-5.0, -70.0},       {0.0, -70.0},      {0.99, -70.0},  {1.0, -60.205999},
        {16.9, -36.123599},  {512.7, -6.0206},  {1023.0, -0.008486},
        {5000.0, -0.008486}, {NAN, -70.0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(level_to_db(c.level), c.db) << c.level;
}

/* A block of interleaved stereo in the layout for `bits`, samples given on
 * the 16-bit scale for 16 bits and as whole 32-bit words otherwise. */
Bytes block(int bits, const std::vector<int64_t> &samples)
{
    Bytes b;
    for (int64_t s : samples) {
        if (bits == 16) {
            auto v = static_cast<int16_t>(s);
            b.insert(b.end(), reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 2);
        } else {
            // 24-bit samples take this path too, as 4-byte words with the sample in the upper
            // bits.
            auto v = static_cast<int32_t>(s);
            b.insert(b.end(), reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 4);
        }
    }
    return b;
}

/* The meter's reading computed the plain way: the mean magnitude on the
 * 16-bit scale as a fraction of 32768, in 1024 steps, in whole dB. */
void reference_level(int bits, const std::vector<int64_t> &samples, int &left, int &right)
{
    double sum[2] = {0, 0};
    size_t frames = samples.size() / 2;
    for (size_t i = 0; i < frames * 2; i++) {
        // The shift comes before the magnitude and rounds down, so 0xffff counts as 0 but -1
        // counts as 1. The 64-bit magnitude holds 32768 for the lowest sample.
        int64_t s = bits == 16 ? samples[i] : (static_cast<int64_t>(static_cast<int32_t>(samples[i])) >> 16);
        sum[i % 2] += static_cast<double>(std::llabs(s));
    }
    int out[2];
    for (int ch = 0; ch < 2; ch++) {
        // A mean of 16384 gives index 512. At least one frame is needed, since the sum is divided
        // by the frame count.
        double index = std::floor(sum[ch] / static_cast<double>(frames) / 32768.0 * 1024.0);
        if (index > 1023)
            index = 1023;
        // The cast drops the fraction toward zero: index 16 is -36.12 dB and reads -36, and index
        // 1023 reads 0.
        out[ch] = index < 1 ? -70 : static_cast<int>(20.0 * std::log10(index / 1024.0));
    }
    left = out[0];
    right = out[1];
}

TEST(BlockLevel, TableOfBlocks)
{
    struct Case {
        const char *what;
        int bits;
        std::vector<int64_t> samples; /* L R L R ... */
        int left, right;              /* -999: from the reference */
    };
    // The full-scale square would average to about zero if signs were kept; its mean magnitude of
    // 32767.5 gives index 1023, so 0 dB.
    std::vector<Case> cases = {
        {"half and 1/64 of full scale", 16, {16384, 512, -16384, -512}, -6, -36},
        {"full-scale square", 16, {32767, -32768, -32768, 32767}, 0, 0},
        {"silence", 16, {0, 0, 0, 0, 0, 0}, -70, -70},
        {"24-bit in words", 24, {16384 << 16, 512 << 16, -(16384 << 16), -(512 << 16)}, -6, -36},
        {"32-bit full scale", 32, {INT32_MAX, INT32_MIN, INT32_MIN, INT32_MAX}, 0, 0},
        {"below one step", 32, {0xffff, -1, 0xffff, -1}, -70, -70},
        {"one step", 16, {32, 0, 32, 0}, -60, -70},
    };
    std::mt19937 rng(3);
    for (int bits : {16, 24, 32}) {
        for (int n : {1, 7, 441}) {
            Case c{"random", bits, {}, -999, -999};
            for (int i = 0; i < 2 * n; i++) {
                int64_t s = static_cast<int32_t>(rng());
                // In the wide formats the right channel is 16 times smaller, about 24 dB down, so
                // swapped channels would not pass.
                c.samples.push_back(bits == 16 ? (s >> 16) : s >> (i % 2 ? 4 : 0));
            }
            cases.push_back(c);
        }
    }
    for (const auto &c : cases) {
        // No reading is above 0, so a result left at 1 shows that the meter did not write it.
        int left = 1, right = 1, ref_l = c.left, ref_r = c.right;
        if (ref_l == -999)
            reference_level(c.bits, c.samples, ref_l, ref_r);
        Bytes b = block(c.bits, c.samples);
        pcm_block_level_db(b.data(), static_cast<int>(b.size()), c.bits, &left, &right);
        EXPECT_EQ(left, ref_l) << c.what << " (" << c.bits << " bits, " << c.samples.size() << ")";
        EXPECT_EQ(right, ref_r) << c.what << " (" << c.bits << " bits, " << c.samples.size() << ")";
    }
}

TEST(BlockLevel, UndefinedBlocksReadAsSilence)
{
    Bytes b = block(16, {32767, 32767, 32767, 32767});
    struct Case {
        // The samples are full scale, so measuring them would read near 0 instead of -70. 3 and 7
        // bytes are each one short of a stereo frame at their width.
        int bytes, bits;
    } cases[] = {{static_cast<int>(b.size()), 8}, {static_cast<int>(b.size()), 20}, {3, 16}, {7, 32}, {0, 16}, {-4, 16}};
    for (const auto &c : cases) {
        int left = 1, right = 1;
        pcm_block_level_db(b.data(), c.bytes, c.bits, &left, &right);
        EXPECT_EQ(left, -70) << c.bytes << " bytes at " << c.bits;
        EXPECT_EQ(right, -70) << c.bytes << " bytes at " << c.bits;
    }
    int left = 1;
    // The size and width are valid here, so the null block alone must give silence, and a null
    // right output must not stop the left one from being written.
    pcm_block_level_db(nullptr, 16, 16, &left, nullptr);
    EXPECT_EQ(left, -70);
}

} // namespace
