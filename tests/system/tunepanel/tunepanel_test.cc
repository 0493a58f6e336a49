/*
 * The panel daemon tunepanel as a whole, in the test's own namespaces on a
 * fresh box root: it starts the player daemon tunecore, takes its settings
 * text, marks the system open and shows the home screen (read back from
 * the simulated board with the viewer), follows the volume the player
 * reports, shows its messages and returns home; and with a player daemon
 * that never answers, it reboots the device right after the sixth request.
 */
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <thread>

#include "mq_transport.h"
#include "panel_box.h"
#include "panel_test_util.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;

void send(int queue, int kind, const char *text)
{
    int rc = -1;
    wait_for([&] { return (rc = send_mq_msg(queue, text, kind)) == 0; });
    ASSERT_EQ(rc, 0) << "kind " << kind;
}

/* The threads of the process named `program` that carry `name` (as the
 * kernel keeps it: at most 15 characters). */
int thread_count(const std::string &program, const std::string &full_name)
{
    const std::string name = full_name.substr(0, 15);
    int n = 0;
    DIR *procs = opendir("/proc");
    if (!procs)
        return -1;
    while (dirent *p = readdir(procs)) {
        std::string dir = std::string("/proc/") + p->d_name;
        std::ifstream comm_in(dir + "/comm");
        std::string comm;
        if (!std::getline(comm_in, comm) || comm != program)
            continue;
        if (DIR *tasks = opendir((dir + "/task").c_str())) {
            while (dirent *t = readdir(tasks)) {
                std::ifstream in(dir + "/task/" + t->d_name + "/comm");
                std::string task;
                if (std::getline(in, task) && task == name)
                    n++;
            }
            closedir(tasks);
        }
    }
    closedir(procs);
    return n;
}

class Tunepanel : public PanelBox {};

TEST_F(Tunepanel, StartsThePlayerTakesItsSettingsAndShowsHome)
{
    start();
    ASSERT_TRUE(wait_panel(" 44Ki00", k_box_bound)) << log();
    EXPECT_EQ(box_.read("/usr/data/zuvo/ui_open_flag.txt"), "1\n");
    EXPECT_EQ(tunecore_pids().size(), 1u);
    EXPECT_EQ(count("sys_conf=DSD_MODE=2,OUT_DEV=4,VOLUME=100,WORK_MODE=11,LIGHT_LEVEL=2,"
                    "LIGTH_ON_TIME=5,RGB_LEVEL=3,MUTE=0,VOL_MODE=0,RGB_STATUS=0,MEM_PLAY=0\n"),
              1u);
    // what the player said before its settings arrived was dropped
    EXPECT_GE(count("sys not init, skip cmd 24\n"), 1u);
    // the keep-alive lets the player open its stored mode, once
    ASSERT_TRUE(wait_count("SYS_INIT_OK! MIX\n", 1, k_box_bound));
    EXPECT_EQ(panel_icons(), "net=off ind=other extra=0000");
    // the player's light follows its settings: on at level 3
    EXPECT_GE(count("[PLAYER RECV]:flag=35, data=3\n"), 1u);
    // the network manager's first look finds no cable and says so, and the
    // player has its stream servers restarted for it: the panel starts a
    // new player, which opens its mode at the next keep-alive. What a test
    // sends the player into that restart can go with the old process, so
    // the steps below talk to the new one.
    ASSERT_TRUE(wait_count("network state NONE\n", 1, k_box_bound)) << log();
    ASSERT_TRUE(wait_count("SYS_INIT_OK! MIX\n", 2, k_box_bound)) << log();

    // a volume step on the player comes back as kind 24 and is shown
    send(MQ_PLAYER, MQ_FLAG_VOLUME_DOWN, nullptr);
    EXPECT_TRUE(wait_panel(" 44K 99", 30s)) << panel_text();

    // mute from the player's side: shown, and the player told. The player's
    // volume sync may still resend the step above (it asked the panel before
    // the step), and a volume report rightly unmutes the panel: when that
    // report lands after the mute, the mute is given again.
    for (int attempt = 0;; attempt++) {
        const size_t resent = count("SYNC: UI vol:");
        send(MQ_UI, MQ_FLAG_UI_MUTE, "OPEN");
        bool muted = false;
        wait_for(
            [&] {
                const std::string text = panel_text();
                muted = text == shown(" MUTE");
                return muted || (text == shown(" 44K 99") && count("SYNC: UI vol:") > resent);
            },
            30s);
        if (muted || attempt == 1) {
            EXPECT_TRUE(muted) << panel_text();
            break;
        }
        std::cout << "[ RETRY    ] mute: the volume sync's resend unmuted the panel; muted once more\n";
    }
    EXPECT_TRUE(wait_count("[PLAYER RECV]:flag=22, data=OPEN\n", 1, 30s));
    // the next volume report unmutes the panel
    send(MQ_PLAYER, MQ_FLAG_VOLUME_DOWN, nullptr);
    EXPECT_TRUE(wait_panel(" 44K 98", 30s)) << panel_text();

    // a disk message covers the screen, and the 2 s slot brings the home
    // screen back (the player's own reports may redraw it sooner, so the
    // message is looked for among all that the panel has shown)
    send(MQ_UI, MQ_FLAG_DEVICE_EVENT, "DISK IN");
    ASSERT_TRUE(wait_shown("DISK IN", 30s)) << panel_text();
    ASSERT_TRUE(wait_panel(" 44K 98", 30s)) << panel_text();

    // a later settings text changes the record only: no second set of threads
    send(MQ_PLAYER, MQ_FLAG_SETTINGS, nullptr);
    ASSERT_TRUE(wait_count("sys_conf=", 2, 30s)) << log();
    EXPECT_EQ(thread_count("tunepanel", "timer_thread"), 1);
    EXPECT_EQ(thread_count("tunepanel", "msg_flicker"), 1);
    EXPECT_EQ(thread_count("tunepanel", "tq58_init_thread"), 1);
    EXPECT_EQ(count("start_tq58_net_thread: "), 1u);
    EXPECT_EQ(tunecore_pids().size(), 1u);
}

TEST_F(Tunepanel, APlayerThatNeverAnswersRebootsTheDeviceAfterTheSixthRequest)
{
    use_standin_tunecore("while :; do sleep 1; done\n");
    QueueInbox player("/player");
    start();
    auto until = std::chrono::steady_clock::now() + k_box_bound;
    while (count_of(commands(), "reboot -f\n") == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(count_of(commands(), "reboot -f\n"), 1u) << log();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(player.count(MQ_FLAG_SETTINGS), 6u);
    EXPECT_EQ(player.count(MQ_FLAG_KEEP_ALIVE), 0u);
    // the one stand-in runs on: it was started once and is asked again
    EXPECT_EQ(tunecore_pids().size(), 1u);
    EXPECT_TRUE(player.wait_count(MQ_FLAG_SETTINGS, 7, 0, k_box_bound));
    EXPECT_EQ(count_of(commands(), "reboot -f\n"), 1u);
    EXPECT_EQ(box_.read("/usr/data/zuvo/ui_open_flag.txt"), "") << "opened without settings";
}

} // namespace
