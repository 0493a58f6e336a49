/*
 * panel_test_util.cc - queue inbox, panel reader and board files for the
 * panel daemon's tests.
 */
#include "panel_test_util.h"

#include <fcntl.h>
#include <mqueue.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "box_root.h"
#include "mq_transport.h"

using namespace std::chrono_literals;

namespace {
constexpr long k_msg_size = 256;
}

QueueInbox::QueueInbox(const char *name) : name_(name)
{
    // Queue memory is counted per user across all namespaces of the
    // machine: the panel's commands are short, so a small queue will do.
    struct mq_attr attr {};
    attr.mq_maxmsg = MQ_MAX_MSG;
    attr.mq_msgsize = k_msg_size;
    mq_ = mq_open(name, O_RDONLY | O_CREAT, 0600, &attr);
    thread_ = std::thread([this] { run(); });
}

QueueInbox::~QueueInbox()
{
    stop_ = true;
    thread_.join();
    if (mq_ >= 0)
        mq_close(mq_);
    mq_unlink(name_.c_str());
}

void QueueInbox::run()
{
    std::vector<char> buf(k_msg_size + 1);
    while (!stop_) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 50 * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000L;
        }
        unsigned prio = 0;
        ssize_t n = mq_timedreceive(mq_, buf.data(), k_msg_size, &prio, &until);
        if (n < 0) {
            if (errno != ETIMEDOUT && errno != EINTR)
                std::this_thread::sleep_for(10ms);
            continue;
        }
        std::lock_guard<std::mutex> lock(lock_);
        msgs_.push_back({static_cast<int>(prio), std::string(buf.data(), static_cast<size_t>(n))});
    }
}

size_t QueueInbox::size() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return msgs_.size();
}

std::vector<QueueMsg> QueueInbox::since(size_t from) const
{
    std::lock_guard<std::mutex> lock(lock_);
    if (from >= msgs_.size())
        return {};
    return std::vector<QueueMsg>(msgs_.begin() + static_cast<long>(from), msgs_.end());
}

std::vector<std::string> QueueInbox::texts(int kind, size_t from) const
{
    std::vector<std::string> out;
    for (const auto &m : since(from))
        if (m.kind == kind)
            out.push_back(m.text);
    return out;
}

size_t QueueInbox::count(int kind, size_t from) const
{
    return texts(kind, from).size();
}

bool QueueInbox::wait_count(int kind, size_t n, size_t from,
                            std::chrono::milliseconds timeout) const
{
    auto until = std::chrono::steady_clock::now() + timeout;
    while (count(kind, from) < n) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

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
    return icons;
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
        else if (c == 'I')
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
