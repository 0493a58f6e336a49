/*
 * Play, pause, seek, stop and new tracks in quick succession from the
 * control thread while the decoder, play and ticker threads run: the engine
 * ends every round in a consistent state (for ThreadSanitizer: without a
 * data race).
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "audio_track.h"
#include "decoder.h"
#include "local_player.h"
#include "playback_test_util.h"
#include "player_output.h"

namespace {

using namespace std::chrono_literals;

TEST(PlaybackRaces, QuickSuccessionOfTrackOperations)
{
    PlaybackEngine engine(LOCALPLAYER, false);
    const std::string a = fixture("flac-44100-16-stereo.flac");
    const std::string b = fixture("mp3-44100-stereo.mp3");
    std::mt19937 rng(58);
    auto pause_ms = [&] { return std::chrono::milliseconds(rng() % 15); };

    for (int round = 0; round < 25; round++) {
        ASSERT_EQ(start_local(box_file(round % 2 ? a : b).c_str()), 0);
        std::this_thread::sleep_for(pause_ms());
        audio_track_pause();
        seek_pos(static_cast<long>(rng() % 2500));
        std::this_thread::sleep_for(pause_ms());
        audio_track_play();
        seek_callback(static_cast<int>(rng() % 2000));
        std::this_thread::sleep_for(pause_ms());
        if (round % 3 == 0) {
            /* A new track while this one plays. */
            ASSERT_EQ(start_local(box_file(a).c_str()), 0);
            std::this_thread::sleep_for(pause_ms());
            seek_pos(1000);
            engine.ui.take();
        }
        if (round % 4 == 0)
            audio_track_stop_rewind();
        else
            audio_track_stop();
        EXPECT_EQ(get_player_status(), PLAYER_STOPPED) << "round " << round;
        EXPECT_EQ(get_player_done_flag(), 1) << "round " << round;
        EXPECT_EQ(get_decoder_done_flag(), 1) << "round " << round;
        engine.ui.take();
    }
    /* And a track left to end by itself. */
    ASSERT_EQ(start_local(box_file(a).c_str()), 0);
    ASSERT_TRUE(engine.wait_track_end(60000));
}

} // namespace
