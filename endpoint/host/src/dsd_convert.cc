/*
 * dsd_convert.cc - DSD reorderings and the DSD-to-PCM converter.
 *
 * The converter runs each channel through a symmetric 96-tap low-pass
 * filter, summed as twelve table lookups per DSD byte (six tables of 256
 * fixed-point partial sums), then a 32-tap decimator.
 */
#include "dsd_convert.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <mutex>

namespace {

// Bit-reversed value of each byte, worked out at compile time: bit b moves to bit 7 - b, so 0x01
// gives 0x80 and 0x69 gives 0x96. Reversing turns a planar byte, earliest sample lowest, into the
// earliest-sample-highest order that the filter expects.
constexpr std::array<uint8_t, 256> make_rev()
{
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        int r = 0;
        for (int b = 0; b < 8; ++b)
            if (i & (1 << b))
                r |= 1 << (7 - b);
        t[size_t(i)] = uint8_t(r);
    }
    return t;
}

constexpr std::array<uint8_t, 256> kRev = make_rev();

/* Half of the symmetric 96-tap low-pass filter; the halves sum to 0.5. */
const double kHalfFilter[48] = {
    0.09950731974056658,    0.09562845727714668,    0.08819647126516944,
    0.07782552527068175,    0.06534876523171299,    0.05172629311427257,
    0.0379429484910187,     0.02490921351762261,    0.0133774746265897,
    0.003883043418804416,   -0.003284703416210726,  -0.008080250212687497,
    -0.01067241812471033,   -0.01139427235000863,   -0.0106813877974587,
    -0.009007905078766049,  -0.006828859761015335,  -0.004535184322001496,
    -0.002425035959059578,  -0.0006922187080790708, 0.0005700762133516592,
    0.001353838005269448,   0.001713709169690937,   0.001742046839472948,
    0.001545601648013235,   0.001226696225277855,   0.0008704322683580222,
    0.0005381636200535649,  0.000266446345425276,   7.002968738383528e-05,
    -5.279407053811266e-05, -0.0001140625650874684, -0.0001304796361231895,
    -0.0001189970287491285, -9.396247155265073e-05, -6.577634378272832e-05,
    -4.07492895872535e-05,  -2.17407957554587e-05,  -9.163058931391722e-06,
    -2.017460145032201e-06, 1.249721855219005e-06,  2.166655190537392e-06,
    1.930520892991082e-06,  1.319400334374195e-06,  7.410039764949091e-07,
    3.423230509967409e-07,  1.244182214744588e-07,  3.130441005359396e-08,
};

// Symmetric, so running the window oldest first or newest first gives the same sum. The taps add
// up to about 0.76, which is the gain for a constant input.
const float kDecimator[DSD_DECIMATE_TAPS] = {
    0.0002179393f, 0.0006121657f, 0.001388714f, 0.002697824f, 0.004704825f, 0.007552877f,
    0.01133326f,   0.0160565f,    0.0216298f,   0.0278462f,   0.03438915f,  0.04085435f,
    0.04678717f,   0.05173147f,   0.05528307f,  0.0571397f,   0.0571397f,   0.05528307f,
    0.05173147f,   0.04678717f,   0.04085435f,  0.03438915f,  0.0278462f,   0.0216298f,
    0.0160565f,    0.01133326f,   0.007552877f, 0.004704825f, 0.002697824f, 0.001388714f,
    0.0006121657f, 0.0002179393f,
};

constexpr int kWorkFloats = 131072 / 4;
// Room for the 31 samples kept from the last call plus up to 32,801 new ones; the largest chunk
// brings 32,768 per channel.
constexpr int kDecimatorStateFloats = 131328 / 4;
constexpr int kPcmSamples = 131072 / 2;
constexpr int kChunk = 16384;

// Table 5 covers the eight coefficients next to the filter's centre, table 0 the eight outermost
// ones. They stay zero until init_static_data has run.
int32_t g_tables[6][256];
std::once_flag g_tables_once;

void build_tables()
{
    for (int t = 0; t < 6; ++t) {
        for (int j = 0; j < 256; ++j) {
            double acc = 0;
            // A set bit counts as +1 and a clear bit as -1. The most significant bit takes the
            // coefficient nearest the centre, so 0xFF gives the plain sum of the eight and 0x00
            // its negative. Scaled by 2^24, the twelve partial sums of one output add up well
            // within 32 bits.
            for (int m = 0; m < 8; ++m)
                acc += (j & (1 << (7 - m))) ? kHalfFilter[8 * t + m] : -kHalfFilter[8 * t + m];
            g_tables[5 - t][j] = int32_t(acc * double(1 << 24));
        }
    }
}

/* Reorders whole planar blocks through a stack copy of each block. */
template <typename F>
void per_planar_block(uint8_t *buffer, int bytes, F reorder)
{
    for (int at = 0; bytes - at >= DSD_PLANAR_BLOCK; at += DSD_PLANAR_BLOCK) {
        // The copy lets reorder write over the block while it still reads both channel halves. A
        // tail shorter than a block ends the loop, as does a negative length.
        uint8_t block[DSD_PLANAR_BLOCK];
        memcpy(block, buffer + at, DSD_PLANAR_BLOCK);
        reorder(block, block + DSD_PLANAR_BLOCK / 2, buffer + at);
    }
}

/* The DoP frames of one interleaved 8-byte group L0 R0 L1 R1 L2 R2 L3 R3. */
void dop_group(const uint8_t *in, uint8_t *out)
{
    // All eight input bytes are taken before the first write, because the last group of
    // usbDopConvert overlaps its own output. A group holds two stereo frames, so it ends on 0xFA
    // and the next group starts again at 0x05.
    const uint8_t frames[4][3] = {{in[0], in[2], 0x05},
                                  {in[1], in[3], 0x05},
                                  {in[4], in[6], 0xFA},
                                  {in[5], in[7], 0xFA}};
    for (int w = 0; w < 4; ++w) {
        out[4 * w] = 0x00;
        out[4 * w + 1] = frames[w][1];
        out[4 * w + 2] = frames[w][0];
        out[4 * w + 3] = frames[w][2];
    }
}

// Only the name is folded to lower case, so the suffix must be given in lower case. The cast keeps
// bytes above 127 from reaching tolower as negative values.
bool ends_with_nocase(const char *name, size_t len, const char *suffix)
{
    size_t n = strlen(suffix);
    if (len < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (tolower(static_cast<unsigned char>(name[len - n + i])) != suffix[i])
            return false;
    return true;
}

// Reads ready first, so the record must be zeroed before its first use. Once ready, the rings and
// decimator history are left alone, which lets successive chunks continue one stream without a
// break.
bool prepare(dsd_pcm_state *s)
{
    if (s->ready)
        return true;
    // 0x69 has four set and four clear bits, so the history starts near silence; zero bytes would
    // count as full negative scale.
    memset(s->ring, 0x69, sizeof s->ring);
    s->pos[0] = s->pos[1] = 0;
    for (int c = 0; c < 2; ++c) {
        s->work[c] = static_cast<float *>(calloc(kWorkFloats, sizeof(float)));
        s->decimator_state[c] = static_cast<float *>(calloc(kDecimatorStateFloats, sizeof(float)));
    }
    s->pcm = static_cast<int16_t *>(calloc(kPcmSamples, sizeof(int16_t)));
    if (!s->work[0] || !s->work[1] || !s->decimator_state[0] || !s->decimator_state[1] ||
        !s->pcm) {
        // Frees whichever buffers were obtained and clears the record, so a later call tries the
        // allocation again.
        dsd_pcm_state_release(s);
        return false;
    }
    s->ready = 1;
    return true;
}

int16_t to_pcm16(float v)
{
    float scaled = v * 32700.0f;
    // Written as a negated comparison so that NaN lands here too and becomes 0. Both limits are
    // applied before the cast, since converting an out-of-range float to an integer is undefined.
    // An input of 1.0 gives 32700, and 1.01 is clipped to 32767.
    if (!(scaled > -32768.0f))
        return scaled != scaled ? 0 : -32768;
    if (scaled > 32767.0f)
        return 32767;
    return int16_t(scaled);
}

} // namespace

extern "C" {

void dsd_pcm_state_release(dsd_pcm_state *s)
{
    for (int c = 0; c < 2; ++c) {
        free(s->work[c]);
        free(s->decimator_state[c]);
    }
    free(s->pcm);
    // Clearing the pointers makes a second release harmless, and clearing ready makes the next
    // conversion allocate and start with fresh history.
    memset(s, 0, sizeof *s);
}

void DsdConvert(uint8_t *buffer, int bytes)
{
    per_planar_block(buffer, bytes, [](const uint8_t *l, const uint8_t *r, uint8_t *out) {
        for (int k = 0; k < DSD_PLANAR_BLOCK / 2; ++k) {
            out[2 * k] = kRev[r[k]];
            out[2 * k + 1] = kRev[l[k]];
        }
    });
}

void DsdConvertR4(uint8_t *buffer, int bytes, int interleaved)
{
    if (interleaved) {
        for (int at = 0; bytes - at >= 4; at += 4) {
            uint8_t *g = buffer + at;
            // All four are read first, since each write lands on a byte of the same group. L0 R0
            // L1 R1 becomes L1 L0 R1 R0, the order the planar branch also produces.
            const uint8_t b0 = g[0], b1 = g[1], b2 = g[2], b3 = g[3];
            g[0] = b2;
            g[1] = b0;
            g[2] = b3;
            g[3] = b1;
        }
        return;
    }
    per_planar_block(buffer, bytes, [](const uint8_t *l, const uint8_t *r, uint8_t *out) {
        for (int k = 0; k < DSD_PLANAR_BLOCK / 4; ++k) {
            out[4 * k] = kRev[l[2 * k + 1]];
            out[4 * k + 1] = kRev[l[2 * k]];
            out[4 * k + 2] = kRev[r[2 * k + 1]];
            out[4 * k + 3] = kRev[r[2 * k]];
        }
    });
}

void DsdConvert32bit(uint8_t *buffer, int bytes, int interleaved)
{
    if (interleaved) {
        for (int at = 0; bytes - at >= 8; at += 8) {
            uint8_t in[8];
            memcpy(in, buffer + at, 8);
            uint8_t *o = buffer + at;
            o[0] = in[6];
            o[1] = in[4];
            o[2] = in[2];
            o[3] = in[0];
            o[4] = in[7];
            o[5] = in[5];
            o[6] = in[3];
            o[7] = in[1];
        }
        return;
    }
    per_planar_block(buffer, bytes, [](const uint8_t *l, const uint8_t *r, uint8_t *out) {
        for (int k = 0; k < DSD_PLANAR_BLOCK / 8; ++k) {
            for (int j = 0; j < 4; ++j) {
                // The index counts back within the word: for k = 1, j = 0 takes byte 7 and j = 3
                // takes byte 4.
                out[8 * k + j] = kRev[l[4 * k + 3 - j]];
                out[8 * k + 4 + j] = kRev[r[4 * k + 3 - j]];
            }
        }
    });
}

void usbDopConvert(uint8_t *buffer, int bytes, int interleaved)
{
    if (bytes <= 0)
        return;
    /* The input goes behind itself; the frames fill the buffer from its
     * start, each 8 input bytes giving 16. */
    uint8_t *in = buffer + bytes;
    // Output grows twice as fast as input is read but does not overtake it. With 16 bytes, the
    // input sits at 16 to 31; group 0 writes 0 to 15, then group 1 is read from 24 to 31 and
    // writes 16 to 31.
    memmove(in, buffer, size_t(bytes));
    if (interleaved) {
        for (int at = 0; bytes - at >= 8; at += 8)
            dop_group(in + at, buffer + 2 * at);
        return;
    }
    for (int at = 0; bytes - at >= DSD_PLANAR_BLOCK; at += DSD_PLANAR_BLOCK) {
        uint8_t block[DSD_PLANAR_BLOCK];
        const uint8_t *l = in + at, *r = in + at + DSD_PLANAR_BLOCK / 2;
        // The whole block is interleaved on the stack before any frame is written, as the frames
        // of the last block cover its own input.
        for (int k = 0; k < DSD_PLANAR_BLOCK / 2; ++k) {
            block[2 * k] = kRev[l[k]];
            block[2 * k + 1] = kRev[r[k]];
        }
        for (int g = 0; g < DSD_PLANAR_BLOCK; g += 8)
            dop_group(block + g, buffer + 2 * (at + g));
    }
}

void usbDsdConvert(uint8_t *buffer, int bytes, int interleaved)
{
    if (interleaved) {
        for (int at = 0; bytes - at >= 8; at += 8) {
            uint8_t in[8];
            memcpy(in, buffer + at, 8);
            for (int j = 0; j < 4; ++j) {
                buffer[at + j] = in[2 * j];
                buffer[at + 4 + j] = in[2 * j + 1];
            }
        }
        return;
    }
    per_planar_block(buffer, bytes, [](const uint8_t *l, const uint8_t *r, uint8_t *out) {
        for (int k = 0; k < DSD_PLANAR_BLOCK / 8; ++k) {
            for (int j = 0; j < 4; ++j) {
                out[8 * k + j] = kRev[l[4 * k + j]];
                out[8 * k + 4 + j] = kRev[r[4 * k + j]];
            }
        }
    });
}

int qvIsDiffFile(const char *name)
{
    if (!name)
        return 0;
    size_t len = strlen(name);
    // The dot is not checked: ".dff" and "xdff" pass, while a bare "dff" is too short.
    if (len < 4)
        return 0;
    return ends_with_nocase(name, len, "dff") || ends_with_nocase(name, len, "diff");
}

int qvIsDsdFile(const char *name)
{
    if (!name)
        return 0;
    size_t len = strlen(name);
    if (len < 4)
        return 0;
    return ends_with_nocase(name, len, "dsf") || qvIsDiffFile(name);
}

int IsDsdSuffix(const char *text)
{
    if (!text)
        return 0;
    // Matches anywhere in the text and in capitals only. DSF is looked for first, so a text
    // holding both kinds gives 2.
    if (strstr(text, "DSF"))
        return 2;
    if (strstr(text, "DFF") || strstr(text, "DIFF"))
        return 1;
    return 0;
}

void init_static_data(void)
{
    // Threads arriving during the build wait until it is finished. fir32 calls this itself; a
    // direct caller of dsd2pcm_byte must do so beforehand.
    std::call_once(g_tables_once, build_tables);
}

float dsd2pcm_byte(dsd_pcm_state *s, int channel, int byte)
{
    const int c = channel & 1;
    uint8_t *f = s->ring[c];
    const int p = s->pos[c] & 15;
    f[p] = uint8_t(byte);
    // The filter's older half mirrors the newer one, so a byte is reversed once, in place, when it
    // becomes six steps old, and stays so until overwritten. The mask wraps negative positions: p
    // = 2 reaches slot 12.
    f[(p - 6) & 15] = kRev[f[(p - 6) & 15]];
    int32_t acc = 0;
    for (int i = 0; i < 6; ++i)
        acc += g_tables[i][f[(p - i) & 15]] + g_tables[i][f[(p - 11 + i) & 15]];
    s->pos[c] = (p + 1) & 15;
    return float(acc) / float(1 << 24);
}

void ne10_fir_decimate_float_c(fir_decimate_instance *inst, const float *in, float *out,
                               int count)
{
    const int M = inst->M, taps = inst->numTaps;
    if (M <= 0 || taps <= 0 || count <= 0)
        return;
    if (uint32_t(count) > inst->blockSize)
        count = int(inst->blockSize);
    float *state = inst->pState;
    // New samples follow the taps - 1 retained ones, so the first window ends at in[0] and window
    // o at in[o * M].
    memcpy(state + taps - 1, in, sizeof(float) * size_t(count));
    const int outputs = count / M;
    for (int o = 0; o < outputs; ++o) {
        /* taps samples from the oldest retained one on */
        const float *window = state + o * M;
        float acc = 0;
        for (int t = 0; t < taps; ++t)
            acc += inst->pCoeffs[t] * window[t];
        out[o] = acc;
    }
    // When count is a multiple of M, this keeps the last taps - 1 samples for the next call. The
    // ranges overlap if fewer than that were consumed, hence memmove.
    memmove(state, state + outputs * M, sizeof(float) * size_t(taps - 1));
}

int fir32(dsd_pcm_state *s, uint8_t *buffer, int bytes, int M, int interleaved)
{
    // The upper limit on M comes from the decimator's 8-bit factor field.
    if (bytes <= 0 || bytes > DSD_FIR_MAX_BYTES || M <= 0 || M > 255)
        return 0;
    init_static_data();
    if (!prepare(s))
        return 0;
    /* Planar input in whole blocks only. */
    const int n = interleaved ? bytes / 2 : bytes / DSD_PLANAR_BLOCK * (DSD_PLANAR_BLOCK / 2);
    const int outputs = n / M;
    for (int c = 0; c < 2; ++c) {
        fir_decimate_instance *d = &s->decimator[c];
        d->M = uint8_t(M);
        d->numTaps = DSD_DECIMATE_TAPS;
        d->pCoeffs = kDecimator;
        d->pState = s->decimator_state[c];
        d->blockSize = kDecimatorStateFloats - (DSD_DECIMATE_TAPS - 1);
        float *work = s->work[c];
        if (interleaved) {
            for (int i = 0; i < n; ++i)
                work[i] = dsd2pcm_byte(s, c, buffer[2 * i + c]);
        } else {
            for (int i = 0; i < n; ++i) {
                int block = i / (DSD_PLANAR_BLOCK / 2), off = i % (DSD_PLANAR_BLOCK / 2);
                // For i = 5000 on the right channel, block is 1 and off is 904, so the byte is at
                // 8192 + 4096 + 904 = 13192.
                uint8_t b = buffer[block * DSD_PLANAR_BLOCK + c * (DSD_PLANAR_BLOCK / 2) + off];
                work[i] = dsd2pcm_byte(s, c, kRev[b]);
            }
        }
        /* The decimated floats go to the second half of the work buffer,
         * which the n inputs (at most half of it) never reach. */
        float *decimated = work + kWorkFloats / 2;
        ne10_fir_decimate_float_c(d, work, decimated, n);
        for (int i = 0; i < outputs; ++i)
            s->pcm[2 * i + c] = to_pcm16(decimated[i]);
    }
    const int pcm_bytes = outputs * 2 * int(sizeof(int16_t));
    // PCM is gathered apart and copied only now, because the second channel's input is still in
    // the buffer while the first is converted.
    memcpy(buffer, s->pcm, size_t(pcm_bytes));
    return pcm_bytes;
}

int ConvertDSDtoPCM(dsd_pcm_state *s, uint8_t *buffer, int bytes)
{
    if (bytes <= 0)
        return 0;
    int in = 0, out = 0;
    while (bytes - in > 0) {
        const int chunk = bytes - in > kChunk ? kChunk : bytes - in;
        // Factor 4 on top of eight DSD bits per byte gives the 1/32 rate. The result lies at the
        // chunk's own start and is then moved down to join the earlier PCM. For 40,000 bytes the
        // chunks yield 8,192, 8,192 and 3,616, together 20,000. A refused chunk adds nothing and
        // the loop goes on.
        const int written = fir32(s, buffer + in, chunk, 4, 1);
        memmove(buffer + out, buffer + in, size_t(written));
        in += chunk;
        out += written;
    }
    return out;
}

} // extern "C"
