/*
 * zuvo_decoder_test.cc - the decoder library against FFmpeg's own tools and
 * against the bytes of the DSD files themselves: media records, tag texts,
 * lossless decoding, resampling, the DSD output forms, seeking, refused
 * addresses, and calls from several threads.
 */
#include <dirent.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "decoder_test_util.h"

using namespace dectest;

namespace {

class DecoderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qvInitAllFileHandle(); }
    static void TearDownTestSuite() { QvCloseAllFileHandle(); }
};

struct BlockFree {
    void operator()(media_info_block *b) const
    {
        if (!b)
            return;
        for (char *t : {b->title, b->artist, b->album, b->genre, b->year, b->comment, b->disc, b->track})
            std::free(t);
        std::free(b);
    }
};
using Block = std::unique_ptr<media_info_block, BlockFree>;

Block media_info(const std::string &file, int *result = nullptr)
{
    media_info_block *b = nullptr;
    int r = GetAudioMediaInfo(file.c_str(), &b);
    if (result)
        *result = r;
    return Block(b);
}

std::string text(const char *t)
{
    return t ? std::string(t) : std::string("<none>");
}

std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int open_fds()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n;
}

/* The DSD bytes of each channel, earliest sample in the top bit, read
 * straight from a DSF or DSDIFF file written by the fixture writer. */
std::vector<std::string> raw_dsd(const std::string &file)
{
    std::string f = file_bytes(file);
    auto le = [&](size_t at, int n) {
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; i--)
            v = v << 8 | static_cast<uint8_t>(f[at + i]);
        return v;
    };
    auto be = [&](size_t at, int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; i++)
            v = v << 8 | static_cast<uint8_t>(f[at + i]);
        return v;
    };
    auto rev = [](char c) {
        uint8_t b = static_cast<uint8_t>(c), r = 0;
        for (int i = 0; i < 8; i++)
            r = static_cast<uint8_t>(r | ((b >> i) & 1) << (7 - i));
        return static_cast<char>(r);
    };
    std::vector<std::string> ch;
    if (f.compare(0, 4, "DSD ") == 0) {
        const size_t channels = le(52, 4), per = le(64, 8) / 8, block = le(72, 4);
        ch.assign(channels, "");
        for (size_t b = 0; ch[0].size() < per; b++)
            for (size_t c = 0; c < channels; c++)
                for (size_t i = 0; i < block && ch[c].size() < per; i++)
                    ch[c].push_back(rev(f[92 + (b * channels + c) * block + i]));
    } else if (f.compare(0, 4, "FRM8") == 0) {
        size_t channels = 0;
        for (size_t pos = 16; pos + 12 <= f.size();) {
            uint64_t len = be(pos + 4, 8);
            if (f.compare(pos, 4, "PROP") == 0) {
                for (size_t p = pos + 16; p < pos + 12 + len;) {
                    if (f.compare(p, 4, "CHNL") == 0)
                        channels = be(p + 12, 2);
                    p += 12 + be(p + 4, 8);
                }
            }
            if (f.compare(pos, 4, "DSD ") == 0) {
                ch.assign(channels, "");
                for (size_t i = 0; i < len; i++)
                    ch[i % channels].push_back(f[pos + 12 + i]);
            }
            pos += 12 + len + (len & 1);
        }
    }
    return ch;
}

/* Checks DoP or native DSD words against the file's DSD bytes from byte
 * offset `from` of each channel; returns the marker of the first frame. */
void expect_dsd_words(const std::string &out, const std::vector<std::string> &raw, bool dop,
                      size_t from = 0)
{
    const size_t ch = raw.size(), unit = dop ? 2 : 4;
    ASSERT_EQ(out.size() % (4 * ch), 0u);
    const size_t frames = out.size() / (4 * ch);
    ASSERT_EQ(frames, (raw[0].size() - from + unit - 1) / unit);
    for (size_t f = 0; f < frames; f++)
        for (size_t c = 0; c < ch; c++) {
            const char *w = out.data() + (f * ch + c) * 4;
            const size_t at = from + f * unit;
            auto raw_at = [&](size_t k) { return at + k < raw[c].size() ? raw[c][at + k] : char(0x69); };
            if (dop) {
                ASSERT_EQ(w[0], 0) << "frame " << f;
                ASSERT_EQ(w[1], raw_at(1)) << "frame " << f;
                ASSERT_EQ(w[2], raw_at(0)) << "frame " << f;
            } else {
                for (int k = 0; k < 4; k++)
                    ASSERT_EQ(w[k], raw_at(3 - k)) << "frame " << f << " byte " << k;
            }
        }
}

/* DoP markers: one per frame, the same on every channel, alternating. */
void expect_markers_alternate(const std::string &out, size_t channels, uint8_t &last)
{
    for (size_t f = 0; f < out.size() / (4 * channels); f++) {
        uint8_t m = static_cast<uint8_t>(out[f * channels * 4 + 3]);
        ASSERT_TRUE(m == 0x05 || m == 0xfa) << "frame " << f;
        if (last) {
            ASSERT_NE(m, last) << "frame " << f;
        }
        for (size_t c = 1; c < channels; c++)
            ASSERT_EQ(static_cast<uint8_t>(out[(f * channels + c) * 4 + 3]), m);
        last = m;
    }
}

/* ---- media record ----------------------------------------------------- */

TEST_F(DecoderTest, MediaRecordMatchesFfprobe)
{
    const char *files[] = {
        "flac-44100-16-stereo.flac", "flac-48000-24-stereo.flac", "flac-88200-16-stereo.flac",
        "flac-192000-24-stereo.flac", "flac-44100-16-mono.flac",  "mp3-44100-stereo.mp3",
        "wav-44100-16-stereo.wav",   "wav-48000-24-mono.wav",     "aiff-44100-16-stereo.aiff",
        "m4a-alac-44100-16-stereo.m4a", "m4a-alac-96000-24-stereo.m4a", "dsd64-stereo.dff",
    };
    for (const char *name : files) {
        SCOPED_TRACE(name);
        const std::string file = fixture(name);
        auto probe = ffprobe(file);
        ASSERT_TRUE(probe.count("stream.sample_rate"));
        auto st = [&](const std::string &k) { return probe["stream." + k]; };
        auto fm = [&](const std::string &k) { return probe["format." + k]; };
        int result = 0;
        Block b = media_info(file, &result);
        ASSERT_EQ(result, 1);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->sample_rate, std::atoi(st("sample_rate").c_str()));
        EXPECT_EQ(b->channels, std::atoi(st("channels").c_str()));
        int bits = std::atoi(st("bits_per_raw_sample").c_str());
        if (bits <= 0)
            bits = std::atoi(st("bits_per_sample").c_str());
        if (std::strstr(name, "dsd"))
            bits = 1;
        else if (bits <= 0)
            bits = 16;  // lossy
        EXPECT_EQ(b->bits_per_sample, bits);
        double seconds = std::atof(fm("duration").c_str());
        EXPECT_EQ(b->duration, std::lround(seconds));
        EXPECT_NEAR(b->duration_ms, seconds * 1000, 1);
        long rate = std::atol(st("bit_rate").c_str());
        EXPECT_EQ(b->bit_rate, rate > 0 ? rate : std::atol(fm("bit_rate").c_str()));

        const std::pair<const char *, const char *> tags[] = {
            {"tag:title", b->title},   {"tag:artist", b->artist},   {"tag:album", b->album},
            {"tag:genre", b->genre},   {"tag:date", b->year},       {"tag:comment", b->comment},
            {"tag:disc", b->disc},     {"tag:track", b->track},
        };
        for (const auto &[key, value] : tags)
            EXPECT_EQ(text(value), probe.count(std::string("format.") + key) ? fm(key) : "<none>") << key;
    }
}

TEST_F(DecoderTest, MediaRecordOfDsfCountsSamplesNotPadding)
{
    Block b = media_info(fixture("dsd64-stereo.dsf"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->sample_rate, 352800);
    EXPECT_EQ(b->channels, 2);
    EXPECT_EQ(b->bits_per_sample, 1);
    EXPECT_EQ(b->duration, 2);
    EXPECT_EQ(b->duration_ms, 2000);
}

TEST_F(DecoderTest, TagTextsKeepStoredBytesOfLatin1Fields)
{
    const std::string gbk_title = "\xd6\xd0\xce\xc4\xb1\xea\xcc\xe2";  // 中文标题
    const std::string gbk_artist = "\xb8\xe8\xca\xd6";                  // 歌手
    struct Case {
        const char *file;
        std::string title, artist;
    } cases[] = {
        // Vorbis comments holding raw GBK pass through unchanged.
        {"flac-44100-16-gbk.flac", gbk_title, gbk_artist},
        // UTF-8 stays UTF-8, also when every character is below U+0100.
        {"flac-48000-24-stereo.flac", "你好世界", "Café Olé"},
        // ID3v2 frame declared ISO-8859-1 gives its bytes back; a UTF-16
        // frame with Latin-1 characters only stays UTF-8.
        {"mp3-44100-latin1-gbk.mp3", gbk_title, "Beyoncé"},
        {"mp3-44100-id3v1-gbk.mp3", gbk_title, "<none>"},
        {"dsd64-stereo.dsf", gbk_title, "<none>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        Block b = media_info(fixture(c.file));
        ASSERT_TRUE(b);
        EXPECT_EQ(text(b->title), c.title);
        EXPECT_EQ(text(b->artist), c.artist);
    }
}

TEST_F(DecoderTest, EmbeddedPicture)
{
    const std::string cover = file_bytes(fixture("cover.jpg"));
    ASSERT_FALSE(cover.empty());
    for (const char *name : {"flac-44100-16-stereo.flac", "mp3-44100-stereo.mp3", "m4a-alac-44100-16-stereo.m4a"}) {
        SCOPED_TRACE(name);
        void *pic = nullptr;
        int n = AudioCodecGetPicBytes(fixture(name).c_str(), &pic);
        ASSERT_GT(n, 0);
        ASSERT_NE(pic, nullptr);
        EXPECT_EQ(std::string(static_cast<char *>(pic), static_cast<size_t>(n)), cover);
        std::free(pic);
    }
    void *pic = reinterpret_cast<void *>(1);
    EXPECT_EQ(AudioCodecGetPicBytes(fixture("wav-44100-16-stereo.wav").c_str(), &pic), 0);
    EXPECT_EQ(pic, nullptr);
    EXPECT_LT(AudioCodecGetPicBytes(fixture("missing.flac").c_str(), &pic), 0);
    EXPECT_EQ(pic, nullptr);
}

/* ---- decoding ---------------------------------------------------------- */

TEST_F(DecoderTest, LosslessDecodesLikeFfmpeg)
{
    const char *files[] = {
        "flac-44100-16-stereo.flac", "flac-48000-24-stereo.flac", "flac-88200-16-stereo.flac",
        "flac-96000-24-stereo.flac", "flac-176400-24-stereo.flac", "flac-192000-24-stereo.flac",
        "flac-44100-16-mono.flac",   "wav-44100-16-stereo.wav",    "wav-48000-24-mono.wav",
        "aiff-44100-16-stereo.aiff", "m4a-alac-44100-16-stereo.m4a", "m4a-alac-96000-24-stereo.m4a",
    };
    for (const char *name : files) {
        SCOPED_TRACE(name);
        const std::string file = fixture(name);
        const std::string ref = ffmpeg_s32(file);
        ASSERT_GT(ref.size(), 100000u);
        Block b = media_info(file);
        ASSERT_TRUE(b);
        const int frame = 4 * b->channels;

        int h = AudioCodecOpen(file.c_str(), nullptr, nullptr, 0);
        ASSERT_GT(h, 0);
        Decoded d = read_all(h);
        EXPECT_EQ(AudioCodecClose(h), 0);
        EXPECT_TRUE(d.bytes == ref) << "got " << d.bytes.size() << " bytes, ffmpeg " << ref.size();
        // Whole frames in every block, never an empty read, a negative end.
        ASSERT_GE(d.counts.size(), 2u);
        for (size_t i = 0; i + 1 < d.counts.size(); i++) {
            EXPECT_GT(d.counts[i], 0);
            EXPECT_LE(d.counts[i], kBlock);
            EXPECT_EQ(d.counts[i] % frame, 0);
        }
        EXPECT_LT(d.counts.back(), 0);
    }
}

// The files that the seek and read-size cases decode: their rates and
// channel counts.
struct SeekFile {
    const char *file;
    int rate, channels;
};
const SeekFile k_seek_files[] = {
    {"flac-44100-16-stereo.flac", 44100, 2},
    {"flac-96000-24-stereo.flac", 96000, 2},
    {"wav-48000-24-mono.wav", 48000, 1},
    {"m4a-alac-44100-16-stereo.m4a", 44100, 2},
};

// Reads of any size hand out the same bytes, from the start and after a
// seek: frames are split between the reader's buffer and what waits for the
// next read at every place.
TEST_F(DecoderTest, ReadSizesDoNotChangeTheBytes)
{
    for (const auto &c : k_seek_files) {
        const std::string file = fixture(c.file);
        const std::string ref = ffmpeg_s32(file);
        ASSERT_GT(ref.size(), 100000u);
        const int frame = 4 * c.channels;
        for (int block : {frame, 1000 * frame + 3, kBlock, 40000 * frame}) {
            for (double ms : {-1.0, 700.25}) {
                SCOPED_TRACE(std::string(c.file) + " in blocks of " + std::to_string(block) +
                             (ms < 0 ? " from the start" : " after a seek"));
                int h = AudioCodecOpen(file.c_str(), nullptr, nullptr, 0);
                ASSERT_GT(h, 0);
                size_t at = 0;
                if (ms >= 0) {
                    ASSERT_EQ(AudioCodecSeek(h, ms), 0);
                    at = static_cast<size_t>(std::llround(ms * c.rate / 1000.0)) * frame;
                }
                Decoded d = read_all(h, block);
                AudioCodecClose(h);
                EXPECT_TRUE(d.bytes == ref.substr(at))
                    << "got " << d.bytes.size() << " bytes, ffmpeg " << ref.size() - at;
            }
        }
    }
}

TEST_F(DecoderTest, EndOfStreamStaysNegative)
{
    int h = AudioCodecOpen(fixture("flac-44100-16-mono.flac").c_str(), nullptr, nullptr, 0);
    ASSERT_GT(h, 0);
    read_all(h);
    char buf[kBlock];
    for (int i = 0; i < 3; i++)
        EXPECT_LT(AudioCodecRead(h, buf, kBlock), 0);
    EXPECT_EQ(AudioCodecClose(h), 0);
}

TEST_F(DecoderTest, ReadsHandOutWholeFramesOnly)
{
    int h = AudioCodecOpen(fixture("flac-44100-16-stereo.flac").c_str(), nullptr, nullptr, 0);
    ASSERT_GT(h, 0);
    char buf[64];
    EXPECT_LT(AudioCodecRead(h, buf, 7), 0);   // less than one frame of 8 bytes
    EXPECT_EQ(AudioCodecRead(h, buf, 63), 56);
    EXPECT_LT(AudioCodecRead(h, nullptr, 64), 0);
    EXPECT_EQ(AudioCodecClose(h), 0);
    EXPECT_LT(AudioCodecClose(h), 0);
    EXPECT_LT(AudioCodecRead(h, buf, 64), 0);
}

TEST_F(DecoderTest, ResampledOutputHasExpectedLength)
{
    struct Case {
        const char *file;
        const char *option;
        int rate, channels;
        double seconds;
    } cases[] = {
        {"flac-44100-16-stereo.flac", "RESAMPLE_FFMPEG", 48000, 2, 2.0},
        {"flac-96000-24-stereo.flac", "RESAMPLE_FFMPEG", 44100, 2, 2.0},
        {"flac-192000-24-stereo.flac", "RESAMPLE_FFMPEG", 96000, 2, 2.0},
        {"flac-48000-24-stereo.flac", "RESAMPLE(44100)", 0, 2, 2.0},
        {"wav-48000-24-mono.wav", "RESAMPLE_FFMPEG", 44100, 1, 2.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.option);
        const int rate = c.rate ? c.rate : 44100;
        std::string out = decode_file(fixture(c.file), c.option, nullptr, c.rate);
        ASSERT_EQ(out.size() % (4 * c.channels), 0u);
        const double frames = static_cast<double>(out.size()) / (4 * c.channels);
        EXPECT_NEAR(frames, c.seconds * rate, 2);
        // The same length as FFmpeg's own resampling of the file.
        EXPECT_NEAR(static_cast<double>(out.size()), static_cast<double>(ffmpeg_s32(fixture(c.file), rate).size()),
                    8.0 * c.channels);
    }
}

TEST_F(DecoderTest, DopWordsCarryTheFileBitsWithAlternatingMarkers)
{
    for (const char *name : {"dsd64-stereo.dsf", "dsd64-stereo.dff", "dsd64-mono.dsf"}) {
        SCOPED_TRACE(name);
        const std::string file = fixture(name);
        const auto raw = raw_dsd(file);
        ASSERT_FALSE(raw.empty());
        ASSERT_EQ(raw[0].size(), 705600u);  // 2 s of DSD64, the DSF padding trimmed
        const char *container = std::strstr(name, ".dsf") ? "DSF" : "DFF";

        int h = AudioCodecOpen(file.c_str(), "USBDOP", container, 0);
        ASSERT_GT(h, 0);
        Decoded d = read_all(h);
        AudioCodecClose(h);
        EXPECT_LT(d.counts.back(), 0);
        expect_dsd_words(d.bytes, raw, true);
        // 2 s at 176400 frames a second; markers run on across every read.
        EXPECT_EQ(d.bytes.size() / (4 * raw.size()), 352800u);
        uint8_t last = 0;
        expect_markers_alternate(d.bytes, raw.size(), last);
    }
}

TEST_F(DecoderTest, NativeDsdWordsCarryTheFileBits)
{
    for (const char *name : {"dsd64-stereo.dsf", "dsd64-stereo.dff"}) {
        SCOPED_TRACE(name);
        const std::string file = fixture(name);
        std::string out = decode_file(file, "USBDSD", nullptr);
        expect_dsd_words(out, raw_dsd(file), false);
        EXPECT_EQ(out.size() / 8, 176400u);  // 2 s at 88200 frames a second
    }
}

TEST_F(DecoderTest, DsdToPcmGivesSixteenBitPcm)
{
    struct Case {
        const char *file;
        int rate, expect_rate;
    } cases[] = {
        {"dsd64-stereo.dsf", 0, 88200},
        {"dsd64-stereo.dff", 0, 88200},
        {"dsd64-stereo.dsf", 44100, 44100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.rate));
        std::string out = decode_file(fixture(c.file), "DSDTOPCM", "DSF", c.rate);
        const size_t frames = out.size() / 4;  // two 16-bit samples
        EXPECT_NEAR(static_cast<double>(frames), 2.0 * c.expect_rate, 16);
        // The 1 kHz tone: about 2000 rising zero crossings of the left channel
        // in two seconds, and a clearly audible level.
        auto left = [&](size_t i) {
            int16_t v;
            std::memcpy(&v, out.data() + i * 4, 2);
            return v;
        };
        int crossings = 0;
        double sum = 0;
        for (size_t i = 1; i < frames; i++) {
            crossings += left(i - 1) < 0 && left(i) >= 0;
            sum += static_cast<double>(left(i)) * left(i);
        }
        EXPECT_NEAR(crossings, 2000, 10);
        EXPECT_GT(std::sqrt(sum / static_cast<double>(frames)), 1000.0);
    }
}

/* ---- seeking ------------------------------------------------------------ */

TEST_F(DecoderTest, SeekLandsOnTheRightSample)
{
    for (const auto &c : k_seek_files) {
        const std::string file = fixture(c.file);
        const std::string ref = ffmpeg_s32(file);
        int h = AudioCodecOpen(file.c_str(), nullptr, nullptr, 0);
        ASSERT_GT(h, 0);
        char buf[kBlock];
        // The first seek comes before any read, as for a resume point.
        for (double ms : {700.25, 1234.5, 0.0, 1999.0, 500.0, 1.0}) {
            SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(ms));
            ASSERT_EQ(AudioCodecSeek(h, ms), 0);
            const size_t first = static_cast<size_t>(std::llround(ms * c.rate / 1000.0));
            const size_t at = first * 4 * c.channels;
            int n = AudioCodecRead(h, buf, kBlock);
            ASSERT_GT(n, 0);
            const size_t len = std::min(static_cast<size_t>(n), ref.size() - at);
            EXPECT_EQ(std::memcmp(buf, ref.data() + at, len), 0);
        }
        // Past the end: the next read reports the end.
        EXPECT_EQ(AudioCodecSeek(h, 5000.0), 0);
        EXPECT_LT(AudioCodecRead(h, buf, kBlock), 0);
        AudioCodecClose(h);
    }
}

TEST_F(DecoderTest, DsdSeekKeepsMarkersAlternating)
{
    for (const char *name : {"dsd64-stereo.dsf", "dsd64-stereo.dff"}) {
        SCOPED_TRACE(name);
        const std::string file = fixture(name);
        const auto raw = raw_dsd(file);
        int h = AudioCodecOpen(file.c_str(), "USBDOP", nullptr, 0);
        ASSERT_GT(h, 0);
        char buf[kBlock];
        uint8_t last = 0;
        ASSERT_EQ(AudioCodecRead(h, buf, kBlock), kBlock);
        expect_markers_alternate(std::string(buf, kBlock), 2, last);

        ASSERT_EQ(AudioCodecSeek(h, 1000.0), 0);
        Decoded rest = read_all(h);
        expect_markers_alternate(rest.bytes, 2, last);
        expect_dsd_words(rest.bytes, raw, true, 352800);  // 1 s of DSD64 bytes
        AudioCodecClose(h);
    }
}

/* ---- what is refused --------------------------------------------------- */

TEST_F(DecoderTest, RefusesOtherProtocolsAndOpeners)
{
    const std::string flac = fixture("flac-44100-16-stereo.flac");
    BoxRoot box;  // a scratch folder for the playlists
    box.write("/list.m3u8", "#EXTM3U\n#EXTINF:2,\n" + flac + "\n");
    box.write("/list.ffconcat", "ffconcat version 1.0\nfile '" + flac + "'\n");
    box.write("/list.m3u", flac + "\n");
    const std::string refused[] = {
        "file:" + flac,
        "concat:" + flac + "|" + flac,
        "subfile,,start,0,end,0,,:" + flac,
        "subfile:" + flac,
        "pipe:0",
        "https://127.0.0.1:1/x.flac",
        "ftp://127.0.0.1/x.flac",
        "http://",
        "",
        box.path("/list.m3u8"),
        box.path("/list.ffconcat"),
        box.path("/list.m3u"),
        fixture("cover.jpg"),
        fixture("missing.flac"),
    };
    const int fds = open_fds();
    for (const auto &a : refused) {
        SCOPED_TRACE(a);
        EXPECT_LT(AudioCodecOpen(a.c_str(), nullptr, nullptr, 0), 0);
        media_info_block *b = reinterpret_cast<media_info_block *>(1);
        EXPECT_LT(GetAudioMediaInfo(a.c_str(), &b), 0);
        EXPECT_EQ(b, nullptr);
        void *pic = reinterpret_cast<void *>(1);
        EXPECT_LT(AudioCodecGetPicBytes(a.c_str(), &pic), 0);
    }
    EXPECT_LT(AudioCodecOpen(nullptr, nullptr, nullptr, 0), 0);
    EXPECT_LT(GetAudioMediaInfo(flac.c_str(), nullptr), 0);
    // Nothing of the failed opens stays open.
    EXPECT_EQ(open_fds(), fds);
}

TEST_F(DecoderTest, RefusesOptionsThatDoNotFitTheContent)
{
    struct Case {
        const char *file, *option;
        int rate;
    } cases[] = {
        {"flac-44100-16-stereo.flac", "USBDOP", 0},    // DSD forms need DSD
        {"flac-44100-16-stereo.flac", "USBDSD", 0},
        {"flac-44100-16-stereo.flac", "DSDTOPCM", 0},
        {"flac-44100-16-stereo.flac", "RESAMPLE_FFMPEG", 0},
        {"flac-44100-16-stereo.flac", "RESAMPLE_FFMPEGX", 48000},
        {"flac-44100-16-stereo.flac", "R4DSD", 0},
        {"dsd64-stereo.dsf", "DSD660", 0},
    };
    const int fds = open_fds();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.option);
        EXPECT_LT(AudioCodecOpen(fixture(c.file).c_str(), c.option, nullptr, c.rate), 0);
    }
    EXPECT_EQ(open_fds(), fds);
    // A local path with a colon in its name is still a file.
    BoxRoot box;
    const std::string odd = box.path("/a:b.flac");
    std::filesystem::copy_file(fixture("flac-44100-16-mono.flac"), odd);
    int h = AudioCodecOpen(odd.c_str(), nullptr, nullptr, 0);
    EXPECT_GT(h, 0);
    AudioCodecClose(h);
}

/* ---- threads ------------------------------------------------------------ */

TEST_F(DecoderTest, MediaInfoFromSeveralThreadsAtOnce)
{
    const char *files[] = {"flac-44100-16-stereo.flac", "mp3-44100-latin1-gbk.mp3",
                           "m4a-alac-44100-16-stereo.m4a", "dsd64-stereo.dsf", "wav-48000-24-mono.wav"};
    std::vector<std::string> expect;
    for (const char *f : files) {
        Block b = media_info(fixture(f));
        ASSERT_TRUE(b);
        expect.push_back(std::to_string(b->sample_rate) + "/" + std::to_string(b->duration_ms) + "/" +
                         text(b->title));
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; i++) {
                size_t k = static_cast<size_t>(t + i) % std::size(files);
                Block b = media_info(fixture(files[k]));
                if (!b || std::to_string(b->sample_rate) + "/" + std::to_string(b->duration_ms) + "/" +
                                  text(b->title) != expect[k])
                    mismatches++;
            }
        });
    // Decoding sessions run beside them, as the scanner runs during playback.
    std::string ref = ffmpeg_s32(fixture("flac-44100-16-stereo.flac"));
    std::vector<std::thread> players;
    for (int p = 0; p < 3; p++)
        players.emplace_back([&] {
            if (decode_file(fixture("flac-44100-16-stereo.flac")) != ref)
                mismatches++;
        });
    for (auto &t : threads)
        t.join();
    for (auto &t : players)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(DecoderTest, CloseAllEndsEveryHandle)
{
    int a = AudioCodecOpen(fixture("flac-44100-16-stereo.flac").c_str(), nullptr, nullptr, 0);
    int b = AudioCodecOpen(fixture("dsd64-stereo.dsf").c_str(), "USBDSD", "DSF", 0);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_NE(a, b);
    QvCloseAllFileHandle();
    char buf[kBlock];
    EXPECT_LT(AudioCodecRead(a, buf, kBlock), 0);
    EXPECT_LT(AudioCodecRead(b, buf, kBlock), 0);
    EXPECT_LT(AudioCodecClose(a), 0);
    qvInitAllFileHandle();
    // Handles are not reused.
    int c = AudioCodecOpen(fixture("flac-44100-16-stereo.flac").c_str(), nullptr, nullptr, 0);
    EXPECT_GT(c, b);
    AudioCodecClose(c);
}

}  // namespace
