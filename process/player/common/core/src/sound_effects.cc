/*
 * sound_effects.cc - the stereo effects chain: its one process-wide
 * configuration (band table, preamp, enhancers, width, compressor), the
 * filter design and the block processing.
 *
 * Precision is split on purpose: filters are designed with double-precision
 * trigonometry but single-precision coefficient arithmetic, and stored as
 * floats; the filters then run in double precision on the 32-bit scale.
 * The measured responses of the box follow from exactly that mix.
 */
#include "sound_effects.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "util.h"

namespace {

// Converts blocks of interleaved stereo samples to 32-bit integers and runs them through preamp,
// equaliser, bass, treble, width and loudness, in that order. The settings and the filter memory
// live in one shared object, g_fx. Setters store a value and recompute the filter it affects at
// once, while a block with a new sample rate makes sound_effects_process recompute them all.
// Filter memory carries over from block to block, so blocks must arrive in order and begin with a
// left sample.
constexpr int k_start_rate = 44100;
constexpr int k_centres[EQ_BAND_NUM] = {31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
constexpr float k_band_q = 0.7f;
// Gains within 0.01 dB of zero count as flat, so run_equaliser can skip the band.
constexpr float k_enable_limit_db = 0.01f;

/* Gains in dB of the built-in styles, by band. */
constexpr float k_styles[EQ_STYLE_NUM][EQ_BAND_NUM] = {
    {0, 0, 0, 3.0f, 2.4f, 2.0f, 0, 2.0f, 2.0f, 4.0f},            /* 0 JAZZ */
    {3.4f, 2.6f, 2.0f, 1.2f, -2.4f, -1.2f, 0.2f, 2.3f, 3.3f, 4.2f}, /* 1 ROCK */
    {3.0f, 3.0f, 2.5f, -0.5f, -2.5f, 2.0f, 2.5f, -2.0f, 2.0f, 3.0f},
    {1.4f, 1.8f, 2.6f, 2.4f, -2.3f, -1.4f, 0, 2.6f, 2.9f, 3.8f},
    {3.0f, 1.0f, 0, -1.5f, -3.5f, 3.5f, 1.5f, 0, 1.0f, 2.0f},       /* 4 POP, start-up */
    {2.0f, 2.4f, 5.4f, -2.6f, -2.0f, 1.2f, 2.0f, 2.0f, 2.0f, 0},
    {2.4f, 2.2f, 0, 0.2f, 0, 3.0f, 2.6f, 1.6f, 0, 4.0f},            /* 6 CLASSICAL */
};

/* Bass low-pass at 200 Hz and treble high-pass at 5000 Hz: 2 pi f0, and 2Q. */
constexpr double k_bass_omega = 1256.63704;
constexpr float k_bass_two_q = 3.6f;
constexpr double k_treble_omega = 31415.926;
constexpr float k_treble_two_q = 2.4f;
constexpr float k_bass_dry = 0.9f;

constexpr double k_full_scale = 2147483647.0;

// c1 and c2 are the feedback coefficients with their sign already turned, so run_biquad only adds.
struct Coefs {
    float b0, b1, b2, c1, c2;
};

constexpr Coefs k_identity = {1.0f, 0, 0, 0, 0};
constexpr Coefs k_silent = {0, 0, 0, 0, 0};

/* Direct form I memory of one channel. */
struct History {
    double x1, x2, y1, y2;
};

// hist holds one memory per channel, left at 0 and right at 1. The user's values, the enabled flag
// and coefs must change together, which store_band and set_eq_style see to.
struct Band {
    int centre_hz;
    float gain_db;
    float q;
    int enabled;
    Coefs coefs;
    History hist[2];
};

struct Effects {
    int rate = k_start_rate;
    Band bands[EQ_BAND_NUM];
    float preamp_db = 0.0f;
    float preamp_factor = 1.0f;
    int bass_amount = 0;
    Coefs bass{};
    History bass_hist[2]{};
    int treble_amount = 0;
    Coefs treble{};
    History treble_hist[2]{};
    // Above zero, so widening is active from the start, until a width of 0 is set.
    float width = 0.3f;
    int loudness = 0;
    float attack = 0.0f;
    float release = 0.0f;
    // Smoothed gain per channel in dB. Zero doubles as the mark of a fresh state, which
    // run_loudness replaces by its first target.
    float loud_gain_db[2] = {0.0f, 0.0f};
    std::unique_ptr<double[]> work;
    size_t work_bytes = 0;

    Effects()
    {
        // Leaves the bands disabled with zero Q and coefficients, so the equaliser passes sound
        // unchanged until a style, preset or band is set.
        std::memset(bands, 0, sizeof bands);
        for (int i = 0; i < EQ_BAND_NUM; i++)
            bands[i].centre_hz = k_centres[i];
    }
};

Effects g_fx;

inline double run_biquad(const Coefs &c, History &h, double x)
{
    double y = c.b0 * x + c.b1 * h.x1 + c.b2 * h.x2 + c.c1 * h.y1 + c.c2 * h.y2;
    // The older values must be shifted before the newest are stored, or x1 and y1 would be lost.
    h.x2 = h.x1;
    h.x1 = x;
    h.y2 = h.y1;
    h.y1 = y;
    return y;
}

/* Coefficients divided by a0, the feedback pair stored negated. */
Coefs normalise(float b0, float b1, float b2, float a0, float a1, float a2)
{
    return {b0 / a0, b1 / a0, b2 / a0, -a1 / a0, -a2 / a0};
}

/* The cookbook's formulas only hold for 0 < w0 < pi; beyond half the rate
 * a filter would turn unstable and fill the block with garbage, so such a
 * filter gets the limit it tends to instead (`beyond`). */
bool designable(double w0, float q)
{
    // Zero Q is refused as well, since alpha divides by it. Comparisons with NaN are false, so a
    // NaN also ends in the fallback.
    return q > 0.0f && w0 > 0.0 && w0 < M_PI;
}

// Example: the 16000 Hz band at a rate of 22050 has w0 of about 4.56, beyond pi, and becomes the
// identity.
Coefs design_peaking(int centre_hz, float gain_db, float q, int rate)
{
    double w0 = centre_hz * 6.2831852 / rate;
    if (rate <= 0 || !designable(w0, q))
        return k_identity;
    float cs = static_cast<float>(std::cos(w0));
    float alpha = static_cast<float>(std::sin(w0) / static_cast<double>(2.0f * q));
    // Square root of the linear gain, because the filter applies it twice at its centre. For +6
    // dB, 10^0.3 is about 1.995 and a about 1.41; numerator and denominator together give back
    // 1.995.
    float a = std::sqrt(std::pow(10.0f, gain_db / 20.0f));
    return normalise(1.0f + alpha * a, -2.0f * cs, 1.0f - alpha * a, 1.0f + alpha / a, -2.0f * cs,
                     1.0f - alpha / a);
}

Coefs design_pass(double omega, float two_q, int rate, bool low)
{
    double w0 = rate > 0 ? omega / rate : 0.0;
    if (rate <= 0 || !designable(w0, two_q))
        return low ? k_identity : k_silent;
    float cs = static_cast<float>(std::cos(w0));
    float alpha = static_cast<float>(std::sin(w0) / static_cast<double>(two_q));
    float a0 = 1.0f + alpha, a1 = -2.0f * cs, a2 = 1.0f - alpha;
    if (low)
        return normalise((1.0f - cs) / 2.0f, 1.0f - cs, (1.0f - cs) / 2.0f, a0, a1, a2);
    return normalise((1.0f + cs) / 2.0f, -(1.0f + cs), (1.0f + cs) / 2.0f, a0, a1, a2);
}

void design_bass() { g_fx.bass = design_pass(k_bass_omega, k_bass_two_q, g_fx.rate, true); }
void design_treble() { g_fx.treble = design_pass(k_treble_omega, k_treble_two_q, g_fx.rate, false); }

int band_enabled(float gain_db)
{
    return gain_db < -k_enable_limit_db || gain_db > k_enable_limit_db ? 1 : 0;
}

void store_band(int index, int centre_hz, float gain_db, float q)
{
    Band &b = g_fx.bands[index];
    b.centre_hz = centre_hz;
    b.gain_db = gain_db;
    b.q = q;
    b.enabled = band_enabled(gain_db);
    // Comes last because it designs from the fields just stored. The filter memory is kept, so the
    // band carries on from its past samples.
    eq_update_band(index);
}

bool valid_band(int index) { return index >= 0 && index < EQ_BAND_NUM; }

inline int32_t load32(const unsigned char *p)
{
    // Copied byte by byte because the caller's buffer need not be aligned for 32-bit access.
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store32(unsigned char *p, int32_t v) { std::memcpy(p, &v, sizeof v); }

/* Input into 32-bit samples at `out`; the number of samples. */
int convert_input(const unsigned char *in, int bytes, int format, unsigned char *out)
{
    // Incomplete samples at the end are dropped: 7 bytes of 16-bit input give 3 samples. The
    // 16-bit and 24-bit cases widen from front to back, so their output must not overlap the
    // input; the 4-byte formats may work in place.
    switch (format) {
    case SOUND_EFFECTS_PCM16: {
        int n = bytes / 2;
        for (int i = 0; i < n; i++) {
            int16_t s;
            std::memcpy(&s, in + 2 * i, sizeof s);
            store32(out + 4 * i, static_cast<int32_t>(s) * 65536);
        }
        return n;
    }
    case SOUND_EFFECTS_PCM24: {
        int n = bytes / 3;
        for (int i = 0; i < n; i++) {
            const unsigned char *p = in + 3 * i;
            // The three little-endian bytes go into the top of the word, so the sign bit falls
            // into place by itself: FF FF FF becomes FFFFFF00, which is -256. The shifts are
            // unsigned to stay clear of the sign bit.
            uint32_t u = (static_cast<uint32_t>(p[0]) << 8) | (static_cast<uint32_t>(p[1]) << 16) |
                         (static_cast<uint32_t>(p[2]) << 24);
            store32(out + 4 * i, static_cast<int32_t>(u));
        }
        return n;
    }
    case SOUND_EFFECTS_FLOAT: {
        int n = bytes / 4;
        for (int i = 0; i < n; i++) {
            float f;
            std::memcpy(&f, in + 4 * i, sizeof f);
            /* +1.0 is one step beyond the integer range: clamped, not wrapped. */
            store32(out + 4 * i, clamp_to_int32(static_cast<double>(f) * 2147483648.0));
        }
        return n;
    }
    default: {
        int n = bytes / 4;
        if (in != out)
            std::memmove(out, in, static_cast<size_t>(n) * 4);
        return n;
    }
    }
}

// preamp_factor comes from the size of the gain and is never below 1, so the sign decides between
// multiplying and dividing. At 6 dB the factor is about 1.995: +6 multiplies by it, -6 divides.
void apply_preamp(unsigned char *out, int n)
{
    if (g_fx.preamp_db == 0.0f)
        return;
    double factor = g_fx.preamp_factor;
    bool boost = g_fx.preamp_db > 0.0f;
    for (int i = 0; i < n; i++) {
        double s = load32(out + 4 * i);
        store32(out + 4 * i, clamp_to_int32(boost ? s * factor : s / factor));
    }
}

bool grow_work(int n)
{
    size_t need = static_cast<size_t>(n) * sizeof(double);
    if (g_fx.work && g_fx.work_bytes >= need)
        return true;
    // The old buffer goes before the new one is requested, as its contents are not needed. If the
    // request fails, the size is already 0 and the next block tries again.
    g_fx.work.reset();
    g_fx.work_bytes = 0;
    g_fx.work.reset(new (std::nothrow) double[static_cast<size_t>(n)]);
    if (!g_fx.work)
        return false;
    g_fx.work_bytes = need;
    return true;
}

void run_equaliser(double *w, int n)
{
    for (Band &b : g_fx.bands) {
        if (!b.enabled)
            continue;
        for (int i = 0; i < n; i++)
            w[i] = run_biquad(b.coefs, b.hist[i & 1], w[i]);
    }
}

void run_bass(double *w, int n)
{
    double wet = g_fx.bass_amount / 100.0;
    for (int i = 0; i < n; i++) {
        double lp = run_biquad(g_fx.bass, g_fx.bass_hist[i & 1], w[i]);
        // The low-pass has gain 1 at the lowest frequencies, so an amount of 100 gives 0.9 + 1.0 =
        // 1.9 there, about +5.6 dB, while the highs settle at 0.9.
        w[i] = k_bass_dry * w[i] + wet * lp;
    }
}

void run_treble(double *w, int n)
{
    double wet = g_fx.treble_amount / 100.0;
    for (int i = 0; i < n; i++) {
        double hp = run_biquad(g_fx.treble, g_fx.treble_hist[i & 1], w[i]);
        w[i] = w[i] + wet * hp;
    }
}

void run_width(double *w, int frames)
{
    double width = g_fx.width;
    // At a width of 0.7 the side gain is about 2.85 and the mid gain 1.42. At 0 the side gain
    // would still be 2, which is why the caller skips this stage instead of passing 0.
    double side_gain = 1.0 + std::pow(2.4, width);
    double mid_gain = 1.0 + 0.6 * width;
    for (int f = 0; f < frames; f++) {
        double l = w[2 * f], r = w[2 * f + 1];
        double mid = 0.5 * l + 0.5 * r;
        // Equal left and right samples give a side of 0, so mono sound changes only by the mid
        // gain.
        double side = 0.5 * l - 0.5 * r;
        w[2 * f] = side_gain * side + mid_gain * mid;
        w[2 * f + 1] = mid_gain * mid - side_gain * side;
    }
}

/* The soft-knee static curve: threshold 0, knee width 2, ratio 4. */
double loudness_target(double level)
{
    // Returns the gain change in dB. The pieces meet at the knee's ends: 0 at level -1, and -0.75
    // at level 1 from both formulas. Above the knee, level 4 gives -3.
    if (level < -1.0)
        return 0.0;
    if (level <= 1.0)
        return -0.1875 * (level + 1.0) * (level + 1.0);
    return -0.75 * level;
}

void run_loudness(double *w, int n, int frames)
{
    // Blocks per second, since the gain moves once a block. At 44100 with 1024 frames this is 43,
    // so attack is about 0.63 and release about 0.91. frames must not be 0, which the caller
    // checks.
    int updates = g_fx.rate / frames;
    g_fx.attack = static_cast<float>(std::exp(-1.0 / (0.05 * updates)));
    g_fx.release = static_cast<float>(std::exp(-1.0 / (0.25 * updates)));

    double sum[2] = {0.0, 0.0};
    for (int f = 0; f < frames; f++)
        for (int ch = 0; ch < 2; ch++)
            sum[ch] += std::fmax(std::fabs(w[2 * f + ch]) / k_full_scale, 0.1);
    float target[2];
    for (int ch = 0; ch < 2; ch++) {
        // Silence averages 0.1, which gives -20 + 10 = -10 and no reduction. A full-scale average
        // of 1 gives 10 and a target of -7.5 dB.
        double level = 20.0 * std::log10(sum[ch] / frames) + 10.0;
        target[ch] = static_cast<float>(loudness_target(level));
    }
    float *state = g_fx.loud_gain_db;
    // A fresh state jumps to its target instead of gliding there from 0 dB.
    if (state[0] == 0.0f) {
        state[0] = target[0];
        state[1] = target[1];
    }
    for (int ch = 0; ch < 2; ch++) {
        // A gain that must rise uses the slower release, one that must fall the faster attack.
        // With k at 0.63, going from -1 towards -3 reaches about -1.74 in one block.
        float k = state[ch] < target[ch] ? g_fx.release : g_fx.attack;
        state[ch] = k * state[ch] + (1.0f - k) * target[ch];
    }
    double gain[2] = {std::pow(10.0, state[0] / 20.0), std::pow(10.0, state[1] / 20.0)};
    for (int i = 0; i < n; i++)
        w[i] *= gain[i & 1];
}

} // namespace

int clamp_to_int32(double value)
{
    // The tests come before the cast because converting NaN or an out-of-range double to int is
    // undefined in C++. Values within range are cut towards zero.
    if (std::isnan(value))
        return 0;
    if (value > 2147483647.0)
        return 2147483647;
    if (value < -2147483648.0)
        return INT32_MIN;
    return static_cast<int>(value);
}

void eq_update_band(int index)
{
    if (!valid_band(index))
        return;
    Band &b = g_fx.bands[index];
    b.coefs = design_peaking(b.centre_hz, b.gain_db, b.q, g_fx.rate);
}

void eq_set_band(int index, int centre_hz, float gain_db, float q)
{
    if (!valid_band(index))
        return;
    store_band(index, centre_hz, gain_db, q);
}

void set_eq_style(int style)
{
    printf("set eq style %d\n", style);
    if (style < 0 || style >= EQ_STYLE_NUM)
        return;
    for (int i = 0; i < EQ_BAND_NUM; i++) {
        Band &b = g_fx.bands[i];
        b.centre_hz = k_centres[i];
        b.q = k_band_q;
        b.gain_db = k_styles[style][i];
        // Here any non-zero gain enables the band. The smallest one in k_styles is 0.2 dB, so the
        // limit in band_enabled would decide the same.
        b.enabled = b.gain_db != 0.0f ? 1 : 0;
        eq_update_band(i);
    }
}

void eq_set_preamp(float gain_db)
{
    g_fx.preamp_db = gain_db;
    g_fx.preamp_factor = std::pow(10.0f, std::fabs(gain_db) / 20.0f);
}

// A row holds the preamp gain first and then the band gains in order, so EQ_PRESET_LEN must be at
// least EQ_BAND_NUM + 1. Centres and Q return to the built-in values.
void eq_apply_preset(int index, const float (*presets)[EQ_PRESET_LEN])
{
    if (!presets || index < 0 || index >= EQ_PRESET_NUM)
        return;
    const float *p = presets[index];
    eq_set_preamp(p[0]);
    for (int i = 0; i < EQ_BAND_NUM; i++)
        store_band(i, k_centres[i], p[1 + i], k_band_q);
}

// Flattens only the equaliser and preamp; bass, treble, width and loudness keep their settings.
void eq_reset(void)
{
    eq_set_preamp(0.0f);
    for (int i = 0; i < EQ_BAND_NUM; i++)
        store_band(i, k_centres[i], 0.0f, k_band_q);
}

void sound_effects_set_param(int type, int value)
{
    switch (type) {
    case SOUND_EFFECTS_BASS:
        g_fx.bass_amount = value;
        // The bass coefficients start as zeros, so the filter must be designed before run_bass
        // uses it. The amount rises above 0 only here, which guarantees that.
        design_bass();
        break;
    case SOUND_EFFECTS_TREBLE:
        g_fx.treble_amount = value;
        design_treble();
        break;
    case SOUND_EFFECTS_WIDTH:
        // Scales 0 to 100 onto 0 to 0.7; the starting width of 0.3 matches a value of about 43.
        g_fx.width = static_cast<float>(value) * 0.7f / 100.0f;
        break;
    case SOUND_EFFECTS_LOUDNESS:
        g_fx.loudness = value;
        g_fx.loud_gain_db[0] = g_fx.loud_gain_db[1] = 0.0f;
        break;
    default:
        break;
    }
}

// Returns the number of bytes written, four per sample, so 16-bit input needs an output buffer
// twice its size. A rate of 0 or less keeps the current rate.
int sound_effects_process(const void *input, void *output, int bytes, int format, int sample_rate)
{
    if (!input || !output || bytes <= 0)
        return 0;
    if (sample_rate > 0 && sample_rate != g_fx.rate) {
        g_fx.rate = sample_rate;
        for (int i = 0; i < EQ_BAND_NUM; i++)
            eq_update_band(i);
        design_bass();
        design_treble();
        // The smoothed gains are dropped too, so loudness starts afresh at the new rate.
        g_fx.loud_gain_db[0] = g_fx.loud_gain_db[1] = 0.0f;
    }

    auto *out = static_cast<unsigned char *>(output);
    int n = convert_input(static_cast<const unsigned char *>(input), bytes, format, out);
    if (n <= 0)
        return 0;
    apply_preamp(out, n);

    if (!grow_work(n)) {
        /* The block leaves converted and amplified, but unfiltered. */
        log_error("no memory for %d samples\n", n);
        return n * 4;
    }
    double *w = g_fx.work.get();
    for (int i = 0; i < n; i++)
        w[i] = load32(out + 4 * i);

    run_equaliser(w, n);
    int frames = n / 2;
    if (g_fx.bass_amount > 0)
        run_bass(w, n);
    if (g_fx.treble_amount > 0)
        run_treble(w, n);
    if (g_fx.width > 0.0f)
        run_width(w, frames);
    if (g_fx.loudness > 0 && frames > 0)
        run_loudness(w, n, frames);

    // Stages after the preamp may exceed the 32-bit range in between, since doubles hold it; only
    // the final result is clamped.
    for (int i = 0; i < n; i++)
        store32(out + 4 * i, clamp_to_int32(w[i]));
    return n * 4;
}

// Copies the band's settings and current coefficients, so later changes do not show in *out. A bad
// index or null pointer gives -1.
int eq_get_band(int index, eq_band_t *out)
{
    if (!valid_band(index) || !out)
        return -1;
    const Band &b = g_fx.bands[index];
    *out = {b.centre_hz, b.gain_db, b.q, b.enabled, b.coefs.b0, b.coefs.b1, b.coefs.b2, b.coefs.c1,
            b.coefs.c2};
    return 0;
}

int sound_effects_get_rate(void) { return g_fx.rate; }

float eq_get_preamp(void) { return g_fx.preamp_db; }
