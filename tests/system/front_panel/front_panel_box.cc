/*
 * front_panel_box.cc - the simulated box of the front-panel tests.
 */
#include "front_panel_box.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "control_test_util.h"
#include "db_manager.h"
#include "mq_transport.h"
#include "panel_test_util.h"
#include "sysconfig.h"
#include "wait_for.h"
#include "run_command.h"

using namespace std::chrono_literals;

const char k_backlight[] =
    "/sys/bus/platform/drivers/pwm-backlight/backlight/backlight/backlight/brightness";

// The closing newline is part of the match, so received(30, "4") cannot be satisfied by a logged
// "data=45".
std::string received(int kind, const std::string &text)
{
    return "[PLAYER RECV]:flag=" + std::to_string(kind) + ", data=" + text + "\n";
}

void FrontPanel::TearDown()
{
    PanelBox::TearDown();
    take_box_network();
}

void FrontPanel::start_local_box()
{
    ASSERT_EQ(db_manager_server_init(), 0);
    ASSERT_EQ(save_sys_conf_data(SYS_CONF_WORK_MODE, 1), 0);
    // The setting is stored and the server closed again before start(), so the daemons find work
    // mode 1 at their first start and the player logs LOCALPLAYER.
    close_db_server();
    start();
    // tunepanel starts the player after its own start-up pauses
    ASSERT_TRUE(wait_count("SYS_INIT_OK! LOCALPLAYER\n", 1, k_box_bound)) << log();
    ASSERT_TRUE(wait_panel(" 44Ki00", k_box_bound)) << panel_text();
}

namespace {

/* Plays input_tool's arguments, retried while no player reads the device. */
void play_input(const std::string &args)
{
    const std::string cmd = binary_path("tests/tools/input_tool") + " " + args + " 2>/dev/null";
    int rc = -1;
    // The lambda keeps the last exit status in rc, so the assertion below judges the final try.
    // Being fatal, it only leaves this helper: callers need ASSERT_NO_FATAL_FAILURE to stop too.
    wait_for([&] { return (rc = run_shell(cmd)) == 0; }, k_event_bound, 20ms);
    ASSERT_EQ(rc, 0) << args;
    // one input at a time through both queues
    std::this_thread::sleep_for(60ms);
}

} // namespace

void FrontPanel::input(const Input &in)
{
    char args[64];
    if (in.ir)
        snprintf(args, sizeof args, "ir gpio_ir_recv beba%02x", in.code);
    else
        snprintf(args, sizeof args, "key tq58_key %d", in.code);
    play_input(args);
}

void FrontPanel::inputs(const Input &in, int times)
{
    // the records input_tool's ir and key commands write, repeated
    char one[64];
    if (in.ir)
        snprintf(one, sizeof one, " 4 4 0xbeba%02x 0 0 0", in.code);
    else
        snprintf(one, sizeof one, " 1 %d 1 0 0 0 1 %d 0 0 0 0", in.code, in.code);
    std::string args = in.ir ? "raw gpio_ir_recv" : "raw tq58_key";
    for (int i = 0; i < times; i++)
        args += one;
    play_input(args);
}

void FrontPanel::panel_caught_up()
{
    // The counter is static so that no two calls in one process share a marker; an older marker's
    // log line can't end a later wait. The ", flag=0," after it keeps caught-up-1 from matching
    // caught-up-10.
    static int markers = 0;
    const std::string marker = "caught-up-" + std::to_string(++markers);
    ASSERT_EQ(send_mq_msg(MQ_UI, marker.c_str(), MQ_FLAG_CMD_TEXT), 0);
    ASSERT_TRUE(wait_count("[UI]:data:" + marker + ", flag=0,", 1, k_box_bound)) << log();
}

namespace {

/* How often the player's volume check thread has blocked (in its sleeps,
 * mostly); -1 while there is no single player with that thread. */
long volume_check_blocks(const std::vector<pid_t> &players)
{
    if (players.size() != 1)
        return -1;
    const std::string tasks = "/proc/" + std::to_string(players[0]) + "/task";
    DIR *d = opendir(tasks.c_str());
    if (!d)
        return -1;
    long blocks = -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string task = tasks + "/" + e->d_name;
        // The kernel cuts thread names to 15 characters, and comm ends with a newline.
        if (read_file(task + "/comm") != "check_volume_sy\n")
            continue;
        const std::string status = read_file(task + "/status");
        // The leading newline matters: without it the search could hit the tail of
        // "nonvoluntary_ctxt_switches:".
        const size_t at = status.find("\nvoluntary_ctxt_switches:");
        if (at != std::string::npos)
            blocks = std::strtol(status.c_str() + status.find(':', at) + 1, nullptr, 10);
    }
    closedir(d);
    return blocks;
}

} // namespace

void FrontPanel::settle_volume_check()
{
    long from = -1;
    ASSERT_TRUE(wait_for([&] { return (from = volume_check_blocks(tunecore_pids())) >= 0; }))
        << "no volume check thread in the player";
    // With a first reading of 40 this waits for 43. The player is looked up anew on each try, and
    // the -1 of a missing thread never passes.
    ASSERT_TRUE(wait_for([&] { return volume_check_blocks(tunecore_pids()) >= from + 3; },
                         slow_bound(std::chrono::seconds(6))))
        << "the player's volume check stands still";
    // Must come after the blocks are counted: a marker sent earlier could be taken before the
    // check's last message.
    ASSERT_NO_FATAL_FAILURE(panel_caught_up());
}

Row FrontPanel::row() const
{
    // The timeout lets sqlite3 wait up to 2 s for a lock held by another process instead of
    // failing at once.
    std::string out = shell_output("sqlite3 -line -cmd '.timeout 2000' '" +
                            box_.path("/usr/data/zuvo/db/sysconfig.db") +
                            "' 'SELECT * FROM SYSCONFIG WHERE ID = 1'");
    Row r;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find(" = ");
        if (eq == std::string::npos)
            continue;
        // The -line mode pads column names on the left, so "   VOLUME = 98" becomes r["VOLUME"] =
        // "98". Without output the map stays empty.
        size_t b = line.find_first_not_of(' ');
        r[line.substr(b, eq - b)] = line.substr(eq + 3);
    }
    return r;
}

bool FrontPanel::wait_row(const Row &expected, std::chrono::milliseconds timeout) const
{
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The whole row is compared, so a change in a column the test did not expect also fails.
        // The row is read before the clock, so even a zero timeout gets one look.
        if (row() == expected)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(50ms);
    }
}

bool FrontPanel::wait_file(const char *path, const std::string &content,
                           std::chrono::milliseconds timeout) const
{
    auto until = std::chrono::steady_clock::now() + timeout;
    // The content must match exactly, including a trailing newline.
    while (box_.read(path) != content) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}
