/*
 * The power key and the factory-reset key, whole: tunepanel with the player
 * daemon it starts, in the test's own namespaces on a fresh box root. A
 * long press closes the system (" OFF", the open flag 0, the player
 * running on closed) and the next opens it; a short press darkens the
 * panel; two quick long presses run one sequence. The factory reset
 * removes the box's data folder and reboots through the stand-in reboot.
 */
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "front_panel_box.h"
#include "panel_test_util.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;

TEST_F(FrontPanel, ThePowerKeyClosesAndOpensTheSystem)
{
    start_local_box();
    const size_t stop_requests = count(received(39, ""));
    // the kill waits for the player to hear the stop request, however late
    // a crowded machine runs it
    hold_player_kill_until_heard(stop_requests + 1);

    // a long press closes: " OFF", the player stopped and started again
    // closed, the open flag 0, the panel dark
    input(K(POWER_LONG));
    EXPECT_TRUE(wait_panel(" OFF", k_box_bound)) << panel_text();
    ASSERT_TRUE(wait_count("end sys close!", 1, k_box_bound)) << log();
    EXPECT_EQ(box_.read("/usr/data/zuvo/ui_open_flag.txt"), "0\n");
    EXPECT_EQ(box_.read(k_backlight), "0\n");
    EXPECT_EQ(count(received(39, "")), stop_requests + 1);
    ASSERT_TRUE(wait_tunecore(1, k_event_bound));
    const pid_t closed_player = tunecore_pids()[0];
    // the network goes down after the network manager has stopped (its own
    // start ran the same lines before): nothing of it follows
    const std::string net_down = "killall -9 udhcpc\nkillall -9 wpa_supplicant\n"
                                 "ifconfig wlan0 0.0.0.0\nifconfig wlan0 down\n"
                                 "ifconfig eth1 0.0.0.0\nifconfig eth1 down\n";
    const size_t net_down_at = commands().rfind(net_down);
    ASSERT_NE(net_down_at, std::string::npos) << commands();

    // the closed player runs on without opening a mode, and the knob does
    // nothing on a closed system
    input(K(NEXT));
    input(K(PRESS));
    std::this_thread::sleep_for(3s);
    // the closed player reports its volume: the panel stays dark all the
    // same
    EXPECT_EQ(panel_text(), shown("")) << log();
    EXPECT_EQ(box_.read(k_backlight), "0\n");
    EXPECT_EQ(count("SYS_INIT_OK"), 1u);
    EXPECT_EQ(count(received(20, "")), 0u);
    EXPECT_EQ(tunecore_pids(), std::vector<pid_t>{closed_player});
    EXPECT_EQ(count("tunecore is down"), 0u);
    const std::string after_close = commands().substr(net_down_at + net_down.size());
    for (const char *tool : {"ifconfig", "udhcpc", "wpa_supplicant", "rfkill", "ntpd"})
        EXPECT_EQ(after_close.find(tool), std::string::npos) << tool << " in\n" << after_close;

    // the next long press opens: flag 1, the player restarted opens its mode
    input(K(POWER_LONG));
    EXPECT_TRUE(wait_panel(" ZUVO", k_box_bound)) << panel_text();
    ASSERT_TRUE(wait_count("end sys open!", 1, k_box_bound)) << log();
    EXPECT_EQ(box_.read("/usr/data/zuvo/ui_open_flag.txt"), "1\n");
    ASSERT_TRUE(wait_count("SYS_INIT_OK! LOCALPLAYER\n", 2, k_box_bound)) << log();
    EXPECT_TRUE(wait_panel(" 44Ki00", k_box_bound)) << panel_text();
    EXPECT_EQ(box_.read(k_backlight), "5\n");
    ASSERT_TRUE(wait_tunecore(1, k_event_bound));

    // a short press darkens the panel; the next key only lights it
    input(K(POWER));
    EXPECT_TRUE(wait_file(k_backlight, "0\n", k_box_bound));
    EXPECT_TRUE(wait_panel("", k_box_bound)) << panel_text();
    input(K(NEXT));
    EXPECT_TRUE(wait_file(k_backlight, "5\n", k_box_bound));
    EXPECT_TRUE(wait_panel(" 44Ki00", k_box_bound)) << panel_text();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count(received(20, "")), 0u);
    EXPECT_EQ(box_.read("/usr/data/zuvo/ui_open_flag.txt"), "1\n");

    // two quick long presses run one sequence (in one write: played one by
    // one on a loaded machine, the second may come after the sequence ended
    // and rightly open the system again)
    inputs(K(POWER_LONG), 2);
    ASSERT_TRUE(wait_count("end sys close!", 2, k_box_bound)) << log();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(count("start sys close!"), 2u);
    EXPECT_EQ(count("start sys opening!"), 1u);
    EXPECT_EQ(box_.read("/usr/data/zuvo/ui_open_flag.txt"), "0\n");
    EXPECT_EQ(tunecore_pids().size(), 1u);
}

TEST_F(FrontPanel, TheFactoryResetRemovesTheBoxDataAndReboots)
{
    box_.write("/usr/data/bt_info.txt", "paired\n");
    box_.write("/usr/data/storebluetooth/peer", "x\n");
    box_.write("/usr/data/wpa_supplicant.conf", "network={}\n");
    chmod(box_.path("/usr/data/wpa_supplicant.conf").c_str(), 0644);
    box_.write("/usr/data/other/keep.txt", "kept\n");
    start_local_box();
    ASSERT_TRUE(box_.exists("/usr/data/zuvo/db/sysconfig.db"));

    // The reset's own reboot, counted from those before it: the panel's
    // watchdog reboots too when the player is slow to answer at a start.
    const size_t reboots_before = count_of(commands(), "reboot -f\n");
    input(K(RESET));
    wait_for([&] { return count_of(commands(), "reboot -f\n") > reboots_before; });
    ASSERT_EQ(count_of(commands(), "reboot -f\n"), reboots_before + 1) << commands() << log();
    EXPECT_FALSE(box_.exists("/usr/data/zuvo"));
    EXPECT_FALSE(box_.exists("/usr/data/bt_info.txt"));
    EXPECT_FALSE(box_.exists("/usr/data/storebluetooth"));
    // nothing but the box's own data went
    EXPECT_EQ(box_.read("/usr/data/other/keep.txt"), "kept\n");
    EXPECT_TRUE(box_.exists("/usr/bin/tunecore"));
    EXPECT_TRUE(box_.exists("/var/log/commands.log"));
    // the Wi-Fi configuration is reset to no network, readable by its owner only
    EXPECT_EQ(box_.read("/usr/data/wpa_supplicant.conf"),
              "ctrl_interface=/var/run/wpa_supplicant\nupdate_config=1\ncountry=GB\n");
    struct stat st {};
    ASSERT_EQ(stat(box_.path("/usr/data/wpa_supplicant.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

} // namespace
