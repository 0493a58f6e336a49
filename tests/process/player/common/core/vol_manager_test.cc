/*
 * Volume decisions: what each volume operation does to the step, the gain
 * and the mute flag, what the panel receives on "/ui" (kind 24), what the
 * phone is pushed and which network source is told, per work mode.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "mq_transport.h"
#include "neighbour_standins.h"
#include "player_output.h"
#include "vol_manager.h"

namespace {

// Checks volume handling with tables: each row gives a starting state, one action and the state,
// panel texts and neighbour calls that must follow. The fixture's run() takes the rows one by one,
// brings the player to the start through arrange(), runs the action and compares what it left
// behind. The player's volume state is shared by the rows and outlives them, so each row sets
// mode, volume, mute and fixed mode again. The sync thread works alongside, so the reported panel
// volume has to match the expected one before an action runs.
struct Start {
    int mode;
    int volume;
    bool muted;
    bool fixed;
};

struct Case {
    const char *what;
    Start start;
    std::function<int()> action; /* its result, or kNoResult */
    int result;
    int volume;
    float gain_db;
    int muted;
    std::vector<std::string> panel; /* texts of kind 24 */
    std::vector<std::string> calls; /* stand-in calls, in order (phone texts aside) */
};

// Marks actions that return nothing. It lies far outside the steps 0 to 100 and the 0 that the
// tables expect as results, so it cannot be mistaken for one.
constexpr int kNoResult = -1000;

// Lets a void call stand in a table whose actions return int. It takes a plain function pointer,
// so the lambda passed in cannot capture anything and has its values written inside.
int none(void (*fn)())
{
    fn();
    return kNoResult;
}

// The output is initialised once for the whole suite, while the box, log and panel queue are made
// anew for each test.
class Volume : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(init_player_output(), 0); }
    static void TearDownTestSuite() { uninit_player_output(); }

    /* Brings the state to the case's start, quietly for the checks. */
    void arrange(const Start &s, int expected_volume)
    {
        set_work_mode(s.mode);
        // The volume can only be set in the adjustable mode: in the fixed mode set_volume_callback
        // leaves it at 100. An earlier row may have left the fixed mode on.
        set_player_vol_mode(VOLUME_MODE_ADJUSTABLE);
        set_player_mute_status(0);
        set_volume_callback(s.volume);
        // Comes after the volume, since switching to the fixed mode raises it to 100 whatever the
        // start says.
        if (s.fixed)
            set_player_vol_mode(VOLUME_MODE_FIXED_MAX);
        // Muting comes last because both setting a volume and entering the fixed mode clear the
        // mute. Done earlier, a muted row would start unmuted.
        if (s.muted)
            set_player_mute_status(1);
        set_ui_reported_volume(get_player_volume());
        // Drops the messages and calls that the preparation itself caused, so that only those of
        // the action are compared.
        ui_.take();
        standin_calls_clear();
        /* The panel is taken to show the outcome already, so that the sync
         * thread never sends a correction while a case runs. */
        set_ui_reported_volume(expected_volume);
    }

    std::vector<std::string> panel()
    {
        std::vector<std::string> texts;
        // The sync thread's periodic question can fall into any row, so its kind is named here to
        // keep it out of the result. Whatever else arrives must be a volume message.
        for (const UiMsg &m : ui_.take({MQ_FLAG_VOLUME_QUERY})) {
            EXPECT_EQ(m.kind, MQ_FLAG_VOLUME) << m.text;
            texts.push_back(m.text);
        }
        return texts;
    }

    void run(const std::vector<Case> &cases)
    {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            arrange(c.start, c.volume);
            int result = c.action();
            if (c.result != kNoResult) {
                EXPECT_EQ(result, c.result);
            }
            EXPECT_EQ(get_player_volume(), c.volume);
            EXPECT_FLOAT_EQ(get_player_gain_db(), c.gain_db);
            EXPECT_EQ(get_player_mute_status(), c.muted);
            EXPECT_EQ(panel(), c.panel);
            std::vector<std::string> calls;
            // The phone link's own record is left out of the ordered comparison and checked
            // separately below.
            for (const StandinCall &call : standin_calls())
                if (call.name != "phone_link")
                    calls.push_back(call.text());
            EXPECT_EQ(calls, c.calls);
            /* The push reaches the phone link as it is. */
            for (const std::string &call : c.calls)
                if (call.rfind("comm_send_link_msg(", 0) == 0) {
                    // "comm_send_link_msg(" is 19 characters long and the message after it 12, so
                    // "comm_send_link_msg(a502000c0033, 0)" must have led to exactly one
                    // "phone_link(a502000c0033)".
                    EXPECT_EQ(standin_calls_named("phone_link"),
                              std::vector<std::string>{"phone_link(" + call.substr(19, 12) + ")"});
                }
        }
    }

    // log_ is built from box_, so box_ has to be declared first.
    BoxRoot box_;
    BoxLog log_{box_};
    UiQueue ui_;
};

// The steps sit on both sides of each change in the table's slope: 4 dB a step up to 6, 3 dB up to
// 12, 2 dB up to 18, 1 dB up to 25 and 0.5 dB from there on. The last rows show the limits and the
// rounding: 150 becomes 100, -5 becomes 0 and 50.7 is cut to 50.
TEST_F(Volume, StepsMapToTheGainTable)
{
    struct Step {
        double requested;
        int step;
        float db;
    };
    for (const Step &s : {Step{0, 0, -116.5f}, Step{1, 1, -94.5f}, Step{2, 2, -90.5f},
                          Step{6, 6, -74.5f}, Step{7, 7, -71.5f}, Step{12, 12, -56.5f},
                          Step{13, 13, -54.5f}, Step{18, 18, -44.5f}, Step{19, 19, -43.5f},
                          Step{25, 25, -37.5f}, Step{26, 26, -37.0f}, Step{50, 50, -25.0f},
                          Step{99, 99, -0.5f}, Step{100, 100, 0.0f}, Step{150.0, 100, 0.0f},
                          Step{-5.0, 0, -116.5f}, Step{50.7, 50, -25.0f}}) {
        SCOPED_TRACE(s.requested);
        // Set before the volume changes, so that the sync thread finds no difference to correct.
        set_ui_reported_volume(s.step);
        set_volume_callback(s.requested);
        EXPECT_EQ(get_player_volume(), s.step);
        EXPECT_FLOAT_EQ(get_player_gain_db(), s.db);
        ui_.take();
    }
    EXPECT_EQ(get_player_max_volume(), 100);
}

// A command returns the step it arrived at, and the phone text ends in that step in hex: 51 gives
// 0033. Command 0 applies the current step again and clears a mute. When a volume command lifts a
// mute in YELTO, the unmute is sent before the volume. In the fixed mode neither panel nor phone
// hears anything, yet "down" in DLNA still returns 99 and sends 99 to the renderer while the
// player stays at 100.
TEST_F(Volume, CommandsFromTheBox)
{
    using V = std::vector<std::string>;
    run({
        {"up", {LOCALPLAYER, 50, false, false}, [] { return player_volume_ctrl(VOLUME_CMD_UP); },
         51, 51, -24.5f, 0, V{"51"}, V{"comm_send_link_msg(a502000c0033, 0)"}},
        {"up at the maximum", {LOCALPLAYER, 100, false, false},
         [] { return player_volume_ctrl(VOLUME_CMD_UP); }, 100, 100, 0.0f, 0, V{"100"},
         V{"comm_send_link_msg(a502000c0064, 0)"}},
        {"down at 0", {LOCALPLAYER, 0, false, false},
         [] { return player_volume_ctrl(VOLUME_CMD_DOWN); }, 0, 0, -116.5f, 0, V{"0"},
         V{"comm_send_link_msg(a502000c0000, 0)"}},
        {"down in DLNA", {DLNA, 30, false, false},
         [] { return player_volume_ctrl(VOLUME_CMD_DOWN); }, 29, 29, -35.5f, 0, V{"29"},
         V{"dlna_render_set_volume(29)", "comm_send_link_msg(a502000c001d, 0)"}},
        {"maximum in AIRPLAY", {AIRPLAY, 30, false, false},
         [] { return player_volume_ctrl(VOLUME_CMD_MAX); }, 100, 100, 0.0f, 0, V{"100"},
         V{"dacp_set_device_volume(100)", "comm_send_link_msg(a502000c0064, 0)"}},
        {"up while muted in YELTO", {YELTO, 30, true, false},
         [] { return player_volume_ctrl(VOLUME_CMD_UP); }, 31, 31, -34.5f, 0, V{"31"},
         V{"yelto_update_volume_mute(0)", "yelto_update_volume(31, 100)",
           "comm_send_link_msg(a502000c001f, 0)"}},
        {"re-apply in MIX", {MIX, 30, false, false}, [] { return player_volume_ctrl(0); }, 30, 30,
         -35.0f, 0, V{"30"},
         V{"yelto_update_volume(30, 100)", "dacp_set_device_volume(30)",
           "comm_send_link_msg(a502000c001e, 0)"}},
        {"unmute in the network-less mode", {LOCALPLAYER, 40, true, false},
         [] { return player_volume_ctrl(0); }, 40, 40, -30.0f, 0, V{"40"},
         V{"comm_send_link_msg(a502000c0028, 0)"}},
        {"mute", {LOCALPLAYER, 40, false, false},
         [] { return player_volume_ctrl(VOLUME_CMD_MUTE); }, 40, 40, -30.0f, 1, V{}, V{}},
        {"mute again", {LOCALPLAYER, 40, true, false},
         [] { return player_volume_ctrl(VOLUME_CMD_MUTE); }, 40, 40, -30.0f, 1, V{}, V{}},
        {"mute in YELTO", {YELTO, 40, false, false},
         [] { return player_volume_ctrl(VOLUME_CMD_MUTE); }, 40, 40, -30.0f, 1, V{},
         V{"yelto_update_volume_mute(1)"}},
        {"up in the fixed mode", {LOCALPLAYER, 40, false, true},
         [] { return player_volume_ctrl(VOLUME_CMD_UP); }, 100, 100, 0.0f, 0, V{}, V{}},
        {"down in the fixed mode, DLNA", {DLNA, 40, false, true},
         [] { return player_volume_ctrl(VOLUME_CMD_DOWN); }, 99, 100, 0.0f, 0, V{},
         V{"dlna_render_set_volume(99)"}},
    });
    // The rows "mute" and "mute again" end in the same state, so only this log line shows that the
    // second took the other path.
    EXPECT_TRUE(log_.has("now is mute, do not need mute again\n"));
}

// A source that sets the volume is not sent it back: the DLNA row has no renderer call, and an
// AirPlay change in MIX goes to the endpoint only. AirPlay changes also reach the panel but not
// the phone, unlike those through set_volume_callback.
TEST_F(Volume, VolumesSetBySources)
{
    using V = std::vector<std::string>;
    run({
        {"renderer's volume", {DLNA, 10, false, false}, [] { return none([] { set_volume_callback(50.7); }); },
         kNoResult, 50, -25.0f, 0, V{"50"}, V{"comm_send_link_msg(a502000c0032, 0)"}},
        {"above the maximum", {LOCALPLAYER, 10, false, false},
         [] { return none([] { set_volume_callback(150.0); }); }, kNoResult, 100, 0.0f, 0,
         V{"100"}, V{"comm_send_link_msg(a502000c0064, 0)"}},
        {"below 0", {LOCALPLAYER, 10, false, false},
         [] { return none([] { set_volume_callback(-5.0); }); }, kNoResult, 0, -116.5f, 0, V{"0"},
         V{"comm_send_link_msg(a502000c0000, 0)"}},
        {"while muted in MIX", {MIX, 10, true, false},
         [] { return none([] { set_volume_callback(20.0); }); }, kNoResult, 20, -42.5f, 0,
         V{"20"}, V{"yelto_update_volume_mute(0)", "comm_send_link_msg(a502000c0014, 0)"}},
        {"fixed mode", {YELTO, 10, false, true},
         [] { return none([] { set_volume_callback(20.0); }); }, kNoResult, 100, 0.0f, 0, V{}, V{}},
        {"AirPlay sender", {AIRPLAY, 10, false, false},
         [] { return none([] { airplay_set_volume_callback(60.0); }); }, kNoResult, 60, -20.0f, 0,
         V{"60"}, V{}},
        {"AirPlay sender in MIX", {MIX, 10, false, false},
         [] { return none([] { airplay_set_volume_callback(60.9); }); }, kNoResult, 60, -20.0f, 0,
         V{"60"}, V{"yelto_update_volume(60, 100)"}},
        {"AirPlay sender, fixed mode", {AIRPLAY, 10, false, true},
         [] { return none([] { airplay_set_volume_callback(20.0); }); }, kNoResult, 100, 0.0f, 0,
         V{}, V{}},
    });
}

// None of these settings sends the panel or the phone a message. Leaving the fixed mode does not
// bring back the earlier 40, and a mute value of 2 changes nothing. Forwarding 70 clears the mute
// and informs both MIX sources, but the player's own step stays at 40.
TEST_F(Volume, ModeAndMuteSettings)
{
    using V = std::vector<std::string>;
    run({
        {"fixed mode in MIX", {MIX, 40, false, false},
         [] { return none([] { set_player_vol_mode(VOLUME_MODE_FIXED_MAX); }); }, kNoResult, 100,
         0.0f, 0, V{}, V{"yelto_update_volume(100, 100)", "dacp_set_device_volume(100)"}},
        {"fixed mode clears the mute", {YELTO, 40, true, false},
         [] { return none([] { set_player_vol_mode(VOLUME_MODE_FIXED_MAX); }); }, kNoResult, 100,
         0.0f, 0, V{}, V{"yelto_update_volume_mute(0)", "yelto_update_volume(100, 100)"}},
        {"back to adjustable keeps 100 at 0 dB", {LOCALPLAYER, 40, false, true},
         [] { return none([] { set_player_vol_mode(VOLUME_MODE_ADJUSTABLE); }); }, kNoResult, 100,
         0.0f, 0, V{}, V{}},
        {"mute in YELTO", {YELTO, 40, false, false},
         [] { return none([] { set_player_mute_status(1); }); }, kNoResult, 40, -30.0f, 1, V{},
         V{"yelto_update_volume_mute(1)"}},
        {"unmute in MIX", {MIX, 40, true, false},
         [] { return none([] { set_player_mute_status(0); }); }, kNoResult, 40, -30.0f, 0, V{},
         V{"yelto_update_volume_mute(0)"}},
        {"unmute in DLNA", {DLNA, 40, true, false},
         [] { return none([] { set_player_mute_status(0); }); }, kNoResult, 40, -30.0f, 0, V{},
         V{}},
        {"other values", {YELTO, 40, true, false},
         [] { return none([] { set_player_mute_status(2); }); }, kNoResult, 40, -30.0f, 1, V{},
         V{}},
        {"forward", {MIX, 40, true, false}, [] { return forward_volume_to_source(70); }, 0, 40,
         -30.0f, 0, V{},
         V{"yelto_update_volume_mute(0)", "yelto_update_volume(70, 100)",
           "dacp_set_device_volume(70)"}},
    });
}

} // namespace
