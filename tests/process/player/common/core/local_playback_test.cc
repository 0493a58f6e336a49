/*
 * Local files played end to end through start_local into the test ALSA
 * configuration's WAV file, in real time: every sample FFmpeg decodes from
 * the file reaches the output unchanged and in order, with nothing but the
 * engine's silence before and after it.
 */
#include <gtest/gtest.h>

#include <string>

#include "local_player.h"
#include "neighbour_standins.h"
#include "play_order.h"
#include "playback_test_util.h"
#include "player_output.h"

namespace {

struct Case {
    const char *file;
    int channels;
    int rate; /* the output's */
};

class LocalPlayback : public ::testing::TestWithParam<Case> {};

TEST_P(LocalPlayback, CapturedAudioIsTheWholeDecode)
{
    const Case c = GetParam();
    PlaybackEngine engine(LOCALPLAYER);
    /* Without the sequencer the end-of-track flag stays as the play thread
     * left it. */
    destroy_playlist_thread();
    set_track_end_flag(0);
    std::vector<Frame> ref = ffmpeg_frames(fixture(c.file), c.channels);
    ASSERT_FALSE(ref.empty()) << "ffmpeg could not decode " << c.file;

    ASSERT_EQ(start_local(box_file(fixture(c.file)).c_str()), 0);
    ASSERT_TRUE(engine.wait_track_end(10000));
    EXPECT_EQ(g_config->out_sample_rate, c.rate);
    EXPECT_EQ(g_config->out_bits_per_sample, 32);

    size_t lead = 0;
    std::vector<Frame> capture = frames_of(engine.capture());
    EXPECT_EQ(expect_zero_padded(capture, ref, &lead), "") << c.file;
    /* The start silence is what the device got while the track was
     * prepared: well under a second. */
    EXPECT_LT(lead, static_cast<size_t>(c.rate));
    EXPECT_EQ(get_track_end_flag(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, LocalPlayback,
    ::testing::Values(Case{"flac-44100-16-stereo.flac", 2, 44100},
                      Case{"mp3-44100-stereo.mp3", 2, 44100},
                      Case{"wav-44100-16-stereo.wav", 2, 44100},
                      Case{"wav-48000-24-mono.wav", 1, 48000},
                      Case{"m4a-alac-44100-16-stereo.m4a", 2, 44100}),
    [](const ::testing::TestParamInfo<Case> &info) {
        std::string n = info.param.file;
        for (char &ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

} // namespace
