/*
 * alac.cc - Apple Lossless frames into PCM: the element header, verbatim
 * samples, adaptive Rice (Golomb) residuals with their zero runs, the
 * adaptive FIR predictor, stereo decorrelation and the low-order bytes sent
 * uncompressed, written as 16- or 24-bit interleaved samples.
 *
 * All sample arithmetic wraps in 32 bits as the format defines it; it is
 * done in unsigned types so that no input can make it undefined.
 */
#include "alac.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Turns one compressed packet per call into interleaved PCM. alac_create makes an empty decoder,
// alac_set_info stores the stream parameters and allocates the per-channel work buffers, and only
// then does alac_decode_frame accept a packet. For a compressed one, rice_decode fills each
// channel's residual buffer and predict_fir turns that into samples; the last loops undo the
// stereo mixing and write the output. The bits below record in the decoder which messages it has
// already printed.
enum message_bit : unsigned {
    MSG_PREDICTION = 1u << 0,
    MSG_SAMPLE_SIZE = 1u << 1,
};

constexpr uint32_t k_rice_escape_prefix = 9; /* this many ones: the value follows raw */
// The adaptive history carries nine fraction bits: 512 stands for an average value of 1.
constexpr uint32_t k_history_shift = 9;
constexpr uint32_t k_zero_run_history = 128; /* below it a run of zeros may follow */
constexpr uint32_t k_history_clamp = 0xffff;
constexpr int k_max_coefs = 32;

/* A reader over exactly len bytes. Bits past the end read as zeros and set
 * the overrun mark, which the decoder checks before it trusts a result. */
class BitReader {
public:
    BitReader(const uint8_t *data, size_t len) : data_(data), len_(len), bits_(len * 8) {}

    /* The next bits, most significant first: at least 57 valid bits. */
    uint64_t peek64() const
    {
        // Position 13 gives byte 1 and a shift of 5, which leaves 59 usable bits. Near the end
        // each byte is tested, so nothing outside the input is read.
        size_t byte = pos_ >> 3;
        uint64_t w = 0;
        if (byte + 8 <= len_) {
            for (int i = 0; i < 8; i++)
                w = (w << 8) | data_[byte + i];
        } else {
            for (int i = 0; i < 8; i++)
                w = (w << 8) | (byte + i < len_ ? data_[byte + i] : 0);
        }
        return w << (pos_ & 7);
    }
    /* n in 0..32 */
    uint32_t read(unsigned n)
    {
        if (n == 0)
            return 0;
        uint32_t v = static_cast<uint32_t>(peek64() >> (64 - n));
        pos_ += n;
        return v;
    }
    void skip(size_t n) { pos_ += n; }
    bool overrun() const { return pos_ > bits_; }
    size_t pos() const { return pos_; }

private:
    const uint8_t *data_;
    size_t len_;
    size_t bits_;
    size_t pos_ = 0;
};

inline uint32_t floor_log2(uint32_t v)
{
    return 31u - static_cast<uint32_t>(__builtin_clz(v | 1u));
}

inline uint32_t leading_zeros(uint32_t v)
{
    return v == 0 ? 32u : static_cast<uint32_t>(__builtin_clz(v));
}

/* Sign-extends the low width bits (width 1..32). */
inline int32_t sign_extend(uint32_t v, unsigned width)
{
    unsigned shift = 32 - width;
    return static_cast<int32_t>(v << shift) >> shift;
}

/* One Golomb-coded value with parameter k (1..31) and modulus m: a unary
 * prefix of ones; nine of them are followed by the value in escape_bits
 * bits. Otherwise the prefix times m plus the k-bit suffix less one, where
 * a suffix below 2 takes only k-1 bits. */
inline uint32_t read_rice(BitReader &br, uint32_t k, uint32_t m, unsigned escape_bits)
{
    uint64_t w = br.peek64();
    uint32_t ones = static_cast<uint32_t>(__builtin_clzll(~w | 1u));
    if (ones >= k_rice_escape_prefix) {
        br.skip(k_rice_escape_prefix);
        return br.read(escape_bits);
    }
    // Drops the stop bit after the prefix and takes k bits. With k 3 and m 7, 110101 is two ones
    // and a suffix of 5: 14 + 5 - 1 = 18 in six bits. 11000 makes the suffix less than 2 whatever
    // follows, so it is 14 in five bits and the third suffix bit stays for the next code.
    uint32_t v = static_cast<uint32_t>((w << (ones + 1)) >> (64 - k));
    uint32_t x = ones * m;
    if (v >= 2) {
        br.skip(ones + 1 + k);
        return x + v - 1;
    }
    br.skip(ones + k);
    return x;
}

/* The residuals of one channel. */
bool rice_decode(BitReader &br, int32_t *out, uint32_t count, unsigned width, uint32_t history_mult,
                 uint32_t initial_history, uint32_t limit)
{
    const uint32_t limit_mask = (1u << limit) - 1;
    uint32_t history = initial_history;
    uint32_t zero_mode = 0;
    uint32_t c = 0;
    while (c < count) {
        // Adding 3 keeps k at 1 or more, as read_rice needs. A history of 5120 gives 10 + 3 = 13
        // and so k = 3; larger recent values mean longer suffixes.
        uint32_t k = floor_log2((history >> k_history_shift) + 3);
        if (k > limit)
            k = limit;
        uint32_t n = read_rice(br, k, (1u << k) - 1, width);
        // After a zero run the next value is sent less one, as a zero there would have belonged to
        // the run; zero_mode adds it back. The line below unfolds the sign: 0, 1, 2, 3, 4 become
        // 0, -1, 1, -2, 2.
        uint32_t value = n + zero_mode;
        out[c++] = static_cast<int32_t>((value >> 1) ^ (0u - (value & 1)));
        history = history_mult * value + history - ((history_mult * history) >> k_history_shift);
        if (n > k_history_clamp)
            history = k_history_clamp;
        zero_mode = 0;
        if (history < k_zero_run_history && c < count) {
            zero_mode = 1;
            // A history below 128 makes kz 2 to 8: 0 gives 32 - 24 + 0 = 8, and 20 gives 27 - 24 +
            // 0 = 3. The parameter limit narrows the modulus but not kz.
            uint32_t kz = leading_zeros(history) - 24 + ((history + 16) >> 6);
            uint32_t run = read_rice(br, kz, ((1u << kz) - 1) & limit_mask, 16);
            // A run longer than the samples still due would make the memset write past the
            // channel's buffer, so the packet is rejected.
            if (run > count - c)
                return false;
            memset(out + c, 0, run * sizeof *out);
            c += run;
            // A run of this length may have stopped at its largest value and not at a non-zero
            // sample, so the next value is taken as it is.
            if (run >= 0xffff)
                zero_mode = 0;
            history = 0;
        }
        if (br.overrun())
            return false;
    }
    return true;
}

/* The samples of one channel from its residuals: each sample is the last
 * of the coefficient window plus the weighted differences of the window
 * to it, rounded by the quantisation shift; the coefficients follow the
 * sign of each residual. 31 coefficients mean a plain first difference. */
void predict_fir(const int32_t *err, int32_t *out, uint32_t count, int16_t *coefs, uint32_t order,
                 unsigned width, unsigned quant)
{
    if (count == 0)
        return;
    out[0] = err[0];
    if (order == 0) {
        if (count > 1)
            memcpy(out + 1, err + 1, (count - 1) * sizeof *out);
        return;
    }
    if (order == 31) {
        uint32_t prev = static_cast<uint32_t>(out[0]);
        for (uint32_t j = 1; j < count; j++) {
            out[j] = sign_extend(static_cast<uint32_t>(err[j]) + prev, width);
            prev = static_cast<uint32_t>(out[j]);
        }
        return;
    }
    // There is no full window yet, so the first order samples are rebuilt as plain differences; a
    // frame shorter than that stops at its last sample.
    uint32_t warm = order < count - 1 ? order : count - 1;
    for (uint32_t j = 1; j <= warm; j++)
        out[j] = sign_extend(static_cast<uint32_t>(err[j]) + static_cast<uint32_t>(out[j - 1]),
                             width);

    // Half of the divisor, so that the shift rounds to nearest. quant is at least 1 here because
    // alac_decode_frame rejects 0 for orders 1 to 30.
    const uint32_t half = 1u << (quant - 1);
    const int32_t n = static_cast<int32_t>(order);
    for (uint32_t j = order + 1; j < count; j++) {
        const int32_t *window = out + j - 1; /* window[-k], k < order */
        // The sample just before the window is the base of each difference. With order 2, quant 4,
        // coefficients 16 and 0, top 100 and a previous sample of 105, the prediction is (80 + 8)
        // >> 4 = 5, and a residual of 2 gives 107.
        const uint32_t top = static_cast<uint32_t>(out[j - order - 1]);
        uint32_t sum = 0;
        for (int32_t k = 0; k < n; k++)
            sum += static_cast<uint32_t>(static_cast<int32_t>(coefs[k])) *
                   (static_cast<uint32_t>(window[-k]) - top);
        const int32_t residual = err[j];
        const int32_t predicted = static_cast<int32_t>(sum + half) >> quant;
        out[j] = sign_extend(static_cast<uint32_t>(residual) + top + static_cast<uint32_t>(predicted),
                             width);

        // Coefficients move by one step, from the oldest sample's to the newest's, until the
        // residual is used up. With order 2, quant 2, a residual of 3 and the oldest sample 8
        // above top, coefs[1] rises by 1 and left becomes 3 - (8 >> 2) = 1, so the loop goes on to
        // coefs[0]. The encoder adapts in step, so another order or rounding would make later
        // samples drift.
        int32_t left = residual;
        if (residual > 0) {
            for (int32_t k = n - 1; k >= 0; k--) {
                int32_t dd = static_cast<int32_t>(top - static_cast<uint32_t>(window[-k]));
                int32_t sgn = (dd > 0) - (dd < 0);
                coefs[k] = static_cast<int16_t>(coefs[k] - sgn);
                uint32_t mag = static_cast<uint32_t>(sgn) * static_cast<uint32_t>(dd);
                left = static_cast<int32_t>(static_cast<uint32_t>(left) -
                                            static_cast<uint32_t>(n - k) *
                                                static_cast<uint32_t>(static_cast<int32_t>(mag) >> quant));
                if (left <= 0)
                    break;
            }
        } else if (residual < 0) {
            for (int32_t k = n - 1; k >= 0; k--) {
                int32_t dd = static_cast<int32_t>(top - static_cast<uint32_t>(window[-k]));
                int32_t sgn = (dd > 0) - (dd < 0);
                coefs[k] = static_cast<int16_t>(coefs[k] + sgn);
                // mag is zero or negative in this branch and its shift rounds downwards: -5 >> 2
                // is -2, where the branch above gets 5 >> 2 = 1. The two branches are not mirror
                // images.
                uint32_t mag = static_cast<uint32_t>(-sgn) * static_cast<uint32_t>(dd);
                left = static_cast<int32_t>(static_cast<uint32_t>(left) -
                                            static_cast<uint32_t>(n - k) *
                                                static_cast<uint32_t>(static_cast<int32_t>(mag) >> quant));
                if (left >= 0)
                    break;
            }
        }
    }
}

void print_once(alac_decoder *d, unsigned bit, const char *fmt, int value)
{
    if (d->printed & bit)
        return;
    d->printed |= bit;
    fprintf(stderr, fmt, value);
}

struct channel_params {
    uint32_t type, quant, modifier, order;
    int16_t coefs[k_max_coefs];
};

inline void put24(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
}

} // namespace

alac_decoder *alac_create(int sample_size, int channels)
{
    if ((sample_size != 8 && sample_size != 16 && sample_size != 24 && sample_size != 32) ||
        channels < 1 || channels > 2)
        return nullptr;
    // Zeroed memory leaves the buffer pointers null and allocated_length 0, which makes
    // alac_decode_frame refuse packets until alac_set_info has succeeded.
    auto *d = static_cast<alac_decoder *>(calloc(1, sizeof(alac_decoder)));
    if (!d)
        return nullptr;
    d->sample_size = sample_size;
    d->channels = channels;
    d->bytes_per_frame = sample_size / 8 * channels;
    return d;
}

static void free_buffers(alac_decoder *d)
{
    int32_t **arrays[] = {&d->predict_error_a,  &d->predict_error_b,     &d->output_samples_a,
                          &d->output_samples_b, &d->uncompressed_bytes_a, &d->uncompressed_bytes_b};
    for (int32_t **a : arrays) {
        free(*a);
        *a = nullptr;
    }
    d->allocated_length = 0;
}

int alac_allocate_buffers(alac_decoder *d)
{
    if (!d)
        return -1;
    // The old buffers go first, so a refused length leaves the decoder without any, and
    // alac_decode_frame fails until a later call succeeds.
    free_buffers(d);
    if (d->frame_length == 0 || d->frame_length > ALAC_MAX_FRAME_LENGTH)
        return -1;
    int32_t **arrays[] = {&d->predict_error_a,  &d->predict_error_b,     &d->output_samples_a,
                          &d->output_samples_b, &d->uncompressed_bytes_a, &d->uncompressed_bytes_b};
    for (int32_t **a : arrays) {
        *a = static_cast<int32_t *>(calloc(d->frame_length, sizeof(int32_t)));
        if (!*a) {
            free_buffers(d);
            return -1;
        }
    }
    d->allocated_length = d->frame_length;
    return 0;
}

static uint32_t be32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

int alac_set_info(alac_decoder *d, const uint8_t *atom)
{
    if (!d || !atom)
        return -1;
    // The fields are big-endian and start 24 bytes in; the last ends at byte 47, so the caller
    // must supply at least 48 bytes.
    const uint8_t *p = atom + 24;
    d->frame_length = be32(p);
    d->compatible_version = p[4];
    d->bit_depth = p[5];
    d->rice_history_mult = p[6];
    d->rice_initial_history = p[7];
    d->rice_parameter_limit = p[8];
    d->stream_channels = p[9];
    d->max_run = static_cast<uint16_t>(p[10] << 8 | p[11]);
    d->max_frame_bytes = be32(p + 12);
    d->avg_bit_rate = be32(p + 16);
    d->sample_rate = be32(p + 20);
    return alac_allocate_buffers(d);
}

void alac_free(alac_decoder *d)
{
    if (!d)
        return;
    free_buffers(d);
    free(d);
}

int alac_decode_frame(alac_decoder *d, const uint8_t *input, int input_len, void *output,
                      int capacity, int *output_size)
{
    if (!d)
        return -1;
    uint32_t samples = d->frame_length;
    // Set before the remaining checks, so it holds the size of a full frame even when they fail; a
    // packet that carries its own sample count replaces it below.
    if (output_size)
        *output_size = static_cast<int>(samples) * d->bytes_per_frame;
    if (!input || input_len < 0 || !output || capacity < 0 || d->allocated_length == 0 ||
        d->allocated_length < d->frame_length)
        return -1;
    d->input = input;
    d->input_bit = 0;
    BitReader br(input, static_cast<size_t>(input_len));

    const uint32_t element = br.read(3);
    if (element > 1)
        return -1;
    const int element_channels = static_cast<int>(element) + 1;
    if (element_channels > d->channels)
        return -1;
    br.skip(4 + 12);
    const uint32_t has_size = br.read(1);
    uint32_t shift_bytes = br.read(2);
    const uint32_t not_compressed = br.read(1);
    if (has_size) {
        samples = br.read(32);
        // The work buffers hold at least frame_length samples each, so this bound keeps the later
        // loops inside them.
        if (samples > d->frame_length)
            return -1;
        if (output_size)
            *output_size = static_cast<int>(samples) * d->bytes_per_frame;
    }
    if (br.overrun())
        return -1;

    const unsigned depth = d->bit_depth;
    if (depth == 20 || depth == 32) {
        print_once(d, MSG_SAMPLE_SIZE, "FIXME: unimplemented sample size %i\n",
                   static_cast<int>(depth));
        return -1;
    }
    if (depth != 16 && depth != 24)
        return -1;

    int32_t *err[2] = {d->predict_error_a, d->predict_error_b};
    int32_t *out[2] = {d->output_samples_a, d->output_samples_b};
    int32_t *low[2] = {d->uncompressed_bytes_a, d->uncompressed_bytes_b};
    uint32_t mix_shift = 0, mix_weight = 0;

    if (not_compressed) {
        // Verbatim samples are complete, so no low bytes are joined on later; mix_weight is still
        // 0, which also makes the stereo step a plain copy.
        shift_bytes = 0;
        for (uint32_t i = 0; i < samples; i++)
            for (int ch = 0; ch < element_channels; ch++)
                out[ch][i] = sign_extend(br.read(depth), depth);
        if (br.overrun())
            return -1;
    } else {
        mix_shift = br.read(8);
        mix_weight = br.read(8);
        channel_params params[2];
        for (int ch = 0; ch < element_channels; ch++) {
            channel_params &cp = params[ch];
            cp.type = br.read(4);
            cp.quant = br.read(4);
            cp.modifier = br.read(3);
            cp.order = br.read(5);
            for (uint32_t k = 0; k < cp.order; k++)
                cp.coefs[k] = static_cast<int16_t>(br.read(16));
        }
        if (br.overrun())
            return -1;
        for (int ch = 0; ch < element_channels; ch++) {
            if (params[ch].type != 0) {
                print_once(d, MSG_PREDICTION, "FIXME: unhandled predicition type: %i\n",
                           static_cast<int>(params[ch].type));
                return -1;
            }
            /* The rounding term needs a shift of at least one. */
            if (params[ch].order > 0 && params[ch].order < 31 && params[ch].quant == 0)
                return -1;
        }
        if (element_channels == 2 && mix_weight != 0 && mix_shift >= 32)
            return -1;
        // Low bytes sent separately shorten the coded samples, and a pair needs one bit more for
        // the channel difference: 24 bits with one low byte in stereo gives 24 - 8 + 1 = 17.
        const int width = static_cast<int>(depth) - static_cast<int>(shift_bytes) * 8 +
                          (element_channels == 2 ? 1 : 0);
        const uint32_t limit = d->rice_parameter_limit;
        if (width < 1 || width > 32 || limit < 1 || limit > 31)
            return -1;

        // The low bytes of all samples, channels alternating, stand before the first residual and
        // have to be read here to keep the position right.
        if (shift_bytes) {
            const unsigned bits = shift_bytes * 8;
            for (uint32_t i = 0; i < samples; i++)
                for (int ch = 0; ch < element_channels; ch++)
                    low[ch][i] = static_cast<int32_t>(br.read(bits));
        }
        for (int ch = 0; ch < element_channels; ch++) {
            const channel_params &cp = params[ch];
            uint32_t mult = (static_cast<uint32_t>(d->rice_history_mult) * cp.modifier) / 4;
            if (!rice_decode(br, err[ch], samples, static_cast<unsigned>(width), mult,
                             d->rice_initial_history, limit))
                return -1;
            int16_t coefs[k_max_coefs];
            memcpy(coefs, cp.coefs, sizeof coefs);
            predict_fir(err[ch], out[ch], samples, coefs, cp.order, static_cast<unsigned>(width),
                        cp.quant);
        }
        if (br.overrun())
            return -1;
    }
    d->input_bit = static_cast<int>(br.pos() & 7);

    const int bytes_per_sample = static_cast<int>(depth) / 8;
    // Counted with the decoder's channels, so a mono element in a stereo decoder needs room for
    // both: 352 samples of 16 bits take 352 * 2 * 2 = 1408 bytes. A failed call has written
    // nothing to output.
    const int64_t needed = static_cast<int64_t>(samples) * d->channels * bytes_per_sample;
    if (needed > capacity)
        return -1;
    const int stride = d->channels;
    const uint32_t low_shift = shift_bytes * 8;

    /* Left and right of sample i of a stereo element. */
    auto stereo = [&](uint32_t i, uint32_t *l, uint32_t *r) {
        uint32_t a = static_cast<uint32_t>(out[0][i]);
        uint32_t b = static_cast<uint32_t>(out[1][i]);
        if (mix_weight == 0) {
            *l = a;
            *r = b;
            return;
        }
        // b is the difference of left and right. With a weight of 1 and a shift of 1, a = 100 and
        // b = 8 give a weighted part of 4, right 96 and left 104.
        int32_t weighted = static_cast<int32_t>(b * mix_weight) >> mix_shift;
        *r = a - static_cast<uint32_t>(weighted);
        *l = *r + b;
    };

    if (depth == 16) {
        auto *o = static_cast<int16_t *>(output);
        if (element_channels == 2) {
            for (uint32_t i = 0; i < samples; i++) {
                uint32_t l, r;
                stereo(i, &l, &r);
                o[i * 2] = static_cast<int16_t>(l);
                o[i * 2 + 1] = static_cast<int16_t>(r);
            }
        } else {
            for (uint32_t i = 0; i < samples; i++) {
                o[i * stride] = static_cast<int16_t>(out[0][i]);
                if (stride == 2)
                    o[i * 2 + 1] = 0;
            }
        }
    } else {
        auto *o = static_cast<uint8_t *>(output);
        auto with_low = [&](uint32_t v, int ch, uint32_t i) {
            // With one low byte, a sample of 0x1234 and a low part of 0x56 become 0x123456.
            return low_shift ? (v << low_shift) | static_cast<uint32_t>(low[ch][i]) : v;
        };
        if (element_channels == 2) {
            for (uint32_t i = 0; i < samples; i++) {
                uint32_t l, r;
                stereo(i, &l, &r);
                put24(o + i * 6, with_low(l, 0, i));
                put24(o + i * 6 + 3, with_low(r, 1, i));
            }
        } else {
            for (uint32_t i = 0; i < samples; i++) {
                // A frame takes 3 bytes in mono and 6 in stereo, where the right half is written
                // as zeros.
                put24(o + i * 3 * stride, with_low(static_cast<uint32_t>(out[0][i]), 0, i));
                if (stride == 2)
                    put24(o + i * 6 + 3, 0);
            }
        }
    }
    return static_cast<int>(needed);
}
