/*
 * The sound-effects chain measured from outside: generated sines through
 * the chain against the textbook responses of the filters (computed here
 * in double precision), the styles' band table, the enhancers, the width
 * stage, the compressor's curve and smoothing, the input formats, the
 * preamp and the final clamp.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sound_effects.h"

namespace {

// Feeds generated blocks through sound_effects_process() and compares the result with values
// worked out here independently. For the filters, measure_db() sends a sine through the chain and
// reads its level back, while peaking(), low_pass() and high_pass() give the level to expect; the
// other stages are checked on samples directly. The chain keeps bands, effect values, sample rate
// and gain states between calls, so the fixture switches everything off before a test, and the
// order of calls inside a test matters.
constexpr double k_fs = 2147483647.0;
// Band index to centre frequency; the styles and the presets are both expected to use these
// centres.
constexpr int k_centres[EQ_BAND_NUM] = {31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
// One row per style, one column per band in the order of k_centres, in dB. A zero means the band
// is switched off. The table serves both as the expected band settings and as the source of the
// reference curves, so a changed style has to be changed here as well.
constexpr float k_styles[EQ_STYLE_NUM][EQ_BAND_NUM] = {
    {0, 0, 0, 3.0f, 2.4f, 2.0f, 0, 2.0f, 2.0f, 4.0f},
    {3.4f, 2.6f, 2.0f, 1.2f, -2.4f, -1.2f, 0.2f, 2.3f, 3.3f, 4.2f},
    {3.0f, 3.0f, 2.5f, -0.5f, -2.5f, 2.0f, 2.5f, -2.0f, 2.0f, 3.0f},
    {1.4f, 1.8f, 2.6f, 2.4f, -2.3f, -1.4f, 0, 2.6f, 2.9f, 3.8f},
    {3.0f, 1.0f, 0, -1.5f, -3.5f, 3.5f, 1.5f, 0, 1.0f, 2.0f},
    {2.0f, 2.4f, 5.4f, -2.6f, -2.0f, 1.2f, 2.0f, 2.0f, 2.0f, 0},
    {2.4f, 2.2f, 0, 0.2f, 0, 3.0f, 2.6f, 1.6f, 0, 4.0f},
};

using cplx = std::complex<double>;

/* A biquad's response at f from its unnormalised coefficients. */
cplx biquad_response(const double b[3], const double a[3], double f, double rate)
{
    // One sample of delay at frequency f, as a point on the unit circle; at a quarter of the rate
    // it is -i.
    cplx z1 = std::polar(1.0, -2.0 * M_PI * f / rate);
    // a[0] stays in the denominator, so the callers need not divide their coefficients by it.
    return (b[0] + b[1] * z1 + b[2] * z1 * z1) / (a[0] + a[1] * z1 + a[2] * z1 * z1);
}

cplx peaking(double f, double f0, double gain_db, double q, double rate)
{
    // A is the square root of the linear gain, because it enters both numerator and denominator
    // and the response at f0 is A squared. For 6 dB, A is about 1.413 and the gain at the centre
    // about 1.995.
    double A = std::pow(10.0, gain_db / 40.0), w0 = 2 * M_PI * f0 / rate;
    double alpha = std::sin(w0) / (2 * q), cs = std::cos(w0);
    double b[3] = {1 + alpha * A, -2 * cs, 1 - alpha * A};
    double a[3] = {1 + alpha / A, -2 * cs, 1 - alpha / A};
    return biquad_response(b, a, f, rate);
}

cplx low_pass(double f, double f0, double q, double rate)
{
    double w0 = 2 * M_PI * f0 / rate, alpha = std::sin(w0) / (2 * q), cs = std::cos(w0);
    // The coefficients give a gain of 1 at 0 Hz and of q at f0, there a quarter turn late.
    double b[3] = {(1 - cs) / 2, 1 - cs, (1 - cs) / 2};
    double a[3] = {1 + alpha, -2 * cs, 1 - alpha};
    return biquad_response(b, a, f, rate);
}

cplx high_pass(double f, double f0, double q, double rate)
{
    double w0 = 2 * M_PI * f0 / rate, alpha = std::sin(w0) / (2 * q), cs = std::cos(w0);
    // The mirror image of the low-pass: the b values add up to 0, so 0 Hz is blocked, and the gain
    // reaches 1 at half the rate.
    double b[3] = {(1 + cs) / 2, -(1 + cs), (1 + cs) / 2};
    double a[3] = {1 + alpha, -2 * cs, 1 - alpha};
    return biquad_response(b, a, f, rate);
}

// Takes a ratio of amplitudes, not of powers: 2 gives about 6.02 dB. A ratio of 0 gives minus
// infinity, which fails a near comparison.
double db(double ratio) { return 20.0 * std::log10(ratio); }

/* Everything off: flat bands, no preamp, no enhancer, no width. */
void all_off()
{
    // Clears the bands and the preamp; the enhancers and the width are separate parameters and
    // need the loop.
    eq_reset();
    // Walks the codes from bass to loudness inclusive, so it depends on the effect codes being
    // consecutive and lying between these two.
    for (int type = SOUND_EFFECTS_BASS; type <= SOUND_EFFECTS_LOUDNESS; type++)
        sound_effects_set_param(type, 0);
}

std::vector<int32_t> process32(const std::vector<int32_t> &in, int rate)
{
    std::vector<int32_t> out(in.size());
    // The chain counts in bytes, four per sample; in holds left and right interleaved, so its size
    // should be even.
    int bytes = static_cast<int>(in.size() * 4);
    EXPECT_EQ(sound_effects_process(in.data(), out.data(), bytes, SOUND_EFFECTS_PCM32, rate), bytes);
    return out;
}

/* The chain's gain in dB at f, measured on the left channel of a stereo
 * sine (a quarter of full scale) over whole cycles after half a second of
 * settling; blocks of 40 ms as a write path would hand them over. */
double measure_db(double f, int rate)
{
    // A quarter of full scale leaves about 12 dB before the output clamp, which would otherwise
    // distort the sine and falsify the level.
    const double amp = 0.25 * k_fs;
    int settle = rate / 2;
    // About half a second, rounded to whole cycles and at least one. At 31 Hz and 44100 that is 16
    // cycles, or 22761 frames. A broken cycle would leak into the sums below.
    double cycles = std::max(1.0, std::round(0.5 * f));
    int window = static_cast<int>(std::lround(cycles * rate / f));
    int frames = settle + window;
    std::vector<int32_t> in(static_cast<size_t>(frames) * 2), out(in.size());
    for (int i = 0; i < frames; i++) {
        auto s = static_cast<int32_t>(amp * std::sin(2 * M_PI * f * i / rate));
        in[2 * static_cast<size_t>(i)] = in[2 * static_cast<size_t>(i) + 1] = s;
    }
    // The last block may be shorter. The filters have to carry their memory from block to block,
    // or the joints would show up in the measurement.
    const int block = rate / 25;
    for (int start = 0; start < frames; start += block) {
        int n = std::min(block, frames - start);
        int bytes = n * 8;
        EXPECT_EQ(sound_effects_process(&in[2 * static_cast<size_t>(start)],
                                        &out[2 * static_cast<size_t>(start)], bytes,
                                        SOUND_EFFECTS_PCM32, rate),
                  bytes);
    }
    // Correlates the left output with a sine and a cosine of the same frequency. Taking both makes
    // the result independent of the phase shift the filters add.
    double si = 0, co = 0;
    for (int i = settle; i < frames; i++) {
        double ph = 2 * M_PI * f * i / rate;
        si += out[2 * static_cast<size_t>(i)] * std::sin(ph);
        co += out[2 * static_cast<size_t>(i)] * std::cos(ph);
    }
    // The square of a sine averages one half over whole cycles, hence the factor 2 to get back to
    // an amplitude.
    double a = 2.0 * std::hypot(si, co) / window;
    return db(a / amp);
}

/* The textbook response of a whole style's band table at f. */
double style_db(int style, double f, double rate)
{
    // The bands run one after another, so their complex responses multiply. A band at 0 dB would
    // contribute a factor of 1 and can be skipped.
    cplx h = 1.0;
    for (int i = 0; i < EQ_BAND_NUM; i++)
        if (k_styles[style][i] != 0.0f)
            h *= peaking(f, k_centres[i], k_styles[style][i], 0.7, rate);
    return db(std::abs(h));
}

class SoundEffects : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Catches what the setters print. Googletest allows one stdout capture at a time, so a
        // test that captures for itself has to end this one first and leave another running for
        // TearDown.
        testing::internal::CaptureStdout();
        all_off();
    }
    void TearDown() override { testing::internal::GetCapturedStdout(); }
};

TEST_F(SoundEffects, StylesLoadTheirBandTableAndAlwaysPrint)
{
    // Ends the fixture's capture so that the loop can check the output style by style.
    testing::internal::GetCapturedStdout();
    for (int style = 0; style < EQ_STYLE_NUM; style++) {
        testing::internal::CaptureStdout();
        set_eq_style(style);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "set eq style " + std::to_string(style) + "\n");
        for (int i = 0; i < EQ_BAND_NUM; i++) {
            eq_band_t b;
            ASSERT_EQ(eq_get_band(i, &b), 0);
            EXPECT_EQ(b.centre_hz, k_centres[i]);
            EXPECT_FLOAT_EQ(b.gain_db, k_styles[style][i]) << "style " << style << " band " << i;
            EXPECT_FLOAT_EQ(b.q, 0.7f);
            EXPECT_EQ(b.enabled, k_styles[style][i] != 0.0f) << "style " << style << " band " << i;
        }
    }
    /* The start-up style: 125 Hz and 4 kHz are skipped. */
    testing::internal::CaptureStdout();
    set_eq_style(4);
    eq_band_t b125, b4k;
    eq_get_band(2, &b125);
    eq_get_band(7, &b4k);
    EXPECT_FALSE(b125.enabled);
    EXPECT_FALSE(b4k.enabled);

    // 7 is the first code past the table. A bad code leaves style 4 in place, yet its line is
    // still printed, as the comparison below expects.
    for (int bad : {7, -1, 100}) {
        set_eq_style(bad);
        for (int i = 0; i < EQ_BAND_NUM; i++) {
            eq_band_t b;
            eq_get_band(i, &b);
            EXPECT_FLOAT_EQ(b.gain_db, k_styles[4][i]) << "style " << bad << " changes nothing";
        }
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "set eq style 4\nset eq style 7\nset eq style -1\nset eq style 100\n");
    // TearDown ends a capture, so one has to be open when the test returns.
    testing::internal::CaptureStdout();
}

TEST_F(SoundEffects, BandsAreEnabledOutsideAHundredthOfADecibel)
{
    struct Case {
        float gain;
        // The limit itself still counts as off: 0.01 is disabled and 0.011 enabled, with the same
        // rule for cuts.
        int enabled;
    } cases[] = {{0.0f, 0}, {0.01f, 0}, {-0.01f, 0}, {0.011f, 1}, {-0.02f, 1}, {12.0f, 1}};
    for (const auto &c : cases) {
        eq_set_band(3, 250, c.gain, 0.7f);
        eq_band_t b;
        eq_get_band(3, &b);
        EXPECT_EQ(b.enabled, c.enabled) << c.gain;
    }
    // Band 9 is the last one and therefore the neighbour that a write to index 10 might damage.
    eq_band_t before, after;
    eq_get_band(9, &before);
    eq_set_band(10, 100, 6.0f, 1.0f);
    eq_set_band(-1, 100, 6.0f, 1.0f);
    eq_get_band(9, &after);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(eq_get_band(10, &after), -1);
}

TEST_F(SoundEffects, SineAtEachCentreMeasuresTheBandGain)
{
    for (int i = 0; i < EQ_BAND_NUM; i++) {
        for (float gain : {6.0f, -4.5f}) {
            // Bands add up along the chain, so the previous one has to be cleared to measure this
            // one alone.
            eq_reset();
            eq_set_band(i, k_centres[i], gain, 0.7f);
            EXPECT_NEAR(measure_db(k_centres[i], 44100), gain, 0.1)
                << "band " << i << " at " << k_centres[i] << " Hz";
        }
    }
}

TEST_F(SoundEffects, StylesFollowTheBandCurves)
{
    // 31, 1000 and 16000 Hz are band centres; the others lie between centres, where the skirts of
    // neighbouring bands overlap.
    const double freqs[] = {31, 90, 440, 1000, 3000, 10000, 16000};
    for (int style = 0; style < EQ_STYLE_NUM; style++) {
        set_eq_style(style);
        for (double f : freqs)
            EXPECT_NEAR(measure_db(f, 44100), style_db(style, f, 44100), 0.1)
                << "style " << style << " at " << f << " Hz";
    }
}

TEST_F(SoundEffects, AnotherRateRedesignsTheFilters)
{
    set_eq_style(4);
    // 44100 comes last because the check after the loop expects it to be the rate still in force.
    for (int rate : {48000, 96000, 44100}) {
        for (double f : {62.0, 1000.0, 16000.0})
            EXPECT_NEAR(measure_db(f, rate), style_db(4, f, rate), 0.1) << f << " Hz at " << rate;
        EXPECT_EQ(sound_effects_get_rate(), rate);
    }
    /* A rate that is not positive keeps the design. */
    int32_t s[2] = {1000, 1000}, o[2];
    // The block is still processed in full, with the filters designed for the previous rate.
    EXPECT_EQ(sound_effects_process(s, o, 8, SOUND_EFFECTS_PCM32, 0), 8);
    EXPECT_EQ(sound_effects_get_rate(), 44100);
}

TEST_F(SoundEffects, BandsBeyondHalfTheRateStayStable)
{
    /* At 22.05 kHz the 16 kHz band lies beyond the highest frequency the
     * rate carries; the chain must pass a tone unharmed rather than ring
     * up to full scale. */
    eq_set_band(9, 16000, 6.0f, 0.7f);
    EXPECT_NEAR(measure_db(1000, 22050), 0.0, 0.1);
    sound_effects_set_param(SOUND_EFFECTS_TREBLE, 100);
    // Half of 8000 is 4000 Hz, below both the 5 kHz high-pass and the 16 kHz band that is still
    // set, so neither may touch the tone.
    EXPECT_NEAR(measure_db(1000, 8000), 0.0, 0.1) << "the 5 kHz high-pass has nothing to pass";
}

TEST_F(SoundEffects, BassAndTrebleMeetTheirCurves)
{
    const double rate = 44100;
    sound_effects_set_param(SOUND_EFFECTS_BASS, 50);
    for (double f : {40.0, 120.0, 200.0, 400.0, 1000.0, 8000.0}) {
        // The low-passed part is added to a direct part of 0.9, and the value 50 becomes a factor
        // of 0.5. The sum has to be complex because of the phase: at 200 Hz it is 0.9 - 0.9i,
        // about 2.1 dB, and far above that only 0.9 remains, about -0.9 dB.
        double ref = db(std::abs(static_cast<double>(0.9f) + 0.5 * low_pass(f, 200, 1.8, rate)));
        EXPECT_NEAR(measure_db(f, 44100), ref, 0.1) << "bass at " << f << " Hz";
    }
    // Bass has to be off again, or its curve would be added to the treble measurement.
    sound_effects_set_param(SOUND_EFFECTS_BASS, 0);
    sound_effects_set_param(SOUND_EFFECTS_TREBLE, 60);
    for (double f : {200.0, 2000.0, 5000.0, 8000.0, 15000.0}) {
        // Here the direct part is a full 1.0. At 5000 Hz the added part is 0.6 times 1.2, a
        // quarter turn away, which makes about 1.23 or 1.8 dB.
        double ref = db(std::abs(1.0 + 0.6 * high_pass(f, 5000, 1.2, rate)));
        EXPECT_NEAR(measure_db(f, 44100), ref, 0.1) << "treble at " << f << " Hz";
    }
}

TEST_F(SoundEffects, WidthWidensTheSideAndLiftsTheMiddle)
{
    // w is the parameter divided by 100 and multiplied by 0.7.
    struct Case {
        int value;
        double w;
    } cases[] = {{100, 0.7}, {50, 0.35}, {10, 0.07}};
    // Unequal and of opposite sign, so that both parts are present: the middle is -50 million and
    // the side 150 million. Even at full width the results stay inside 32 bits and the clamp plays
    // no part.
    const int32_t l = 100000000, r = -200000000;
    for (const auto &c : cases) {
        sound_effects_set_param(SOUND_EFFECTS_WIDTH, c.value);
        auto out = process32({l, r, r, l, 0, 0}, 44100);
        // At 100 the side gain is 1 + 2.4 to the power 0.7, about 2.85, and the middle gain 1.42,
        // so the left output is about 356 million.
        double side_gain = 1 + std::pow(2.4, c.w), mid_gain = 1 + 0.6 * c.w;
        double mid = 0.5 * l + 0.5 * r, side = 0.5 * l - 0.5 * r;
        EXPECT_NEAR(out[0], side_gain * side + mid_gain * mid, 50.0) << c.value;
        EXPECT_NEAR(out[1], mid_gain * mid - side_gain * side, 50.0) << c.value;
        EXPECT_NEAR(out[2], mid_gain * mid - side_gain * side, 50.0) << "channels swapped";
        EXPECT_EQ(out[4], 0);
    }
    // Off means the samples come back exactly, not just within a tolerance.
    sound_effects_set_param(SOUND_EFFECTS_WIDTH, -5);
    EXPECT_EQ(process32({l, r}, 44100), (std::vector<int32_t>{l, r})) << "a negative width is off";
}

/* A block of `frames` frames whose samples all have magnitude c (of full
 * scale), alternating in sign, left and right given separately. */
std::vector<int32_t> square(double cl, double cr, int frames)
{
    std::vector<int32_t> v(static_cast<size_t>(frames) * 2);
    for (int i = 0; i < frames; i++) {
        // With a constant magnitude the mean, the RMS and the peak are the same, so the expected
        // level does not depend on which of them is taken.
        int sign = i % 2 ? -1 : 1;
        v[2 * static_cast<size_t>(i)] = static_cast<int32_t>(sign * cl * k_fs);
        v[2 * static_cast<size_t>(i) + 1] = static_cast<int32_t>(sign * cr * k_fs);
    }
    return v;
}

/* The gain in dB that a block met, from its first frame. */
void block_gains(const std::vector<int32_t> &in, const std::vector<int32_t> &out, double &gl, double &gr)
{
    // Reads frame 0 only, which must not be zero in the input; the sign is ignored.
    gl = db(std::fabs(static_cast<double>(out[0]) / in[0]));
    gr = db(std::fabs(static_cast<double>(out[1]) / in[1]));
}

TEST_F(SoundEffects, CompressorFollowsTheSoftKneeCurve)
{
    // The level is 20 log10(c) + 10. Above the knee the gain is -0.75 dB per dB of level, so 0.5
    // gives 3.98 and -2.98. The knee runs from -1 to +1 and follows -0.75 (level + 1)^2 / 4, which
    // is -0.1875 at level 0 and meets the straight line at +1 with -0.75.
    struct Case {
        double c;      /* magnitude of every sample */
        double target; /* dB */
    } cases[] = {
        {1.0, -7.5},                 /* level +10 dB */
        {0.5, -2.984550},            /* +3.98 dB, above the knee */
        {std::pow(10, -0.45), -0.75}, /* level +1: the knee's top */
        {std::pow(10, -0.5), -0.1875}, /* level 0: inside the knee */
        {std::pow(10, -0.56), 0.0},  /* below the knee */
        {0.2, 0.0},
        {0.02, 0.0},                 /* below the 0.1 floor */
    };
    for (const auto &c : cases) {
        // Without this the smoothing would mix the gain of the previous case into the result.
        sound_effects_set_param(SOUND_EFFECTS_LOUDNESS, 1); /* clears the gain states */
        auto in = square(c.c, c.c, 4410);
        auto out = process32(in, 44100);
        double gl, gr;
        block_gains(in, out, gl, gr);
        EXPECT_NEAR(gl, c.target, 0.01) << "magnitude " << c.c;
        EXPECT_NEAR(gr, c.target, 0.01) << "magnitude " << c.c;
    }
}

TEST_F(SoundEffects, CompressorAttacksFastAndReleasesSlowly)
{
    /* Blocks of 0.1 s: ten updates a second, attack exp(-2), release exp(-0.4). */
    const double attack = std::exp(-2.0), release = std::exp(-0.4);
    sound_effects_set_param(SOUND_EFFECTS_LOUDNESS, 1);
    // The right channel at 0.2 lies below the knee, so its target is 0 dB while the left one is
    // pulled down. The quiet block is under the 0.1 floor and has a target of 0 dB as well.
    auto loud = square(1.0, 0.2, 4410), quiet = square(0.05, 0.05, 4410);
    double gl, gr;

    auto out = process32(loud, 44100);
    block_gains(loud, out, gl, gr);
    EXPECT_NEAR(gl, -7.5, 0.01) << "the first block takes its target at once";
    EXPECT_NEAR(gr, 0.0, 0.01) << "each channel has its own gain";

    double expect = -7.5;
    for (int i = 0; i < 3; i++) {
        out = process32(quiet, 44100);
        block_gains(quiet, out, gl, gr);
        // With a target of 0 only the old gain remains, so -7.5 goes to about -5.03, -3.37 and
        // -2.26.
        expect = release * expect;
        EXPECT_NEAR(gl, expect, 0.01) << "release step " << i;
    }
    out = process32(loud, 44100);
    block_gains(loud, out, gl, gr);
    // A falling gain uses the attack factor, about 0.135: from -2.26 one block leads to about
    // -6.79, most of the way to the target.
    expect = attack * expect + (1 - attack) * -7.5;
    EXPECT_NEAR(gl, expect, 0.01) << "attack";

    /* A block without a whole frame leaves the gain state alone. */
    sound_effects_set_param(SOUND_EFFECTS_LOUDNESS, 1);
    // A single sample is half a stereo frame. It is loud enough that counting it would set a gain
    // of its own and spoil the first-block rule checked below.
    int32_t one = 1 << 30, one_out = 0;
    EXPECT_EQ(sound_effects_process(&one, &one_out, 4, SOUND_EFFECTS_PCM32, 44100), 4);
    EXPECT_EQ(sound_effects_process(&one, &one_out, 0, SOUND_EFFECTS_PCM32, 44100), 0);
    out = process32(loud, 44100);
    block_gains(loud, out, gl, gr);
    EXPECT_NEAR(gl, -7.5, 0.01) << "still taken at once after the short block";
}

TEST_F(SoundEffects, EverythingOffPassesBlocksUnchanged)
{
    // A fixed seed keeps a failure repeatable.
    std::mt19937 rng(7);
    std::vector<int32_t> in(4096);
    for (auto &s : in)
        s = static_cast<int32_t>(rng());
    // The two extremes are where a needless conversion or clamp would show first; the random
    // samples also use low bits that a 32-bit float cannot hold.
    in[0] = INT32_MIN;
    in[1] = INT32_MAX;
    EXPECT_EQ(process32(in, 44100), in);
    EXPECT_EQ(process32(in, 96000), in) << "also after a rate change";
}

TEST_F(SoundEffects, InputFormatsWidenToThirtyTwoBits)
{
    int32_t out[4] = {};
    const int16_t pcm16[2] = {-32768, 12345};
    // The return value counts output bytes: 4 bytes of 16-bit input become 8 bytes of 32-bit
    // output.
    EXPECT_EQ(sound_effects_process(pcm16, out, 4, SOUND_EFFECTS_PCM16, 44100), 8);
    EXPECT_EQ(out[0], INT32_MIN);
    EXPECT_EQ(out[1], 12345 * 65536);

    // Packed 24-bit samples, low byte first. They move up by 8 bits, so the largest one becomes
    // 0x7fffff00, with the low byte left at zero.
    const unsigned char pcm24[6] = {0xff, 0xff, 0x7f, 0x00, 0x00, 0x80};
    EXPECT_EQ(sound_effects_process(pcm24, out, 6, SOUND_EFFECTS_PCM24, 44100), 8);
    EXPECT_EQ(out[0], 0x7fffff00);
    EXPECT_EQ(out[1], INT32_MIN);
    // 1 becomes 256, and three bytes of 0xff have to be sign-extended to -1, giving -256.
    const unsigned char pcm24b[6] = {0x01, 0x00, 0x00, 0xff, 0xff, 0xff};
    EXPECT_EQ(sound_effects_process(pcm24b, out, 6, SOUND_EFFECTS_PCM24, 44100), 8);
    EXPECT_EQ(out[0], 256);
    EXPECT_EQ(out[1], -256);

    // Floats are scaled by 2^31, so 0.5 gives 1073741824 while +1.0 lands one past the largest
    // 32-bit value.
    const float pcmf[4] = {0.5f, -0.25f, 1.0f, -1.0f};
    EXPECT_EQ(sound_effects_process(pcmf, out, 16, SOUND_EFFECTS_FLOAT, 44100), 16);
    EXPECT_EQ(out[0], 1073741824);
    EXPECT_EQ(out[1], -536870912);
    EXPECT_EQ(out[2], INT32_MAX) << "+1.0 clamps instead of wrapping";
    EXPECT_EQ(out[3], INT32_MIN);

    const int32_t pcm32[2] = {7, -7};
    EXPECT_EQ(sound_effects_process(pcm32, out, 8, 99, 44100), 8) << "unknown codes are 32-bit";
    EXPECT_EQ(out[0], 7);
    // A null input or a negative size yields 0 bytes, not an error code.
    EXPECT_EQ(sound_effects_process(nullptr, out, 8, SOUND_EFFECTS_PCM32, 44100), 0);
    EXPECT_EQ(sound_effects_process(pcm32, out, -8, SOUND_EFFECTS_PCM32, 44100), 0);
}

TEST_F(SoundEffects, PreampScalesAndClamps)
{
    const double factor = std::pow(10.0, 6.0 / 20.0);
    // Small samples show the factor of about 1.995, the ones of 1.5 billion go past the 32-bit
    // range, and 3 becomes 5.99, which shows whether the end is rounded or cut.
    std::vector<int32_t> in = {1000000, -1000000, 1500000000, -1500000000, 0, 3};
    eq_set_preamp(6.0f);
    EXPECT_FLOAT_EQ(eq_get_preamp(), 6.0f);
    auto out = process32(in, 44100);
    EXPECT_NEAR(out[0], 1000000 * factor, 2.0);
    EXPECT_NEAR(out[1], -1000000 * factor, 2.0);
    EXPECT_EQ(out[2], INT32_MAX);
    EXPECT_EQ(out[3], INT32_MIN);
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(out[5], 5) << "truncated toward zero";

    eq_set_preamp(-6.0f);
    out = process32(in, 44100);
    EXPECT_NEAR(out[0], 1000000 / factor, 2.0);
    // The tolerance is wider because a rounding error in the factor grows with the sample.
    EXPECT_NEAR(out[2], 1500000000 / factor, 200.0);
    // 3 divided by 1.995 is about 1.5, cut to 1.
    EXPECT_EQ(out[5], 1);
}

TEST_F(SoundEffects, PresetsSetPreampAndBands)
{
    float presets[EQ_PRESET_NUM][EQ_PRESET_LEN] = {};
    for (int p = 0; p < EQ_PRESET_NUM; p++)
        for (int i = 0; i < EQ_PRESET_LEN; i++)
            presets[p][i] = static_cast<float>(p) - static_cast<float>(i) * 0.5f;
    eq_apply_preset(3, presets);
    EXPECT_FLOAT_EQ(eq_get_preamp(), 3.0f);
    for (int i = 0; i < EQ_BAND_NUM; i++) {
        eq_band_t b;
        eq_get_band(i, &b);
        EXPECT_FLOAT_EQ(b.gain_db, 3.0f - static_cast<float>(i + 1) * 0.5f);
        EXPECT_EQ(b.centre_hz, k_centres[i]);
        EXPECT_FLOAT_EQ(b.q, 0.7f);
        EXPECT_EQ(b.enabled, i != 5) << "band " << i << " is at 0 dB";
    }
    // Indices outside the presets, and the missing table below, leave the previous preamp in
    // place.
    for (int bad : {10, -1}) {
        eq_apply_preset(bad, presets);
        EXPECT_FLOAT_EQ(eq_get_preamp(), 3.0f) << bad;
    }
    eq_apply_preset(0, nullptr);
    EXPECT_FLOAT_EQ(eq_get_preamp(), 3.0f);
    eq_reset();
    EXPECT_FLOAT_EQ(eq_get_preamp(), 0.0f);
}

TEST(ClampToInt32, RangeAndTruncation)
{
    // Converting a double outside the int range is undefined in C++, so the limits have to be
    // tested before the cast. Fractions are cut toward zero, also right at the edges, and NaN,
    // which fails ordinary comparisons, has to come out as 0.
    struct Case {
        double in;
        int out;
    } cases[] = {
        {0.0, 0},
        {1.9, 1},
        {-1.9, -1},
        {2147483646.9, 2147483646},
        {2147483647.0, INT32_MAX},
        {2147483647.5, INT32_MAX},
        {1e300, INT32_MAX},
        {INFINITY, INT32_MAX},
        {-2147483648.0, INT32_MIN},
        {-2147483648.9, INT32_MIN},
        {-INFINITY, INT32_MIN},
        {NAN, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(clamp_to_int32(c.in), c.out) << c.in;
}

} // namespace
