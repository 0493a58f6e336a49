/*
 * portal_client.cc - a client of the Wi-Fi set-up portal (portal_client.h).
 */
#include "portal_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback.h"

// Each request travels on its own fresh loopback connection, which is closed once the reply is
// read.
int connect_portal()
{
    return connect_loopback(80);
}

std::string ask_portal(const std::string &request, std::chrono::milliseconds bound)
{
    int fd = connect_portal();
    if (fd < 0)
        return "";
    std::string r;
    // With MSG_NOSIGNAL a connection the peer has dropped makes send fail, where SIGPIPE would end
    // the test.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
        r = read_to_end(fd, bound);
    close(fd);
    return r;
}
