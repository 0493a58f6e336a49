/*
 * render_front.cc - the front of the renderer's HTTP port.
 *
 * The UPnP stack serves each accepted connection on one of its few worker
 * threads and waits up to half a minute there for the request, so a dozen
 * idle connections would keep every control point out. The front takes the
 * stack's listening sockets over: it keeps them (same port, same address)
 * and puts a loopback listener under the stack's descriptor numbers in
 * their place. It accepts every connection itself and holds it in one poll
 * loop, at no cost to the stack, until a whole request has arrived; only
 * then is the connection handed to the stack through the loopback listener,
 * the two ends relayed by a short-lived thread. A connection that has not
 * sent a whole request within k_request_ms, or sends more than a request
 * may hold, is dropped.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "render_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

/* A connection's whole request must be in within this. */
constexpr int k_request_ms = 3000;
/* Connections held at once while their requests arrive; the oldest goes
 * when more come. */
constexpr size_t k_max_pending = 512;
/* Requests relayed to the stack at once; more are refused. */
constexpr int k_max_relays = 64;
/* A request larger than this is not one the renderer takes. */
constexpr size_t k_max_request = RENDER_MAX_CONTENT + 16384;
/* A relay with no traffic either way for this long ends. */
constexpr int k_relay_idle_ms = 60000;

struct Listener {
    int pub = -1;           /* the public socket, now the front's */
    sockaddr_storage inner{}; /* the loopback listener under the stack's number */
    socklen_t inner_len = 0;
};

struct Pending {
    int fd;
    int family;
    Clock::time_point deadline;
    std::string buf;
    bool continued = false; /* 100 Continue sent */
};

std::mutex g_lock; /* start and stop */
std::thread g_thread;
std::atomic<bool> g_stop{false};
int g_wake = -1;
std::vector<Listener> g_listeners;
std::atomic<int> g_relays{0};

/* The stack's listening socket of a family and port, or -1. */
int find_listener(int family, unsigned short port)
{
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    int found = -1;
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        if (!end || *end || fd < 0 || fd == dirfd(d))
            continue;
        int listening = 0, domain = 0;
        socklen_t len = sizeof listening;
        if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 ||
            !listening)
            continue;
        len = sizeof domain;
        if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 ||
            domain != family)
            continue;
        sockaddr_storage a{};
        len = sizeof a;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&a), &len) != 0)
            continue;
        unsigned short p = family == AF_INET
                               ? ntohs(reinterpret_cast<sockaddr_in *>(&a)->sin_port)
                               : ntohs(reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port);
        if (p == port) {
            found = static_cast<int>(fd);
            break;
        }
    }
    closedir(d);
    return found;
}

/* Takes the stack's listener of a family over; false when there is none or
 * it cannot be done (the stack then keeps its own). */
bool take_over(int family, unsigned short port, Listener *out)
{
    if (port == 0)
        return false;
    int fd = find_listener(family, port);
    if (fd < 0)
        return false;
    int inner = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (inner < 0)
        return false;
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *v4;
    } else {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        len = sizeof *v6;
    }
    if (bind(inner, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(inner, 128) != 0 ||
        getsockname(inner, reinterpret_cast<sockaddr *>(&out->inner), &len) != 0) {
        close(inner);
        return false;
    }
    out->inner_len = len;
    out->pub = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (out->pub < 0) {
        close(inner);
        return false;
    }
    // The stack's descriptor number now names the loopback listener.
    if (dup3(inner, fd, O_CLOEXEC) < 0) {
        close(inner);
        close(out->pub);
        out->pub = -1;
        return false;
    }
    close(inner);
    fcntl(out->pub, F_SETFL, fcntl(out->pub, F_GETFL) | O_NONBLOCK);
    // A wait of the stack's that began on the old socket ends with this.
    int kick = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (kick >= 0) {
        connect(kick, reinterpret_cast<sockaddr *>(&out->inner), out->inner_len);
        close(kick);
    }
    return true;
}

bool header_is(const std::string &line, const char *name)
{
    size_t n = std::strlen(name);
    if (line.size() <= n || line[n] != ':')
        return false;
    for (size_t i = 0; i < n; i++)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i])
            return false;
    return true;
}

/* The line of a header in a request's head (with its CR LF), or npos. */
size_t header_line(const std::string &buf, const char *name, size_t *len)
{
    size_t head_end = buf.find("\r\n\r\n");
    for (size_t at = buf.find("\r\n"); at != std::string::npos && at < head_end;) {
        size_t next = buf.find("\r\n", at + 2);
        if (header_is(buf.substr(at + 2, next - at - 2), name)) {
            *len = next - at;
            return at + 2;
        }
        at = next;
    }
    return std::string::npos;
}

/* A client that waits for 100 Continue before its body gets it from the
 * front (the body has to arrive here first); the header is taken out of
 * what the stack sees. */
void answer_expect(Pending &c)
{
    size_t len = 0;
    if (c.continued || c.buf.find("\r\n\r\n") == std::string::npos ||
        header_line(c.buf, "expect", &len) == std::string::npos)
        return;
    static const char k_continue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    ssize_t n = send(c.fd, k_continue, sizeof k_continue - 1, MSG_NOSIGNAL);
    (void)n;
    c.continued = true;
}

void drop_expect(std::string &buf)
{
    size_t len = 0;
    size_t at = header_line(buf, "expect", &len);
    if (at != std::string::npos)
        buf.erase(at, len);
}

/* Whether buf holds a whole request: the head, and a body of its
 * Content-Length or a chunked body up to its last chunk. */
bool request_complete(const std::string &buf)
{
    size_t head_end = buf.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return false;
    size_t body = head_end + 4;
    long long length = 0;
    bool chunked = false;
    size_t at = buf.find("\r\n");
    while (at != std::string::npos && at < head_end) {
        size_t next = buf.find("\r\n", at + 2);
        std::string line = buf.substr(at + 2, next - at - 2);
        if (header_is(line, "content-length"))
            length = std::atoll(line.c_str() + 15);
        else if (header_is(line, "transfer-encoding") && line.find("chunked") != std::string::npos)
            chunked = true;
        at = next;
    }
    if (chunked)
        return buf.find("0\r\n\r\n", body) != std::string::npos;
    return length <= 0 || buf.size() - body >= static_cast<unsigned long long>(length);
}

bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

/* Carries one connection's request to the stack and its answer back. */
void relay(int client, Listener target, std::string request)
{
    int inner = socket(target.inner.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = inner >= 0 &&
              connect(inner, reinterpret_cast<sockaddr *>(&target.inner), target.inner_len) == 0 &&
              write_all(inner, request.data(), request.size());
    int flags = fcntl(client, F_GETFL);
    fcntl(client, F_SETFL, flags & ~O_NONBLOCK);
    // A peer that does not read its answer holds the relay no longer.
    struct timeval send_bound = {k_relay_idle_ms / 1000, 0};
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &send_bound, sizeof send_bound);
    char buf[16384];
    bool client_open = true;
    while (ok && !g_stop.load()) {
        struct pollfd p[2] = {{inner, POLLIN, 0}, {client, static_cast<short>(client_open ? POLLIN : 0), 0}};
        int r = poll(p, 2, k_relay_idle_ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        if (p[0].revents) {
            ssize_t n = recv(inner, buf, sizeof buf, 0);
            if (n <= 0 || !write_all(client, buf, static_cast<size_t>(n)))
                break;
        }
        if (client_open && p[1].revents) {
            ssize_t n = recv(client, buf, sizeof buf, 0);
            if (n <= 0) {
                client_open = false;
                shutdown(inner, SHUT_WR);
            } else if (!write_all(inner, buf, static_cast<size_t>(n))) {
                break;
            }
        }
    }
    if (inner >= 0)
        close(inner);
    close(client);
    g_relays.fetch_sub(1);
}

void hand_over(Pending &c)
{
    const Listener *target = nullptr;
    for (const Listener &l : g_listeners)
        if (l.inner.ss_family == c.family)
            target = &l;
    if (!target || g_relays.load() >= k_max_relays) {
        close(c.fd);
        return;
    }
    if (c.continued)
        drop_expect(c.buf);
    g_relays.fetch_add(1);
    try {
        std::thread(relay, c.fd, *target, std::move(c.buf)).detach();
    } catch (...) {
        g_relays.fetch_sub(1);
        close(c.fd);
    }
}

void front_loop()
{
    std::vector<Pending> pending;
    std::vector<struct pollfd> pfds;
    char buf[8192];
    while (!g_stop.load()) {
        pfds.clear();
        pfds.push_back({g_wake, POLLIN, 0});
        for (const Listener &l : g_listeners)
            pfds.push_back({l.pub, POLLIN, 0});
        const size_t first = pfds.size();
        auto now = Clock::now();
        int timeout = k_request_ms;
        for (const Pending &c : pending) {
            pfds.push_back({c.fd, POLLIN, 0});
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count();
            timeout = std::min<int>(timeout, static_cast<int>(std::max<long long>(0, left)));
        }
        int r = poll(pfds.data(), pfds.size(), timeout);
        if (r < 0 && errno != EINTR)
            break;
        now = Clock::now();
        std::vector<Pending> keep;
        keep.reserve(pending.size());
        for (size_t i = 0; i < pending.size(); i++) {
            Pending &c = pending[i];
            bool drop = false, whole = false;
            if (r > 0 && pfds[first + i].revents) {
                ssize_t n = recv(c.fd, buf, sizeof buf, 0);
                if (n > 0) {
                    c.buf.append(buf, static_cast<size_t>(n));
                    whole = request_complete(c.buf);
                    if (!whole)
                        answer_expect(c);
                    // Too large for a request the renderer takes: with its
                    // head in, the stack refuses it the proper way.
                    if (!whole && c.buf.size() > k_max_request) {
                        whole = c.buf.find("\r\n\r\n") != std::string::npos;
                        drop = !whole;
                    }
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    drop = true;
                }
            }
            if (whole)
                hand_over(c);
            else if (drop || now >= c.deadline)
                close(c.fd);
            else
                keep.push_back(std::move(c));
        }
        pending.swap(keep);
        for (size_t l = 0; r > 0 && l < g_listeners.size(); l++) {
            if (!pfds[1 + l].revents)
                continue;
            for (;;) {
                int fd = accept4(g_listeners[l].pub, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                if (pending.size() >= k_max_pending) {
                    close(pending.front().fd);
                    pending.erase(pending.begin());
                }
                pending.push_back({fd, g_listeners[l].inner.ss_family,
                                   now + std::chrono::milliseconds(k_request_ms), {}});
            }
        }
    }
    for (Pending &c : pending)
        close(c.fd);
}

} // namespace

int render_front_start(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_thread.joinable())
        return 0;
    g_listeners.clear();
    Listener l;
    if (take_over(AF_INET, UpnpGetServerPort(), &l))
        g_listeners.push_back(l);
    Listener l6;
    if (take_over(AF_INET6, UpnpGetServerPort6(), &l6))
        g_listeners.push_back(l6);
    if (g_listeners.empty())
        return -1;
    g_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g_stop = false;
    try {
        g_thread = std::thread(front_loop);
    } catch (...) {
        // The stack's numbers name the loopback listeners now: the public
        // sockets cannot be given back, so they stay open and unserved.
        return -1;
    }
    return 0;
}

void render_front_stop(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_thread.joinable())
        return;
    g_stop = true;
    uint64_t one = 1;
    ssize_t n = write(g_wake, &one, sizeof one);
    (void)n;
    g_thread.join();
    for (Listener &l : g_listeners)
        close(l.pub);
    g_listeners.clear();
    close(g_wake);
    g_wake = -1;
    // Relays end within one poll of seeing the stop.
    for (int i = 0; i < 200 && g_relays.load() > 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
