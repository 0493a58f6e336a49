// DSD reorderings, the name checks and the DSD-to-PCM converter.
#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <string>
#include <vector>

#include "dsd_convert.h"
#include "dsd_tone.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bit i moves to bit 7 - i, so 0x01 becomes 0x80 and 0x69 becomes 0x96. The planar expectations
// need it, as those conversions reverse the bits of each byte while the interleaved ones keep
// them.
uint8_t rev(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1 << i))
            r |= uint8_t(1 << (7 - i));
    return r;
}

// A step of 7 gives 256 neighbouring bytes distinct values, and i / 256 shifts each following run
// by one: byte 0 is 0, byte 256 is 1. A byte moved by exactly 256 places therefore still shows.
Bytes counting(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 7 + i / 256);
    return b;
}

} // namespace

TEST(DsdConvert, InterleavedReorderings)
{
    // Input bytes alternate between two channels. In the 32-bit case the even positions 0, 2, 4, 6
    // come out first and backwards, then the odd ones. Bytes after the last whole group, such as 8
    // and 9, must stay where they are.
    struct Case {
        const char *what;
        std::function<void(uint8_t *, int)> convert;
        Bytes in, out;
    } cases[] = {
        {"32bit", [](uint8_t *b, int n) { DsdConvert32bit(b, n, 1); },
         {0, 1, 2, 3, 4, 5, 6, 7}, {6, 4, 2, 0, 7, 5, 3, 1}},
        {"32bit leaves a partial group", [](uint8_t *b, int n) { DsdConvert32bit(b, n, 1); },
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {6, 4, 2, 0, 7, 5, 3, 1, 8, 9}},
        {"R4 on 5 bytes", [](uint8_t *b, int n) { DsdConvertR4(b, n, 1); },
         {0, 1, 2, 3, 4}, {2, 0, 3, 1, 4}},
        {"usb DSD", [](uint8_t *b, int n) { usbDsdConvert(b, n, 1); },
         {0x10, 0x20, 0x11, 0x21, 0x12, 0x22, 0x13, 0x23},
         {0x10, 0x11, 0x12, 0x13, 0x20, 0x21, 0x22, 0x23}},
    };
    for (Case &c : cases) {
        // The conversions work in place, so each case runs on a copy.
        Bytes buf = c.in;
        c.convert(buf.data(), int(buf.size()));
        EXPECT_EQ(buf, c.out) << c.what;
    }
}

TEST(DsdConvert, DopFramesTwiceTheInput)
{
    Bytes buf = {0x10, 0x20, 0x11, 0x21, 0x12, 0x22, 0x13, 0x23};
    // The output is twice the input, so the buffer must have that room beforehand. The 0xEE filler
    // is absent from the expected bytes, so an output byte left unwritten fails the comparison.
    buf.resize(16, 0xEE);
    usbDopConvert(buf.data(), 8, 1);
    // Two bytes of one channel become four: zero, the later byte, the earlier byte, a marker. Both
    // channels of a frame share the marker, 0x05 in the first frame and 0xFA in the next.
    EXPECT_EQ(buf, (Bytes{0, 0x11, 0x10, 0x05, 0, 0x21, 0x20, 0x05, 0, 0x13, 0x12, 0xFA, 0, 0x23,
                          0x22, 0xFA}));
}

TEST(DsdConvert, PlanarBlocks)
{
    const Bytes in = counting(DSD_PLANAR_BLOCK);
    // A planar block holds one channel in its first half and the other in its second.
    const uint8_t *l = in.data(), *r = in.data() + DSD_PLANAR_BLOCK / 2;

    Bytes b = in;
    DsdConvert(b.data(), int(b.size()));
    // The largest k ends at output byte 2 * 4095 + 1 = 8191. Here the second half's byte comes
    // first in each pair; the conversions below put the first half's bytes first.
    for (int k : {0, 1, 2047, 4095}) {
        EXPECT_EQ(b[size_t(2 * k)], rev(r[k])) << k;
        EXPECT_EQ(b[size_t(2 * k + 1)], rev(l[k])) << k;
    }
    b = in;
    DsdConvertR4(b.data(), int(b.size()), 0);
    for (int k : {0, 5, 2047})
        EXPECT_EQ(Bytes(b.begin() + 4 * k, b.begin() + 4 * k + 4),
                  (Bytes{rev(l[2 * k + 1]), rev(l[2 * k]), rev(r[2 * k + 1]), rev(r[2 * k])}));
    b = in;
    DsdConvert32bit(b.data(), int(b.size()), 0);
    for (int k : {0, 1023})
        EXPECT_EQ(Bytes(b.begin() + 8 * k, b.begin() + 8 * k + 8),
                  (Bytes{rev(l[4 * k + 3]), rev(l[4 * k + 2]), rev(l[4 * k + 1]), rev(l[4 * k]),
                         rev(r[4 * k + 3]), rev(r[4 * k + 2]), rev(r[4 * k + 1]), rev(r[4 * k])}));
    b = in;
    usbDsdConvert(b.data(), int(b.size()), 0);
    EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 16),
              (Bytes{rev(l[4]), rev(l[5]), rev(l[6]), rev(l[7]), rev(r[4]), rev(r[5]), rev(r[6]),
                     rev(r[7])}));
    b = in;
    b.resize(2 * DSD_PLANAR_BLOCK);
    usbDopConvert(b.data(), DSD_PLANAR_BLOCK, 0);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{0, rev(l[1]), rev(l[0]), 0x05, 0, rev(r[1]),
                                                      rev(r[0]), 0x05}));
}

TEST(DsdConvert, PlanarRemaindersAreLeftAlone)
{
    // One byte short of a block: a planar conversion must not touch a block it can't complete.
    const Bytes in = counting(DSD_PLANAR_BLOCK - 1);
    std::function<void(uint8_t *, int)> calls[] = {
        [](uint8_t *b, int n) { DsdConvert(b, n); },
        [](uint8_t *b, int n) { DsdConvertR4(b, n, 0); },
        [](uint8_t *b, int n) { DsdConvert32bit(b, n, 0); },
        [](uint8_t *b, int n) { usbDsdConvert(b, n, 0); },
    };
    for (auto &call : calls) {
        Bytes b = in;
        call(b.data(), int(b.size()));
        EXPECT_EQ(b, in);
    }
    Bytes b = in;
    b.resize(2 * in.size());
    usbDopConvert(b.data(), int(in.size()), 0);
    // Only the input's length is compared; the added second half is no part of the check.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + long(in.size())), in);
}

TEST(DsdConvert, Names)
{
    struct Case {
        const char *name;
        // Case doesn't matter here and no dot is needed ("xdsf" counts), but something must
        // precede the suffix: "dsf" alone gives 0.
        int dsd, diff;
    } files[] = {
        {"A.DSF", 1, 0},  {"x.Dff", 1, 1},   {"song.diff", 1, 1}, {"dsf", 0, 0},
        {"song.flac", 0, 0}, {"xdsf", 1, 0}, {"", 0, 0},          {nullptr, 0, 0},
    };
    for (const Case &c : files) {
        EXPECT_EQ(qvIsDsdFile(c.name), c.dsd) << (c.name ? c.name : "(null)");
        EXPECT_EQ(qvIsDiffFile(c.name), c.diff) << (c.name ? c.name : "(null)");
    }
    struct Suffix {
        const char *text;
        // Unlike the name checks above, this one tells case apart: "X.DSF" gives 2, "x.dsf" gives
        // 0.
        int kind;
    } suffixes[] = {{"X.DSF", 2}, {"x.dsf", 0}, {"a.DFF", 1}, {"DIFF", 1}, {nullptr, 0}, {"wav", 0}};
    for (const Suffix &s : suffixes)
        EXPECT_EQ(IsDsdSuffix(s.text), s.kind) << (s.text ? s.text : "(null)");
}

TEST(DsdToPcm, FullScaleBytesGiveFullScale)
{
    init_static_data();
    dsd_pcm_state state = {};
    // 0x69 has four ones and four zeros, so the history starts at a mean of zero.
    memset(state.ring, 0x69, sizeof state.ring);
    float v = 0;
    for (int i = 0; i < 32; ++i)
        v = dsd2pcm_byte(&state, 0, 0xFF);
    EXPECT_NEAR(v, 1.0, 1e-5) << "the filter's halves sum to 0.5 each";
    // The state still holds the ones of the first run, so these 32 bytes must also push those out
    // before -1 can appear.
    for (int i = 0; i < 32; ++i)
        v = dsd2pcm_byte(&state, 1, 0x00);
    EXPECT_NEAR(v, -1.0, 1e-5);
}

TEST(DsdToPcm, ChunksGiveHalfTheInput)
{
    dsd_pcm_state state = {};
    Bytes buf(40000, 0x69);
    EXPECT_EQ(ConvertDSDtoPCM(&state, buf.data(), 40000), 20000);
    EXPECT_EQ(ConvertDSDtoPCM(&state, buf.data(), 0), 0);
    EXPECT_EQ(ConvertDSDtoPCM(&state, buf.data(), -3), 0);
    // Two bytes over the limit, so the refused length still lies within the buffer. One byte too
    // many gives 0, not a shortened result; the limit itself is accepted.
    Bytes big(DSD_FIR_MAX_BYTES + 2, 0x69);
    EXPECT_EQ(fir32(&state, big.data(), DSD_FIR_MAX_BYTES + 1, 4, 1), 0) << "too large a chunk";
    EXPECT_EQ(fir32(&state, big.data(), DSD_FIR_MAX_BYTES, 4, 1), DSD_FIR_MAX_BYTES / 2);
    EXPECT_EQ(fir32(&state, big.data(), 2 * DSD_PLANAR_BLOCK, 4, 0), DSD_PLANAR_BLOCK);
    dsd_pcm_state_release(&state);
}

TEST(DsdToPcm, OneKilohertzToneAtTheDecimatorsGain)
{
    dsd_pcm_state state = {};
    Bytes buf = dsd64_sine(0.5, 0.25);
    int bytes = ConvertDSDtoPCM(&state, buf.data(), int(buf.size()));
    ASSERT_EQ(bytes, int(buf.size() / 2));
    // The samples replaced the DSD bytes in the same buffer, as interleaved 16-bit pairs, four
    // bytes a frame.
    const auto *pcm = reinterpret_cast<const int16_t *>(buf.data());
    const size_t frames = size_t(bytes) / 4;
    EXPECT_EQ(frames, 22050u) << "88.2 kHz";
    // Skip the filters' start; measure 200 whole periods.
    const size_t skip = 882;
    // About -2.4 dB. With 16350 expected at unity gain, the measured amplitude should be near
    // 12377.
    const double gain_db = 20 * log10(0.757);
    for (int ch = 0; ch < 2; ++ch) {
        // At 88200 Hz a 1 kHz period is 88.2 frames, so 17640 frames are 200 periods and the
        // skipped 882 are ten. They end at frame 18522, within the 22050 available.
        double a = tone_amplitude(pcm + 2 * skip, 17640, ch, 88200);
        double expected = 0.5 * 32700;
        EXPECT_NEAR(20 * log10(a / expected), gain_db, 0.3) << "channel " << ch;
    }
    dsd_pcm_state_release(&state);
}
