/*
 * The software gain on PCM blocks: unity, mute, the fixed mode, DSD,
 * scaling with truncation and the limits, for 16-bit, packed 24-bit and
 * 32-bit samples. The volume state is the start-up one (step 100, 0 dB).
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "player_output.h"
#include "vol_manager.h"

namespace {

std::vector<unsigned char> s16(const std::vector<int> &v)
{
    std::vector<unsigned char> b(v.size() * 2);
    for (size_t i = 0; i < v.size(); i++) {
        auto x = static_cast<int16_t>(v[i]);
        memcpy(&b[i * 2], &x, 2);
    }
    return b;
}

// Packs the low three bytes of each value, lowest first, and drops the sign-extension byte: -5 is
// 0xFFFFFFFB and becomes FB FF FF.
std::vector<unsigned char> s24(const std::vector<int> &v)
{
    std::vector<unsigned char> b(v.size() * 3);
    for (size_t i = 0; i < v.size(); i++) {
        auto u = static_cast<uint32_t>(v[i]);
        b[i * 3] = static_cast<unsigned char>(u);
        b[i * 3 + 1] = static_cast<unsigned char>(u >> 8);
        b[i * 3 + 2] = static_cast<unsigned char>(u >> 16);
    }
    return b;
}

std::vector<unsigned char> s32(const std::vector<int64_t> &v)
{
    std::vector<unsigned char> b(v.size() * 4);
    for (size_t i = 0; i < v.size(); i++) {
        auto x = static_cast<int32_t>(v[i]);
        // memcpy keeps the host's byte order and asks no alignment of the byte buffer.
        memcpy(&b[i * 4], &x, 4);
    }
    return b;
}

// The length handed to the gain functions is in bytes, not samples: three 16-bit samples give 6.
int blk(std::vector<unsigned char> &b)
{
    return static_cast<int>(b.size());
}

TEST(Gain, UnityLimitsOnlyTheExtremes)
{
    // The expected values below hold only at step 100, and the volume state is shared by the whole
    // process.
    ASSERT_EQ(get_player_volume(), 100);
    // The limit is symmetric and inclusive: 32700 stays, while -32701 is already pulled in to
    // -32700.
    auto a = s16({32767, -32768, 32700, -32701, 1234, 0});
    apply_software_volume(a.data(), blk(a), 16, 0, 0, DSD_MODE_NATIVE);
    EXPECT_EQ(a, s16({32700, -32700, 32700, -32700, 1234, 0}));

    auto b = s24({8388607, -8388608, 0x123456, -5});
    apply_software_volume(b.data(), blk(b), 24, 0, 0, DSD_MODE_NATIVE);
    EXPECT_EQ(b, s24({8388600, -8388600, 0x123456, -5}));

    // The last two values need more than the 24 significant bits of a float; 123456789 would come
    // back as 123456792, so equality shows that unity does not round samples through single
    // precision.
    auto c = s32({2147483647, -2147483648LL, 123456789, -987654321});
    apply_software_volume(c.data(), blk(c), 32, 0, 0, DSD_MODE_NATIVE);
    EXPECT_EQ(c, s32({2147483600, -2147483600, 123456789, -987654321}));
}

TEST(Gain, ScalingTruncatesTowardZeroAndLimits)
{
    struct Case {
        float db;
        std::vector<int> in, out;
    };
    /* -25 dB: divide by 10^1.25 = 17.7828 */
    for (const Case &c : {Case{-25.0f, {10000, -10000, 32767, 17}, {562, -562, 1842, 0}},
                          Case{-20.0f, {12345, -12345}, {1234, -1234}},
                          Case{8.4f, {1000, -1000, 20000, -20000}, {2630, -2630, 32700, -32700}}}) {
        SCOPED_TRACE(c.db);
        auto b = s16(c.in);
        apply_gain_s16(b.data(), blk(b), c.db);
        // 32767 / 17.7828 is 1842.6 and gives 1842, and 17 gives 0.96 and so 0. At +8.4 dB the
        // factor is 10^0.42 = 2.6303: 1000 becomes 2630, while 20000 would become 52606 and stops
        // at 32700.
        EXPECT_EQ(b, s16(c.out));
    }
    auto b24 = s24({1234567, -1234567, 8000000});
    apply_gain_s24(b24.data(), blk(b24), -20.0f);
    EXPECT_EQ(b24, s24({123456, -123456, 800000}));
    // 4000000 * 2.6303 is about 10.5 million, past the 24-bit range, so both signs end at the
    // limit.
    b24 = s24({4000000, -4000000});
    apply_gain_s24(b24.data(), blk(b24), 8.4f);
    EXPECT_EQ(b24, s24({8388600, -8388600}));

    auto b32 = s32({1000000000, -1000000000, 7});
    apply_gain_s32(b32.data(), blk(b32), -20.0f);
    EXPECT_EQ(b32, s32({100000000, -100000000, 0}));
    /* Beyond the 32-bit range in single precision: limited, not wrapped. */
    b32 = s32({1000000000, -1000000000, 2147483647});
    apply_gain_s32(b32.data(), blk(b32), 8.4f);
    EXPECT_EQ(b32, s32({2147483600, -2147483600, 2147483600}));
}

TEST(Gain, PackedTwentyFourBitSamplesAreScaledAsSamples)
{
    /* Three bytes a sample: a block of 5 samples is 15 bytes, not 3
     * 32-bit words and a stray byte. */
    auto b = s24({8000000, -8000000, 100, -100, 65536});
    apply_gain_s24(b.data(), blk(b), -20.0f);
    // 65536 is stored as 00 00 01, so its value sits in the third byte alone; a tenth of it is
    // 6553.6, cut to 6553.
    EXPECT_EQ(b, s24({800000, -800000, 10, -10, 6553}));
}

TEST(Gain, DsdBlocks)
{
    std::vector<unsigned char> dsd(64);
    // The step 13 is odd, so all 64 bytes differ and a changed or moved byte shows up in the
    // comparison.
    for (size_t i = 0; i < dsd.size(); i++)
        dsd[i] = static_cast<unsigned char>(0x69 + i * 13);
    for (int mode : {DSD_MODE_NATIVE, DSD_MODE_DOP}) {
        auto b = dsd;
        apply_software_volume(b.data(), blk(b), 32, 0, 1, mode);
        EXPECT_EQ(b, dsd) << "DSD mode " << mode << " is never scaled";
    }
    /* DSD turned into 16-bit PCM gets +8.4 dB at step 100, limited. */
    auto pcm = s16({1000, 20000, -3});
    apply_software_volume(pcm.data(), blk(pcm), 16, 0, 1, DSD_MODE_D2P);
    // -3 * 2.6303 is -7.89, which truncation toward zero makes -7, not -8.
    EXPECT_EQ(pcm, s16({2630, 32700, -7}));

    pcm = s16({1000});
    apply_d2p_boost(pcm.data(), blk(pcm), 16, 0, 1, DSD_MODE_D2P);
    EXPECT_EQ(pcm, s16({2630}));
    // Each of these three calls differs from the boosting call above in one argument: bypass on,
    // the DSD flag off, or another DSD mode. The block already holds 2630, so a boost that slipped
    // through would show as 6917.
    apply_d2p_boost(pcm.data(), blk(pcm), 16, 1, 1, DSD_MODE_D2P);
    apply_d2p_boost(pcm.data(), blk(pcm), 16, 0, 0, DSD_MODE_D2P);
    apply_d2p_boost(pcm.data(), blk(pcm), 16, 0, 1, DSD_MODE_DOP);
    EXPECT_EQ(pcm, s16({2630}));
}

TEST(Gain, BypassFixedModeAndMute)
{
    // Full-scale samples tell a skipped block from a unity pass, which would limit them to 32700
    // and -32700.
    auto full = s16({32767, -32768});
    auto b = full;
    apply_software_volume(b.data(), blk(b), 16, 1, 0, DSD_MODE_NATIVE);
    EXPECT_EQ(b, full) << "bypass";

    // The mode is process-wide state, so it has to be set back before the test ends or later tests
    // would run in the fixed mode.
    set_player_vol_mode(VOLUME_MODE_FIXED_MAX);
    b = full;
    apply_software_volume(b.data(), blk(b), 16, 0, 0, DSD_MODE_NATIVE);
    EXPECT_EQ(b, full) << "the fixed mode passes blocks unchanged";
    b = s16({1000});
    apply_software_volume(b.data(), blk(b), 16, 0, 1, DSD_MODE_D2P);
    EXPECT_EQ(b, s16({1000})) << "no boost in the fixed mode either";

    // Muting while the fixed mode is still set shows that mute takes precedence over the mode's
    // unchanged pass.
    set_player_mute_status(1);
    for (int bits : {16, 24, 32}) {
        // 48 bytes are a whole number of samples at 2, 3 and 4 bytes each.
        std::vector<unsigned char> m(48, 0x5a);
        // The 32-bit round also sets the DSD flag, so native DSD, otherwise left unscaled, is
        // shown to be zeroed by mute as well.
        apply_software_volume(m.data(), blk(m), bits, 0, bits == 32, DSD_MODE_NATIVE);
        EXPECT_EQ(m, std::vector<unsigned char>(48, 0)) << bits;
    }
    set_player_mute_status(0);
    set_player_vol_mode(VOLUME_MODE_ADJUSTABLE);
    // The limited result proves that both the mute and the fixed mode are off again.
    b = full;
    apply_software_volume(b.data(), blk(b), 16, 0, 0, DSD_MODE_NATIVE);
    EXPECT_EQ(b, s16({32700, -32700}));
}

} // namespace
