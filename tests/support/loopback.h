/*
 * loopback.h - a TCP connection to a server of this namespace on the
 * loopback address, for tests and benchmarks that speak to a server's
 * socket themselves, and what a server sends on a connection until it
 * closes it; a test's own listener or datagram socket on that address.
 */
#ifndef TQ58_TEST_LOOPBACK_H
#define TQ58_TEST_LOOPBACK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "wait_for.h"

/* A connection to `port` on 127.0.0.1, every write sent at once (a small
 * write, a request sent a byte at a time or the marker that ends a round,
 * is not held back for the peer's delayed acknowledgement); -1 when nothing
 * takes it. With `source` (another address of 127.0.0.0/8) the connection
 * comes from that address: to the server, another host. */
inline int connect_loopback(int port, const char *source = nullptr)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (source) {
        if (inet_pton(AF_INET, source, &addr.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd);
            return -1;
        }
    }
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

/* A stream socket listening on 127.0.0.1:port (0: a free one) with room
 * for `backlog` waiting connections; -1 when it cannot be had, errno
 * saying why. The address may be taken again at once: a test that comes
 * back to a fixed port is not kept from it by its last connection's
 * close. */
inline int listen_loopback(uint16_t port, int backlog)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

/* A datagram socket bound to a free port of 127.0.0.1, that port in
 * *port; -1 when it cannot be had, errno saying why. */
inline int bind_loopback_datagram(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

/* What the server sends on fd until it closes the connection, or what came
 * by `bound` (a bound only a hung server reaches). */
inline std::string read_to_end(int fd, std::chrono::milliseconds bound = k_event_bound)
{
    std::string out;
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

#endif
