/*
 * Local files played end to end through start_local into the test ALSA
 * configuration's WAV file, in real time: every sample FFmpeg decodes from
 * the file reaches the output unchanged and in order, with nothing but the
 * engine's silence before and after it.
 */
#include <gtest/gtest.h>

#include <string>

#include "decoder.h"
#include "local_player.h"
#include "neighbour_standins.h"
#include "play_order.h"
#include "play_thread.h"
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
    ASSERT_TRUE(engine.wait_track_end(60000));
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

/* The play thread's own account of a track, as the playback benchmark
 * reads it: every block of the decode is one audio pass (the last bytes
 * padded to a block included), the gaps are silence passes, and nothing is
 * counted while counting is off. */
TEST(LocalPlaybackCpu, PassesAreCountedByKind)
{
    PlaybackEngine engine(LOCALPLAYER);
    destroy_playlist_thread();
    const char *file = "flac-44100-16-stereo.flac";
    std::vector<Frame> ref = ffmpeg_frames(fixture(file), 2);
    ASSERT_FALSE(ref.empty());

    play_thread_cpu_counting(1);
    const unsigned long long decoder0 = get_decoder_threads_cpu_ns();
    ASSERT_EQ(start_local(box_file(fixture(file)).c_str()), 0);
    ASSERT_TRUE(engine.wait_track_end(60000));
    play_thread_cpu_counting(0);
    play_thread_cpu_t cpu{};
    get_play_thread_cpu(&cpu);

    const unsigned long long block = 4ull * static_cast<unsigned long long>(g_config->play_size);
    const unsigned long long decoded = ref.size() * 8; /* 32-bit stereo frames */
    EXPECT_EQ(cpu.audio_passes, (decoded + block - 1) / block);
    EXPECT_GT(cpu.audio_cpu_ns, 0u);
    EXPECT_GE(cpu.silence_passes, 1u) << "the silence after the decoder ended";
    EXPECT_GE(cpu.other_passes, 2u) << "the start and the end of the track";
    EXPECT_GT(get_decoder_threads_cpu_ns(), decoder0);

    play_thread_cpu_counting(1);
    play_thread_cpu_counting(0);
    ASSERT_EQ(start_local(box_file(fixture(file)).c_str()), 0);
    ASSERT_TRUE(engine.wait_track_end(60000));
    get_play_thread_cpu(&cpu);
    EXPECT_EQ(cpu.audio_passes + cpu.silence_passes + cpu.other_passes, 0u);
    EXPECT_EQ(cpu.audio_cpu_ns + cpu.silence_cpu_ns + cpu.other_cpu_ns, 0u);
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
