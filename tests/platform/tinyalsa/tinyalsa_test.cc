/*
 * The tinyalsa layer over alsa-lib, with the tests' ALSA configuration:
 * "hw:C,D" is a WAV file, mixers are folders of the box root.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tinyalsa/asoundlib.h>

#include "alsa_test_env.h"
#include "box_root.h"

namespace {

// Keeps zeros and an empty string when the file could not be parsed, so the comparisons in a test
// fail instead of reading past the end.
struct Wav {
    int channels = 0;
    int rate = 0;
    int bits = 0;
    std::string data;
};

uint32_t le(const std::string &s, size_t at, int n)
{
    // Works from the highest byte down, so the lowest ends up in the low bits: 44 AC 00 00 gives
    // 0xAC44, which is 44100. The cast to unsigned char stops bytes above 0x7F from being
    // sign-extended.
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return v;
}

Wav parse_wav(const std::string &file)
{
    Wav w;
    if (file.size() < 44 || file.compare(0, 4, "RIFF") != 0)
        return w;
    // These offsets hold for the plain 44-byte header, where the data chunk directly follows a
    // 16-byte format chunk. No chunks are searched for, so a file with extra chunks before the
    // data would be misread.
    w.channels = static_cast<int>(le(file, 22, 2));
    w.rate = static_cast<int>(le(file, 24, 4));
    w.bits = static_cast<int>(le(file, 34, 2));
    // substr stops at the end of the file when the header claims more data than there is, so a
    // wrong length shows up as a size difference.
    w.data = file.substr(44, le(file, 40, 4));
    return w;
}

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    // With seed 7 the bytes go 7, 38, 69 and so on. As 31 is odd, the sequence repeats after 256
    // bytes and not sooner, so lost or shifted samples show in a comparison.
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 31 + seed) & 0xff);
    return s;
}

pcm_config config_of(unsigned rate, pcm_format format, unsigned period = 1764)
{
    // Two periods make the buffer, 3528 frames with the default period. The stop threshold lies
    // far above that, which in ALSA keeps an underrun from stopping the stream.
    pcm_config c{};
    c.channels = 2;
    c.rate = rate;
    c.period_size = period;
    c.period_count = 2;
    c.format = format;
    c.stop_threshold = 0x7fffffff;
    return c;
}

class Tinyalsa : public ::testing::Test {
protected:
    static void SetUpTestSuite() { use_test_alsa_config(); }
    void SetUp() override
    {
        out_ = box_.path("/tmp/alsa");
        box_.mkdir("/tmp/alsa");
        // gtest builds a new fixture for each test, so the output folder changes and the variable
        // must be set again before a PCM is opened.
        setenv("TQ58_ALSA_OUT", out_.c_str(), 1);
        // Pacing is cleared before and after a test, so neither the caller's environment nor the
        // pacing test can slow down another one.
        unsetenv("TQ58_PCM_PACE");
    }
    void TearDown() override { unsetenv("TQ58_PCM_PACE"); }

    BoxRoot box_;
    std::string out_;
};

TEST_F(Tinyalsa, WritesLandByteExactInTheFileOfCardAndDevice)
{
    struct Case {
        unsigned card, device, rate;
        pcm_format format;
        int bits, frame_bytes;
    };
    for (const Case &c : {Case{0, 4, 44100, PCM_FORMAT_S16_LE, 16, 4},
                          Case{1, 0, 96000, PCM_FORMAT_S24_3LE, 24, 6},
                          Case{0, 3, 192000, PCM_FORMAT_S32_LE, 32, 8}}) {
        SCOPED_TRACE(c.bits);
        // A 25th of the rate makes a period of 40 ms: 1764, 3840 and 7680 frames for the three
        // cases.
        pcm_config cfg = config_of(c.rate, c.format, c.rate / 25);
        pcm *p = pcm_open(c.card, c.device, PCM_OUT, &cfg);
        ASSERT_TRUE(pcm_is_ready(p)) << pcm_get_error(p);
        /* Several periods' worth, in blocks of uneven size. */
        std::string a = pattern(static_cast<size_t>(c.frame_bytes) * 5000, c.card);
        // The seed differs from those of the first block (0 or 1), so swapped or repeated blocks
        // would not compare equal. The total of 5123 frames is no multiple of a period, so the
        // tail has to get through as well.
        std::string b = pattern(static_cast<size_t>(c.frame_bytes) * 123, 7);
        EXPECT_EQ(pcm_write(p, a.data(), static_cast<unsigned>(a.size())), 0);
        EXPECT_EQ(pcm_write(p, b.data(), static_cast<unsigned>(b.size())), 0);
        // The file is read after the close, by which time the last partial period and the lengths
        // in the header must be written.
        pcm_close(p);
        Wav w = parse_wav(box_.read("/tmp/alsa/hw-" + std::to_string(c.card) + "-" +
                                    std::to_string(c.device) + ".wav"));
        EXPECT_EQ(w.channels, 2);
        EXPECT_EQ(w.rate, static_cast<int>(c.rate));
        EXPECT_EQ(w.bits, c.bits);
        // Comparing inside EXPECT_TRUE keeps up to 40984 bytes of binary data out of the failure
        // message.
        EXPECT_TRUE(w.data == a + b) << "data differ: " << w.data.size() << " bytes";
    }
}

TEST_F(Tinyalsa, FailuresLeaveAPcmThatIsNotReadyWithItsReason)
{
    pcm_config cfg = config_of(44100, static_cast<pcm_format>(3));
    pcm *p = pcm_open(0, 0, PCM_OUT, &cfg);
    // A failed open still returns a handle, which carries the error text and must be closed like a
    // working one.
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(pcm_is_ready(p));
    EXPECT_NE(std::string(pcm_get_error(p)).find("format"), std::string::npos);
    char block[16] = {0};
    EXPECT_LT(pcm_write(p, block, sizeof block), 0);
    pcm_close(p);

    // A missing configuration must end in the same not-ready state as a refused format.
    p = pcm_open(0, 0, PCM_OUT, nullptr);
    EXPECT_FALSE(pcm_is_ready(p));
    pcm_close(p);

    cfg = config_of(44100, PCM_FORMAT_S16_LE);
    p = pcm_open(0, 0, PCM_IN, &cfg);
    ASSERT_TRUE(pcm_is_ready(p)) << pcm_get_error(p);
    EXPECT_LT(pcm_write(p, block, sizeof block), 0) << "an input does not take writes";
    // The 16 bytes are four stereo frames of 16 bits. Success is 0, not a byte count.
    EXPECT_EQ(pcm_read(p, block, sizeof block), 0);
    pcm_close(p);
}

TEST_F(Tinyalsa, ParameterRangesOfTheDevice)
{
    pcm_params *params = pcm_params_get(0, 4, PCM_OUT);
    ASSERT_NE(params, nullptr);
    /* The null device behind the test files takes every rate, width and
     * period count, but a period of at least one frame. */
    EXPECT_LE(pcm_params_get_min(params, PCM_PARAM_RATE), 8000u);
    EXPECT_GE(pcm_params_get_max(params, PCM_PARAM_RATE), 768000u);
    EXPECT_LE(pcm_params_get_min(params, PCM_PARAM_SAMPLE_BITS), 16u);
    EXPECT_GE(pcm_params_get_max(params, PCM_PARAM_SAMPLE_BITS), 32u);
    EXPECT_EQ(pcm_params_get_min(params, PCM_PARAM_PERIOD_SIZE), 1u);
    EXPECT_GE(pcm_params_get_max(params, PCM_PARAM_CHANNELS), 2u);
    EXPECT_GE(pcm_params_get_max(params, PCM_PARAM_PERIODS), 2u);
    pcm_params_free(params);
    // Null parameters give 0 instead of a crash, so a caller may pass on a failed lookup
    // unchecked.
    EXPECT_EQ(pcm_params_get_min(nullptr, PCM_PARAM_RATE), 0u);
    /* Looking up the limits creates no output file. */
    EXPECT_FALSE(box_.exists("/tmp/alsa/hw-0-4.wav"));
}

TEST_F(Tinyalsa, PacingMakesWritesTakeRealTime)
{
    /* 400 ms of audio into a buffer of two 20 ms periods: the writer is held
     * until all but the last 40 ms have played. */
    const unsigned rate = 48000, period = 960;
    std::string block(static_cast<size_t>(period) * 4, '\x11');
    auto play = [&](bool pace) {
        if (pace)
            setenv("TQ58_PCM_PACE", "1", 1);
        else
            unsetenv("TQ58_PCM_PACE");
        pcm_config cfg = config_of(rate, PCM_FORMAT_S16_LE, period);
        pcm *p = pcm_open(0, 0, PCM_OUT, &cfg);
        EXPECT_TRUE(pcm_is_ready(p)) << pcm_get_error(p);
        auto t0 = std::chrono::steady_clock::now();
        // One block is one period, 960 frames of 4 bytes. The time is taken before pcm_close, so
        // waiting there for the buffer to drain does not count.
        for (int i = 0; i < 20; i++)
            EXPECT_EQ(pcm_write(p, block.data(), static_cast<unsigned>(block.size())), 0);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        pcm_close(p);
        return ms;
    };
    EXPECT_LT(play(false), 100);
    auto paced = play(true);
    // 20 periods of 20 ms less the 40 ms still buffered make 360 ms; 355 leaves a little room for
    // timers and for rounding down to whole milliseconds. The upper bound is wide so that a busy
    // machine passes.
    EXPECT_GE(paced, 355);
    EXPECT_LT(paced, 1000);
}

TEST_F(Tinyalsa, MixerStandInFolderHoldsTheControls)
{
    // A control is a file named after it, with one line per value, so the gain has the indices 0
    // and 1.
    box_.write("/var/mixer/card0/LO0_MUX", "0\n");
    box_.write("/var/mixer/card0/ICODEC HPOUTL GAIN", "0\n0\n");
    mixer *m = mixer_open(0);
    ASSERT_NE(m, nullptr);
    mixer_ctl *mux = mixer_get_ctl_by_name(m, "LO0_MUX");
    ASSERT_NE(mux, nullptr);
    // A second lookup by name must return the same handle, not a new one.
    EXPECT_EQ(mixer_get_ctl_by_name(m, "LO0_MUX"), mux);
    EXPECT_EQ(mixer_ctl_set_value(mux, 0, 9), 0);
    mixer_ctl *gain = mixer_get_ctl_by_name(m, "ICODEC HPOUTL GAIN");
    ASSERT_NE(gain, nullptr);
    EXPECT_EQ(mixer_ctl_set_value(gain, 1, -3), 0);
    EXPECT_EQ(mixer_get_ctl_by_name(m, "LO2_MUX"), nullptr);
    // This path leads to a file that exists, so null here shows that the name itself is refused
    // and not just that nothing was found.
    EXPECT_EQ(mixer_get_ctl_by_name(m, "../card0/LO0_MUX"), nullptr);
    EXPECT_EQ(mixer_get_ctl_by_name(m, ".."), nullptr);
    mixer_close(m);
    // Read back after the close, when the values must be in the files. Setting index 1 of the gain
    // has to leave the line of index 0 alone.
    EXPECT_EQ(box_.read("/var/mixer/card0/LO0_MUX"), "9\n");
    EXPECT_EQ(box_.read("/var/mixer/card0/ICODEC HPOUTL GAIN"), "0\n-3\n");

    /* No folder and no control device (the test configuration has none). */
    EXPECT_EQ(mixer_open(1), nullptr);
}

} // namespace
