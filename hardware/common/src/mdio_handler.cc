/*
 * mdio_handler.cc - PHY register access. The descriptor and its lock are
 * the module's; the recovery of a failed read (eth1 cycled, device
 * reopened) runs inside the lock so that a concurrent reader waits for it.
 */
#include "mdio_handler.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "board_io.h"
#include "util.h"

namespace {
const char k_mdio_dev[] = "/dev/mdio_ioctl";
std::mutex g_mdio_lock;
int g_mdio_fd = -1;

// The caller must hold g_mdio_lock. On failure *value is left untouched.
int mdio_read_once(int phy, int reg, int *value)
{
    mdio_reg_t rec;
    std::memset(&rec, 0, sizeof rec);
    rec.phy = phy;
    rec.reg = reg;
    if (board_ioctl(g_mdio_fd, MDIO_IOC_READ, &rec, sizeof rec) < 0)
        return -1;
    *value = rec.value;
    return 0;
}
}

// Closes the old descriptor before opening, so a failed open leaves -1 and no working descriptor.
int mdio_init(void)
{
    std::lock_guard<std::mutex> lock(g_mdio_lock);
    if (g_mdio_fd >= 0)
        board_close(g_mdio_fd);
    g_mdio_fd = board_open(k_mdio_dev);
    if (g_mdio_fd < 0) {
        log_error("open %s failed!\n", k_mdio_dev);
        return -1;
    }
    return 0;
}

int mdio_deinit(void)
{
    std::lock_guard<std::mutex> lock(g_mdio_lock);
    if (g_mdio_fd < 0)
        return -1;
    int ret = board_close(g_mdio_fd);
    g_mdio_fd = -1;
    return ret;
}

// Tries the read, and on failure closes the device, cycles eth1, reopens and tries exactly once
// more. A call made before mdio_init also takes this path, and so opens the device by itself. The
// lock is held throughout, so other register calls wait until the interface commands have
// finished.
int read_mdio_reg(int phy, int reg)
{
    std::lock_guard<std::mutex> lock(g_mdio_lock);
    int value = 0;
    if (mdio_read_once(phy, reg, &value) == 0)
        return value;
    log_error("read mdio failed! retry");
    if (g_mdio_fd >= 0)
        board_close(g_mdio_fd);
    popen_system_cmd("ifconfig eth1 0.0.0.0");
    popen_system_cmd("ifconfig eth1 down");
    popen_system_cmd("ifconfig eth1 up");
    // Replaces the number closed above even when the open fails, so later calls never use a stale
    // descriptor.
    g_mdio_fd = board_open(k_mdio_dev);
    if (g_mdio_fd < 0)
        log_error("open %s failed!\n", k_mdio_dev);
    // Also runs after a failed reopen; the request on -1 then fails and the function returns -1.
    if (mdio_read_once(phy, reg, &value) == 0)
        return value;
    return -1;
}

// Has no recovery: a failed write is logged and returned at once, with eth1 and the descriptor
// left alone.
int write_mdio_reg(int phy, int reg, int value)
{
    std::lock_guard<std::mutex> lock(g_mdio_lock);
    mdio_reg_t rec;
    std::memset(&rec, 0, sizeof rec);
    rec.phy = phy;
    rec.reg = reg;
    rec.value = value;
    if (board_ioctl(g_mdio_fd, MDIO_IOC_WRITE, &rec, sizeof rec) < 0) {
        log_error("write mdio failed!\n");
        return -1;
    }
    return 0;
}
