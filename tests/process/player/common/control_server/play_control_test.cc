/*
 * play_control_test.cc - play control over the now-playing list with real
 * playback: the entry each play control and play mode chooses (wrapping at
 * the list's ends, stepping over gaps, through the random order), checked
 * by what the analogue output played first; the refusal of a previous or
 * next that comes too fast, and favourites that leave the list as the user
 * moves on; a pause that lands as the play thread takes a track's end
 * holds.
 */
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "comm_handler_interface.h"
#include "play_order.h"
#include "play_test_util.h"
#include "play_thread.h"
#include "player_output.h"
#include "set_local_time.h"
#include "table_list_song.h"
#include "table_my_love.h"
#include "wait_for.h"

/* Armed by a test: the next track end the play thread takes is met by the
 * phone's pause, made on a thread of its own (as the command loop would)
 * before the play thread goes on. */
std::atomic<bool> g_pause_at_track_end{false};

extern "C" void play_thread_track_end_hook(void)
{
    if (!g_pause_at_track_end.exchange(false))
        return;
    std::thread pause(comm_pause_local_track);
    pause.join();
}

namespace {

using namespace std::chrono_literals;

using PlayControl = PlayTest;

struct Choice {
    const char *what;
    int play_mode;
    int play_ctrl;
    int idx;
    bool gap;     /* entry 4 deleted */
    int expected; /* entry id; 0: the second of the random order */
};

class PlayChoice : public PlayControl, public ::testing::WithParamInterface<Choice> {};

TEST_P(PlayChoice, PlaysTheChosenEntry)
{
    const Choice &c = GetParam();
    std::vector<std::string> files = songs(5);
    set_list({{files[0]}, {files[1]}, {files[2]}, {files[3]}, {files[4]}});
    if (c.gap)
        delete_list_song(LIST_NOW_PLAYING, 4);
    set_play_mode(c.play_mode);
    if (c.play_ctrl != COMM_PLAY_INDEX)
        await_step();
    EXPECT_GE(comm_play_ctrl(0, c.play_ctrl, c.idx), 0);
    int expected = c.expected;
    if (expected == 0) {
        expected = get_song_id_by_list_idx(LIST_RANDOM, 2);
        EXPECT_EQ(get_song_id_by_list_idx(LIST_RANDOM, 1), c.idx) << "the order starts here";
    }
    EXPECT_EQ(get_music_idx(), expected) << c.what;
    ASSERT_TRUE(played());
    EXPECT_EQ(starts_with(files[static_cast<size_t>(expected - 1)]), "") << c.what;
    EXPECT_EQ(get_track_end_flag(), 1) << "the end of the track is raised";
}

INSTANTIATE_TEST_SUITE_P(
    Controls, PlayChoice,
    ::testing::Values(Choice{"play an entry", PLAYMODE_LIST_LOOP, COMM_PLAY_INDEX, 3, false, 3},
                      Choice{"next wraps to the first", PLAYMODE_LIST_LOOP, COMM_PLAY_NEXT, 5,
                             false, 1},
                      Choice{"previous wraps to the last", PLAYMODE_LIST_ONCE, COMM_PLAY_PREV, 1,
                             false, 5},
                      Choice{"next steps over a gap", PLAYMODE_SINGLE_LOOP, COMM_PLAY_NEXT, 3, true,
                             5},
                      Choice{"previous steps over a gap", PLAYMODE_LIST_LOOP, COMM_PLAY_PREV, 5,
                             true, 3},
                      Choice{"random next", PLAYMODE_RANDOM, COMM_PLAY_NEXT, 2, false, 0},
                      Choice{"random play", PLAYMODE_RANDOM, COMM_PLAY_INDEX, 4, false, 4}));

/* The wall clock of the step refusal, held by the test: whole seconds. */
std::atomic<long> g_step_clock_s{0};

void step_clock(timeval *now)
{
    now->tv_sec = g_step_clock_s.load();
    now->tv_usec = 0;
}

/* The refusal compares the wall clock's whole seconds: the test holds that
 * clock and says in which second each step comes, however long the steps
 * take to start their tracks. */
TEST_F(PlayControl, ASecondStepWithinTheSecondIsRefused)
{
    std::vector<std::string> files = songs(3);
    set_list({{files[0]}, {files[1]}, {files[2]}});
    /* far from every step of the tests before */
    g_step_clock_s = static_cast<long>(time(nullptr)) + 1000000;
    set_interval_clock(step_clock);
    struct RealClock {
        ~RealClock() { set_interval_clock(nullptr); }
    } real_clock;

    ASSERT_GE(comm_play_ctrl(0, COMM_PLAY_NEXT, 1), 0);
    ASSERT_EQ(get_music_idx(), 2);
    EXPECT_EQ(comm_play_ctrl(0, COMM_PLAY_NEXT, 2), 0) << "the same second";
    EXPECT_EQ(get_music_idx(), 2);
    EXPECT_TRUE(log_has("send play control too fast, skip\n"));
    g_step_clock_s += 1;
    EXPECT_EQ(comm_play_ctrl(0, COMM_PLAY_PREV, 2), 0) << "the next second";
    EXPECT_EQ(get_music_idx(), 2);
    /* A refused step leaves the time of the one taken. */
    g_step_clock_s += 1;
    EXPECT_GE(comm_play_ctrl(0, COMM_PLAY_NEXT, 2), 0) << "two seconds after the step taken";
    EXPECT_EQ(get_music_idx(), 3);
    /* A replay is no step. */
    EXPECT_GE(comm_play_ctrl(0, COMM_PLAY_INDEX, 1), 0);
    EXPECT_EQ(get_music_idx(), 1);
}

/* The sequencer's move at a track's end: a short track is followed at once,
 * and a phone's choice made meanwhile is not overridden. */
TEST_F(PlayControl, TheSequencersMoveIsNeverTooFastAndYieldsToThePhone)
{
    std::vector<std::string> files = songs(3);
    set_list({{files[0]}, {files[1]}, {files[2]}});
    await_step();
    EXPECT_GE(comm_play_ctrl(0, COMM_PLAY_NEXT, 1), 0);
    ASSERT_EQ(get_music_idx(), 2);
    ASSERT_TRUE(played());
    ASSERT_EQ(get_track_end_flag(), 1);
    EXPECT_GE(comm_play_ctrl_track_end(COMM_PLAY_NEXT, 2), 0);
    EXPECT_EQ(get_music_idx(), 3) << "within the second of the phone's next";
    EXPECT_FALSE(log_has("send play control too fast, skip\n"));

    /* The phone played entry 2 before the sequencer took the lock: the
     * end of entry 3 is served, its next (entry 1) does not start. */
    ASSERT_TRUE(played());
    EXPECT_GE(comm_play_ctrl(0, COMM_PLAY_INDEX, 2), 0);
    EXPECT_EQ(comm_play_ctrl_track_end(COMM_PLAY_NEXT, 3), 0);
    EXPECT_EQ(get_music_idx(), 2);
    ASSERT_TRUE(played());
    EXPECT_EQ(starts_with(files[1]), "");
}

TEST_F(PlayControl, RefusesWhatNamesNoEntry)
{
    set_list({{songs(1)[0]}});
    EXPECT_EQ(comm_play_ctrl(0, COMM_PLAY_INDEX, 0), -1);
    EXPECT_TRUE(log_has("playlist idx = 0, is not normal\n"));
    EXPECT_EQ(comm_play_ctrl(0, 7, 1), -1);
    EXPECT_TRUE(log_has("play_ctrl error\n"));
    EXPECT_EQ(get_music_idx(), 0);
}

TEST_F(PlayControl, AnUnmarkedFavouriteLeavesTheListOnNext)
{
    std::vector<std::string> files = songs(3);
    love({files[2], files[1], files[0]});
    set_play_type(6);
    ASSERT_EQ(build_now_playing_list(6, nullptr), 0);
    /* Newest first: entry 1 is files[0]. */
    ASSERT_EQ(get_list_song_count(LIST_NOW_PLAYING), 3);
    ASSERT_EQ(comm_play_ctrl(0, COMM_PLAY_INDEX, 1), 0);
    ASSERT_EQ(delete_from_my_love_table(files[0].c_str()), 0);
    await_step();
    EXPECT_GE(comm_play_ctrl(0, COMM_PLAY_NEXT, 1), 0);
    EXPECT_EQ(get_music_idx(), 2);
    EXPECT_FALSE(check_list_song_exist_by_id(LIST_NOW_PLAYING, 1));
    /* A favourite still marked stays. */
    await_step();
    EXPECT_GE(comm_play_ctrl(0, COMM_PLAY_NEXT, 2), 0);
    EXPECT_TRUE(check_list_song_exist_by_id(LIST_NOW_PLAYING, 2));
    EXPECT_EQ(get_list_song_count(LIST_NOW_PLAYING), 2);
}

} // namespace

namespace {

/* The pause lands right where the play thread has taken the track's end
 * (the status stopped): it finds the end raised and holds it, and the
 * sequencer's move that follows starts nothing. (The sequencer's move is
 * made here by hand, after the pause: its thread, woken at the end, could
 * otherwise stop the play thread that waits on the pause.) */
TEST_F(PlayControl, APauseAsTheTracksEndIsTakenHoldsIt)
{
    std::vector<std::string> files = songs(2);
    set_list({{files[0]}, {files[1]}});
    set_play_mode(PLAYMODE_LIST_LOOP);
    g_pause_at_track_end = true;
    ASSERT_EQ(comm_play_ctrl(0, COMM_PLAY_INDEX, 1), 0);
    ASSERT_TRUE(played());
    ASSERT_FALSE(g_pause_at_track_end) << "the end was not taken";
    EXPECT_TRUE(log_has("track end of entry 1 held by a pause\n")) << "the pause found no end";
    EXPECT_EQ(get_track_end_flag(), 0);
    EXPECT_EQ(comm_play_ctrl_track_end(COMM_PLAY_NEXT, 1), 0);
    EXPECT_EQ(get_music_idx(), 1);
    EXPECT_NE(get_player_status(), PLAYER_PLAYING);
    EXPECT_TRUE(log_has("track end of entry 1 already served\n")) << "a track was asked for";
}

} // namespace
