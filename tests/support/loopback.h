/*
 * loopback.h - a TCP connection to a server of this namespace on the
 * loopback address, for tests and benchmarks that speak to a server's
 * socket themselves, and what a server sends on a connection until it
 * closes it.
 */
#ifndef TQ58_TEST_LOOPBACK_H
#define TQ58_TEST_LOOPBACK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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
