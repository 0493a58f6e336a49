/*
 * A DSD file played locally in the two PCM-carried forms, in real time: as
 * DoP the output gets valid DoP words (the DSD bytes of FFmpeg's reading of
 * the file, markers alternating frame by frame), and converted to PCM the
 * file's 1 kHz sine comes out as a 1 kHz sine.
 *
 * Both are read from the capture's sound, less the silence a play thread
 * writes while its decoder starves it: on a crowded machine, and under the
 * emulator beside other tests, the conversion runs slower than real time
 * for stretches, and the output gets silent blocks between the track's,
 * none of the track lost.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "local_player.h"
#include "playback_test_util.h"
#include "player_output.h"

namespace {

/* The capture less every run of at least min_gap silent (all-zero) frames
 * of frame_bytes each; how many frames went through dropped. */
std::string sound_of(const std::string &capture, size_t frame_bytes, size_t min_gap, size_t *dropped)
{
    const std::string silent(frame_bytes, '\0');
    const size_t frames = capture.size() / frame_bytes;
    std::string sound;
    *dropped = 0;
    for (size_t f = 0; f < frames;) {
        size_t run = 0;
        while (f + run < frames && capture.compare((f + run) * frame_bytes, frame_bytes, silent) == 0)
            run++;
        if (run >= min_gap) {
            *dropped += run;
            f += run;
        } else {
            run = std::max<size_t>(run, 1);
            sound.append(capture, f * frame_bytes, run * frame_bytes);
            f += run;
        }
    }
    return sound;
}

TEST(DsdPlayback, DopCarriesTheFilesDsdBytesInValidWords)
{
    PlaybackEngine engine(LOCALPLAYER);
    set_dsd_mode(DSD_MODE_DOP);
    const std::string file = fixture("dsd64-stereo.dsf");
    ASSERT_EQ(start_local(box_file(file).c_str()), 0);
    ASSERT_TRUE(engine.wait_track_end(60000));
    EXPECT_EQ(g_config->out_sample_rate, 176400);
    EXPECT_EQ(g_config->out_bits_per_sample, 32);

    /* FFmpeg reads DSF as planar DSD bytes, 4096 of each channel a packet,
     * the earliest bit lowest; a DoP word carries two bytes of one channel,
     * the earlier one in the higher byte, the earliest bit highest. */
    int status = 0;
    std::string dsd = run_output({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-map", "0:a",
                                  "-c:a", "copy", "-f", "data", "-"},
                                 &status);
    ASSERT_EQ(status, 0);
    for (char &b : dsd) {
        unsigned v = static_cast<unsigned char>(b), r = 0;
        for (int i = 0; i < 8; i++)
            r |= ((v >> i) & 1u) << (7 - i);
        b = static_cast<char>(r);
    }
    std::vector<unsigned char> left, right;
    for (size_t p = 0; p + 8192 <= dsd.size(); p += 8192) {
        left.insert(left.end(), dsd.begin() + static_cast<long>(p),
                    dsd.begin() + static_cast<long>(p + 4096));
        right.insert(right.end(), dsd.begin() + static_cast<long>(p + 4096),
                     dsd.begin() + static_cast<long>(p + 8192));
    }

    /* A DoP frame is never all zero (its marker bytes), so every silent
     * frame is the player's own. */
    size_t silent = 0;
    const std::string sound = sound_of(engine.capture(), 8, 1, &silent);
    std::printf("DoP: %zu frames of sound, %zu silent frames around and between them\n", sound.size() / 8, silent);
    auto word = [&](size_t frame, int ch) {
        return reinterpret_cast<const unsigned char *>(sound.data()) + 8 * frame + 4 * ch;
    };
    const size_t frames = (left.size() / 2);
    ASSERT_GE(sound.size() / 8, frames);
    unsigned char marker = word(0, 0)[3];
    ASSERT_TRUE(marker == 0x05 || marker == 0xfa) << int(marker);
    for (size_t f = 0; f < frames; f++) {
        for (int ch = 0; ch < 2; ch++) {
            const unsigned char *w = word(f, ch);
            const std::vector<unsigned char> &src = ch == 0 ? left : right;
            ASSERT_EQ(w[3], marker) << "frame " << f;
            ASSERT_EQ(w[0], 0) << "frame " << f;
            ASSERT_EQ(w[2], src[2 * f]) << "frame " << f << " channel " << ch;
            ASSERT_EQ(w[1], src[2 * f + 1]) << "frame " << f << " channel " << ch;
        }
        marker = marker == 0x05 ? 0xfa : 0x05;
    }
}

/* The level of one frequency in a stretch of samples. */
double level_at(const std::vector<double> &x, double rate, double hz)
{
    double re = 0, im = 0;
    for (size_t i = 0; i < x.size(); i++) {
        double ph = 2 * M_PI * hz * static_cast<double>(i) / rate;
        re += x[i] * std::cos(ph);
        im += x[i] * std::sin(ph);
    }
    return std::sqrt(re * re + im * im) / static_cast<double>(x.size());
}

TEST(DsdPlayback, ConvertedToPcmAOneKilohertzSineStaysOneKilohertz)
{
    PlaybackEngine engine(LOCALPLAYER);
    set_dsd_mode(DSD_MODE_D2P);
    ASSERT_EQ(start_local(box_file(fixture("dsd64-stereo.dsf")).c_str()), 0);
    ASSERT_TRUE(engine.wait_track_end(60000));
    const int rate = g_config->out_sample_rate;
    EXPECT_EQ(rate, 88200);
    EXPECT_EQ(g_config->out_bits_per_sample, 16);

    /* Half a second from the middle of the track, both channels. The sine
     * has no run of 64 silent frames; the player's silence comes in whole
     * blocks, longer than that. */
    size_t silent = 0;
    const std::string capture = sound_of(engine.capture(), 4, 64, &silent);
    const size_t frames = capture.size() / 4;
    std::printf("PCM: %zu frames of sound, %zu silent frames around and between them\n", frames, silent);
    ASSERT_GT(frames, static_cast<size_t>(rate));
    for (int ch = 0; ch < 2; ch++) {
        std::vector<double> x;
        for (size_t f = frames / 2 - static_cast<size_t>(rate) / 4;
             f < frames / 2 + static_cast<size_t>(rate) / 4; f++) {
            int16_t s;
            std::memcpy(&s, capture.data() + 4 * f + 2 * static_cast<size_t>(ch), 2);
            x.push_back(s);
        }
        /* The left channel's half-scale sine is clipped by the converted
         * DSD's gain, so only the fundamental is asked to dominate. */
        const double tone = level_at(x, rate, 1000);
        EXPECT_GT(tone, 1000.0) << "channel " << ch << ": no 1 kHz sine";
        for (double other : {250.0, 500.0, 750.0, 900.0, 1100.0, 1250.0, 1500.0, 2000.0, 3000.0,
                             5000.0})
            EXPECT_LT(level_at(x, rate, other), tone / 5) << other << " Hz, channel " << ch;
    }
}

} // namespace
