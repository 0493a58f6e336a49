/*
 * The decoder session: rate and option choice, media records with their tag
 * texts, the decoder thread against a recording write slot, and the width
 * converters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decoder.h"
#include "pcm_control.h"
#include "player_output.h"
#include "util.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;

// Returns a temporary, so callers take c_str() inside the call that uses it; a pointer kept beyond
// that statement would dangle.
std::string fixture(const char *name)
{
    return std::string(TQ58_BINARY_ROOT) + "/fixtures/audio/" + name;
}

// The first argument 0 selects the PCM rules. The maximum does not act as a plain cap on USB host:
// with 96000, a 192000 song keeps its rate while a 384000 song falls to 96000. On the analog
// output the same maximum halves 176400 to 88200, which stays in the 44100 family instead of going
// up to 96000.
TEST(DecoderRates, PcmTablesByOutput)
{
    struct {
        int rate, out_dev, max, expected;
    } cases[] = {
        // 44100 plays as it is everywhere
        {44100, LOCAL_ANALOG, 44100, 44100}, {44100, USB_HOST, 96000, 44100},
        {44100, SPDIF_TX, 0, 44100},         {44100, LOCAL_ANALOG, 768000, 44100},
        // a maximum that is none of the nine rates sends everything to 44100
        {48000, LOCAL_ANALOG, 44100, 44100}, {96000, I2S3_OUT, 0, 44100},
        // USB host: its own table
        {192000, USB_HOST, 96000, 192000},   {384000, USB_HOST, 96000, 96000},
        {384000, USB_HOST, 352800, 384000},  {705600, USB_HOST, 352800, 352800},
        {705600, USB_HOST, 60000, 705600},   {64000, USB_HOST, 705600, 192000},
        {128000, USB_HOST, 400000, 384000},  {128000, USB_HOST, 100000, 128000},
        {8000, USB_HOST, 44100, 48000},      {22050, USB_HOST, 44100, 44100},
        // S/PDIF ignores the maximum
        {352800, SPDIF_TX, 768000, 176400},  {768000, SPDIF_TX, 0, 192000},
        {16000, SPDIF_TX, 0, 48000},         {96000, SPDIF_TX, 48000, 96000},
        // other outputs: highest rate of the family within the maximum
        {768000, LOCAL_ANALOG, 705600, 192000}, {768000, LOCAL_ANALOG, 384000, 384000},
        {176400, LOCAL_ANALOG, 96000, 88200},   {192000, LOCAL_ANALOG, 88200, 48000},
        {352800, BTSRC, 192000, 176400},        {64000, LOCAL_ANALOG, 96000, 96000},
        {128000, LOCAL_ANALOG, 48000, 48000},   {11025, LOCAL_ANALOG, 768000, 44100},
        {32000, LOCAL_ANALOG, 192000, 48000},   {50000, LOCAL_ANALOG, 192000, 50000},
        {88200, USB_HOST_NULL, 48000, 44100},   {705600, LOCAL_ANALOG, 768000, 705600},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decoder_out_rate(0, c.rate, DSD_MODE_NONE, c.out_dev, c.max), c.expected)
            << c.rate << " on " << c.out_dev << " max " << c.max;
}

// DSD rates are given here in bytes per second and channel, so DSD64 is 2822400 / 8 = 352800. DoP
// carries 16 DSD bits in each sample, which makes 2822400 / 16 = 176400 for DSD64 and 352800 for
// the 705600 row. S/PDIF refuses that second one with 0. A rate outside the table, such as 100000,
// comes back unchanged, as does a rate with no DSD mode.
TEST(DecoderRates, DsdTableByModeAndOutput)
{
    struct {
        int rate, mode, out_dev, expected;  // 0 = refused
    } cases[] = {
        {352800, DSD_MODE_D2P, USB_HOST, 88200},     {2822400, DSD_MODE_D2P, SPDIF_TX, 176400},
        {705600, DSD_MODE_NATIVE, SPDIF_TX, 176400}, {2822400, DSD_MODE_NATIVE, USB_HOST, 705600},
        {1411200, DSD_MODE_DOP, I2S3_OUT, 352800},   {352800, DSD_MODE_DOP, SPDIF_TX, 176400},
        {705600, DSD_MODE_DOP, SPDIF_TX, 0},         {705600, DSD_MODE_DOP, USB_HOST, 352800},
        {2822400, DSD_MODE_DOP, USB_HOST, 0},        {352800, DSD_MODE_NONE, USB_HOST, 352800},
        {100000, DSD_MODE_DOP, USB_HOST, 100000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decoder_out_rate(1, c.rate, c.mode, c.out_dev, 0), c.expected)
            << c.rate << " mode " << c.mode << " on " << c.out_dev;
}

TEST(DecoderRates, OptionTextsAreExact)
{
    EXPECT_STREQ(decoder_option_text(DECODER_MODE_RESAMPLE), "RESAMPLE_FFMPEG");
    EXPECT_STREQ(decoder_option_text(DECODER_MODE_DSD_TO_PCM), "DSDTOPCM");
    EXPECT_STREQ(decoder_option_text(DECODER_MODE_DOP), "USBDOP");
    EXPECT_STREQ(decoder_option_text(DECODER_MODE_NATIVE_DSD), "USBDSD");
    // No mode means a null pointer and not an empty text, so a caller has to check before using it
    // as a string.
    EXPECT_EQ(decoder_option_text(DECODER_MODE_NONE), nullptr);
}

TEST(DecoderTags, TextsBecomeUtf8OrNothing)
{
    // The converter hands over a heap string that the caller frees. The lambda copies it first and
    // turns null into "<null>", so that "nothing" can be told from an empty text.
    auto conv = [](const char *in) {
        char *out = tag_text_to_utf8(in);
        std::string s = out ? out : "<null>";
        free(out);
        return s;
    };
    EXPECT_EQ(conv(nullptr), "<null>");
    EXPECT_EQ(conv(""), "<null>");
    EXPECT_EQ(conv("   "), "<null>");
    EXPECT_EQ(conv("  Hello"), "Hello");
    // Bytes that are already valid UTF-8 must pass unchanged; taking them for GBK and converting
    // again would garble the title.
    EXPECT_EQ(conv("\xe4\xbd\xa0\xe5\xa5\xbd"), "\xe4\xbd\xa0\xe5\xa5\xbd");
    // GBK bytes of a Chinese title
    EXPECT_EQ(conv("\xd6\xd0\xce\xc4\xb1\xea\xcc\xe2"), "\xe4\xb8\xad\xe6\x96\x87\xe6\xa0\x87\xe9\xa2\x98");
}

// The converters take a length in bytes and return the number of bytes written. Samples are
// little-endian and keep their top bits: 0x1234 widens to 0x12340000, and 0x12345678 narrows to
// 0x1234 or 0x123456 by dropping low bytes, without rounding.
TEST(DecoderBlocks, ConvertersAndPlaySize)
{
    const unsigned char s16[] = {0x34, 0x12};
    unsigned char out[16] = {0};
    EXPECT_EQ(pcm16_to_32(s16, out, 2), 4);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 4), (std::vector<unsigned char>{0, 0, 0x34, 0x12}));
    EXPECT_EQ(pcm16_to_24(s16, out, 2), 3);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 3), (std::vector<unsigned char>{0, 0x34, 0x12}));
    const unsigned char s32[] = {0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(pcm32_to_16(s32, out, 4), 2);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 2), (std::vector<unsigned char>{0x34, 0x12}));
    EXPECT_EQ(pcm32_to_24(s32, out, 4), 3);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 3), (std::vector<unsigned char>{0x56, 0x34, 0x12}));
    EXPECT_EQ(pcm32_to_16(s32, out, 0), 0);
    const unsigned char mono[] = {1, 2, 3, 4};
    // The first argument is the sample width in bytes. Each sample is written twice, so 4 bytes
    // become 8; below, 2 bytes are less than one 4-byte sample and give 0.
    EXPECT_EQ(mono_to_stereo(2, mono, 4, out), 8);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 8), (std::vector<unsigned char>{1, 2, 1, 2, 3, 4, 3, 4}));
    EXPECT_EQ(mono_to_stereo(4, mono, 2, out), 0);

    // The play size is 10 ms of sound in bytes: 44100 * 2 channels * 4 bytes / 100 = 3528.
    EXPECT_EQ(get_play_size(44100, 2, 32), 3528);
    EXPECT_EQ(get_play_size(44100, 2, 16), 1764);
    EXPECT_EQ(get_play_size(192000, 2, 32), 15360);
}

TEST(DecoderInfo, RecordFromAFile)
{
    // The record must start zeroed: the failing read further down expects path to be still null,
    // and the record is freed even then.
    auto *info = static_cast<decoder_info_t *>(calloc(1, sizeof(decoder_info_t)));
    ASSERT_GT(get_audio_mediainfo(fixture("flac-44100-16-gbk.flac").c_str(), info), 0);
    EXPECT_STREQ(info->name, "flac-44100-16-gbk.flac");
    EXPECT_STREQ(info->title, "\xe4\xb8\xad\xe6\x96\x87\xe6\xa0\x87\xe9\xa2\x98");
    EXPECT_EQ(info->sample_rate, 44100);
    EXPECT_EQ(info->channels, 2);
    EXPECT_EQ(info->file_type, FILE_TYPE_FLAC);
    EXPECT_EQ(info->is_dsd, 0);
    // The length is in whole seconds here.
    EXPECT_EQ(info->duration, 2);
    free_decoder_info(info);

    info = static_cast<decoder_info_t *>(calloc(1, sizeof(decoder_info_t)));
    ASSERT_GT(get_audio_mediainfo(fixture("dsd64-stereo.dsf").c_str(), info), 0);
    EXPECT_EQ(info->is_dsd, 1);
    EXPECT_EQ(info->sample_rate, 352800);
    free_decoder_info(info);

    info = static_cast<decoder_info_t *>(calloc(1, sizeof(decoder_info_t)));
    EXPECT_EQ(get_audio_mediainfo("/nonexistent/x.flac", info), -1);
    EXPECT_EQ(info->path, nullptr);
    free_decoder_info(info);
    free_decoder_info(nullptr);
}

/* ---- the thread against a recording write slot ---- */

std::mutex g_rec_lock;
// Filled by the decoder thread and read by the tests, so access during a session needs g_rec_lock.
// A negative entry is the end-of-stream call, not a block.
std::vector<int> g_counts;
std::atomic<int> g_reply{0};
std::atomic<int> g_writes{0};

// Stands in for the output and runs on the decoder thread. The lock covers only the append, so a
// test reading the counts never waits for the sleep, which paces the thread in place of a real
// device.
int recording_write(const void *, int len)
{
    {
        std::lock_guard<std::mutex> lock(g_rec_lock);
        g_counts.push_back(len);
    }
    g_writes++;
    if (len < 0)
        return -3;  // the end of the stream ends the session
    std::this_thread::sleep_for(2ms);
    return g_reply.load();
}

// Asks for 44100 Hz, 2 channels and 32 bits, so a frame is 8 bytes; the byte totals expected below
// rest on that. Being global, it outlives any thread that holds its address.
decoder_callback_t g_cb{44100, 2, 32, 0, recording_write};

class DecoderThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        init_decoder();
        g_counts.clear();
        g_reply = 0;
        g_writes = 0;
    }
    // Runs even when an ASSERT ends a test early, so no session is left writing into the record
    // that the next SetUp clears without the lock.
    void TearDown() override { release_decoder(); }

    void open(const char *name)
    {
        decoder_params_t params{};
        params.decoder_mode = DECODER_MODE_NONE;
        // Equal to the fixture's own rate and to g_cb's, so the byte counts follow directly from
        // the song's length.
        params.out_rate = 44100;
        params.file_type = get_file_type(name);
        params.valid = 1;
        ASSERT_EQ(open_decoder(fixture(name).c_str(), &params), 0);
    }
};

TEST_F(DecoderThread, RunsToTheEndAndClosesItself)
{
    open("flac-44100-16-stereo.flac");
    ASSERT_EQ(start_decoder(&g_cb), 0);
    wait_for([&] { return get_decoder_done_flag(); });
    EXPECT_EQ(get_decoder_done_flag(), 1);
    EXPECT_EQ(get_decoder_state(), DECODER_STOP);
    std::lock_guard<std::mutex> lock(g_rec_lock);
    // One block and the end mark are the least a full run gives; the check also protects size() -
    // 1 and back() below.
    ASSERT_GE(g_counts.size(), 2u);
    long total = 0;
    for (size_t i = 0; i + 1 < g_counts.size(); i++) {
        EXPECT_GT(g_counts[i], 0);
        EXPECT_LE(g_counts[i], DECODER_BLOCK_SIZE);
        total += g_counts[i];
    }
    EXPECT_LT(g_counts.back(), 0);
    // Exactly 705600 bytes: a lost or repeated block would show.
    EXPECT_EQ(total, 2L * 44100 * 2 * 4);  // 2 s of 32-bit stereo
}

TEST_F(DecoderThread, PauseResumeAndReleaseAreQuick)
{
    open("flac-44100-16-stereo.flac");
    g_reply = -2;  // the output drops blocks: the thread keeps reading slowly
    ASSERT_EQ(start_decoder(&g_cb), 0);
    ASSERT_TRUE(wait_for([] { return g_writes.load() > 0; }));
    pause_decoder();
    // The pause is only a request. Reading the counter before the thread has settled could miss a
    // write still under way.
    ASSERT_EQ(wait_decoder_paused(30000), 0);
    int paused_at = g_writes.load();
    // Far longer than the 2 ms a write takes, so a running thread would move the counter.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(g_writes.load(), paused_at);
    resume_decoder();
    EXPECT_TRUE(wait_for([&] { return g_writes.load() > paused_at; }));

    /* A release of a paused thread is done within its pause's 100 ms look,
     * measured from the moment the thread settled into the pause: the
     * shortest of three (a loaded machine makes each later, not all). */
    auto shortest = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 3; i++) {
        // The first round pauses the session still running from above; each release ends its
        // session, so later rounds open a new one.
        if (i > 0) {
            open("flac-44100-16-stereo.flac");
            ASSERT_EQ(start_decoder(&g_cb), 0);
        }
        pause_decoder();
        ASSERT_EQ(wait_decoder_paused(30000), 0);
        auto t0 = std::chrono::steady_clock::now();
        release_decoder();
        shortest = std::min(shortest, std::chrono::steady_clock::now() - t0);
        EXPECT_EQ(get_decoder_done_flag(), 1);
    }
    EXPECT_LT(shortest, 250ms) << "the release waited on the paused thread";
    release_decoder();  // a second release does nothing
}

TEST_F(DecoderThread, SeekBeforeStartAndReleaseRightAfterStart)
{
    open("flac-44100-16-stereo.flac");
    // The position is in milliseconds and set before the thread exists; start_decoder must keep
    // it. One of the two seconds remains, 44100 * 8 = 352800 bytes, with 4096 frames of tolerance
    // for where the seek lands.
    seek_decoder(1000.0);
    ASSERT_EQ(start_decoder(&g_cb), 0);
    wait_for([&] { return get_decoder_done_flag(); });
    long total = 0;
    {
        std::lock_guard<std::mutex> lock(g_rec_lock);
        for (int c : g_counts)
            if (c > 0)
                total += c;
    }
    EXPECT_NEAR(total, 44100L * 2 * 4, 4096 * 8);

    // Opened with no release in between: a session that ran to its end must leave room for the
    // next.
    open("flac-44100-16-stereo.flac");
    ASSERT_EQ(start_decoder(&g_cb), 0);
    release_decoder();
    EXPECT_EQ(get_decoder_done_flag(), 1);
}

TEST_F(DecoderThread, RefusedOpenLeavesNothing)
{
    decoder_params_t params{};
    params.decoder_mode = DECODER_MODE_NONE;
    params.file_type = FILE_TYPE_FLAC;
    EXPECT_EQ(open_decoder("/nonexistent.flac", &params), -1);
    // Releasing after a refused open must be harmless, and TearDown does it once more.
    release_decoder();
}

}  // namespace
