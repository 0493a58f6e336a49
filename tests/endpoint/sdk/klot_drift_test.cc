// Drift correction, the drift-corrected reader, DoP and DCS packing,
// dither and gain.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>

#include <vector>

#include "klot_drift.h"
#include "klot_stream.h"

namespace {

const KLOT__StreamFormat kPcm48 = {KLOT__SAMPLE_TYPE_PCM, 48000, 16, 2, 0, 0};
const KLOT__StreamFormat kDsd64 = {KLOT__SAMPLE_TYPE_DSD, 2822400, 1, 2, 0, 0};

constexpr int64_t kSecond = 1000000000;

/* A state past its warm-up of 1,000 buffers of m samples, every reading
 * 10 s after the reset with the remote clock off by error_ns. */
int64_t correction_after_warmup(const KLOT__StreamFormat &f, int64_t m, int64_t error_ns,
                                KLOT__DriftCorrection *state)
{
    KLOT__drift_correction_init(state, nullptr, &f);
    KLOT__drift_correction_set_remote_time(state, 5 * kSecond, 1000, 1);
    for (int i = 0; i < 1000; ++i) {
        KLOT__drift_correction_set_remote_time(state, 15 * kSecond, 1000 + error_ns, 0);
        EXPECT_EQ(KLOT__drift_correction_compute_correction(state, m), 0) << i;
    }
    EXPECT_EQ(state->count, 1000);
    return KLOT__drift_correction_compute_correction(state, m);
}

int32_t reference_dither_step(int32_t x)
{
    return int32_t((uint32_t(x) & ~7u) ^ uint32_t(x >> 3) ^ ((uint32_t(x) << 28) & 0x70000000u));
}

} // namespace

// First in the binary: the process-wide generator still holds its seed.
TEST(KlotDither, SequenceFromTheSeed)
{
    int32_t x = 0x3FFFFFFF;
    for (int i = 0; i < 5; ++i) {
        int32_t a = reference_dither_step(x), b = reference_dither_step(a);
        EXPECT_EQ(KLOT__dither(), int32_t(uint32_t(a) - uint32_t(b))) << i;
        x = b;
    }
    double sum = 0;
    for (int i = 0; i < 100000; ++i)
        sum += KLOT__dither();
    EXPECT_LT(fabs(sum / 100000), 2.5e7) << "centred on zero";
}

TEST(KlotDrift, NoCorrectionBeforeTheFirstReset)
{
    KLOT__DriftCorrection state;
    KLOT__drift_correction_init(&state, nullptr, &kPcm48);
    KLOT__drift_correction_set_remote_time(&state, kSecond, 5 * kSecond, 0);
    for (int i = 0; i < 3000; ++i)
        ASSERT_EQ(KLOT__drift_correction_compute_correction(&state, 960), 0);
    EXPECT_FALSE(state.active);
}

TEST(KlotDrift, CorrectionsByAverageError)
{
    // 48 kHz, 20 ms buffers: threshold 96 samples (2 ms).
    struct Case {
        KLOT__StreamFormat f;
        int64_t error_ns, want;
    } cases[] = {
        {kPcm48, 0, 0},
        {kPcm48, 1000000, 0},   // 48 samples ahead
        {kPcm48, -2000000, 0},  // exactly the threshold
        {kPcm48, -2100000, 1},  // behind: drop
        {kPcm48, 5000000, -1},  // ahead: insert
        {kDsd64, -5000000, 48}, // 42 samples, rounded up to whole bytes
        {kDsd64, 5000000, -48},
    };
    for (const Case &c : cases) {
        KLOT__DriftCorrection state;
        int64_t m = c.f.sample_rate / 50;
        EXPECT_EQ(correction_after_warmup(c.f, m, c.error_ns, &state), c.want) << c.error_ns;
        EXPECT_EQ(state.applied, c.want);
    }
}

TEST(KlotDrift, AppliedCorrectionsCountTowardTheTotal)
{
    KLOT__DriftCorrection state;
    // 2.51 ms behind: 120 samples; each +1 brings the total one closer.
    ASSERT_EQ(correction_after_warmup(kPcm48, 960, -2510000, &state), 1);
    int64_t sum = 1;
    for (int i = 0; i < 100; ++i)
        sum += KLOT__drift_correction_compute_correction(&state, 960);
    EXPECT_EQ(sum, 120 - 96) << "corrections stop once inside the threshold";
    EXPECT_EQ(state.applied, sum);
}

TEST(KlotDrift, GuardsOnClocksAndSizes)
{
    struct Case {
        const char *what;
        int64_t local, remote_time;
        int64_t m;
    } cases[] = {
        {"zero local span", 5 * kSecond, 1000, 960},
        {"remote jump up", 15 * kSecond, int64_t(1) << 62, 960},
        {"remote jump down", 15 * kSecond, -(int64_t(1) << 62), 960},
        {"local before the base", -(int64_t(1) << 62), 0, 960},
        {"tiny buffer", 15 * kSecond, 4 * kSecond, 3},
        {"empty buffer", 15 * kSecond, 4 * kSecond, 0},
        {"huge buffer", 15 * kSecond, 4 * kSecond, INT64_MAX},
    };
    for (const KLOT__StreamFormat &f : {kPcm48, kDsd64}) {
        for (const Case &c : cases) {
            KLOT__DriftCorrection state;
            KLOT__drift_correction_init(&state, nullptr, &f);
            KLOT__drift_correction_set_remote_time(&state, 5 * kSecond, 1000, 1);
            int64_t last = 0;
            for (int i = 0; i < 1100; ++i) {
                KLOT__drift_correction_set_remote_time(&state, c.local, c.remote_time, 0);
                last = KLOT__drift_correction_compute_correction(&state, c.m);
                int64_t limit = f.sample_type == KLOT__SAMPLE_TYPE_DSD ? 2 * (c.m / 17) : c.m / 4;
                ASSERT_LE(llabs(last), limit > 0 ? limit : 0) << c.what;
                if (f.sample_type == KLOT__SAMPLE_TYPE_DSD) {
                    ASSERT_EQ(last % 8, 0) << c.what;
                }
            }
            if (c.local == 5 * kSecond || c.local < 0) {
                EXPECT_EQ(last, 0) << c.what;
            }
        }
    }
}

namespace {

struct ReadFixture : testing::Test {
    KLOT__Stream *stream = nullptr;
    void TearDown() override { KLOT__stream_decref(stream); }
    /* 16-bit stereo frames: left = position, right = -position. */
    void pcm_ramp(int frames)
    {
        ASSERT_EQ(KLOT__stream_new(nullptr, nullptr, &kPcm48, 100000, &stream), 0);
        std::vector<int16_t> v(size_t(frames) * 2);
        for (int i = 0; i < frames; ++i) {
            v[size_t(2 * i)] = int16_t(i * 10);
            v[size_t(2 * i + 1)] = int16_t(-i * 10);
        }
        ASSERT_EQ(KLOT__stream_write(stream, 0, 0, 0, v.data(), frames), 0);
    }
};

} // namespace

TEST_F(ReadFixture, PcmInsertsOneInterpolatedFrame)
{
    pcm_ramp(2000);
    std::vector<int16_t> out(960 * 2);
    ASSERT_EQ(KLOT__read_stream_with_drift_correction(stream, 0, out.data(), 960, -1, nullptr,
                                                      nullptr),
              0);
    int inserted = -1;
    for (int i = 0; i < 960; ++i) {
        if (out[size_t(2 * i)] != i * 10) {
            inserted = i;
            break;
        }
    }
    ASSERT_GT(inserted, 0);
    // Between frames inserted-1 and inserted of the input: their mean, a
    // few steps of offset and dither.
    int mean = (inserted - 1) * 10 + 5;
    EXPECT_NEAR(out[size_t(2 * inserted)], mean + 4, 2);
    EXPECT_NEAR(out[size_t(2 * inserted + 1)], -mean + 4, 2);
    for (int i = inserted + 1; i < 960; ++i) {
        ASSERT_EQ(out[size_t(2 * i)], (i - 1) * 10) << i;
        ASSERT_EQ(out[size_t(2 * i + 1)], -(i - 1) * 10) << i;
    }
    KLOT__StreamStats stats;
    KLOT__stream_get_stats(stream, &stats);
    EXPECT_EQ(stats.samples_out, 959u) << "959 frames read for 960 delivered";
}

TEST_F(ReadFixture, PcmDropsOneFrameAndLimitsLargeCorrections)
{
    pcm_ramp(4000);
    std::vector<int16_t> out(960 * 2);
    ASSERT_EQ(KLOT__read_stream_with_drift_correction(stream, 0, out.data(), 960, 1, nullptr,
                                                      nullptr),
              0);
    int skips = 0;
    for (int i = 1; i < 960; ++i) {
        int step = (out[size_t(2 * i)] - out[size_t(2 * i - 2)]) / 10;
        ASSERT_TRUE(step == 1 || step == 2) << i;
        skips += step == 2;
    }
    EXPECT_EQ(skips, 1);
    EXPECT_EQ(out[size_t(2 * 959)], 960 * 10);

    // A correction beyond what 960 frames can take is cut to 240.
    for (int64_t c : {int64_t(100000), int64_t(-100000), INT64_MAX, INT64_MIN + 1}) {
        std::vector<int16_t> o(960 * 2 + 8, 0x5555);
        ASSERT_EQ(KLOT__read_stream_with_drift_correction(stream, 1000, o.data(), 960, c, nullptr,
                                                          nullptr),
                  0);
        for (size_t i = 960 * 2; i < o.size(); ++i)
            ASSERT_EQ(o[i], 0x5555) << "nothing written past the buffer";
    }
}

TEST_F(ReadFixture, MarksFollowTheDeliveredSamples)
{
    ASSERT_EQ(KLOT__stream_new(nullptr, nullptr, &kPcm48, 100000, &stream), 0);
    std::vector<int16_t> v(1000 * 2, 1);
    ASSERT_EQ(KLOT__stream_write(stream, 0, 1, 0, v.data(), 500), 0);
    ASSERT_EQ(KLOT__stream_write(stream, 500, 2, 0, v.data(), 500), 0);
    std::vector<int16_t> out(400 * 2);
    KLOT__StreamMark *marks;
    int32_t count;
    ASSERT_EQ(KLOT__read_stream_with_drift_correction(stream, 300, out.data(), 400, -4, &marks,
                                                      &count),
              0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(marks[0].offset, 0);
    EXPECT_GE(marks[1].offset, 200);
    EXPECT_LE(marks[1].offset, 204);
}

namespace {

int ones(const std::vector<uint8_t> &v)
{
    int n = 0;
    for (uint8_t b : v)
        n += __builtin_popcount(b);
    return n;
}

} // namespace

TEST(KlotDriftRead, DsdCorrectionsKeepTheSignalBalanced)
{
    KLOT__Stream *stream;
    ASSERT_EQ(KLOT__stream_new(nullptr, nullptr, &kDsd64, 1 << 20, &stream), 0);
    std::vector<uint8_t> in(2 * 8192, 0x69);
    ASSERT_EQ(KLOT__stream_write(stream, 0, 0, 0, in.data(), 8 * 8192), 0);
    struct Case {
        int64_t position, c;
    } cases[] = {{0, 8}, {8192, -8}, {16384, 64}, {24576, -64}, {32768, 12}, {40960, 100000}};
    for (const Case &c : cases) {
        std::vector<uint8_t> out(2 * 512 + 4, 0x33);
        ASSERT_EQ(KLOT__read_stream_with_drift_correction(stream, c.position, out.data(), 4096,
                                                          c.c, nullptr, nullptr),
                  0);
        for (size_t i = 1024; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0x33) << "nothing past the buffer";
        out.resize(1024);
        std::vector<uint8_t> left, right;
        for (size_t i = 0; i < out.size(); i += 2) {
            left.push_back(out[i]);
            right.push_back(out[i + 1]);
        }
        EXPECT_EQ(left, right) << c.c;
        EXPECT_NEAR(ones(left), 2048, 16) << "as many ones as zeros, c=" << c.c;
    }
    KLOT__StreamStats stats;
    KLOT__stream_get_stats(stream, &stats);
    EXPECT_EQ(stats.dropout_count, 0u);
    KLOT__stream_decref(stream);
}

TEST(KlotDop, MarkersAlternateAcrossCalls)
{
    // Two groups of stereo DSD: L0 R0 L1 R1, then L2 R2 L3 R3.
    const uint8_t dsd[] = {0x10, 0x20, 0x11, 0x21, 0x12, 0x22, 0x13, 0x23};
    uint8_t state = 1;
    std::vector<uint8_t> out(12);
    KLOT__pack_dop_samples(&kDsd64, dsd, out.data(), 16, &state);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x11, 0x10, 0x05, 0x21, 0x20, 0x05, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(state, 0);
    KLOT__pack_dop_samples(&kDsd64, dsd + 4, out.data(), 16, &state);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 6),
              (std::vector<uint8_t>{0x13, 0x12, 0xFA, 0x23, 0x22, 0xFA}));
    EXPECT_EQ(state, 1);

    std::vector<uint8_t> out32(16);
    state = 1;
    KLOT__pack_dop_samples_32(&kDsd64, dsd, out32.data(), 8, &state);
    EXPECT_EQ(out32, (std::vector<uint8_t>{0, 0x11, 0x10, 0x05, 0, 0x21, 0x20, 0x05, 0, 0x13,
                                           0x12, 0xFA, 0, 0x23, 0x22, 0xFA}));
    EXPECT_EQ(state, 1);

    KLOT__pack_dcs_samples(&kDsd64, dsd, out.data(), 32);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x11, 0x10, 0xAA, 0x21, 0x20, 0xAA, 0x13, 0x12, 0xAA,
                                         0x23, 0x22, 0xAA}));
}

TEST(KlotGain, ScalesWithRoundingAndSaturation)
{
    struct Case {
        int bits;
        double gain;
        int64_t in, want, tolerance;
    } cases[] = {
        {16, 0.5, 10000, 5000, 1},       {16, 0.5, -10000, -5000, 1},
        {16, 2.0, 30000, 30000, 1},      {16, -1.0, -32768, 32767, 0}, // gain is at most unity
        {24, 0.25, 4000000, 1000000, 1}, {24, 0.0, 4000000, 0, 1},
        {32, 0.5, 1 << 30, 1 << 29, 1},  {32, -1.0, 1000, -1000, 1},
        {16, 1.0, 12345, 12345, 0},      {16, NAN, 12345, 12345, 0},
    };
    for (const Case &c : cases) {
        uint8_t buf[8] = {};
        for (int i = 0; i < c.bits / 8; ++i)
            buf[i] = uint8_t(uint64_t(c.in) >> (8 * i));
        if (c.bits == 16)
            KLOT__pcm_gain_16(buf, c.gain, 1);
        else if (c.bits == 24)
            KLOT__pcm_gain_24(buf, c.gain, 1);
        else
            KLOT__pcm_gain_32(buf, c.gain, 1);
        uint32_t raw = 0;
        for (int i = 0; i < c.bits / 8; ++i)
            raw |= uint32_t(buf[i]) << (8 * i + 32 - c.bits);
        int64_t got = int32_t(raw) >> (32 - c.bits);
        EXPECT_NEAR(double(got), double(c.want), double(c.tolerance))
            << c.bits << " bits, gain " << c.gain << ", " << c.in;
    }
    int16_t untouched[2] = {100, 200};
    KLOT__pcm_gain_16(untouched, 0.5, 0);
    EXPECT_EQ(untouched[0], 100);
}

TEST(KlotGain, AttenuationToLinear)
{
    EXPECT_NEAR(KLOT__db_attenuation_to_linear_gain(-6.0), 0.501, 0.001);
    EXPECT_EQ(KLOT__db_attenuation_to_linear_gain(3.0), 1.0);
    EXPECT_EQ(KLOT__db_attenuation_to_linear_gain(0.0), 1.0);
    EXPECT_NEAR(KLOT__db_attenuation_to_linear_gain(-20.0), 0.1, 1e-12);
}
