/*
 * http_range.cc - asks an HTTP server itself whether a resource can be read
 * from an offset: one GET with "Range: bytes=1-" on a connection of its
 * own, closed as soon as the head of the reply is in.
 *
 * The decoder library gives no word on whether a stream can seek, and its
 * seek result cannot be relied on, so the engine finds out here, at the
 * first seek of a network stream (never before it plays: a server that
 * serves one connection at a time is busy with the decoder's then). Only a
 * 206 answer counts: a server that ignores the range answers 200 with the
 * whole body, and a seek would then read the stream from its start again.
 * A redirect to another http:// address is followed, a few at most. The
 * whole question, the name lookups included, keeps to one time limit; a
 * lookup that outlives it is left to finish on its own thread, and only a
 * few such are let run at once.
 */
#include "http_range.h"
#include "http_head.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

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

constexpr int k_max_redirects = 3;
/* Name lookups still running after their question gave up on them. */
constexpr int k_max_lookups = 2;
std::atomic<int> g_lookups{0};

struct addrinfo_deleter {
    void operator()(addrinfo *a) const { freeaddrinfo(a); }
};
using addrinfo_ptr = std::unique_ptr<addrinfo, addrinfo_deleter>;

/* One lookup on a thread of its own, shared by the thread and the asker:
 * whichever lets go last frees it. */
struct lookup {
    std::mutex lock;
    std::condition_variable done_cv;
    bool done = false;
    int rc = EAI_FAIL;
    addrinfo_ptr list;
};

/* The addresses of the target, found before the deadline; null otherwise. */
addrinfo_ptr resolve(const http_target &t, deadline_t deadline)
{
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *list = nullptr;
    if (getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &list) == 0)
        return addrinfo_ptr(list);
    if (g_lookups.fetch_add(1) >= k_max_lookups) {
        g_lookups.fetch_sub(1);
        return nullptr;
    }
    auto job = std::make_shared<lookup>();
    try {
        std::thread([job, host = t.host, port = t.port] {
            struct addrinfo h {};
            h.ai_family = AF_UNSPEC;
            h.ai_socktype = SOCK_STREAM;
            addrinfo *found = nullptr;
            const int rc = getaddrinfo(host.c_str(), port.c_str(), &h, &found);
            {
                std::lock_guard<std::mutex> l(job->lock);
                job->rc = rc;
                job->list.reset(rc == 0 ? found : nullptr);
                job->done = true;
            }
            job->done_cv.notify_all();
            g_lookups.fetch_sub(1);
        }).detach();
    } catch (const std::system_error &) {
        g_lookups.fetch_sub(1);
        return nullptr;
    }
    std::unique_lock<std::mutex> l(job->lock);
    if (!job->done_cv.wait_until(l, deadline, [&] { return job->done; }) || job->rc != 0)
        return nullptr;
    return std::move(job->list);
}

/* A connected non-blocking socket, or -1. */
int connect_by(const http_target &t, deadline_t deadline)
{
    addrinfo_ptr list = resolve(t, deadline);
    int fd = -1;
    for (struct addrinfo *a = list.get(); a && fd < 0; a = a->ai_next) {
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

/* The head of the reply (up to its blank line, at most 8 KiB), or "" when
 * none came whole in time. */
std::string read_head(int fd, deadline_t deadline)
{
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
        if (head.size() >= 8192)
            return "";
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms_left(deadline)) != 1)
            return "";
        char buf[1024];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return "";
        }
        head.append(buf, static_cast<size_t>(n));
    }
    return head;
}

/* The value of a header of the head ("" when it has none). */
std::string header_value(const std::string &head, const char *name)
{
    std::string v;
    http_header_find(head, name, &v);
    return v;
}

/* One ranged request: the status code (-1 when none came), and the
 * Location of a redirect. */
int ask_once(const http_target &t, deadline_t deadline, std::string *location)
{
    int fd = connect_by(t, deadline);
    if (fd < 0)
        return -1;
    std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    if (t.port != "80")
        host += ":" + t.port;
    std::string request = "GET " + t.path + " HTTP/1.1\r\nHost: " + host +
                          "\r\nRange: bytes=1-\r\nConnection: close\r\n\r\n";
    std::string head = send_all(fd, request, deadline) ? read_head(fd, deadline) : "";
    close(fd);
    int major = 0, minor = 0, status = 0;
    if (std::sscanf(head.c_str(), "HTTP/%d.%d %d", &major, &minor, &status) != 3)
        return -1;
    *location = header_value(head, "Location");
    return status;
}

bool is_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

int http_range_status(const char *url, int timeout_ms)
{
    http_target t;
    if (!parse_http_url(url, &t))
        return -1;
    deadline_t deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (int hops = 0;; hops++) {
        std::string location;
        const int status = ask_once(t, deadline, &location);
        if (!is_redirect(status) || hops == k_max_redirects)
            return status;
        /* An absolute http:// address, or a path on the same server. */
        http_target next;
        if (location.rfind('/', 0) == 0 && location.rfind("//", 0) != 0) {
            next.host = t.host;
            next.port = t.port;
            next.path = location;
            if (next.path.find_first_of("\r\n #") != std::string::npos)
                return status;
        } else if (!parse_http_url(location.c_str(), &next)) {
            return status;
        }
        t = next;
    }
}

bool http_can_read_from_offset(const char *url, int timeout_ms)
{
    return http_range_status(url, timeout_ms) == 206;
}
