/*
 * front_panel_box.cc - the simulated box of the front-panel tests.
 */
#include "front_panel_box.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "control_test_util.h"
#include "db_manager.h"
#include "panel_test_util.h"
#include "sysconfig.h"
#include "wait_for.h"
#include "run_command.h"

using namespace std::chrono_literals;

const char k_backlight[] =
    "/sys/bus/platform/drivers/pwm-backlight/backlight/backlight/backlight/brightness";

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
    wait_for([&] { return (rc = system(cmd.c_str())) == 0; }, k_event_bound, 20ms);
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

Row FrontPanel::row() const
{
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
        size_t b = line.find_first_not_of(' ');
        r[line.substr(b, eq - b)] = line.substr(eq + 3);
    }
    return r;
}

bool FrontPanel::wait_row(const Row &expected, std::chrono::milliseconds timeout) const
{
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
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
    while (box_.read(path) != content) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}
