/*
 * The endpoint library's output played through the engine's audio track:
 * the engine in YELTO work mode starts the real library on the box root's
 * device configs ("yelto_func"), the test sets up the running endpoint's
 * output plugin, writes a timed sample stream and starts it, and the
 * engine writes what the playback thread hands it into the test ALSA
 * configuration's WAV file, paced in real time. A 16-bit PCM stream lands
 * widened to 32 bits, sample for sample after the resync silence; DSD64 in
 * DoP mode lands as DoP words at 176.4 kHz carrying the stream's bytes; in
 * D2P as a 1 kHz tone in 16-bit PCM at 88.2 kHz, at the converter's level
 * raised by the engine's D2P boost.
 */

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_compare.h"
#include "dsd_tone.h"
#include "klot_device.h"
#include "klot_plugins.h"
#include "klot_stream.h"
#include "playback_test_util.h"
#include "player_output.h"
#include "yelto_glue.h"
#include "yelto_host.h"

namespace {

using namespace std::chrono_literals;

/* The outcome of one output setup. */
struct SetupOutcome {
    std::mutex m;
    std::condition_variable cv;
    int status = -100, token = -1;
};

void on_setup(void *user, int status, int token)
{
    auto *s = static_cast<SetupOutcome *>(user);
    std::lock_guard<std::mutex> l(s->m);
    s->status = status;
    s->token = token;
    s->cv.notify_all();
}

void on_lost(void *, json_t *) {}

/* The WAV file the engine writes: its format and the bytes after the
 * header as they stand (its lengths are only right once it is closed). */
struct Wav {
    int channels = 0, rate = 0, bits = 0;
    std::string data;
};

Wav read_wav(const BoxRoot &box)
{
    Wav w;
    std::string file = box.read("/tmp/alsa/hw-0-0.wav");
    if (file.size() < 44)
        return w;
    uint16_t channels, bits;
    uint32_t rate;
    memcpy(&channels, file.data() + 22, 2);
    memcpy(&rate, file.data() + 24, 4);
    memcpy(&bits, file.data() + 34, 2);
    w.channels = channels;
    w.rate = int(rate);
    w.bits = bits;
    w.data = file.substr(44);
    return w;
}

/* The engine in YELTO mode with the DSD mode given, the real library run
 * by "yelto_func" on the shipped device configs, and its output plugin. */
class EndpointTrack : public ::testing::Test {
protected:
    void start_endpoint(int dsd_mode)
    {
        engine.box.write("/sys/class/net/wlan0/address", "00:11:22:aa:bb:cc\n");
        engine.box.yelto_configs();
        set_dsd_mode(dsd_mode);
        engine.open();
        ASSERT_TRUE(eventually([] { return get_yelto_next_allowed() == 0; }, 30000))
            << "the endpoint runs";
        plugin = KLOT__device_get_output_plugin(zuvoYelto->device);
        ASSERT_NE(plugin, nullptr);
    }

    void TearDown() override
    {
        if (plugin && token > 0) {
            EXPECT_EQ(plugin->teardown(plugin, token), 0);
        }
        engine.close();
        EXPECT_EQ(zuvoYelto, nullptr) << "the run ended with the work mode";
        KLOT__stream_decref(stream);
    }

    /* Sets the output up for the format (0 when it succeeded). */
    int setup(const KLOT__StreamFormat &f)
    {
        SetupOutcome s;
        plugin->setup(plugin, &f, on_setup, &s, on_lost, nullptr);
        std::unique_lock<std::mutex> l(s.m);
        s.cv.wait_for(l, 30s, [&] { return s.status != -100; });
        token = s.token;
        return s.status;
    }

    /* A stream holding the bytes from position 0, in packets of a tenth of
     * a second, started 0.2 s from now at its first sample. */
    void play(const KLOT__StreamFormat &f, const std::vector<uint8_t> &bytes)
    {
        const int64_t frame_bits = int64_t(f.bits_per_sample) * f.channels;
        const int64_t samples = int64_t(bytes.size()) * 8 / frame_bits;
        const int64_t packet = f.sample_rate / 10 / 8 * 8;
        ASSERT_EQ(KLOT__stream_new(nullptr, nullptr, &f, samples + packet, &stream), 0);
        for (int64_t at = 0; at < samples; at += packet) {
            const int64_t n = std::min(packet, samples - at);
            ASSERT_EQ(KLOT__stream_write(stream, at, 0, 0, bytes.data() + at * frame_bits / 8,
                                         int32_t(n)),
                      0)
                << at;
        }
        int64_t now = 0;
        ASSERT_EQ(plugin->get_local_time(plugin, token, &now), 0);
        ASSERT_EQ(plugin->start(plugin, token, now + 200'000'000, 0, stream), 0);
    }

    /* Waits until the capture holds the stream and `tail` frames after it
     * (a minute at most), then tears the output down. The stream begins
     * where `sounds` first holds for a frame: silence comes before it for
     * as long as its first sample takes to come, which on a crowded or
     * emulated machine can be seconds past its start time. */
    Wav played(size_t stream_frames, size_t tail,
               const std::function<bool(const Wav &, size_t frame)> &sounds)
    {
        Wav wav;
        bool whole = false;
        for (const auto until = std::chrono::steady_clock::now() + 60s;
             !whole && std::chrono::steady_clock::now() < until;) {
            wav = read_wav(engine.box);
            const size_t frame_bytes = size_t(wav.channels) * size_t(wav.bits) / 8;
            const size_t frames = frame_bytes ? wav.data.size() / frame_bytes : 0;
            size_t onset = 0;
            while (onset < frames && !sounds(wav, onset))
                ++onset;
            whole = onset < frames && frames - onset >= stream_frames + tail;
            if (!whole)
                std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(whole) << wav.data.size() << " bytes captured, without the whole stream";
        EXPECT_EQ(plugin->teardown(plugin, token), 0);
        token = -1;
        return read_wav(engine.box);
    }

    PlaybackEngine engine{YELTO, true, false};
    KLOT__OutputPlugin *plugin = nullptr;
    KLOT__Stream *stream = nullptr;
    int token = -1;
};

} // namespace

TEST_F(EndpointTrack, SixteenBitPcmLandsWidenedSampleForSample)
{
    start_endpoint(DSD_MODE_DOP);
    const KLOT__StreamFormat f = {KLOT__SAMPLE_TYPE_PCM, 44100, 16, 2, 0, 0};
    ASSERT_EQ(setup(f), 0);

    const size_t frames = 22050; // 0.5 s
    std::vector<uint8_t> bytes(frames * 4);
    std::vector<Frame> want(frames);
    for (size_t i = 0; i < frames; ++i) {
        const auto left = int16_t(lround(20000 * sin(2 * M_PI * 440.0 * double(i) / 44100)));
        const auto right = int16_t(lround(-9000 * sin(2 * M_PI * 1000.0 * double(i) / 44100)));
        memcpy(&bytes[4 * i], &left, 2);
        memcpy(&bytes[4 * i + 2], &right, 2);
        want[i] = Frame(uint32_t(uint16_t(left)) << 16) | Frame(uint32_t(uint16_t(right)) << 16) << 32;
    }
    play(f, bytes);
    // Resync silence, the wait for the start, the stream and some silence.
    const Wav wav = played(frames, 4410, [](const Wav &w, size_t i) {
        uint64_t frame;
        memcpy(&frame, w.data.data() + 8 * i, 8);
        return frame != 0;
    });
    EXPECT_EQ(wav.rate, 44100);
    EXPECT_EQ(wav.bits, 32);
    EXPECT_EQ(wav.channels, 2);
    size_t lead = 0;
    EXPECT_EQ(expect_zero_padded(frames_of(wav.data), want, &lead), "");
    EXPECT_GE(lead, 4410u) << "0.1 s of resync silence first";
}

TEST_F(EndpointTrack, DsdInDopModeGivesDopWordsCarryingTheStreamsBytes)
{
    start_endpoint(DSD_MODE_DOP);
    const KLOT__StreamFormat f = {KLOT__SAMPLE_TYPE_DSD, 2822400, 1, 2, 0, 0};
    ASSERT_EQ(setup(f), 0);
    const std::vector<uint8_t> bytes = dsd64_sine(0.5, 0.3);
    play(f, bytes);
    // Two DSD bytes of each channel in a frame; 0.1 s of silence after.
    const Wav wav = played(bytes.size() / 4, 17640, [](const Wav &w, size_t i) {
        uint32_t word;
        memcpy(&word, w.data.data() + 8 * i, 4);
        return ((word >> 16) & 0xFF) != 0x69 || ((word >> 8) & 0xFF) != 0x69;
    });
    EXPECT_EQ(wav.rate, 176400);
    EXPECT_EQ(wav.bits, 32);
    EXPECT_EQ(wav.channels, 2);

    // Every word: a zero low byte, the marker on top, the same marker in
    // both channels, alternating from frame to frame across the writes.
    const size_t words = wav.data.size() / 4;
    ASSERT_GT(words, 2u);
    std::vector<uint8_t> channel[2]; // each channel's DSD bytes, in order
    uint8_t previous = 0;
    for (size_t w = 0; w + 1 < words; w += 2) {
        uint32_t word[2];
        memcpy(word, wav.data.data() + 4 * w, 8);
        const uint8_t marker = uint8_t(word[0] >> 24);
        ASSERT_TRUE(marker == 0x05 || marker == 0xFA) << "frame " << w / 2;
        ASSERT_EQ(uint8_t(word[1] >> 24), marker) << "frame " << w / 2;
        if (w > 0) {
            ASSERT_NE(marker, previous) << "frame " << w / 2;
        }
        previous = marker;
        for (int ch = 0; ch < 2; ++ch) {
            ASSERT_EQ(word[ch] & 0xFF, 0u) << "frame " << w / 2;
            channel[ch].push_back(uint8_t(word[ch] >> 16)); // the earlier byte
            channel[ch].push_back(uint8_t(word[ch] >> 8));
        }
    }
    // DSD silence, then the stream's bytes of each channel, then silence.
    size_t start = 0;
    while (start < channel[0].size() && channel[0][start] == 0x69 && channel[1][start] == 0x69)
        ++start;
    const size_t per_channel = bytes.size() / 2;
    ASSERT_GE(start, size_t(2822400 / 8 / 10)) << "0.1 s of resync silence first";
    ASSERT_LE(start + per_channel, channel[0].size()) << "the whole stream was played";
    for (int ch = 0; ch < 2; ++ch) {
        for (size_t i = 0; i < per_channel; ++i)
            ASSERT_EQ(channel[ch][start + i], bytes[2 * i + size_t(ch)])
                << "channel " << ch << ", byte " << i;
        for (size_t i = start + per_channel; i < channel[ch].size(); ++i)
            ASSERT_EQ(channel[ch][i], 0x69) << "channel " << ch << ", byte " << i;
    }
}

TEST_F(EndpointTrack, DsdInD2pModeGivesAOneKilohertzToneInSixteenBitPcm)
{
    start_endpoint(DSD_MODE_D2P);
    const KLOT__StreamFormat f = {KLOT__SAMPLE_TYPE_DSD, 2822400, 1, 2, 0, 0};
    ASSERT_EQ(setup(f), 0);
    play(f, dsd64_sine(0.25, 0.5));
    // The tone from its onset: 0.5 s, and 0.1 s after.
    const Wav wav = played(44100, 8820, [](const Wav &w, size_t i) {
        int16_t left;
        memcpy(&left, w.data.data() + 4 * i, 2);
        return abs(left) >= 2000;
    });
    EXPECT_EQ(wav.rate, 88200);
    EXPECT_EQ(wav.bits, 16);
    EXPECT_EQ(wav.channels, 2);

    const size_t frames = wav.data.size() / 4;
    std::vector<int16_t> pcm(frames * 2);
    memcpy(pcm.data(), wav.data.data(), frames * 4);
    // Where the tone begins; past the filters' start, 200 whole periods.
    size_t onset = 0;
    while (onset < frames && abs(pcm[2 * onset]) < 2000)
        ++onset;
    ASSERT_GE(onset, size_t(8820)) << "0.1 s of resync silence first";
    const size_t from = onset + 882, count = 17640;
    ASSERT_LE(from + count, frames);
    // The decimator's gain at 1 kHz (its 32 coefficients give about 0.757),
    // then the engine's boost of D2P output (8.4 dB).
    const double expected = 0.25 * 32700 * 0.757 * pow(10.0, 8.4 / 20);
    for (int ch = 0; ch < 2; ++ch) {
        const double a = tone_amplitude(pcm.data() + 2 * from, count, ch, 88200);
        EXPECT_NEAR(20 * log10(a / expected), 0.0, 0.3) << "channel " << ch;
        double power = 0;
        for (size_t i = from; i < from + count; ++i)
            power += double(pcm[2 * i + size_t(ch)]) * pcm[2 * i + size_t(ch)];
        const double rms = sqrt(power / double(count));
        EXPECT_GT(a / (rms * sqrt(2.0)), 0.95) << "channel " << ch << ": mostly the 1 kHz tone";
    }
}
