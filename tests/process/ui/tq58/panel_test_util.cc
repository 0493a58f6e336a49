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
#include <ctime>

#include "box_root.h"
#include "mq_transport.h"

using namespace std::chrono_literals;

namespace {

std::string viewer_line()
{
    std::string out;
    FILE *p = popen((binary_path("tests/tools/panel_view") + " --text 2>/dev/null").c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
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

void lay_out_panel_board(const BoxRoot &box)
{
    for (const char *dev : {"/dev/aip_ioctl", "/dev/usbcc_ioctl", "/dev/mdio_ioctl"})
        box.write(dev, "");
    box.mkdir("/sys/bus/platform/drivers/pwm-backlight/backlight/backlight/backlight");
    box.mkdir("/sys/class/usb_role/13500000.otg_new-role-switch");
    box.write("/proc/sys/vm/drop_caches", "");
    box.write("/etc/product_version/version.in", "123");
}
