/*
 * http_range.cc - asks an HTTP server itself whether a resource can be read
 * from an offset: one GET with "Range: bytes=1-" on a connection of its
 * own, closed as soon as the status line is in.
 *
 * The decoder library gives no word on whether a stream can seek, and its
 * seek result cannot be relied on, so the engine finds out here when it
 * opens a network stream. Only a 206 answer counts: a server that ignores
 * the range answers 200 with the whole body, and a seek would then read the
 * stream from its start again. Anything else (no answer in time, a refused
 * connection, a malformed reply) counts as "cannot seek", which only costs
 * a refused seek.
 */
#include "http_range.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct http_target {
    std::string host;
    std::string port = "80";
    std::string path = "/";
};

/* "http://[user@]host[:port][/path]"; false for anything else. */
bool parse_http_url(const char *url, http_target *t)
{
    if (!url || strncasecmp(url, "http://", 7) != 0)
        return false;
    const char *auth = url + 7;
    size_t auth_len = std::strcspn(auth, "/?#");
    std::string authority(auth, auth_len);
    const char *rest = auth + auth_len;
    if (*rest == '/')
        t->path.assign(rest, std::strcspn(rest, "#"));
    else if (*rest == '?')
        t->path = "/" + std::string(rest, std::strcspn(rest, "#"));
    if (size_t at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);
    std::string host_port = authority;
    if (!host_port.empty() && host_port[0] == '[') {
        size_t close = host_port.find(']');
        if (close == std::string::npos)
            return false;
        t->host = host_port.substr(1, close - 1);
        if (close + 1 < host_port.size()) {
            if (host_port[close + 1] != ':')
                return false;
            t->port = host_port.substr(close + 2);
        }
    } else if (size_t colon = host_port.find(':'); colon != std::string::npos) {
        t->host = host_port.substr(0, colon);
        t->port = host_port.substr(colon + 1);
    } else {
        t->host = host_port;
    }
    if (t->port.empty())
        t->port = "80";
    // The path goes into the request line as it is: no line breaks in it.
    if (t->path.find_first_of("\r\n ") != std::string::npos)
        return false;
    return !t->host.empty() && t->host.find_first_of("\r\n ") == std::string::npos;
}

using deadline_t = std::chrono::steady_clock::time_point;

int ms_left(deadline_t deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    return left < 0 ? 0 : static_cast<int>(left);
}

/* A connected non-blocking socket, or -1. */
int connect_by(const http_target &t, deadline_t deadline)
{
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    if (getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &list) != 0)
        return -1;
    int fd = -1;
    for (struct addrinfo *a = list; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0)
            break;
        struct pollfd p = {fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (errno != EINPROGRESS || poll(&p, 1, ms_left(deadline)) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(list);
    return fd;
}

bool send_all(int fd, const std::string &text, deadline_t deadline)
{
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        struct pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, ms_left(deadline)) != 1)
            return false;
    }
    return true;
}

/* The status code of the reply's first line, or -1. */
int read_status(int fd, deadline_t deadline)
{
    std::string line;
    while (line.find('\n') == std::string::npos && line.size() < 256) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms_left(deadline)) != 1)
            return -1;
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return -1;
        }
        line.append(buf, static_cast<size_t>(n));
    }
    int major = 0, minor = 0, status = 0;
    if (std::sscanf(line.c_str(), "HTTP/%d.%d %d", &major, &minor, &status) != 3)
        return -1;
    return status;
}

} // namespace

int http_range_status(const char *url, int timeout_ms)
{
    http_target t;
    if (!parse_http_url(url, &t))
        return -1;
    deadline_t deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int fd = connect_by(t, deadline);
    if (fd < 0)
        return -1;
    std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    if (t.port != "80")
        host += ":" + t.port;
    std::string request = "GET " + t.path + " HTTP/1.1\r\nHost: " + host +
                          "\r\nRange: bytes=1-\r\nConnection: close\r\n\r\n";
    int status = send_all(fd, request, deadline) ? read_status(fd, deadline) : -1;
    close(fd);
    return status;
}

bool http_can_read_from_offset(const char *url, int timeout_ms)
{
    return http_range_status(url, timeout_ms) == 206;
}
