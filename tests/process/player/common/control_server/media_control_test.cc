/*
 * media_control_test.cc - the phone's transport keys ("0201"), seek
 * ("0103") in the local player mode with real playback in real time, and
 * the same keys while AirPlay or the endpoint library plays, where they
 * reach the sender's remote control and the Yelto core (recording
 * stand-ins) as far as the core allows them.
 */
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "audio_track.h"
#include "comm_handler_interface.h"
#include "neighbour_standins.h"
#include "play_order.h"
#include "play_test_util.h"
#include "player_output.h"
#include "process_bar.h"
#include "tunecore_server_interface.h"

namespace {

using namespace std::chrono_literals;

// Each push is the code "a202", its total length in four hexadecimal digits, then the body. The
// length counts the code and itself: 8 + 11 characters of {"state":0} make 19, or 0013.
const std::string k_playing = "a2020013{\"state\":0}";
const std::string k_paused = "a2020013{\"state\":1}";
const std::string k_stopped = "a2020013{\"state\":2}";

bool has(const std::vector<std::string> &texts, const std::string &text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

/* The song pushes among the texts (the state pushes are shorter). */
size_t song_pushes(const std::vector<std::string> &texts)
{
    // rfind with position 0 matches only at the start of the text. State pushes share the code
    // "a202", so the "song" key is what tells the two apart.
    return static_cast<size_t>(std::count_if(texts.begin(), texts.end(), [](const std::string &t) {
        return t.rfind("a202", 0) == 0 && t.find("\"song\"") != std::string::npos;
    }));
}

// One song per entry, so entry n of the list plays files_[n - 1].
class LocalMedia : public PlayTest {
protected:
    void SetUp() override
    {
        PlayTest::SetUp();
        // long enough that a song still plays after a whole-second step
        // of the engine on a loaded machine
        files_ = songs(3, 10.0);
        set_list({{files_[0]}, {files_[1]}, {files_[2]}});
    }
    /* Plays entry idx and waits until it sounds. */
    void play(int idx)
    {
        // A failed ASSERT leaves only this helper; the calling test runs on.
        ASSERT_EQ(comm_play_ctrl(0, COMM_PLAY_INDEX, idx), 0);
        ASSERT_TRUE(eventually([] { return get_player_status() == PLAYER_PLAYING; }));
        // The texts of the start are read off here, so that the next look shows just what the
        // tested key caused.
        ui_texts();
    }
    std::vector<std::string> files_;
};

TEST_F(LocalMedia, PlayPauseTogglesAndAStoppedTrackStartsAgain)
{
    play(2);
    // Action 0 is one toggle key: the same call pauses a playing track and resumes a paused one.
    comm_handler_media_control(0, 0);
    EXPECT_EQ(get_player_status(), PLAYER_PAUSED);
    EXPECT_TRUE(has(ui_texts(), k_paused));
    comm_handler_media_control(0, 0);
    EXPECT_EQ(get_player_status(), PLAYER_PLAYING);
    EXPECT_TRUE(has(ui_texts(), k_playing));

    audio_track_stop();
    ui_texts();
    comm_handler_media_control(0, 0);
    /* The start's song push stands for the state. */
    std::vector<std::string> ui = ui_texts();
    ASSERT_EQ(song_pushes(ui), 1u);
    // The backslashes are part of the pushed text, as the song object travels as an escaped
    // string. The comma keeps 2 from matching 20.
    EXPECT_NE(ui[0].find("\\\"pos_id\\\":2,"), std::string::npos) << ui[0];
    EXPECT_EQ(get_music_idx(), 2);
    EXPECT_TRUE(eventually([this] { return starts_with(files_[1]).empty(); }));
    // Repeats the check just awaited, so that a failure prints the mismatch and not merely a
    // timeout.
    EXPECT_EQ(starts_with(files_[1]), "");
    audio_track_stop();

    /* A track being prepared is left alone. */
    set_player_status(PLAYER_PREPARING);
    ui_texts();
    comm_handler_media_control(0, 0);
    ui = ui_texts();
    EXPECT_TRUE(has(ui, k_stopped));
    EXPECT_EQ(song_pushes(ui), 0u);
    EXPECT_EQ(get_player_status(), PLAYER_PREPARING);
    set_player_status(PLAYER_STOPPED);
}

struct Previous {
    int position_ms;
    int expected; /* entry playing afterwards */
    bool restarted;
};

class LocalPrevious : public LocalMedia, public ::testing::WithParamInterface<Previous> {};

TEST_P(LocalPrevious, RestartsPastElevenSecondsElsePlaysThePreviousEntry)
{
    const Previous &p = GetParam();
    play(2);
    // The position is put on the progress bar by hand, which saves playing up to it.
    reset_process_bar(p.position_ms, g_config->duration_ms, p.position_ms);
    // A previous or next too soon after the last one is refused, so the step has to wait until it
    // will be accepted.
    await_step();
    comm_handler_media_control(0, 2);
    EXPECT_EQ(get_music_idx(), p.expected);
    std::vector<std::string> ui = ui_texts();
    // Going to another entry pushes its song. A restart is a seek to 0 within the same entry and
    // pushes none.
    EXPECT_EQ(song_pushes(ui), p.restarted ? 0u : 1u);
    if (p.restarted) {
        EXPECT_LE(get_process_bar_pos_ms(), 1000);
        EXPECT_TRUE(log_has("seek_callback seek_time=0\n"));
    }
    audio_track_stop();
}

// The limit is pinned from both sides: 10999 ms still steps back from entry 2 to entry 1, while
// 11000 ms restarts entry 2.
INSTANTIATE_TEST_SUITE_P(Positions, LocalPrevious,
                         ::testing::Values(Previous{10000, 1, false}, Previous{10999, 1, false},
                                           Previous{11000, 2, true}));

TEST_F(LocalMedia, NextAndSeek)
{
    play(1);
    await_step();
    comm_handler_media_control(0, 1);
    EXPECT_EQ(get_music_idx(), 2);
    ASSERT_TRUE(eventually([] { return get_player_status() == PLAYER_PLAYING; }));

    /* "0103" carries the position in two 16-bit halves: 0x00000960. */
    route("0103001000000960");
    // 0x0960 is 2400 ms. Only a lower bound can be checked, because the song plays on after the
    // seek. The 0010 in the request is its whole length, 16 characters.
    EXPECT_GE(get_process_bar_pos_ms(), 2400);
    EXPECT_EQ(get_music_idx(), 2);

    /* Other keys do nothing. */
    comm_handler_media_control(0, 3);
    EXPECT_EQ(get_music_idx(), 2);
    audio_track_stop();
}

// The calls follow playing_mode, not work_mode: in MIX the same key reaches either source, and
// with playing_mode 0 it reaches none even in AirPlay's work mode.
struct Remote {
    const char *what;
    int work_mode;
    int playing_mode;
    int status;
    int action;
    int allowed; /* the Yelto core's next, previous and seek */
    std::vector<std::string> calls;
    const char *push; /* "" none */
    int status_after;  /* the engine's own pause or resume (AirPlay) */
};

class NetworkMedia : public PlayTest, public ::testing::WithParamInterface<Remote> {};

TEST_P(NetworkMedia, ReachesTheSourcesRemoteControl)
{
    const Remote &r = GetParam();
    set_work_mode(r.work_mode);
    set_playing_mode(r.playing_mode);
    set_player_status(r.status);
    standin_set_yelto_allowed(r.allowed, r.allowed, r.allowed);
    // The modes and status are set before the records are cleared, so nothing recorded during the
    // preparation counts as a result of the key.
    standin_calls_clear();
    ui_texts();
    comm_handler_media_control(0, r.action);
    std::vector<std::string> calls;
    // Only transport calls are kept, so other recorded calls cannot fail the comparison. It checks
    // number and order too, and an empty expected list means that no transport call was made.
    for (const std::string &c : standin_call_texts())
        if (c.rfind("dacp_send_", 0) == 0 || c.rfind("yelto_transport_", 0) == 0)
            calls.push_back(c);
    EXPECT_EQ(calls, r.calls) << r.what;
    std::vector<std::string> ui = ui_texts();
    // An empty push demands that no "a202" text of either kind was sent.
    if (r.push[0])
        EXPECT_TRUE(has(ui, r.push)) << r.what;
    else
        EXPECT_TRUE(std::none_of(ui.begin(), ui.end(),
                                 [](const std::string &t) { return t.rfind("a202", 0) == 0; }))
            << r.what;
    // An AirPlay pause or play changes the engine's own status as well. An endpoint key leaves it:
    // "endpoint pause" pushes state 1 while the status stays playing.
    EXPECT_EQ(get_player_status(), r.status_after) << r.what;
    EXPECT_EQ(get_music_idx(), 0) << r.what;
    // Status and modes outlive the test object, so they are returned to the local player for
    // whatever test runs next.
    set_player_status(PLAYER_STOPPED);
    set_playing_mode(LOCALPLAYER);
    set_work_mode(LOCALPLAYER);
}

// The AirPlay next and previous rows have allowed at 0 and still expect their call, since those
// flags bind only the Yelto core. The preparing row pushes state 2 although the status ends as
// paused.
INSTANTIATE_TEST_SUITE_P(
    Sources, NetworkMedia,
    ::testing::Values(
        Remote{"AirPlay pause", AIRPLAY, AIRPLAY, PLAYER_PLAYING, 0, 1, {"dacp_send_pause()"},
               "a2020013{\"state\":1}", PLAYER_PAUSED},
        Remote{"AirPlay play", AIRPLAY, AIRPLAY, PLAYER_PAUSED, 0, 1, {"dacp_send_play()"},
               "a2020013{\"state\":0}", PLAYER_PLAYING},
        Remote{"AirPlay in MIX while preparing", MIX, AIRPLAY, PLAYER_PREPARING, 0, 1,
               {"dacp_send_pause()"}, "a2020013{\"state\":2}", PLAYER_PAUSED},
        Remote{"AirPlay next", AIRPLAY, AIRPLAY, PLAYER_PLAYING, 1, 0, {"dacp_send_nextitem()"},
               "", PLAYER_PLAYING},
        Remote{"AirPlay previous", MIX, AIRPLAY, PLAYER_PLAYING, 2, 0, {"dacp_send_previtem()"},
               "", PLAYER_PLAYING},
        Remote{"endpoint pause", YELTO, YELTO, PLAYER_PLAYING, 0, 1, {"yelto_transport_pause()"},
               "a2020013{\"state\":1}", PLAYER_PLAYING},
        Remote{"endpoint play", MIX, YELTO, PLAYER_STOPPED, 0, 1, {"yelto_transport_play_pause()"},
               "a2020013{\"state\":0}", PLAYER_STOPPED},
        Remote{"endpoint next", YELTO, YELTO, PLAYER_PLAYING, 1, 1, {"yelto_transport_next()"},
               "", PLAYER_PLAYING},
        Remote{"endpoint next not allowed", YELTO, YELTO, PLAYER_PLAYING, 1, 0, {}, "",
               PLAYER_PLAYING},
        Remote{"endpoint previous", YELTO, YELTO, PLAYER_PLAYING, 2, 1,
               {"yelto_transport_previous()"}, "", PLAYER_PLAYING},
        Remote{"endpoint previous not allowed", MIX, YELTO, PLAYER_PLAYING, 2, 0, {}, "",
               PLAYER_PLAYING},
        Remote{"nothing plays", AIRPLAY, 0, PLAYER_PLAYING, 0, 1, {}, "", PLAYER_PLAYING},
        Remote{"the renderer has no keys", DLNA, DLNA, PLAYER_PLAYING, 0, 1, {}, "",
               PLAYER_PLAYING},
        Remote{"nor the Bluetooth sink", BTSINK, BTSINK, PLAYER_PAUSED, 1, 1, {}, "",
               PLAYER_PAUSED}));

// The status is not part of a row: a seek is decided here by the playing mode and the core's
// permission alone.
struct Seek {
    const char *what;
    int playing_mode;
    int allowed;
    std::vector<std::string> calls;
};

class NetworkSeek : public PlayTest, public ::testing::WithParamInterface<Seek> {};

TEST_P(NetworkSeek, GoesToTheCoreInWholeSeconds)
{
    const Seek &s = GetParam();
    set_playing_mode(s.playing_mode);
    // Next and previous stay allowed, so only the seek flag can make the difference.
    standin_set_yelto_allowed(1, 1, s.allowed);
    standin_calls_clear();
    // 65500 ms must arrive as 65: the half second is cut off, where rounding up would give 66.
    comm_handler_seek(65500);
    EXPECT_EQ(standin_calls_named("yelto_transport_seek"), s.calls) << s.what;
    set_playing_mode(LOCALPLAYER);
}

// The AirPlay row has the seek allowed and still expects no call, so the permission does not count
// while another source plays.
INSTANTIATE_TEST_SUITE_P(Sources, NetworkSeek,
                         ::testing::Values(Seek{"allowed", YELTO, 1, {"yelto_transport_seek(65)"}},
                                           Seek{"not allowed", YELTO, 0, {}},
                                           Seek{"AirPlay", AIRPLAY, 1, {}}));

} // namespace
