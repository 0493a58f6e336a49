/*
 * The box used from its front panel and its remote, whole: tunepanel with
 * the player daemon it starts, in the test's own namespaces on a fresh box
 * root. Sequences of key and IR records played into the player's input
 * devices give the commands the player receives, what the panel shows, the
 * settings it stores in SYSCONFIG and the volume a phone hears; three
 * presses of the remote's input key restart the player once, into the
 * chosen mode.
 */
#include <thread>
#include <vector>

#include "control_test_util.h"
#include "front_panel_box.h"
#include "panel_test_util.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;

TEST_F(FrontPanel, KeyAndRemoteSequencesReachThePlayerAndItsSettings)
{
    give_box_network();
    ASSERT_NO_FATAL_FAILURE(start_local_box());
    PhoneClient phone;
    ASSERT_TRUE(phone.connect(k_event_bound));
    // as a phone app does at once: a silent connection is closed
    ASSERT_TRUE(phone.send("05990008"));

    struct Case {
        const char *what;
        std::vector<Input> inputs;
        std::vector<std::string> received; /* each line once more than before */
        const char *panel;                 /* shown at the end */
        Row saved;                         /* the SYSCONFIG columns that change */
        /* The volume changed: the player's volume check (every 2 s) may
         * still compare with the old one and report its own, which covers
         * the screen for 2 s, and a key pressed then only clears it. */
        bool settle = false;
    } cases[] = {
        {"the knob turns the volume down",
         {K(PREV), K(PREV)},
         {received(21, ""), received(21, "")},
         " 44K 98",
         {{"VOLUME", "98"}},
         true},
        {"a long press, three turns and two presses fix the volume at its maximum",
         {K(LONG), K(NEXT), K(NEXT), K(NEXT), K(PRESS), K(NEXT), K(PRESS)},
         {received(23, "VOL MAX")},
         "VOL MAX",
         {{"VOL_MODE", "1"}, {"VOLUME", "100"}},
         true},
        {"the panel timeout, one turn back from never",
         {K(NEXT), K(PRESS), K(PREV), K(PRESS)},
         {received(30, "4")},
         "LCD-T30",
         {{"LIGTH_ON_TIME", "4"}}},
        {"the light brightness, previewed and stored",
         {K(NEXT), K(NEXT), K(NEXT), K(PRESS), K(NEXT), K(PRESS)},
         {received(35, "4"), received(32, "4")},
         "RGB-B 4",
         {{"RGB_LEVEL", "4"}}},
        {"the volume adjustable again",
         {K(PREV), K(PREV), K(PREV), K(PREV), K(PRESS), K(NEXT), K(PRESS)},
         {received(23, "VOL ADJ")},
         "VOL ADJ",
         {{"VOL_MODE", "0"}}},
        {"a long press goes home", {K(LONG)}, {}, " 44Ki00", {}},
        {"the remote's darker key stores the panel brightness",
         {I(15)},
         {received(31, "1")},
         " 44Ki00",
         {{"LIGHT_LEVEL", "1"}}},
        {"the remote's volume key", {I(13)}, {received(21, "")}, " 44K 99", {{"VOLUME", "99"}}},
    };

    Row expected = row();
    ASSERT_EQ(expected["WORK_MODE"], "1");
    ASSERT_EQ(expected["VOLUME"], "100");
    const char *screen = " 44Ki00";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // the state the case starts from: its screen, with no message over
        // it (a message the first key would only clear)
        ASSERT_TRUE(wait_panel(screen, k_box_bound)) << panel_text();
        std::map<std::string, size_t> want;
        for (const auto &line : c.received)
            want[line] = want.count(line) ? want[line] + 1 : count(line) + 1;
        for (const auto &in : c.inputs) {
            ASSERT_NO_FATAL_FAILURE(input(in));
        }
        for (const auto &[line, n] : want)
            ASSERT_TRUE(wait_count(line, n, k_box_bound)) << line;
        ASSERT_TRUE(wait_panel(c.panel, k_box_bound)) << panel_text();
        screen = c.panel;
        for (const auto &[col, value] : c.saved)
            expected[col] = value;
        ASSERT_TRUE(wait_row(expected, k_box_bound)) << row()["VOLUME"];
        // nothing was sent twice (the light level is also re-sent with
        // every status the player reports)
        std::this_thread::sleep_for(200ms);
        for (const auto &[line, n] : want) {
            if (line.rfind("[PLAYER RECV]:flag=35,", 0) != 0) {
                EXPECT_EQ(count(line), n) << line;
            }
        }
        if (c.settle) {
            ASSERT_NO_FATAL_FAILURE(settle_volume_check());
        }
    }

    // the phone heard every volume step of the panel's keys
    std::vector<std::string> volumes;
    for (const auto &f : phone.frames(1s))
        if (f.rfind("a502", 0) == 0)
            volumes.push_back(f);
    EXPECT_EQ(volumes,
              (std::vector<std::string>{"a502000c0063", "a502000c0062", "a502000c0063"}));

    // three presses of the remote's input key choose the third mode after
    // the local player, once, and the player is restarted once into it
    // the player's volume re-check has passed (a volume message on the
    // panel would take the first press)
    ASSERT_NO_FATAL_FAILURE(settle_volume_check());
    ASSERT_TRUE(wait_panel(" 44K 99", k_box_bound)) << panel_text();
    // (the three in one write: the panel applies the mode 2 s after the
    // last press, and three inputs played one by one may be further apart
    // than that on a loaded machine)
    const size_t stops = count_of(commands(), "killall -9 tunecore\n");
    ASSERT_NO_FATAL_FAILURE(inputs(I(9), 3));
    ASSERT_TRUE(wait_count("SYS_INIT_OK! AIRPLAY\n", 1, k_box_bound)) << log();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(count(received(10, "")), 1u);
    EXPECT_EQ(count("PLAYER_NEED_REOPEN\n"), 1u);
    // (on a loaded machine the panel's watchdog may find the killed player
    // still on its way out and kill it once more: started again only once)
    EXPECT_GE(count_of(commands(), "killall -9 tunecore\n"), stops + 1);
    EXPECT_EQ(count("SYS_INIT_OK"), 2u);
    EXPECT_EQ(tunecore_pids().size(), 1u);
    expected["WORK_MODE"] = "5";
    EXPECT_EQ(row(), expected);
}

} // namespace
