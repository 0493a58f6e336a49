/*
 * play_recovery_test.cc - what play control does when an entry cannot be
 * played and what the player resumes at start-up: a missing file or an
 * .ogg file is shown from the list alone and reported to the phone, a list
 * without the entry reports to the panel, the sequencer steps over a
 * missing file to the next song, and the resume routine plays the stored
 * entry from its stored position or from its start as memory play says.
 */
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "comm_handler_interface.h"
#include "play_control.h"
#include "play_order.h"
#include "play_test_util.h"
#include "player_output.h"
#include "process_bar.h"
#include "table_list_song.h"
#include "table_memory.h"
#include "tunecore_server_interface.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;

using PlayRecovery = PlayTest;

struct Unplayable {
    const char *what;
    const char *file; /* under /tmp/udisk0/ */
    bool exists;
    const char *state_push;
};

class UnplayableEntry : public PlayRecovery, public ::testing::WithParamInterface<Unplayable> {};

TEST_P(UnplayableEntry, IsShownFromTheListAndReported)
{
    const Unplayable &u = GetParam();
    const std::string first = songs(1)[0];
    const std::string path = std::string("/tmp/udisk0/") + u.file;
    if (u.exists)
        box_.write(std::string("/tmp/udisk0/") + u.file, "OggS");
    set_list({{first}, {path, "Its Title"}});
    ASSERT_EQ(comm_play_ctrl(0, COMM_PLAY_INDEX, 1), 0);
    ui_texts();
    phone_frames();

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(comm_play_ctrl(0, COMM_PLAY_INDEX, 2), -1);
    /* The pause paces the sequencer through a run of such entries. */
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(get_music_idx(), 2);
    EXPECT_EQ(get_track_end_flag(), 1) << "the sequencer is to move on";
    EXPECT_EQ(get_player_status(), PLAYER_STOPPED) << "the song before is stopped";

    std::vector<std::string> phone = phone_frames();
    ASSERT_GE(phone.size(), 2u) << u.what;
    const std::string push = phone[phone.size() - 2];
    EXPECT_EQ(push.substr(0, 4), "a202");
    EXPECT_NE(push.find("\\\"song_name\\\":\\\"Its Title\\\""), std::string::npos) << push;
    EXPECT_NE(push.find("\"state\":2, \"playing_num\":\"2/2\""), std::string::npos) << push;
    EXPECT_EQ(check_song_json(push.substr(8)), "");
    EXPECT_EQ(phone.back(), u.state_push);
    std::vector<std::string> ui = ui_texts();
    EXPECT_NE(std::find(ui.begin(), ui.end(), push), ui.end()) << "the panel gets the push too";
    EXPECT_EQ(std::find(ui.begin(), ui.end(), u.state_push), ui.end()) << "the state is the phone's";
}

INSTANTIATE_TEST_SUITE_P(Files, UnplayableEntry,
                         ::testing::Values(Unplayable{"missing", "gone.flac", false, "a60a000C0001"},
                                           Unplayable{"ogg", "song.ogg", true, "a60a000C000E"}));

TEST_F(PlayRecovery, AListWithoutTheEntryTellsThePanel)
{
    set_list({{songs(1)[0]}});
    EXPECT_EQ(comm_play_ctrl(0, COMM_PLAY_INDEX, 9), -1);
    EXPECT_TRUE(log_has("check a cycle, no song idx!\n"));
    EXPECT_EQ(ui_texts(), std::vector<std::string>{"a60a000C0001"});
    EXPECT_EQ(phone_frames(), std::vector<std::string>{});
    EXPECT_EQ(get_track_end_flag(), 0);
}

TEST_F(PlayRecovery, TheSequencerStepsOverAMissingFile)
{
    std::vector<std::string> files = songs(3);
    set_list({{files[0]}, {"/tmp/udisk0/gone.flac"}, {files[2]}});
    mount_disk();
    set_play_mode(PLAYMODE_LIST_ONCE);
    ASSERT_EQ(create_playlist_thread(), 0);
    await_step();
    ASSERT_EQ(comm_play_ctrl(0, COMM_PLAY_INDEX, 1), 0);
    /* The first song, the missing one with its pause, then the third. */
    ASSERT_TRUE(eventually(
        [] { return get_music_idx() == 3 && get_player_status() != PLAYER_STOPPED; }, slow_bound(5s)));
    ASSERT_TRUE(played());
    EXPECT_EQ(starts_with(files[2]), "");
    /* The list played once ends there. */
    EXPECT_TRUE(eventually([] { return get_track_end_flag() == 0; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(get_music_idx(), 3);
    destroy_playlist_thread();
    EXPECT_FALSE(phone_until("a60a000C0001", k_event_bound).empty());
}

class Resume : public PlayRecovery {
protected:
    void SetUp() override
    {
        PlayRecovery::SetUp();
        files_ = songs(2, 2.0);
        set_list({{files_[0]}, {files_[1]}});
        ASSERT_EQ(create_table_memory(), 0);
        ASSERT_EQ(update_memory_song(2, 1500, 0, 0), 0);
        mount_disk();
    }
    std::vector<std::string> files_;
};

TEST_F(Resume, FromTheStoredPositionOnceTheDiskIsThere)
{
    set_memory_play(1);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(comm_play_memory_server(), 0);
    /* The disk must be seen on four passes a second apart. */
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(get_music_idx(), 2);
    EXPECT_EQ(get_play_type(), 4) << "the kind the list was built from";
    /* At the stored position, and at most the time since the start (and
     * the output's lead) past it. */
    const int pos = get_process_bar_pos_ms();
    const auto since_start = std::chrono::steady_clock::now() - t0 - 3s;
    EXPECT_GE(pos, 1500);
    EXPECT_LT(pos, 2500 + std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count());
    int id = 0, stored = 0;
    get_memory_song(&id, &stored);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(stored, 1500);
    ASSERT_TRUE(played());
}

TEST_F(Resume, FromTheStartInTheOtherMode)
{
    set_memory_play(2);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(comm_play_memory(), 0);
    EXPECT_EQ(get_music_idx(), 2);
    /* From the start, the paced output is at most the time since the call
     * (and the output's lead) into the song; a resume would be at the
     * stored 1500 ms plus that time. */
    const long since_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_LT(get_process_bar_pos_ms(), since_ms + 1000);
    ASSERT_TRUE(played());
    EXPECT_EQ(starts_with(files_[1]), "");
}

TEST_F(Resume, NothingToResume)
{
    set_memory_play(0);
    EXPECT_EQ(comm_play_memory(), 0);
    EXPECT_TRUE(log_has("memory mode is close, no play\n"));
    set_memory_play(1);
    ASSERT_EQ(update_memory_song(0, 0, 0, 0), 0);
    EXPECT_EQ(comm_play_memory(), -1);
    EXPECT_TRUE(log_has("get memory song msg fail\n"));
    set_work_mode(DLNA);
    EXPECT_EQ(comm_play_memory_server(), 0);
    EXPECT_TRUE(log_has("not localplayer mode, return\n"));
    set_work_mode(LOCALPLAYER);
    EXPECT_EQ(get_music_idx(), 0);
}

} // namespace
