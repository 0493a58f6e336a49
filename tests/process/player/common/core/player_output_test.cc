/*
 * The engine's records and status: start values, names, status changes,
 * and the status reports as the panel daemon receives them on "/ui".
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_util.h"
#include "mq_transport.h"
#include "neighbour_standins.h"
#include "player_output.h"
#include "process_bar.h"

namespace {

using namespace std::chrono_literals;

class EngineRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fixture's members are built before SetUp runs, which is why the log can already hold
        // what this call prints.
        ASSERT_EQ(init_player_output(), 0);
        // Start-up may have recorded calls of its own; clearing them lets a test count from zero.
        standin_calls_clear();
    }
    void TearDown() override { uninit_player_output(); }

    /* Waits until the stand-ins recorded n calls of that name. */
    static bool wait_calls(const std::string &name, size_t n)
    {
        // At most 100 looks 10 ms apart, so the wait gives up after about a second. A caller has
        // to check the result, since false means the calls did not come.
        for (int i = 0; i < 100; i++) {
            if (standin_calls_named(name).size() >= n)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Members are built in this order and destroyed in reverse, and log_ takes box_ in its
    // constructor, so box_ has to stay first.
    BoxRoot box_;
    BoxLog log_{box_};
    UiQueue ui_;
};

// A plain TEST without the fixture, because it needs the state in which init_player_output() has
// not run and g_zuvo_music is still null.
TEST(EngineRecordsBeforeStartUp, AccessorsAnswerStartValuesAndSettersDoNothing)
{
    ASSERT_EQ(g_zuvo_music, nullptr);
    // The setter reports success even though nothing is stored, as the getter on the next line
    // shows.
    EXPECT_EQ(set_playing_mode(LOCALPLAYER), 0);
    EXPECT_EQ(get_playing_mode(), NO_WORK_MODE);
    EXPECT_EQ(get_player_status(), PLAYER_STOPPED);
    set_player_status(PLAYER_PLAYING);
    EXPECT_EQ(get_player_status(), PLAYER_STOPPED);
    EXPECT_EQ(get_process_bar_pos_ms(), 0);
}

TEST_F(EngineRecords, StartValues)
{
    EXPECT_EQ(get_player_status(), PLAYER_STOPPED);
    EXPECT_EQ(get_player_done_flag(), 1);
    EXPECT_EQ(get_dsd_mode(), DSD_MODE_NATIVE);
    EXPECT_EQ(get_work_mode(), NO_WORK_MODE);
    EXPECT_EQ(get_playing_mode(), NO_WORK_MODE);
    EXPECT_EQ(get_memory_play(), 0);
    EXPECT_EQ(g_config->exit_flag, 0);
    EXPECT_EQ(g_config->url_head, nullptr);
    // In the empty list the tail link holds the address of the head pointer itself, so appending
    // the first entry needs no special case.
    EXPECT_EQ(g_config->url_tail_link, &g_config->url_head);
    EXPECT_EQ(g_zuvo_music->local, nullptr);
    EXPECT_TRUE(log_.has("init player process bar\n"));

    set_work_mode(MIX);
    set_playing_mode(YELTO);
    set_dsd_mode(DSD_MODE_D2P);
    set_memory_play(1);
    set_resume_position(4200);
    EXPECT_EQ(get_work_mode(), MIX);
    EXPECT_EQ(get_playing_mode(), YELTO);
    EXPECT_EQ(get_dsd_mode(), DSD_MODE_D2P);
    EXPECT_EQ(get_memory_play(), 1);
    EXPECT_EQ(g_config->resume_ms, 4200);
}

TEST_F(EngineRecords, NamesOfTheCodes)
{
    // The index is the numeric mode code, from 0 for NO_WORK_MODE to 11 for MIX; inserting a mode
    // in the middle shifts the names after it.
    const char *modes[] = {"NO_WORK_MODE", "LOCALPLAYER", "BTSINK", "UAC", "DLNA",  "AIRPLAY",
                           "YELTO",        "SPDIF_RX",    "DMR",    "DMC", "DMS",   "MIX"};
    for (int i = 0; i < 12; i++)
        EXPECT_STREQ(get_work_mode_name(i), modes[i]);
    // One past the last name and a negative code both have to be caught before the table is
    // indexed.
    EXPECT_STREQ(get_work_mode_name(12), "UNKNOWN");
    EXPECT_STREQ(get_work_mode_name(-1), "UNKNOWN");
    EXPECT_STREQ(get_dsd_mode_name(DSD_MODE_NONE), "DSD_MODE_NONE");
    EXPECT_STREQ(get_dsd_mode_name(DSD_MODE_D2P), "DSD_MODE_D2P");
    EXPECT_STREQ(get_dsd_mode_name(4), "UNKNOWN");
    EXPECT_STREQ(get_out_dev_name(SPDIF_TX), "SPDIF_TX");
}

TEST_F(EngineRecords, PlayingModeByTrackName)
{
    struct Case {
        const char *name;
        int mode;
    };
    // The match is exact: lower case, a trailing space, an empty name and a null pointer all give
    // 0, the code of NO_WORK_MODE.
    for (const Case &c : {Case{"LOCAL", LOCALPLAYER}, Case{"DLNA", DLNA}, Case{"AIRPLAY", AIRPLAY},
                          Case{"YELTO", YELTO}, Case{"BTSINK", BTSINK}, Case{"UAC", UAC},
                          Case{"local", 0}, Case{"LOCAL ", 0}, Case{"", 0}, Case{nullptr, 0}})
        EXPECT_EQ(get_playing_mode_by_name(c.name), c.mode) << (c.name ? c.name : "(null)");
}

TEST_F(EngineRecords, StatusChangesAndTheTicker)
{
    set_player_status(PLAYER_PREPARING);
    EXPECT_EQ(get_player_status(), PLAYER_PREPARING);
    // The 5 is the numeric value of PLAYER_PREPARING; the pair of lines shows that the lock is
    // released again.
    EXPECT_TRUE(log_.has("set player status 5 LOCK\n"));
    EXPECT_TRUE(log_.has("set player status 5 UNLOCK\n"));

    /* While the play thread has left, start and pause change nothing. */
    g_config->exit_flag = 1;
    player_start(LOCALPLAYER);
    EXPECT_EQ(get_player_status(), PLAYER_PREPARING);
    player_pause(LOCALPLAYER);
    EXPECT_EQ(get_player_status(), PLAYER_PREPARING);
    // Moves away from PLAYER_PREPARING first, otherwise a player_prepare() that wrongly took
    // effect could not be told from one that was refused.
    set_player_status(PLAYER_STOPPED);
    player_prepare();
    EXPECT_EQ(get_player_status(), PLAYER_STOPPED);
    // The refusals are logged once with the mode's number and once with its name; both mean
    // LOCALPLAYER.
    EXPECT_TRUE(log_.has("g_config->exit_flag=1, work_mode=1\n"));
    EXPECT_TRUE(log_.has("g_config->exit_flag=1, work_mode=LOCALPLAYER\n"));

    g_config->exit_flag = 0;
    player_prepare();
    EXPECT_EQ(get_player_status(), PLAYER_PREPARING);

    /* In the network modes without a position the ticker stays still. */
    player_start(AIRPLAY);
    EXPECT_EQ(get_player_status(), PLAYER_PLAYING);
    // An absent push can only be shown by waiting, so a ticker started by mistake gets 50 ms to
    // give itself away.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(standin_calls_named("comm_send_play_position").empty());
    player_pause(AIRPLAY);
    EXPECT_EQ(get_player_status(), PLAYER_PAUSED);

    /* A local or UPnP track starts and pauses it. */
    reset_process_bar(3000, 10000, 3000);
    player_start(DLNA);
    EXPECT_EQ(get_player_status(), PLAYER_PLAYING);
    // Pausing before the first push would leave nothing to compare below.
    ASSERT_TRUE(wait_calls("comm_send_play_position", 1));
    player_pause(DLNA);
    EXPECT_EQ(get_player_status(), PLAYER_PAUSED);
    EXPECT_TRUE(log_.has("enter player_pause handle 0 DLNA\n"));
    EXPECT_TRUE(log_.has("exit player_pause handle 0 DLNA\n"));
    // Exactly one push, carrying the position from the reset. This holds as long as the pause
    // follows within the second before the next tick.
    EXPECT_EQ(standin_calls_named("comm_send_play_position"),
              std::vector<std::string>{"comm_send_play_position(3000)"});
}

/* The reports of a track's life as the engine sends them: kind 40 with the
 * status text to the panel, "a202" to the phone with its copy on "/ui". */
TEST_F(EngineRecords, StatusReportsReachThePanel)
{
    struct Case {
        const char *event;
        int is_dsd, is_mqa, bt_codec;
        int status, rate; /* status -1: no kind-40 report */
        int state;        /* -1: no "a202" */
        std::vector<UiMsg> expected;
    };
    // The four digits after "a202" are the length of the whole message in hex: 8 characters of
    // prefix and 11 of JSON make 19, written 0013.
    const std::vector<Case> cases = {
        {"track created, DSD", 1, 0, 0, PLAY_REPORT_ACTIVE, 352800, -1,
         {{40, "status=1,sample=352800,dsd=1,mqa=0,bt_code=0"}}},
        {"track created, MQA", 0, 1, 0, PLAY_REPORT_ACTIVE, 96000, -1,
         {{40, "status=1,sample=96000,dsd=0,mqa=1,bt_code=0"}}},
        {"Bluetooth sink track on USB_HOST_NULL", 0, 0, 2, PLAY_REPORT_ACTIVE, 44100, -1,
         {{40, "status=1,sample=44100,dsd=0,mqa=0,bt_code=2"}}},
        {"local decoder started", 0, 0, 0, -1, 0, PLAY_STATE_LOCAL_STARTED,
         {{0, "a2020013{\"state\":0}"}}},
        {"play slot", 0, 0, 0, PLAY_REPORT_ACTIVE, 48000, -1,
         {{40, "status=1,sample=48000,dsd=0,mqa=0,bt_code=0"}}},
        {"pause slot", 0, 0, 0, PLAY_REPORT_IDLE, 48000, -1,
         {{40, "status=0,sample=48000,dsd=0,mqa=0,bt_code=0"}}},
        {"stop slot of a network mode", 0, 0, 0, PLAY_REPORT_IDLE, 44100, PLAY_STATE_STOPPED,
         {{40, "status=0,sample=44100,dsd=0,mqa=0,bt_code=0"}, {0, "a2020013{\"state\":2}"}}},
        {"play thread ends", 1, 0, 0, PLAY_REPORT_IDLE, 176400, PLAY_STATE_THREAD_ENDED,
         {{40, "status=0,sample=176400,dsd=1,mqa=0,bt_code=0"}, {0, "a2020013{\"state\":1}"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.event);
        // The report takes these three from the shared record, not as arguments, so they have to
        // be set before it is sent.
        g_config->is_dsd = c.is_dsd;
        g_config->is_mqa = c.is_mqa;
        g_config->bt_codec = c.bt_codec;
        if (c.status >= 0) {
            EXPECT_EQ(report_play_status(c.status, c.rate), 0);
        }
        if (c.state >= 0) {
            EXPECT_EQ(report_play_state(c.state), 0);
        }
        // Compares number and order too: with both reports due, kind 40 comes before the "a202"
        // copy. Messages left over from one case would fail the next.
        EXPECT_EQ(ui_.take(), c.expected);
    }
}

TEST_F(EngineRecords, BalanceMessagesAreSpacedByTenMilliseconds)
{
    // Both values are sent 3 lower, so 10 and 5 become 7 and 2. The second call falls inside the
    // ten milliseconds and is dropped, not delayed: it does not turn up in the later take either.
    send_balance_msg(10, 5);
    send_balance_msg(10, 5);
    EXPECT_EQ(ui_.take(), (std::vector<UiMsg>{{0, "a60e00260000{\"left_db\":7,\"right_db\":2}"}}));
    std::this_thread::sleep_for(15ms);
    // Here 3 and 0 become 0 and -3; the minus sign adds a character, so the length goes from 0026
    // to 0027.
    send_balance_msg(3, 0);
    EXPECT_EQ(ui_.take(), (std::vector<UiMsg>{{0, "a60e00270000{\"left_db\":0,\"right_db\":-3}"}}));
}

TEST_F(EngineRecords, ReportsToAMissingPanelFail)
{
    // Unlinking removes the name while the fixture's own descriptor stays open, so a sender that
    // opens "/ui" by name finds nothing.
    mq_unlink("/ui");
    // Keeps the error text of the failed send out of the test output.
    testing::internal::CaptureStdout();
    EXPECT_EQ(report_play_status(PLAY_REPORT_ACTIVE, 44100), -1);
    testing::internal::GetCapturedStdout();
}

} // namespace
