/*
 * klot_drift.cc - drift correction, the drift-corrected reader, DoP and DCS
 * packing, dither and gain.
 *
 * The corrected reader keeps its n + c temporary and its correction points
 * in per-thread buffers made once for the largest correction a thread asks
 * for, and draws the points from a per-thread generator.
 */
#include "klot_drift.h"
#include "klot_dither.h"

#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "klot_wide.h"

namespace {

// Bound on the clock error in nanoseconds, either way. It keeps one wild clock reading from
// swamping the running sum of errors.
constexpr int64_t kMaxError = 10'000'000'000; /* 10 s */
// With at most n / 4 PCM points a segment spans 4 frames or more, so the modulus s - 3 used to
// draw a point stays at 1 or above.
constexpr int kPcmMinSegment = 4;
// The same for DSD: segments of 17 samples or more keep the modulus s - 16 at 1 or above.
constexpr int kDsdMinSegment = 17;

// One word shared by all threads. It must not start at zero: the step is linear over the bits, so
// zero would yield zeros forever.
std::atomic<int32_t> g_dither_state{0x3FFFFFFF};

using klot::Wide;

int32_t saturate32(int64_t v)
{
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : int32_t(v);
}

/* The largest |c| the buffer of n samples can take. */
int64_t max_correction(const KLOT__StreamFormat *f, int64_t n)
{
    if (n <= 0)
        return 0;
    if (f->sample_type == KLOT__SAMPLE_TYPE_DSD) {
        // Each point stands for two samples, hence the factor 2. The result is cut to a multiple
        // of 8 because drops happen in whole bytes: n = 1000 gives 2 × 58 = 116, then 112.
        int64_t c = 2 * (n / kDsdMinSegment);
        return c - c % 8;
    }
    return n / kPcmMinSegment;
}

/* Per-thread state of the corrected reader. */
struct ReaderScratch {
    uint8_t *temp = nullptr;
    size_t temp_size = 0;
    int64_t *points = nullptr;
    size_t points_size = 0;
    uint64_t rng = 0;

    ~ReaderScratch()
    {
        free(temp);
        free(points);
    }
    // Grows the buffers and never shrinks them. When realloc fails, the old pointer and size are
    // still in place, so the destructor and a later call find a consistent state. Old contents
    // carry no meaning between calls.
    bool reserve(size_t bytes, size_t npoints)
    {
        if (bytes > temp_size) {
            void *t = realloc(temp, bytes);
            if (!t)
                return false;
            temp = static_cast<uint8_t *>(t);
            temp_size = bytes;
        }
        if (npoints > points_size) {
            void *p = realloc(points, npoints * sizeof(int64_t));
            if (!p)
                return false;
            points = static_cast<int64_t *>(p);
            points_size = npoints;
        }
        return true;
    }
    uint32_t next()
    {
        // Zero marks a generator not yet seeded. The shifts and XORs below map a nonzero word to a
        // nonzero word, so seeding happens once per thread; a zero seed would stay zero, hence the
        // fallback to 1. The object's address sets apart threads that start at the same clock
        // reading.
        if (rng == 0) {
            struct timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            rng = uint64_t(ts.tv_nsec) ^ (uint64_t(ts.tv_sec) << 32) ^
                  uint64_t(reinterpret_cast<uintptr_t>(this)) ^ 0x9E3779B97F4A7C15ull;
            if (rng == 0)
                rng = 1;
        }
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        return uint32_t(rng >> 32);
    }
};

thread_local ReaderScratch t_scratch;

/* A sample of 16, 24 or 32 bits, left-aligned in 32 bits. */
int32_t load_left(const uint8_t *p, int bits)
{
    uint32_t v = 0;
    switch (bits) {
    case 16:
        // The bytes are little-endian and the sample's sign bit lands in bit 31: bytes 34 12
        // become 0x12340000. One set of 32-bit arithmetic then serves all widths.
        v = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 24;
        break;
    case 24:
        v = uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24;
        break;
    default:
        v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        break;
    }
    return int32_t(v);
}

// The inverse of load_left. The low bits that do not fit are cut off, not rounded, so a caller
// that wants rounding adds half an output step beforehand.
void store_left(uint8_t *p, int bits, int32_t value)
{
    uint32_t v = uint32_t(value);
    switch (bits) {
    case 16:
        p[0] = uint8_t(v >> 16);
        p[1] = uint8_t(v >> 24);
        break;
    case 24:
        p[0] = uint8_t(v >> 8);
        p[1] = uint8_t(v >> 16);
        p[2] = uint8_t(v >> 24);
        break;
    default:
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
        p[2] = uint8_t(v >> 16);
        p[3] = uint8_t(v >> 24);
        break;
    }
}

/* The frame between prev and next: per channel the mean plus dither and a
 * small offset; for widths other than 16, 24 and 32 the previous frame. */
void interpolate_frame(const KLOT__StreamFormat *f, const uint8_t *prev, const uint8_t *next,
                       uint8_t *out)
{
    const int bits = f->bits_per_sample;
    const int unit = bits / 8;
    if (bits != 16 && bits != 24 && bits != 32) {
        memcpy(out, prev, size_t(unit * f->channels));
        return;
    }
    for (int ch = 0; ch < f->channels; ++ch) {
        int64_t a = load_left(prev + ch * unit, bits), b = load_left(next + ch * unit, bits);
        // The shift scales the dither to about one output step either way: for 16 bits, >> 15
        // turns the 32-bit range into -65536 .. 65535, and one step is 65536. The sum is made in
        // 64 bits and may pass the 32-bit range near full scale, so it is saturated when stored.
        int64_t v = (a + b) / 2 + (KLOT__dither() >> (bits - 1)) + (int64_t(4) << (32 - bits));
        store_left(out + ch * unit, bits, saturate32(v));
    }
}

/* Drops (c > 0) or inserts (-c) single frames at the points. */
void deliver_pcm(const KLOT__StreamFormat *f, const uint8_t *in, uint8_t *out, int64_t n,
                 int64_t c, const int64_t *points, int64_t k)
{
    const size_t frame = size_t(f->bits_per_sample / 8 * f->channels);
    int64_t o = 0, i = 0;
    for (int64_t j = 0; j < k; ++j) {
        // Points are output positions, so the run is measured from o, not i. Points lie at least 4
        // frames apart, which keeps the run from going negative after the step back or the
        // inserted frame.
        int64_t run = points[j] - o;
        memcpy(out + o * frame, in + i * frame, size_t(run) * frame);
        o += run;
        i += run;
        if (c > 0) {
            // With n = 8, c = 1 and a point at 3, input frames 0 to 2 are copied, o falls back to
            // 2, and the last copy puts input frames 3 to 8 at output 2 to 7: input frame 2 is
            // gone.
            --o; /* the frame before the point is written over by the next one */
        } else {
            // The first point is 1 or more, so a frame before i exists, and the last point is at
            // most n - 3, so the frame at i was read too.
            interpolate_frame(f, in + (i - 1) * frame, in + i * frame, out + o * frame);
            ++o;
        }
    }
    memcpy(out + o * frame, in + i * frame, size_t(n - o) * frame);
}

/* 8 bits of a channel from a bit offset; past the end reads DSD silence. */
uint8_t dsd_bits8(const uint8_t *in, int64_t total_bytes_per_channel, int channels, int ch,
                  int64_t bit)
{
    int64_t byte = bit >> 3;
    int shift = int(bit & 7);
    auto at = [&](int64_t b) -> unsigned {
        return b < total_bytes_per_channel ? in[b * channels + ch] : 0x69u;
    };
    // Bits run from the top of each byte down, and channels alternate byte by byte. Bit 11 is byte
    // 1, shift 3: the low 5 bits of byte 1 followed by the top 3 of byte 2. The second byte is
    // fetched even at shift 0, which is why the end needs a guard.
    unsigned v = (at(byte) << 8 | at(byte + 1)) << shift;
    return uint8_t(v >> 8);
}

uint16_t dsd_bits16(const uint8_t *in, int64_t per_channel, int channels, int ch, int64_t bit)
{
    return uint16_t(dsd_bits8(in, per_channel, channels, ch, bit) << 8 |
                    dsd_bits8(in, per_channel, channels, ch, bit + 8));
}

/* 16 bits to 8: up to two 4-bit runs holding exactly two ones are left out,
 * and the last 8 bits taken are the result. */
uint8_t drop_dc_neutral(uint16_t w)
{
    uint32_t taken = 0;
    int removed = 0;
    for (int i = 0; i < 16;) {
        if (removed < 2 && i <= 12) {
            // The window slides by single bits until it finds a balanced run, which can go without
            // changing the mean level. 0x6969 loses 6 and 9 and leaves 0x69; 0xFFFF has no such
            // run, so all 16 bits are taken and the last 8 remain.
            unsigned nib = (w >> (12 - i)) & 0xF;
            if (__builtin_popcount(nib) == 2) {
                i += 4;
                ++removed;
                continue;
            }
        }
        taken = taken << 1 | ((w >> (15 - i)) & 1u);
        ++i;
    }
    return uint8_t(taken);
}

// Writes n / 8 bytes per channel, moving all channels through the input in step. A point takes
// effect at the first output byte that starts at or after it, since output is made only in whole
// bytes.
void deliver_dsd(const KLOT__StreamFormat *f, const uint8_t *in, uint8_t *out, int64_t n,
                 int64_t c, const int64_t *points, int64_t k)
{
    const int channels = f->channels;
    const int64_t in_per_channel = (n + c) / 8;
    int64_t ibit = 0;
    int64_t next = 0;
    for (int64_t ob = 0; ob < n / 8; ++ob) {
        const int64_t obit = ob * 8;
        bool at_point = next < k && obit >= points[next];
        if (at_point && c < 0) {
            /* two samples 1, 0 and the next six of the input */
            for (int ch = 0; ch < channels; ++ch)
                out[ob * channels + ch] =
                    uint8_t(0x80 | dsd_bits8(in, in_per_channel, channels, ch, ibit) >> 2);
            // Six input bits fill eight output bits, so each point inserts 2 samples and the k =
            // |c| / 2 points add up to |c|.
            ibit += 6;
            ++next;
        } else if (at_point && c > 0) {
            for (int ch = 0; ch < channels; ++ch)
                out[ob * channels + ch] =
                    drop_dc_neutral(dsd_bits16(in, in_per_channel, channels, ch, ibit));
            ibit += 16;
            // One such byte uses 16 input bits for 8 output bits and so drops 8 samples, the share
            // of four points. Only the first of each four decides the place; k is a multiple of 4
            // because c is one of 8.
            next += 4;
        } else {
            for (int ch = 0; ch < channels; ++ch)
                out[ob * channels + ch] = dsd_bits8(in, in_per_channel, channels, ch, ibit);
            ibit += 8;
        }
    }
}

/* 32-bit samples of a block scaled by a gain word g of 0 or more: x × g
 * plus dither and 2^30, over 2^31 toward zero, never leaves the 32-bit
 * range then (x × g stays below 2^62 - 2^32 + 2), so nothing saturates and
 * the loop has no branch. */
typedef int32_t __attribute__((may_alias)) aliased_int32;

void scale_plain_32(aliased_int32 *samples, const int32_t *dither, int32_t g, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        const int64_t v = int64_t(samples[i]) * g + dither[i] + (int64_t(1) << 30);
        // The division rounds toward zero, unlike a plain right shift; the AVX2 version has to
        // match it. With g = INT32_MAX, x = 1000 and no dither the result is 1000.
        samples[i] = int32_t(v / (int64_t(1) << 31));
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define KLOT_SCALE_AVX2 1
/* The same with AVX2, eight samples at a time: the even and the odd
 * samples' 64-bit sums side by side (the dither added as d + 2^31, which
 * is unsigned, and 2^30 - 2^31), negative sums raised by 2^31 - 1 so that
 * the shift rounds toward zero, and the two halves' low words put back in
 * place. */
__attribute__((target("avx2"))) void scale_avx2_32(aliased_int32 *samples, const int32_t *dither,
                                                   int32_t g, int32_t n)
{
    const __m256i gain = _mm256_set1_epi64x(g);
    const __m256i flip = _mm256_set1_epi32(INT32_MIN);
    const __m256i low = _mm256_set1_epi64x(0xFFFFFFFF);
    const __m256i offset = _mm256_set1_epi64x(-(int64_t(1) << 30));
    const __m256i raise = _mm256_set1_epi64x(0x7FFFFFFF);
    const __m256i zero = _mm256_setzero_si256();
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(samples + i));
        const __m256i d =
            _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(dither + i)), flip);
        __m256i even = _mm256_mul_epi32(x, gain);
        // The multiply reads only the low half of each 64-bit element, so the odd samples are
        // moved down first.
        __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(x, 32), gain);
        even = _mm256_add_epi64(even, _mm256_add_epi64(_mm256_and_si256(d, low), offset));
        odd = _mm256_add_epi64(odd, _mm256_add_epi64(_mm256_srli_epi64(d, 32), offset));
        const __m256i even_sign = _mm256_cmpgt_epi64(zero, even);
        const __m256i odd_sign = _mm256_cmpgt_epi64(zero, odd);
        // AVX2 has no arithmetic 64-bit right shift. The logical one spoils only the high word,
        // which the blend discards. A sum of -1 is raised to 2^31 - 2 and gives 0, as the division
        // does; without the raise it would give -1.
        even = _mm256_srli_epi64(_mm256_add_epi64(even, _mm256_and_si256(even_sign, raise)), 31);
        odd = _mm256_srli_epi64(_mm256_add_epi64(odd, _mm256_and_si256(odd_sign, raise)), 31);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(samples + i),
                            _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA));
    }
    // The fewer than eight samples left over go through the scalar loop, which gives the same
    // values.
    scale_plain_32(samples + i, dither + i, g, n - i);
}
#endif

void scale_block_32(aliased_int32 *samples, const int32_t *dither, int32_t g, int32_t n)
{
#ifdef KLOT_SCALE_AVX2
    // The processor is asked once, on the first call.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        scale_avx2_32(samples, dither, g, n);
        return;
    }
#endif
    scale_plain_32(samples, dither, g, n);
}

/* The generator's word is taken once per call and stored back at its end:
 * callers on other threads may see the same values, which is harmless for
 * dither. */
template <int kBits>
void gain_packed(uint8_t *p, double gain, int32_t count)
{
    // A gain of exactly 1 leaves the samples bit for bit as they are, without dither, and the
    // generator does not move. Infinite and NaN gains do the same.
    if (count < 1 || gain == 1.0 || !isfinite(gain))
        return;
    double gd = gain * 2147483647.0;
    // The range is tested before the cast, as converting an out-of-range double is undefined. A
    // gain of 0.5 becomes 1073741823; gains above 1 are held at INT32_MAX, so nothing is
    // amplified. Negative gains are allowed and invert the signal.
    const int64_t g = gd <= -2147483648.0 ? INT32_MIN : gd >= 2147483647.0 ? INT32_MAX : int64_t(gd);
    constexpr int kUnit = kBits / 8;
    int32_t state = g_dither_state.load(std::memory_order_relaxed);
    // A multiple of the dither block, so full chunks are made entirely by the fast path; only the
    // last chunk can leave a remainder. The array takes 8 KiB of stack.
    constexpr int32_t kChunk = 4 * klot::kDitherBlock;
    int32_t dither[kChunk];
    for (int32_t done = 0; done < count;) {
        const int32_t n = count - done < kChunk ? count - done : kChunk;
        klot::dither_fill(&state, dither, n);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // The block routine reads whole words in the processor's byte order, hence little-endian
        // only. It does not saturate either: with g and x both INT32_MIN the result would be about
        // 2^31, so negative gains take the loop below.
        if (kBits == 32 && g >= 0) {
            if (reinterpret_cast<uintptr_t>(p) % alignof(int32_t) == 0) {
                scale_block_32(reinterpret_cast<aliased_int32 *>(p), dither, int32_t(g), n);
            } else {
                // Samples not aligned to 4 bytes are scaled in an aligned copy and written back.
                int32_t block[kChunk];
                memcpy(block, p, size_t(n) * 4);
                scale_block_32(block, dither, int32_t(g), n);
                memcpy(p, block, size_t(n) * 4);
            }
            p += size_t(n) * 4;
            done += n;
            continue;
        }
#endif
        for (int32_t i = 0; i < n; ++i, p += kUnit) {
            const int64_t x = load_left(p, kBits);
            const int64_t d = dither[i];
            int64_t v;
            if constexpr (kBits == 32) {
                v = (x * g + d + (int64_t(1) << 30)) / (int64_t(1) << 31);
            } else {
                constexpr int64_t kHalf = kBits == 16 ? int64_t(1) << 15 : int64_t(1) << 7;
                // The dither is scaled to one output step either way, and kHalf, half a step,
                // turns the cut in store_left into rounding. A 16-bit sample of 1000 at gain 0.5
                // without dither gives 32767999 + 32768, whose top 16 bits are 500.
                v = (x * g + d * (int64_t(1) << (32 - kBits))) / (int64_t(1) << 31) + kHalf;
            }
            store_left(p, kBits, saturate32(v));
        }
        done += n;
    }
    g_dither_state.store(state, std::memory_order_relaxed);
}

// Each group holds two bytes per channel, first all channels' earlier bytes, then their later
// ones. Output is little-endian with the marker on top: stereo L0 R0 L1 R1 becomes L1 L0 05 R1 R0
// 05, with a leading zero byte per sample in 32-bit containers. All channels of a frame share one
// marker. The output is longer than the input, so the two must not overlap.
void pack_frames(const KLOT__StreamFormat *f, const uint8_t *dsd, uint8_t *out, int64_t groups,
                 bool container32, bool constant, uint8_t constant_marker, uint8_t *state)
{
    const int channels = f->channels > 0 ? f->channels : 0;
    // A stored 1 means the next frame gets 0x05, other values 0xFA. Without a state each call
    // begins with 0x05.
    uint8_t next_first = state ? (*state == 1) : 1;
    for (int64_t g = 0; g < groups; ++g) {
        uint8_t marker = constant ? constant_marker : next_first ? 0x05 : 0xFA;
        const uint8_t *group = dsd + g * 2 * channels;
        for (int ch = 0; ch < channels; ++ch) {
            uint8_t first = group[ch], second = group[channels + ch];
            if (container32)
                *out++ = 0;
            *out++ = second;
            *out++ = first;
            *out++ = marker;
        }
        next_first = !next_first;
    }
    // Saved so that the markers keep alternating across calls, even after an odd number of groups.
    if (state && !constant)
        *state = next_first;
}

} // namespace

extern "C" {

// The format is copied but the log pointer is kept, so the log must outlive s. Corrections stay at
// 0 until a call to set_remote_time with reset makes s active.
void KLOT__drift_correction_init(KLOT__DriftCorrection *s, KLOT__Log *log,
                                 const KLOT__StreamFormat *format)
{
    memset(s, 0, sizeof *s);
    s->log = log;
    s->format = *format;
}

void KLOT__drift_correction_set_remote_time(KLOT__DriftCorrection *s, int64_t local_time,
                                            int64_t remote_time, int reset)
{
    s->local_now = local_time;
    // remote_time is an offset from the local clock, not a clock reading: local 1000 with offset
    // 50 means remote 1050. The sum is made wide and clamped, so extreme inputs cannot overflow.
    int64_t remote = (Wide(local_time) + remote_time).clamp(INT64_MIN, INT64_MAX);
    // Only the low byte of reset counts. The current pair of clocks becomes the base for later
    // errors and the warm-up starts over; old history entries are overwritten before they are used
    // again.
    if (reset & 0xFF) {
        s->local_base = local_time;
        s->remote_base = s->remote_now = remote;
        s->applied = 0;
        s->warmup_samples = 0;
        s->error_sum = 0;
        s->count = s->index = 0;
        s->active = true;
        KLOT__log_writef(s->log, KLOT__LOG_LEVEL_TRACE,
                         "[drift] new remote clock %lld at local clock %lld",
                         static_cast<long long>(remote), static_cast<long long>(local_time));
        return;
    }
    s->remote_now = remote;
    // How much further the remote clock has run than the local one since the base. From here on
    // the values serve only the log line; compute_correction works out its own error from the
    // stored clocks.
    const Wide error = (Wide(remote) - s->remote_base) - (Wide(local_time) - s->local_base);
    int64_t e = error.clamp(-kMaxError, kMaxError);
    int64_t applied_ns = KLOT__stream_format_samples_to_ns(&s->format, s->applied);
    int64_t net = s->count ? s->error_sum / s->count : 0;
    KLOT__log_writef(s->log, KLOT__LOG_LEVEL_TRACE,
                     "[drift] update remote clock %lldus at local clock %lldus error=%lldus "
                     "correction=%lldus neterror=%lldus (%lld samples @ %dhz)",
                     static_cast<long long>(remote / 1000), static_cast<long long>(local_time / 1000),
                     static_cast<long long>(e / 1000), static_cast<long long>(applied_ns / 1000),
                     static_cast<long long>((e - net) / 1000),
                     static_cast<long long>(KLOT__stream_format_ns_to_samples(&s->format, e)),
                     s->format.sample_rate);
}

// Returns the correction for a read of m samples: positive to drop, negative to insert, 0 to leave
// alone. Each call also adds an error to the history, so it belongs once before each read.
int64_t KLOT__drift_correction_compute_correction(KLOT__DriftCorrection *s, int64_t m)
{
    if (!s->active)
        return 0;
    const Wide remote_span = Wide(s->remote_now) - s->remote_base;
    const Wide local_span = Wide(s->local_now) - s->local_base;
    const int64_t error = (remote_span - local_span).clamp(-kMaxError, kMaxError);
    const int64_t rate = s->format.sample_rate;

    if (rate <= 0)
        return 0;
    /* Warm-up: gather errors; their number then is the window. Once over,
     * it cannot begin again (neither the samples nor the count go back). */
    if (s->warmup_samples < 20 * rate && s->count < KLOT__DRIFT_HISTORY) {
        s->history[s->count++] = error;
        s->error_sum += error;
        // The amount added is capped at 20 seconds of samples, which keeps the sum from
        // overflowing. Warm-up ends after that much audio, or sooner once the history is full.
        s->warmup_samples += m <= 0 ? 0 : m < 20 * rate ? m : 20 * rate;
        return 0;
    }
    if (s->count == 0)
        return 0;
    const int32_t window = s->count;
    // The new error replaces the oldest in the ring, so error_sum stays the sum of the window
    // without being added up again.
    s->error_sum += error - s->history[s->index];
    s->history[s->index] = error;
    s->index = (s->index + 1) % window;

    if (remote_span <= 0 || local_span <= 0)
        return 0;
    const int64_t average = s->error_sum / window;
    const double avg_samples_d = double(average) * double(rate) * 1e-9;
    // What is still to be corrected, in samples: the averaged error plus the corrections already
    // made, which carry the opposite sign.
    const Wide total = Wide(int64_t(avg_samples_d)) + s->applied;
    const double ratio = remote_span.to_double() / local_span.to_double();
    if (!isfinite(ratio) || ratio <= 0)
        return 0;
    // The ratio or its inverse, whichever is larger, so r - 1 is the size of the drift whatever
    // its direction; the direction comes from total.
    const double r = ratio > 1.0 / ratio ? ratio : 1.0 / ratio;
    if (!isfinite(r))
        return 0;
    // One and a half times the drift expected over m samples, so that a backlog shrinks too. A
    // drift of 100 ppm over 48000 samples gives 7.2, cut to 7; DSD then rounds up to 8.
    const double step_d = double(m) * 1.5 * (r - 1.0);
    int64_t step = step_d >= 9.0e18 ? INT64_MAX / 2 : step_d <= 0 ? 0 : int64_t(step_d);
    if (step <= 0)
        step = 1;
    if (s->format.sample_type == KLOT__SAMPLE_TYPE_DSD)
        step = (step + 7) / 8 * 8;
    // The reader applies the same limit. Applying it here too makes the count in applied match
    // what the reader does, provided it gets the same m and the returned c.
    const int64_t limit = max_correction(&s->format, m);
    if (step > limit)
        step = limit;
    // A dead band of 2 ms, 96 samples at 48 kHz. An average error of 3 ms is about 144 samples, so
    // samples are inserted on each call until total is back within 96.
    const int64_t threshold = rate / 500;
    int64_t c = 0;
    if (step > 0) {
        if (total < -threshold)
            c = step;
        else if (total > threshold)
            c = -step;
    }
    s->applied = (Wide(s->applied) + c).clamp(INT64_MIN, INT64_MAX);
    return c;
}

int KLOT__read_stream_with_drift_correction(KLOT__Stream *stream, int64_t position, void *buffer,
                                            int32_t n, int64_t c, KLOT__StreamMark **out_marks,
                                            int32_t *out_mark_count)
{
    const KLOT__StreamFormat *f = KLOT__stream_format(stream);
    const bool dsd = f->sample_type == KLOT__SAMPLE_TYPE_DSD;
    // The remainder has the sign of c, so this rounds toward zero: -13 becomes -8.
    if (dsd)
        c -= c % 8;
    const int64_t limit = max_correction(f, n);
    if (c > limit)
        c = limit;
    if (c < -limit)
        c = -limit;
    // Nothing to correct, or too few samples to do it in: the stream reads straight into the
    // caller's buffer.
    if (c == 0)
        return KLOT__stream_read(stream, position, buffer, n, out_marks, out_mark_count);

    // m samples are read to deliver n. For PCM with n = 480 and c = 2, 482 are read, k is 2 and s
    // is 240, and the points fall in 1 .. 237 and 241 .. 477.
    const int64_t m = n + c;
    const int64_t k = dsd ? (c < 0 ? -c : c) / 2 : (c < 0 ? -c : c);
    const int64_t s = n / k;
    ReaderScratch &scratch = t_scratch;
    if (!scratch.reserve(size_t(KLOT__stream_format_compute_buffer_size(f, m)) + 1, size_t(k)))
        return 2;
    KLOT__StreamMark *marks = nullptr;
    int32_t mark_count = 0;
    int r = KLOT__stream_read(stream, position, scratch.temp, int32_t(m), &marks, &mark_count);
    if (out_marks)
        *out_marks = nullptr;
    if (out_mark_count)
        *out_mark_count = 0;
    if (r != 0)
        return r;

    // One random point per segment, so the corrections are spread over the buffer without a fixed
    // period. The points come out in rising order, which both deliver functions need.
    for (int64_t i = 0; i < k; ++i)
        scratch.points[i] = dsd ? i * s + int64_t(scratch.next() % uint64_t(s - 16))
                                : i * s + 1 + int64_t(scratch.next() % uint64_t(s - 3));

    /* Marks move by the samples dropped or inserted before them: each point
     * is mapped to the input position where it acts. */
    for (int32_t j = 0; j < mark_count; ++j) {
        const int64_t offset = marks[j].offset;
        int64_t shift = 0;
        for (int64_t i = 0; i < k; ++i) {
            if (dsd && c > 0 && i % 4 != 0)
                continue;
            const int64_t done = dsd ? (c > 0 ? 8 * (i / 4) : 2 * i) : i;
            // Points count output samples but marks count input samples. With c = 2 and points 100
            // and 300, the second acts at input 301, one frame having been dropped before it; a
            // mark at 301 moves to 299, where that frame is delivered.
            const int64_t at = c > 0 ? scratch.points[i] + done : scratch.points[i] - done;
            if (at <= offset)
                shift += c > 0 ? -(dsd ? 8 : 1) : (dsd ? 2 : 1);
        }
        const int64_t moved = offset + shift;
        marks[j].offset = int32_t(moved < 0 ? 0 : moved >= n ? n - 1 : moved);
    }

    if (dsd)
        deliver_dsd(f, scratch.temp, static_cast<uint8_t *>(buffer), n, c, scratch.points, k);
    else
        deliver_pcm(f, scratch.temp, static_cast<uint8_t *>(buffer), n, c, scratch.points, k);
    if (out_marks)
        *out_marks = marks;
    if (out_mark_count)
        *out_mark_count = mark_count;
    return 0;
}

// count is in samples per channel, 16 to a group; a remainder below 16 is not packed.
void KLOT__pack_dop_samples(const KLOT__StreamFormat *f, const uint8_t *dsd, uint8_t *out,
                            int32_t count, uint8_t *marker_state)
{
    pack_frames(f, dsd, out, count > 0 ? count / 16 : 0, false, false, 0, marker_state);
}

void KLOT__pack_dop_samples_32(const KLOT__StreamFormat *f, const uint8_t *dsd, uint8_t *out,
                               int32_t count, uint8_t *marker_state)
{
    // Here count is in bytes over all channels, unlike the 24-bit version: 4096 stereo bytes make
    // 1024 groups. The fallback to 1 avoids a division by zero.
    int64_t per_group = 2 * int64_t(f->channels > 0 ? f->channels : 1);
    pack_frames(f, dsd, out, count > 0 ? count / per_group : 0, true, false, 0, marker_state);
}

void KLOT__pack_dcs_samples(const KLOT__StreamFormat *f, const uint8_t *dsd, uint8_t *out,
                            int32_t count)
{
    pack_frames(f, dsd, out, count > 0 ? count / 16 : 0, false, true, 0xAA, nullptr);
}

int32_t KLOT__dither(void)
{
    // Load and store are separate, so two threads may draw the same value; the atomic only rules
    // out a data race.
    int32_t state = g_dither_state.load(std::memory_order_relaxed);
    int32_t d = klot::dither_next(&state);
    g_dither_state.store(state, std::memory_order_relaxed);
    return d;
}

// count is in single samples over all channels: 480 stereo frames need 960.
void KLOT__pcm_gain_16(void *samples, double gain, int32_t count)
{
    gain_packed<16>(static_cast<uint8_t *>(samples), gain, count);
}

void KLOT__pcm_gain_24(void *samples, double gain, int32_t count)
{
    gain_packed<24>(static_cast<uint8_t *>(samples), gain, count);
}

void KLOT__pcm_gain_32(void *samples, double gain, int32_t count)
{
    gain_packed<32>(static_cast<uint8_t *>(samples), gain, count);
}

double KLOT__db_attenuation_to_linear_gain(double db)
{
    // Zero or more gives exactly 1.0, which the gain functions take as nothing to do. Below that,
    // -20 dB gives 0.1.
    if (db >= 0.0)
        return 1.0;
    return pow(10.0, db * 0.05);
}

} // extern "C"
