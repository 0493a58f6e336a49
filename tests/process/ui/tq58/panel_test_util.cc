/*
 * panel_test_util.cc - panel reader and board files for the panel
 * daemon's tests.
 */
#include "panel_test_util.h"

#include <fcntl.h>
#include <mqueue.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "box_root.h"
#include "mq_transport.h"
#include "run_command.h"
#include "wait_for.h"

using namespace std::chrono_literals;

namespace {

std::string file_or_none(const std::string &path)
{
    std::string text;
    return read_file(path, text) ? "+" + text : "-";
}

/* What the viewer reads of the box under root: the display memory, the
 * backlight and the LEDs. */
std::string viewer_input(const std::string &root)
{
    return root + '\0' + file_or_none(root + "/var/board/aip_ioctl.ram") + '\0' +
           file_or_none(root + "/sys/bus/platform/drivers/pwm-backlight/backlight/backlight/"
                               "backlight/brightness") +
           '\0' + file_or_none(root + "/var/board/ws2812_pwm.leds");
}

/* The viewer's line. Tests poll the panel every few milliseconds while a
 * whole box runs beside them: the viewer is started again only when what
 * it reads has changed. */
std::string viewer_line()
{
    static std::mutex lock;
    static std::string last_input, last_line;
    const char *root_env = getenv("TQ58_ROOT");
    const std::string root = root_env ? root_env : "";
    const std::string input = viewer_input(root);
    {
        std::lock_guard<std::mutex> hold(lock);
        if (input == last_input)
            return last_line;
    }
    const std::string out = shell_output(binary_path("tests/tools/panel_view") + " --text 2>/dev/null");
    // the line is kept only if what the viewer read did not change while it
    // ran (it could have read either state)
    if (viewer_input(root) == input) {
        std::lock_guard<std::mutex> hold(lock);
        last_input = input;
        last_line = out;
    }
    return out;
}

} // namespace

std::string panel_text()
{
    std::string line = viewer_line();
    size_t open = line.find('[');
    size_t close = line.find(']', open);
    if (open == std::string::npos || close == std::string::npos)
        return "";
    return line.substr(open + 1, close - open - 1);
}

std::string panel_icons()
{
    std::string line = viewer_line();
    size_t close = line.find("] ");
    if (close == std::string::npos)
        return "";
    std::string icons = line.substr(close + 2);
    while (!icons.empty() && icons.back() == '\n')
        icons.pop_back();
    /* the backlight and the light that follow are not the panel's icons */
    return icons.substr(0, std::min(icons.find(" backlight="), icons.find(" light=")));
}

std::string shown(const std::string &text)
{
    std::string out = text.substr(0, 7);
    out.resize(7, ' ');
    for (char &c : out) {
        if (c == 'O')
            c = '0';
        else if (c == 'S')
            c = '5';
        else if (c == 'I' || c == 'i') /* "i": the right-hand pair */
            c = '1';
    }
    return out;
}

bool wait_panel(const std::string &text, std::chrono::milliseconds timeout)
{
    const std::string want = shown(text);
    auto until = std::chrono::steady_clock::now() + timeout;
    while (panel_text() != want) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool wait_shown(const std::string &text, std::chrono::milliseconds timeout)
{
    const char *root = getenv("TQ58_ROOT");
    const std::string cmd = binary_path("tests/tools/panel_view") + " --history --trace " +
                            shell_quote(std::string(root ? root : "") + "/var/board/aip_ioctl.log") +
                            " 2>/dev/null";
    const std::string line = "[" + shown(text) + "]\n";
    return wait_for([&] { return shell_output(cmd).find(line) != std::string::npos; }, timeout,
                    std::chrono::milliseconds(100));
}

void lay_out_panel_board(const BoxRoot &box)
{
    for (const char *dev : {"/dev/aip_ioctl", "/dev/usbcc_ioctl", "/dev/mdio_ioctl"})
        box.write(dev, "");
    box.mkdir("/sys/bus/platform/drivers/pwm-backlight/backlight/backlight/backlight");
    box.mkdir("/sys/class/usb_role/13500000.otg_new-role-switch");
    box.write("/proc/sys/vm/drop_caches", "");
    box.write("/etc/product_version/version.in", "123");
}
