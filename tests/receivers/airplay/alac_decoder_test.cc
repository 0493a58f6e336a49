/*
 * The ALAC decoder against FFmpeg's: the frames of m4a files that ffmpeg
 * made (stereo and mono, 16- and 24-bit, tone, sweep, noise, silence) and
 * the 352-sample frames of one encoder per packet decode to exactly what
 * FFmpeg's decoder gives; verbatim frames and hand-made compressed frames
 * decode exactly; frames the decoder cannot take give -1 and leave the
 * output alone.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "alac.h"
#include "alac_reference.h"
#include "raop_sender.h"

namespace {

/* Our output as FFmpeg gives it: 16-bit values, or 24-bit values << 8. */
std::vector<int32_t> widen(const std::vector<uint8_t> &out, int bytes, int depth)
{
    // A 16-bit sample gets its sign from the int16_t. A 24-bit one is stored low byte first and
    // placed in the upper three bytes, so its top bit becomes the sign: FF FF FF gives -256. An
    // incomplete sample at the end is left out.
    std::vector<int32_t> v;
    if (depth == 16) {
        for (int i = 0; i + 1 < bytes; i += 2) {
            int16_t s;
            memcpy(&s, out.data() + i, 2);
            v.push_back(s);
        }
    } else {
        for (int i = 0; i + 2 < bytes; i += 3) {
            uint32_t u = static_cast<uint32_t>(out[static_cast<size_t>(i)]) << 8 |
                         static_cast<uint32_t>(out[static_cast<size_t>(i) + 1]) << 16 |
                         static_cast<uint32_t>(out[static_cast<size_t>(i) + 2]) << 24;
            v.push_back(static_cast<int32_t>(u));
        }
    }
    return v;
}

// The name serves as both the file's stem and the test's name, so it must be unique and hold
// nothing but letters, digits and underscores.
struct FileCase {
    const char *name;
    const char *expr; /* aevalsrc expressions: one a channel */
    int depth;
};

class FfmpegFiles : public ::testing::TestWithParam<FileCase> {
protected:
    // One directory serves the whole suite; each case writes a file of its own name into it.
    static void SetUpTestSuite()
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/alac-test-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
    static std::string dir_;
};
std::string FfmpegFiles::dir_;

TEST_P(FfmpegFiles, DecodeAsFfmpegDoes)
{
    const FileCase c = GetParam();
    const std::string path = dir_ + "/" + c.name + ".m4a";
    // Two seconds at 44,100 Hz give 88200 samples a channel. The sample format selects the depth,
    // as the encoder takes 24-bit audio in 32-bit samples.
    ASSERT_TRUE(run_quiet({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                           std::string("aevalsrc=exprs=") + c.expr + ":s=44100:d=2", "-c:a", "alac",
                           "-sample_fmt", c.depth == 16 ? "s16p" : "s32p", path}))
        << c.name;
    AlacStream s = demux_alac(path);
    ASSERT_GT(s.channels, 0);
    // Guards against a comparison over hardly any data: at 4096 samples a packet, 88200 samples a
    // channel fill 21 packets and part of a 22nd.
    ASSERT_GE(s.packets.size(), 3u);

    alac_decoder *d = alac_create(c.depth, s.channels);
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> atom = atom_for(s.cookie);
    ASSERT_EQ(alac_set_info(d, atom.data()), 0);
    // These values have to come from the file's cookie through alac_set_info, as the test sets
    // none of them on the decoder itself.
    EXPECT_EQ(d->frame_length, 4096u);
    EXPECT_EQ(d->bit_depth, c.depth);
    EXPECT_EQ(d->stream_channels, s.channels);
    EXPECT_EQ(d->sample_rate, 44100u);

    FfmpegAlac ref(s.cookie, s.channels, s.sample_rate);
    ASSERT_TRUE(ref.ok());
    // Room for 4096 frames of two channels at up to four bytes a sample, more than either depth
    // needs.
    std::vector<uint8_t> out(4096 * 8);
    std::vector<int32_t> want;
    size_t samples = 0;
    for (size_t p = 0; p < s.packets.size(); p++) {
        const auto &pkt = s.packets[p];
        ASSERT_TRUE(ref.decode(pkt.data(), static_cast<int>(pkt.size()), &want)) << p;
        int size = 0;
        int n = alac_decode_frame(d, pkt.data(), static_cast<int>(pkt.size()), out.data(),
                                  static_cast<int>(out.size()), &size);
        // The reference gives one value for each channel's sample, so a full stereo packet of 8192
        // values must come back as 16384 bytes at 16 bits and 24576 at 24. Checking this first
        // also gives widen a valid length.
        ASSERT_EQ(n, static_cast<int>(want.size()) * c.depth / 8) << c.name << " packet " << p;
        ASSERT_EQ(widen(out, n, c.depth), want) << c.name << " packet " << p;
        samples += want.size();
    }
    // Shows that the short last packet was decoded in full too: 88200 samples for mono, 176400 for
    // stereo.
    EXPECT_EQ(samples, 88200u * static_cast<size_t>(s.channels));
    alac_free(d);
}

// The signals load the coder differently: noise is hard to predict, silence gives long runs of
// zeros, and a sweep keeps the predictor adapting. The name generator makes failures show the
// case's name instead of an index.
INSTANTIATE_TEST_SUITE_P(
    Files, FfmpegFiles,
    ::testing::Values(
        FileCase{"tone_stereo16", "0.5*sin(2*PI*440*t)|0.4*sin(2*PI*660*t)", 16},
        FileCase{"sweep_stereo16", "0.6*sin(2*PI*(100+5000*t)*t)|0.5*sin(2*PI*(300+3000*t)*t)", 16},
        FileCase{"noise_stereo16", "0.9*(random(0)-0.5)|0.9*(random(1)-0.5)", 16},
        FileCase{"silence_stereo16", "0|0", 16},
        FileCase{"tone_mono16", "0.5*sin(2*PI*440*t)", 16},
        FileCase{"sweep_mono16", "0.7*sin(2*PI*(50+8000*t)*t)", 16},
        FileCase{"sweep_stereo24", "0.6*sin(2*PI*(100+5000*t)*t)|0.5*sin(2*PI*(300+3000*t)*t)", 24},
        FileCase{"noise_stereo24", "0.9*(random(0)-0.5)|0.9*(random(1)-0.5)", 24},
        FileCase{"tone_mono24", "0.5*sin(2*PI*1000*t)", 24},
        FileCase{"silence_stereo24", "0|0", 24}),
    [](const ::testing::TestParamInfo<FileCase> &info) { return std::string(info.param.name); });

/* Music-like stereo: a few partials with a slow envelope and a little
 * noise, different on each channel. */
std::vector<int16_t> music(int frames)
{
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2);
    // A fixed seed and unsigned arithmetic, which wraps by definition, give the same noise on each
    // run.
    uint32_t seed = 12345;
    for (int i = 0; i < frames; i++) {
        double t = i / 44100.0;
        double env = 0.5 + 0.5 * std::sin(2 * M_PI * 0.7 * t);
        seed = seed * 1664525u + 1013904223u;
        // The upper 24 bits divided by 2^24 give a value from 0 up to 1, which is then centred and
        // scaled to about -0.01 to 0.01.
        double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.02;
        double l = env * (0.4 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 440 * t) +
                          0.1 * std::sin(2 * M_PI * 1320 * t)) + noise;
        double r = env * (0.35 * std::sin(2 * M_PI * 330 * t + 1) +
                          0.15 * std::sin(2 * M_PI * 990 * t)) - noise;
        // The partials add up to at most 0.7 on the left and 0.5 on the right, plus 0.01 of noise,
        // so the scaled value stays within 16 bits.
        pcm[2 * static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(l * 32767));
        pcm[2 * static_cast<size_t>(i) + 1] = static_cast<int16_t>(std::lround(r * 32767));
    }
    return pcm;
}

TEST(PacketFrames, EachPacketsEncoderFrameDecodesAsFfmpegDoesAndGivesTheInputBack)
{
    const int frames = 352, packets = 60;
    std::vector<int16_t> pcm = music(frames * packets);
    /* A loud tone too: its frames are about 510 bytes. */
    std::vector<int16_t> loud(frames * 2);
    for (int i = 0; i < frames; i++)
        loud[2 * static_cast<size_t>(i)] = loud[2 * static_cast<size_t>(i) + 1] =
            static_cast<int16_t>(std::lround(30000 * std::sin(2 * M_PI * 1000 * i / 44100.0)));
    pcm.insert(pcm.end(), loud.begin(), loud.end());

    std::vector<uint8_t> cookie;
    // This first frame is encoded for its cookie, which the reference decoder needs before it can
    // take a packet.
    ASSERT_FALSE(raop::ffmpeg_frame(pcm.data(), frames, 44100, &cookie).empty());
    ASSERT_EQ(cookie.size(), 36u);
    FfmpegAlac ref(cookie, 2, 44100);
    ASSERT_TRUE(ref.ok());

    alac_decoder *d = alac_create(16, 2);
    ASSERT_NE(d, nullptr);
    /* As the player sets it from "96 352 0 16 40 10 14 2 255 0 0 44100". */
    d->frame_length = 352;
    d->bit_depth = 16;
    d->rice_history_mult = 40;
    d->rice_initial_history = 10;
    d->rice_parameter_limit = 14;
    d->stream_channels = 2;
    d->max_run = 255;
    d->sample_rate = 44100;
    // Comes after the fields, because the allocation depends on frame_length and fails when it is
    // out of range.
    ASSERT_EQ(alac_allocate_buffers(d), 0);

    std::vector<int16_t> out(frames * 2);
    std::vector<int32_t> want;
    // 61 packets: the 60 of music and the loud one appended last.
    const size_t count = pcm.size() / (frames * 2);
    size_t tone_bytes = 0;
    for (size_t p = 0; p < count; p++) {
        const int16_t *in = pcm.data() + p * frames * 2;
        std::vector<uint8_t> f = raop::ffmpeg_frame(in, frames, 44100);
        ASSERT_FALSE(f.empty());
        ASSERT_TRUE(ref.decode(f.data(), static_cast<int>(f.size()), &want));
        int size = 0;
        // 1408 bytes are 352 frames of two 16-bit samples.
        ASSERT_EQ(alac_decode_frame(d, f.data(), static_cast<int>(f.size()), out.data(),
                                    static_cast<int>(out.size() * 2), &size),
                  1408)
            << p;
        EXPECT_EQ(size, 1408);
        ASSERT_EQ(std::vector<int32_t>(out.begin(), out.end()), want) << "packet " << p;
        // The input itself is a second reference, independent of FFmpeg's decoder: a lossless
        // frame has to return exactly the samples that went in.
        ASSERT_TRUE(std::equal(out.begin(), out.end(), in)) << "packet " << p;
        if (p + 1 == count)
            tone_bytes = f.size();
    }
    // The loud packet would take more than 1408 bytes verbatim, so this range shows that the
    // encoder really compressed it and that the compressed path was tested.
    EXPECT_GT(tone_bytes, 400u);
    EXPECT_LT(tone_bytes, 700u);
    alac_free(d);
}

/* ---- hand-made frames -------------------------------------------------- */

class Bits {
public:
    // Writes the low n bits of v, highest first, and appends a byte whenever the last one is full.
    // Putting 1 in three bits at the start gives the byte 0x20. Returning the object lets fields
    // be chained in stream order.
    Bits &put(uint32_t v, int n)
    {
        for (int i = n - 1; i >= 0; i--) {
            if (bit_ == 0)
                bytes.push_back(0);
            if ((v >> i) & 1)
                bytes.back() |= static_cast<uint8_t>(0x80 >> bit_);
            bit_ = (bit_ + 1) & 7;
        }
        return *this;
    }
    /* One residual as the format's adaptive Golomb code writes it; only
     * values large enough that no run of zeros may follow. */
    Bits &rice(int32_t residual, uint32_t *history, uint32_t mult, uint32_t limit, int width)
    {
        // Folds the sign into the lowest bit, so small magnitudes of either sign stay small: 3
        // becomes 6 and -3 becomes 5.
        uint32_t x = residual >= 0 ? 2u * static_cast<uint32_t>(residual)
                                   : 2u * static_cast<uint32_t>(-residual) - 1;
        // The code width follows recent magnitudes. A history of 10 gives k = 1; after a residual
        // of 1000 (x = 2000) with multiplier 40 the history is 80010, and k becomes 7.
        uint32_t k = 31 - static_cast<uint32_t>(__builtin_clz(((*history) >> 9) + 3));
        if (k > limit)
            k = limit;
        uint32_t m = (1u << k) - 1;
        uint32_t q = x / m, r = x % m;
        // A quotient of nine or more is escaped as nine ones followed by x itself in width bits.
        // The first residual of 1000 takes this path, as k = 1 makes the quotient 2000.
        if (q >= 9) {
            put(0x1ff, 9).put(x, width);
        } else {
            put((1u << q) - 1, static_cast<int>(q)).put(0, 1);
            // A zero remainder takes one bit less. The others are stored plus one, so their
            // leading k - 1 bits are never all zero and a decoder can tell the two apart. With k =
            // 3, x = 15 has quotient 2 and remainder 1 and is written as 110 010.
            if (r == 0)
                put(0, static_cast<int>(k) - 1);
            else
                put(r + 1, static_cast<int>(k));
        }
        *history = mult * x + *history - ((mult * *history) >> 9);
        return *this;
    }
    std::vector<uint8_t> bytes;

private:
    // Position of the next bit within the last byte, counted from its top; 0 means that a new byte
    // has to be appended first.
    int bit_ = 0;
};

// Creates the decoder at 16 bits for depths other than 24 and then stores the wanted depth in the
// field. That lets a test give the decoding step a depth such as 20. The caller frees the result.
alac_decoder *decoder(int depth, int channels, uint32_t length)
{
    alac_decoder *d = alac_create(depth == 24 ? 24 : 16, channels);
    d->frame_length = length;
    d->bit_depth = static_cast<uint8_t>(depth);
    d->rice_history_mult = 40;
    d->rice_initial_history = 10;
    d->rice_parameter_limit = 14;
    d->stream_channels = static_cast<uint8_t>(channels);
    alac_allocate_buffers(d);
    return d;
}

/* A verbatim frame: element 0 (mono) or 1 (stereo), with or without a
 * sample count. */
std::vector<uint8_t> verbatim(int element, const std::vector<int16_t> &samples, bool has_size,
                              uint32_t count)
{
    Bits b;
    // Three bits of element, sixteen zeros, the size flag, two zeros and the verbatim flag make 23
    // bits, so the samples do not start on a byte boundary.
    b.put(static_cast<uint32_t>(element), 3).put(0, 16).put(has_size, 1).put(0, 2).put(1, 1);
    // The count is written as given and not compared with the samples, which lets a test announce
    // 353 frames while supplying 352.
    if (has_size)
        b.put(count, 32);
    for (int16_t s : samples)
        b.put(static_cast<uint16_t>(s), 16);
    // The closing tag. The unused bits of the last byte stay zero.
    b.put(7, 3);
    return b.bytes;
}

/* A compressed stereo frame with no prediction (order 0): the residuals
 * are the channel values themselves. */
std::vector<uint8_t> compressed_stereo(const std::vector<int32_t> &a, const std::vector<int32_t> &b,
                                       uint32_t shift, uint32_t weight, uint32_t type = 0)
{
    Bits bits;
    // The frame always carries its own count, taken from the first channel, so both vectors must
    // have the same length. The last single bit, 0, marks the frame as compressed.
    bits.put(1, 3).put(0, 16).put(1, 1).put(0, 2).put(0, 1).put(static_cast<uint32_t>(a.size()), 32);
    bits.put(shift, 8).put(weight, 8);
    // Both channel headers come before any residuals. The final five-bit zero is the prediction
    // order, so no coefficients follow.
    for (int ch = 0; ch < 2; ch++)
        bits.put(type, 4).put(9, 4).put(4, 3).put(0, 5);
    // The channels follow one another whole, not interleaved, and each starts with a fresh
    // history. The values 10, 40 and 14 must equal those that decoder() sets, or the two sides
    // would choose different code widths. Escaped values have 17 bits here, which limits the
    // folded residual to 131071.
    for (const auto *v : {&a, &b}) {
        uint32_t history = 10;
        for (int32_t x : *v)
            bits.rice(x, &history, 40, 14, 17);
    }
    bits.put(7, 3);
    return bits.bytes;
}

TEST(HandMadeFrames, VerbatimFramesOfTheTestsOwnWriterDecodeExactly)
{
    // Stepping by 7919 modulo 65536 scatters the samples over the whole 16-bit range, so both
    // signs and both bytes are exercised.
    std::vector<int16_t> pcm(352 * 2);
    for (size_t i = 0; i < pcm.size(); i++)
        pcm[i] = static_cast<int16_t>((i * 7919) % 65536 - 32768);
    // Without a count the decoder has to fall back on its frame length; both forms must give the
    // same 352 frames.
    for (bool has_size : {false, true}) {
        alac_decoder *d = decoder(16, 2, 352);
        std::vector<uint8_t> f = verbatim(1, pcm, has_size, 352);
        std::vector<int16_t> out(352 * 2);
        int size = 0;
        EXPECT_EQ(alac_decode_frame(d, f.data(), static_cast<int>(f.size()), out.data(), 1408, &size),
                  1408);
        EXPECT_EQ(size, 1408);
        EXPECT_EQ(out, pcm) << has_size;
        alac_free(d);
    }
    /* The sender tool's frames, as PulseAudio writes them. */
    alac_decoder *d = decoder(16, 2, 352);
    std::vector<uint8_t> f = raop::verbatim_frame(pcm.data(), 352);
    std::vector<int16_t> out(352 * 2);
    // Passing null for the size checks that a caller may leave it out.
    EXPECT_EQ(alac_decode_frame(d, f.data(), static_cast<int>(f.size()), out.data(), 1408, nullptr),
              1408);
    EXPECT_EQ(out, pcm);
    alac_free(d);
}

TEST(HandMadeFrames, StereoDecorrelation)
{
    std::vector<int32_t> a, b;
    for (int i = 0; i < 100; i++) {
        a.push_back(1000 + 37 * i - (i % 3) * 900);
        b.push_back(-2000 + 53 * i);
    }
    struct Case {
        uint32_t shift, weight;
    };
    // Two cases have weight 0, one of them with a shift, since the weight alone decides whether
    // the channels are mixed.
    for (Case c : {Case{5, 0}, Case{0, 0}, Case{2, 1}, Case{4, 3}}) {
        alac_decoder *d = decoder(16, 2, 100);
        std::vector<uint8_t> f = compressed_stereo(a, b, c.shift, c.weight);
        std::vector<int16_t> out(200, 0x5555);
        ASSERT_EQ(alac_decode_frame(d, f.data(), static_cast<int>(f.size()), out.data(), 400, nullptr),
                  400)
            << c.shift << "/" << c.weight;
        for (size_t i = 0; i < a.size(); i++) {
            // With a weight, a carries the mix and b the difference of left and right. For i = 0,
            // shift 2 and weight 1, a = 1000 and b = -2000: the shifted product is -500, so right
            // is 1500 and left is -500.
            int32_t right = a[i] - ((b[i] * static_cast<int32_t>(c.weight)) >> c.shift);
            int32_t left = right + b[i];
            // Weight 0 means that the channels were stored as they are, so the sum above does not
            // apply.
            if (c.weight == 0) {
                left = a[i];
                right = b[i];
            }
            ASSERT_EQ(out[2 * i], static_cast<int16_t>(left)) << i;
            ASSERT_EQ(out[2 * i + 1], static_cast<int16_t>(right)) << i;
        }
        alac_free(d);
    }
}

/* The edge cases of the decoder: what each frame gives, what *output_size
 * says, and whether the output was left alone. */
TEST(HandMadeFrames, EdgeCases)
{
    std::vector<int16_t> pcm(352 * 2);
    for (size_t i = 0; i < pcm.size(); i++)
        pcm[i] = static_cast<int16_t>(i * 3 - 700);
    std::vector<int16_t> mono(352);
    for (size_t i = 0; i < mono.size(); i++)
        mono[i] = static_cast<int16_t>(i * 11 + 5);
    std::vector<uint8_t> whole = verbatim(1, pcm, true, 352);
    // The whole frame is 1416 bytes long, so this cuts it about halfway through its samples.
    std::vector<uint8_t> truncated(whole.begin(), whole.begin() + 700);
    std::vector<uint8_t> element2 = whole;
    element2[0] = 0x40; /* channel field 2 */
    // 200 samples are 100 stereo frames, matching the count given to the short frame below.
    std::vector<int16_t> hundred(pcm.begin(), pcm.begin() + 200);
    std::vector<int32_t> a, b;
    for (int i = 0; i < 50; i++) {
        a.push_back(3000 + 41 * i);
        b.push_back(-3000 + 17 * i);
    }

    // The result is the number of bytes decoded or -1. The output size is listed separately
    // because it is expected to be set on failures too.
    struct Case {
        const char *what;
        std::vector<uint8_t> frame;
        int depth;
        int result;
        int output_size;
        bool untouched;
        std::vector<int16_t> want = {}; /* the samples written, when given */
    };
    std::vector<int16_t> as_is;
    for (size_t i = 0; i < a.size(); i++) {
        as_is.push_back(static_cast<int16_t>(a[i]));
        as_is.push_back(static_cast<int16_t>(b[i]));
    }
    // The size follows the count in the frame even when decoding then fails: the prediction type 1
    // frame announces 50 frames and reports 200 bytes. A count of 353 exceeds the frame length and
    // leaves the full 1408, as does empty input.
    const std::vector<Case> cases = {
        {"a whole frame", whole, 16, 1408, 1408, false},
        {"first byte 0x40", element2, 16, -1, 1408, true},
        {"has-size 100", verbatim(1, hundred, true, 100), 16, 400, 400, false, hundred},
        {"left weight 0", compressed_stereo(a, b, 5, 0), 16, 200, 200, false, as_is},
        {"bit depth 20", whole, 20, -1, 1408, true},
        {"bit depth 32", whole, 32, -1, 1408, true},
        {"truncated", truncated, 16, -1, 1408, true},
        {"count 353 on a 352 frame", verbatim(1, pcm, true, 353), 16, -1, 1408, true},
        {"prediction type 1", compressed_stereo(a, b, 0, 0, 1), 16, -1, 200, true},
        {"empty input", {}, 16, -1, 1408, true},
    };
    for (const Case &c : cases) {
        alac_decoder *d = decoder(c.depth, 2, 352);
        // A recognisable filler shows whether the decoder wrote anything. The size likewise starts
        // at -5, a value that no case expects.
        std::vector<int16_t> out(352 * 2, 0x7777);
        int size = -5;
        EXPECT_EQ(alac_decode_frame(d, c.frame.data(), static_cast<int>(c.frame.size()), out.data(),
                                    1408, &size),
                  c.result)
            << c.what;
        EXPECT_EQ(size, c.output_size) << c.what;
        if (c.untouched) {
            EXPECT_EQ(out, std::vector<int16_t>(352 * 2, 0x7777)) << c.what;
        }
        // Compares just the samples that the case lists, as a short frame fills the front of the
        // buffer.
        if (!c.want.empty()) {
            EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + static_cast<long>(c.want.size())),
                      c.want)
                << c.what;
        }
        alac_free(d);
    }

    /* A mono element into a stereo decoder: zeros on the other channel. */
    alac_decoder *d = decoder(16, 2, 352);
    // No count is given, so the 352 frames come from the decoder's frame length.
    std::vector<uint8_t> f = verbatim(0, mono, false, 0);
    std::vector<int16_t> out(352 * 2, 0x7777);
    ASSERT_EQ(alac_decode_frame(d, f.data(), static_cast<int>(f.size()), out.data(), 1408, nullptr),
              1408);
    for (size_t i = 0; i < 352; i++) {
        ASSERT_EQ(out[2 * i], mono[i]);
        ASSERT_EQ(out[2 * i + 1], 0);
    }
    /* Too little room: nothing written. */
    std::vector<int16_t> small(100, 0x7777);
    // The 200 bytes offered are the true size of the buffer, while the frame needs 1408. The
    // decoder must refuse it as a whole and not fill what fits.
    EXPECT_EQ(alac_decode_frame(d, whole.data(), static_cast<int>(whole.size()), small.data(), 200,
                                nullptr),
              -1);
    EXPECT_EQ(small, std::vector<int16_t>(100, 0x7777));
    alac_free(d);

    /* A stereo element into a mono decoder cannot be written. */
    d = decoder(16, 1, 352);
    EXPECT_EQ(alac_decode_frame(d, whole.data(), static_cast<int>(whole.size()), out.data(), 1408,
                                nullptr),
              -1);
    alac_free(d);
}

TEST(HandMadeFrames, TheUnsupportedSampleSizeIsPrintedOnce)
{
    std::vector<int16_t> pcm(352 * 2, 1);
    std::vector<uint8_t> f = verbatim(1, pcm, false, 0);
    alac_decoder *d = decoder(20, 2, 352);
    std::vector<int16_t> out(352 * 2);
    // The return values are ignored in the loop, as the text on stderr is what is tested: three
    // failing frames on one decoder must give a single line.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++)
        alac_decode_frame(d, f.data(), static_cast<int>(f.size()), out.data(), 1408, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "FIXME: unimplemented sample size 20\n");
    alac_free(d);
}

TEST(Setup, RefusesWhatItCannotHold)
{
    EXPECT_EQ(alac_create(12, 2), nullptr);
    EXPECT_EQ(alac_create(16, 3), nullptr);
    alac_decoder *d = alac_create(16, 2);
    ASSERT_NE(d, nullptr);
    // Two channels of two bytes each.
    EXPECT_EQ(d->bytes_per_frame, 4);
    // Tries a length just outside each end of the accepted range. Both calls fail, so the decoder
    // still has no buffers when it is given a frame below and must answer -1.
    d->frame_length = 0;
    EXPECT_EQ(alac_allocate_buffers(d), -1);
    d->frame_length = ALAC_MAX_FRAME_LENGTH + 1;
    EXPECT_EQ(alac_allocate_buffers(d), -1);
    std::vector<int16_t> out(16);
    const uint8_t frame[8] = {0x20, 0, 0x10, 0, 0, 0, 0, 0};
    EXPECT_EQ(alac_decode_frame(d, frame, 8, out.data(), 32, nullptr), -1) << "no buffers";
    alac_free(d);
    // Freeing null has to be accepted, so cleanup code needs no check of its own.
    alac_free(nullptr);
}

} // namespace
