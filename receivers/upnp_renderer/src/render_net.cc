/*
 * render_net.cc - small pieces the renderer's doors share: finding the
 * stack's sockets among the process's descriptors, putting a socket of the
 * renderer's under one of the stack's descriptor numbers, keeping the
 * stack's inner loopback sockets to the renderer's own use, reading the
 * headers of a message of CR LF lines, comparing and recognising
 * addresses, the SERVER and DATE texts of the answers the renderer
 * gives in the stack's place, and giving memory back after a burst.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <upnpconfig.h>

#include "http_head.h"
#include "net_util.h"
#include "render_internal.h"

namespace {

/* The process's sockets of `type` that `wanted` takes, given each one's
 * own address, in the order of their descriptors. */
template <class Wanted> std::vector<int> own_sockets(int type, Wanted wanted)
{
    std::vector<int> found;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return found;
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long n = std::strtol(e->d_name, &end, 10);
        if (!end || *end || n < 0 || n == dirfd(d))
            continue;
        const int fd = static_cast<int>(n);
        int value = 0;
        socklen_t len = sizeof value;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &len) != 0 || value != type)
            continue;
        sockaddr_storage a{};
        len = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            continue;
        if (wanted(fd, a))
            found.push_back(fd);
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace

std::vector<int> render_stack_sockets(int type, int family, unsigned short port, bool listening)
{
    if (port == 0)
        return {};
    return own_sockets(type, [&](int fd, const sockaddr_storage &a) {
        int value = 0;
        socklen_t len = sizeof value;
        if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &len) != 0 || value != family)
            return false;
        len = sizeof value;
        if (listening && (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &len) != 0 || !value))
            return false;
        unsigned short p = family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in &>(a).sin_port)
                                             : ntohs(reinterpret_cast<const sockaddr_in6 &>(a).sin6_port);
        return p == port;
    });
}

namespace {

/* The stack's inner sockets listen on loopback, where every process of the
 * box could reach them past the front and its bounds (script hosts
 * included). The renderer's own connections to them carry this mark, which
 * a socket gets only from a process with CAP_NET_ADMIN, and the inner
 * sockets take a new connection or a datagram only when it carries it. */
constexpr uint32_t k_inner_mark = 0x54513538;

/* A stream socket: a connection's first segment (SYN without ACK) must
 * carry the mark; the rest of a connection that was let in passes (a
 * reset the kernel sends for a closed socket carries no mark). The filter
 * sees the TCP header at its start. */
sock_filter k_inner_stream_code[] = {
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x02, 0, 4),
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x10, 3, 0),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_MARK)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k_inner_mark, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, 0),
    BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),
};
/* A datagram socket: every datagram must carry the mark. */
sock_filter k_inner_datagram_code[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_MARK)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k_inner_mark, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),
    BPF_STMT(BPF_RET | BPF_K, 0),
};

bool admit_marked_only(int fd, int type)
{
    sock_fprog prog{};
    if (type == SOCK_STREAM) {
        prog.len = sizeof k_inner_stream_code / sizeof k_inner_stream_code[0];
        prog.filter = k_inner_stream_code;
    } else {
        prog.len = sizeof k_inner_datagram_code / sizeof k_inner_datagram_code[0];
        prog.filter = k_inner_datagram_code;
    }
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}

bool mark(int fd)
{
    const uint32_t m = k_inner_mark;
    return setsockopt(fd, SOL_SOCKET, SO_MARK, &m, sizeof m) == 0;
}

/* Whether this process can mark its sockets and filter by the mark; when
 * it cannot, the inner sockets stay open to all, and it says so once. */
bool inner_sockets_walled()
{
    static const bool walled = [] {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        bool ok = mark(fd) && admit_marked_only(fd, SOCK_DGRAM);
        int err = errno;
        close(fd);
        if (!ok)
            std::fprintf(stderr, "Renderer: its inner loopback sockets are open to every local user (%s)\n",
                         std::strerror(err));
        return ok;
    }();
    return walled;
}

} // namespace

std::vector<int> render_loopback_datagram_sockets(void)
{
    return own_sockets(SOCK_DGRAM, [](int, const sockaddr_storage &a) {
        return (a.ss_family == AF_INET &&
                (ntohl(reinterpret_cast<const sockaddr_in &>(a).sin_addr.s_addr) >> 24) == IN_LOOPBACKNET) ||
               (a.ss_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr));
    });
}

bool render_wall_inner(int fd, int type)
{
    return inner_sockets_walled() && admit_marked_only(fd, type);
}

void render_unwall_inner(int fd)
{
    int unused = 0;
    setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused);
}

int render_inner_peer_socket(int family, int type)
{
    int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd >= 0 && inner_sockets_walled() && !mark(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

int render_loopback_socket(int family, int type, sockaddr_storage *addr, socklen_t *len)
{
    int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (inner_sockets_walled() && !admit_marked_only(fd, type)) {
        close(fd);
        return -1;
    }
    sockaddr_storage a{};
    socklen_t n;
    if (family == AF_INET) {
        auto &v4 = reinterpret_cast<sockaddr_in &>(a);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        n = sizeof v4;
    } else {
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(a);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        n = sizeof v6;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), n) != 0 ||
        (type == SOCK_STREAM && listen(fd, 128) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr *>(addr), &n) != 0) {
        close(fd);
        return -1;
    }
    *len = n;
    return fd;
}

int render_take_socket_number(int fd, int replacement)
{
    int taken = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (taken < 0)
        return -1;
    if (dup3(replacement, fd, O_CLOEXEC) < 0) {
        close(taken);
        return -1;
    }
    close(replacement);
    return taken;
}

bool render_header(const std::string &text, const char *name, std::string *value)
{
    return http_header_find(text, name, value) != std::string::npos;
}

/* True for an address of this box (any interface). */
bool render_own_address(const sockaddr_storage &a)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return true; // unknown: treated as the box's
    bool own = false;
    for (ifaddrs *i = list; i && !own; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == a.ss_family) {
            sockaddr_storage s{};
            std::memcpy(&s, i->ifa_addr, a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
            own = same_ip_address(&s, &a);
        }
    freeifaddrs(list);
    return own;
}

std::string render_server_text()
{
    struct utsname u;
    std::string os = uname(&u) == 0 ? std::string(u.sysname) + "/" + u.release : "Linux";
    return os + ", UPnP/1.0, Portable SDK for UPnP devices/" + UPNP_VERSION_STRING;
}

std::string render_http_date()
{
    char text[64];
    std::time_t now = std::time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

namespace {

/* Work on this many bytes in all since the memory last went back is
 * owed: the allocator keeps what such work freed (in the arenas of the
 * stack's workers, the relays and the sender) unless it is asked to give
 * it back, after one large buffer as after a burst of small ones (the
 * stack's parser makes a node of every element it reads). */
constexpr size_t k_note_min = 64 * 1024;
/* The memory goes back once nothing was noted for this long. */
constexpr long long k_quiet_ms = 1000;

std::atomic<bool> g_trim_owed{false};
std::atomic<size_t> g_noted{0}; /* bytes noted since the memory last went back */
std::atomic<long long> g_last_note_ms{0};

long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}

void render_memory_note(size_t bytes)
{
    if (bytes == 0)
        return;
    if (g_noted.fetch_add(bytes) + bytes < k_note_min)
        return;
    g_last_note_ms.store(now_ms());
    g_trim_owed.store(true);
}

int render_memory_settle(void)
{
    if (!g_trim_owed.load())
        return -1;
    const long long quiet = now_ms() - g_last_note_ms.load();
    if (quiet < k_quiet_ms)
        return static_cast<int>(k_quiet_ms - quiet);
    g_trim_owed.store(false);
    g_noted.store(0);
    malloc_trim(0);
    return -1;
}
