/*
 * play_order_test.cc - the play-order sequencer in the local player mode:
 * what each play mode asks of the control server at the end of a track,
 * the retries of a failed start, the cases that ask for nothing, and the
 * start and stop of its thread.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "neighbour_standins.h"
#include "play_order.h"
#include "playback_test_util.h"
#include "player_output.h"

namespace {

const char *k_disk_mounted = "/dev/sda1 /tmp/udisk0 vfat rw,relatime 0 0\n";

bool has_thread(const std::string &name)
{
    for (const auto &t : thread_names())
        if (t.second == name)
            return true;
    return false;
}

/* Raises the end of a track and waits until the sequencer has dealt with
 * it: the calls of comm_play_ctrl it made. */
std::vector<std::string> end_track()
{
    standin_calls_clear();
    set_track_end_flag(1);
    EXPECT_TRUE(eventually([] { return get_track_end_flag() == 0; }, 5000));
    return standin_calls_named("comm_play_ctrl");
}

struct OrderCase {
    const char *what;
    int play_mode;
    int music_idx;
    std::vector<int> results; /* comm_play_ctrl's answers in order */
    std::vector<std::string> calls;
};

std::vector<std::string> repeat(const std::string &call, int n)
{
    return std::vector<std::string>(n, call);
}

class PlayOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(PlayOrder, AsksForTheTrackThePlayModeWants)
{
    const OrderCase &c = GetParam();
    PlaybackEngine engine(LOCALPLAYER, false);
    engine.box.write("/proc/mounts", k_disk_mounted);
    ASSERT_TRUE(eventually([] { return has_thread("playlist_server"); }));
    set_list_id(0);
    set_play_mode(c.play_mode);
    set_music_idx(c.music_idx);
    standin_set_play_ctrl_results(c.results);
    EXPECT_EQ(end_track(), c.calls) << c.what;
    standin_set_play_ctrl_results({});
}

/* Play list 0 is empty here (no library), so index 0 is its end. */
INSTANTIATE_TEST_SUITE_P(
    Modes, PlayOrder,
    ::testing::Values(
        OrderCase{"list once asks for next", PLAYMODE_LIST_ONCE, 3, {0}, {"comm_play_ctrl(0, 4, 3)"}},
        OrderCase{"list once at the end stops and rewinds", PLAYMODE_LIST_ONCE, 0, {0}, {}},
        OrderCase{"random asks for next", PLAYMODE_RANDOM, 5, {0}, {"comm_play_ctrl(0, 4, 5)"}},
        OrderCase{"single loop replays", PLAYMODE_SINGLE_LOOP, 5, {0}, {"comm_play_ctrl(0, 2, 5)"}},
        OrderCase{"list loop asks for next", PLAYMODE_LIST_LOOP, 5, {0}, {"comm_play_ctrl(0, 4, 5)"}},
        OrderCase{"single once stops", PLAYMODE_SINGLE_ONCE, 5, {0}, {}},
        OrderCase{"unknown mode starts nothing", 9, 5, {0}, {}},
        OrderCase{"a start that keeps failing is given up after six", PLAYMODE_LIST_LOOP, 7, {},
                  repeat("comm_play_ctrl(0, 4, 7)", 6)},
        OrderCase{"five failures then a start", PLAYMODE_LIST_LOOP, 7, {-1, -1, -1, -1, -1, 0},
                  repeat("comm_play_ctrl(0, 4, 7)", 6)},
        OrderCase{"a positive answer is no start", PLAYMODE_SINGLE_LOOP, 2, {1, 0},
                  {"comm_play_ctrl(0, 2, 2)", "comm_play_ctrl(0, 2, 2)"}}));

TEST(PlayOrderRetries, ASuccessClearsTheCountOfFailures)
{
    PlaybackEngine engine(LOCALPLAYER, false);
    engine.box.write("/proc/mounts", k_disk_mounted);
    set_play_mode(PLAYMODE_LIST_LOOP);
    set_music_idx(1);
    standin_set_play_ctrl_results({-1, -1, -1, -1, -1, 0});
    EXPECT_EQ(end_track().size(), 6u);
    /* A count left over would give up the next track sooner. */
    standin_set_play_ctrl_results({});
    EXPECT_EQ(end_track().size(), 6u);
}

TEST(PlayOrderSkips, NoDiskDropsTheTrackEnd)
{
    PlaybackEngine engine(LOCALPLAYER, false);
    engine.box.write("/proc/mounts", "proc /proc proc rw 0 0\n");
    set_play_mode(PLAYMODE_LIST_LOOP);
    standin_set_play_ctrl_results({0});
    EXPECT_TRUE(end_track().empty());
    standin_set_play_ctrl_results({});
}

TEST(PlayOrderSkips, OtherWorkModesKeepTheFlagAndStartNothing)
{
    PlaybackEngine engine(DLNA, false);
    engine.box.write("/proc/mounts", k_disk_mounted);
    set_play_mode(PLAYMODE_LIST_LOOP);
    ASSERT_EQ(create_playlist_thread(), 0);
    standin_calls_clear();
    testing::internal::CaptureStdout();
    set_track_end_flag(1);
    bool said = eventually([] { return false; }, 1500);
    destroy_playlist_thread();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(said);
    EXPECT_NE(out.find("playlist: only support local_play!\n"), std::string::npos) << out;
    EXPECT_EQ(get_track_end_flag(), 1);
    EXPECT_TRUE(standin_calls_named("comm_play_ctrl").empty());
    set_track_end_flag(0);
}

TEST(PlayOrderThread, StartsOnceAndStopsPromptly)
{
    PlaybackEngine engine(LOCALPLAYER, false);
    ASSERT_TRUE(eventually([] { return has_thread("playlist_server"); }));
    EXPECT_EQ(create_playlist_thread(), 0);
    EXPECT_TRUE(engine.log.has("playlist server is running\n"));
    destroy_playlist_thread();
    // Joined; the task list may still show it while it is torn down (for a
    // moment on the box, longer under an emulator).
    EXPECT_TRUE(eventually([] { return !has_thread("playlist_server"); }));
    destroy_playlist_thread();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(create_playlist_thread(), 0);
        set_track_end_flag(i % 2);
        destroy_playlist_thread();
    }
    set_track_end_flag(0);
    EXPECT_TRUE(eventually([] { return !has_thread("playlist_server"); }));
}

TEST(PlayOrderState, PlayModeAndListKeepWhatTheyAreGiven)
{
    set_play_type(2);
    EXPECT_EQ(get_play_type(), 2);
    set_list_source(255);
    EXPECT_EQ(get_list_source(), 255);
    set_play_mode(PLAYMODE_RANDOM);
    EXPECT_EQ(get_play_mode(), PLAYMODE_RANDOM);
    set_play_type(4);
}

} // namespace
