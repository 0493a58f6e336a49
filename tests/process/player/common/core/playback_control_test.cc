/*
 * A local track under control, in real time: pause and resume, a seek to
 * 1:00 of a longer file, stop and stop-and-rewind, a seek of a paused track;
 * what the output got is FFmpeg's decode in the right stretches, and the
 * reports to the panel and the phone come as the status table says.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "audio_track.h"
#include "local_player.h"
#include "neighbour_standins.h"
#include "play_order.h"
#include "playback_test_util.h"
#include "player_output.h"
#include "process_bar.h"

namespace {

using namespace std::chrono_literals;

const char k_active[] = "status=1,sample=44100,dsd=0,mqa=0,bt_code=0";
const char k_idle[] = "status=0,sample=44100,dsd=0,mqa=0,bt_code=0";

/* The status reports in the order the engine made them (the ticker's
 * position pushes, once a second, aside). */
std::vector<std::string> reports()
{
    std::vector<std::string> out;
    for (const auto &c : standin_calls())
        if (c.name == "comm_send_ui_play_status" || c.name == "comm_send_play_state")
            out.push_back(c.text());
    return out;
}

std::string ui_status(const char *text)
{
    return std::string("comm_send_ui_play_status(0, ") + text + ")";
}

std::string play_state(int state)
{
    return "comm_send_play_state(0, " + std::to_string(state) + ")";
}

/* "a202" {"state":n} as the phone and "/ui" get it. */
bool is_play_state(const UiMsg &m, int state)
{
    const std::string body = "{\"state\":" + std::to_string(state) + "}";
    return m.kind == 0 && m.text.rfind("a202", 0) == 0 && m.text.size() >= body.size() &&
           m.text.compare(m.text.size() - body.size(), body.size(), body) == 0;
}

TEST(PlaybackControl, PauseResumeAndASeekToOneMinute)
{
    PlaybackEngine engine(LOCALPLAYER);
    /* A sweep: every stretch of it is found at one place only. */
    const std::string file = engine.box.path("/tmp/long.flac");
    int status = 0;
    run_output({"sox", "-n", "-r", "44100", "-b", "16", "-c", "2", file, "synth", "61.5", "sine",
                "200-3000", "gain", "-3"},
               &status);
    ASSERT_EQ(status, 0);
    std::vector<Frame> ref = ffmpeg_frames(file, 2);
    ASSERT_GT(ref.size(), 60u * 44100);

    ASSERT_EQ(start_local(box_file(file).c_str()), 0);
    ASSERT_TRUE(engine.wait_status(PLAYER_PLAYING, 3000));
    std::this_thread::sleep_for(400ms);
    audio_track_pause();
    EXPECT_EQ(get_player_status(), PLAYER_PAUSED);
    std::this_thread::sleep_for(300ms);
    audio_track_play();
    EXPECT_EQ(get_player_status(), PLAYER_PLAYING);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(seek_callback(60000), 60000);
    ASSERT_TRUE(engine.wait_track_end(6000));
    std::vector<std::string> positions = standin_calls_named("comm_send_play_position");
    EXPECT_NE(std::find(positions.begin(), positions.end(), "comm_send_play_position(60000)"),
              positions.end());

    /* Before the pause, after it up to the seek, and from 1:00 to the end. */
    std::vector<Frame> capture = frames_of(engine.capture());
    std::vector<AudioRun> runs = audio_runs(capture);
    ASSERT_EQ(runs.size(), 3u);
    long paused_at = match_run(capture, runs[0], ref, 0);
    ASSERT_GT(paused_at, 0);
    EXPECT_GT(match_run(capture, runs[1], ref, static_cast<size_t>(paused_at)), paused_at);
    long end = match_run(capture, runs[2], ref, 60 * 44100);
    ASSERT_GT(end, 60 * 44100);
    for (size_t i = static_cast<size_t>(end); i < ref.size(); i++)
        ASSERT_EQ(ref[i], 0u) << "frame " << i << " of the file never played";

    EXPECT_EQ(reports(), (std::vector<std::string>{ui_status(k_active), play_state(0),
                                                   ui_status(k_idle), ui_status(k_active),
                                                   play_state(1), ui_status(k_idle)}));
    /* "/ui" hands out the highest kind first, each kind in sending order. */
    std::vector<UiMsg> ui = engine.ui.take();
    /* The track's cover report (the file has no picture), beside the rest. */
    auto cover = std::find_if(ui.begin(), ui.end(),
                              [](const UiMsg &m) { return m.text.rfind("a61a", 0) == 0; });
    ASSERT_NE(cover, ui.end());
    EXPECT_EQ(*cover, (UiMsg{0, "a61a000C0000"}));
    ui.erase(cover);
    ASSERT_EQ(ui.size(), 6u);
    EXPECT_EQ(ui[0], (UiMsg{40, k_active}));
    EXPECT_EQ(ui[1], (UiMsg{40, k_idle}));
    EXPECT_EQ(ui[2], (UiMsg{40, k_active}));
    EXPECT_EQ(ui[3], (UiMsg{40, k_idle}));
    EXPECT_TRUE(is_play_state(ui[4], 0)) << ui[4];
    EXPECT_TRUE(is_play_state(ui[5], 1)) << ui[5];
}

TEST(PlaybackControl, StopEndsTheTrackAtOnceAndRewindGoesBackToTheStart)
{
    PlaybackEngine engine(LOCALPLAYER);
    destroy_playlist_thread();
    set_track_end_flag(0);
    const std::string file = fixture("flac-44100-16-stereo.flac");
    std::vector<Frame> ref = ffmpeg_frames(file, 2);

    ASSERT_EQ(start_local(box_file(file).c_str()), 0);
    ASSERT_TRUE(engine.wait_status(PLAYER_PLAYING, 3000));
    std::this_thread::sleep_for(300ms);
    audio_track_stop();
    EXPECT_EQ(get_player_status(), PLAYER_STOPPED);
    EXPECT_EQ(get_player_done_flag(), 1);
    EXPECT_EQ(get_decoder_done_flag(), 1);
    std::vector<Frame> capture = frames_of(engine.capture());
    std::vector<AudioRun> runs = audio_runs(capture);
    ASSERT_EQ(runs.size(), 1u);
    long stopped_at = match_run(capture, runs[0], ref, 0);
    EXPECT_GT(stopped_at, 0);
    EXPECT_LT(stopped_at, static_cast<long>(ref.size() / 2));
    EXPECT_EQ(reports(), (std::vector<std::string>{ui_status(k_active), play_state(0),
                                                   play_state(1), ui_status(k_idle)}));
    EXPECT_EQ(get_track_end_flag(), 0) << "a stop is no end of track";

    standin_calls_clear();
    engine.ui.take();
    ASSERT_EQ(start_local(box_file(file).c_str()), 0);
    ASSERT_TRUE(engine.wait_status(PLAYER_PLAYING, 3000));
    std::this_thread::sleep_for(300ms);
    audio_track_stop_rewind();
    EXPECT_EQ(get_process_bar_pos_ms(), 0);
    EXPECT_EQ(reports(), (std::vector<std::string>{ui_status(k_active), play_state(0),
                                                   play_state(1), ui_status(k_idle),
                                                   play_state(2)}));
    std::vector<std::string> calls = standin_call_texts();
    auto rewound = std::find(calls.begin(), calls.end(), ui_status(k_idle));
    ASSERT_NE(rewound, calls.end());
    EXPECT_NE(std::find(rewound, calls.end(), "comm_send_play_position(0)"), calls.end());
}

TEST(PlaybackControl, ASeekOfAPausedTrackStaysPausedWithinTheTrack)
{
    PlaybackEngine engine(LOCALPLAYER);
    const std::string file = fixture("flac-44100-16-stereo.flac");
    std::vector<Frame> ref = ffmpeg_frames(file, 2);

    /* Not while stopped. */
    seek_pos(1000);
    EXPECT_EQ(get_player_status(), PLAYER_STOPPED);
    EXPECT_TRUE(engine.log.has("now play_cmd=4, can't seek_pos 1000ms\n"));

    ASSERT_EQ(start_local(box_file(file).c_str()), 0);
    ASSERT_TRUE(engine.wait_status(PLAYER_PLAYING, 3000));
    audio_track_pause();
    EXPECT_EQ(seek_callback(1500), 1500);
    EXPECT_EQ(get_player_status(), PLAYER_PAUSED);
    EXPECT_EQ(get_process_bar_pos_ms(), 1500);
    EXPECT_EQ(seek_callback(5000), 5000);
    EXPECT_EQ(get_process_bar_pos_ms(), 2000) << "limited to the track's 2 s";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(get_player_status(), PLAYER_PAUSED);
    seek_pos(1500);
    audio_track_play();
    ASSERT_TRUE(engine.wait_track_end(3000));

    /* The start up to the pause, then the last half second. */
    std::vector<Frame> capture = frames_of(engine.capture());
    std::vector<AudioRun> runs = audio_runs(capture);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_GT(match_run(capture, runs[0], ref, 0), 0);
    EXPECT_EQ(match_run(capture, runs[1], ref, 1500 * 44100 / 1000), static_cast<long>(ref.size()));
}

} // namespace
