/*
 * board_io.cc - open, ioctl and close of the board's character devices; the
 * real backend, or the simulation when TQ58_BOARD=sim.
 */
#include "board_io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board_sim.h"
#include "box.h"

// The environment is consulted on every call, and only the exact text "sim" selects the
// simulation; an unset variable or another value means the real drivers.
int board_is_sim(void)
{
    const char *board = std::getenv("TQ58_BOARD");
    return board && std::strcmp(board, "sim") == 0;
}

int board_open(const char *dev_path)
{
    if (!dev_path || dev_path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    // The simulation opens a file under the box root too, so its descriptor is a genuine one and
    // can serve as the key of the simulated device table.
    int fd = open(box_path(dev_path).c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0 && board_is_sim())
        board_sim_attach(fd, dev_path);
    return fd;
}

int board_ioctl(int fd, unsigned long request, void *arg, size_t len)
{
    if (board_is_sim())
        return board_sim_request(fd, request, arg, len, 0);
    return ioctl(fd, request, arg);
}

int board_ioctl_value(int fd, unsigned long request, unsigned long value)
{
    if (board_is_sim())
        return board_sim_request(fd, request, nullptr, 0, value);
    return ioctl(fd, request, value);
}

int board_close(int fd)
{
    // Detaching has to come first: once closed, the number may be reused by another open, whose
    // entry a late detach would erase.
    if (board_is_sim())
        board_sim_detach(fd);
    return close(fd);
}
