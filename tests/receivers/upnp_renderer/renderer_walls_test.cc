/*
 * renderer_walls_test.cc - the renderer against code of another user on
 * the box (a script host's user): the search port cannot be joined, and
 * the stack's inner loopback listeners take none of that user's
 * connections, while the front still hands them the link's requests.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "other_user.h"
#include "render_internal.h"
#include "renderer_net_util.h"
#include "socket_address.h"

namespace {

/* One of the script hosts' users, which the test's namespaces map. */
constexpr uid_t k_other_uid = 64031;

bool loopback(const sockaddr_storage &a)
{
    if (a.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in &>(a).sin_addr.s_addr) >> 24) == 127;
    return a.ss_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr);
}

/* The addresses of this process's listening stream sockets on loopback,
 * as "ADDR PORT". */
std::vector<std::string> loopback_listeners()
{
    std::vector<std::string> out;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        const int fd = atoi(e->d_name);
        if (fd <= 2 || fd == dirfd(d))
            continue;
        int value = 0;
        socklen_t len = sizeof value;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &len) != 0 || !value)
            continue;
        len = sizeof value;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &len) != 0 || value != SOCK_STREAM)
            continue;
        sockaddr_storage a{};
        len = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 || !loopback(a))
            continue;
        char text[INET6_ADDRSTRLEN] = "";
        unsigned short port = 0;
        if (a.ss_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in &>(a).sin_addr, text, sizeof text);
            port = ntohs(reinterpret_cast<sockaddr_in &>(a).sin_port);
        } else {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 &>(a).sin6_addr, text, sizeof text);
            port = ntohs(reinterpret_cast<sockaddr_in6 &>(a).sin6_port);
        }
        out.push_back(std::string(text) + " " + std::to_string(port));
    }
    closedir(d);
    return out;
}

/* What the other user does: "connect ADDR PORT" starts a connection and
 * keeps it; "states" tells each kept connection's TCP state; "ask ADDR
 * PORT" asks for the description and tells whether any answer came;
 * "shut ADDR PORT" sends the datagram that stops the stack's server;
 * "bind ADDR PORT" binds a datagram socket there with SO_REUSEADDR and
 * SO_REUSEPORT and keeps it. */
std::function<std::string(const std::string &)> other_user_acts()
{
    return [kept = std::vector<int>()](const std::string &request) mutable -> std::string {
        std::istringstream in(request);
        std::string verb, addr;
        unsigned short port = 0;
        in >> verb >> addr >> port;
        socklen_t len = 0;
        if (verb == "connect") {
            sockaddr_storage a = socket_address(addr, port, &len);
            int fd = socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return "no socket";
            if (connect(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 && errno != EINPROGRESS) {
                close(fd);
                return std::string("failed: ") + strerror(errno);
            }
            kept.push_back(fd);
            return "trying";
        }
        if (verb == "states") {
            std::string out;
            for (int fd : kept) {
                tcp_info info{};
                socklen_t n = sizeof info;
                if (!out.empty())
                    out += ",";
                if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &n) != 0)
                    out += "?";
                else
                    out += info.tcpi_state == TCP_ESTABLISHED ? "established"
                           : info.tcpi_state == TCP_SYN_SENT  ? "syn-sent"
                                                              : std::to_string(info.tcpi_state);
            }
            return out;
        }
        if (verb == "ask") {
            sockaddr_storage a = socket_address(addr, port, &len);
            int fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), len) != 0) {
                close(fd);
                return "not connected";
            }
            const char get[] = "GET /description.xml HTTP/1.1\r\nHost: box\r\n\r\n";
            ssize_t sent = send(fd, get, sizeof get - 1, MSG_NOSIGNAL);
            (void)sent;
            pollfd p{fd, POLLIN, 0};
            char c = 0;
            const bool answered = poll(&p, 1, 30000) == 1 && recv(fd, &c, 1, 0) == 1;
            close(fd);
            return answered ? "answered" : "refused";
        }
        if (verb == "shut") {
            sockaddr_storage a = socket_address(addr, port, &len);
            int fd = socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const char text[] = "ShutDown";
            bool sent = fd >= 0 && sendto(fd, text, sizeof text - 1, 0, reinterpret_cast<sockaddr *>(&a), len) ==
                                       static_cast<ssize_t>(sizeof text - 1);
            close(fd);
            return sent ? "sent" : "not sent";
        }
        if (verb == "bind") {
            sockaddr_storage a = socket_address(addr, port, &len);
            int fd = socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
            if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0) {
                std::string refused = errno == EADDRINUSE ? "refused" : std::string("failed: ") + strerror(errno);
                close(fd);
                return refused;
            }
            kept.push_back(fd);
            return "bound";
        }
        return "?";
    };
}

/* The stack's inner listeners are reached only through the front: a
 * connection of another user's to any of them is never let in, while the
 * link's requests pass through them. */
TEST_F(RendererOnNet, TheInnerListenersTakeNoOtherUser)
{
    const std::vector<std::string> listeners = loopback_listeners();
    ASSERT_FALSE(listeners.empty());
    OtherUser other(k_other_uid, other_user_acts());
    ASSERT_TRUE(other.started());
    for (const std::string &l : listeners)
        ASSERT_EQ(other.ask("connect " + l), "trying") << l;
    // A request of the link's, relayed through an inner listener after
    // the other user's connections began.
    std::string desc = tools().curl(renderer_base() + "/description.xml");
    EXPECT_NE(desc.find("uuid:ZuvoRender-1_0-100-23"), std::string::npos) << desc;
    std::string states;
    for (size_t i = 0; i < listeners.size(); i++)
        states += (i ? "," : "") + std::string("syn-sent");
    EXPECT_EQ(other.ask("states"), states);
}

/* The front (on the box's address, where code of the box reaches it too)
 * takes no connection of a script host of the box, and still serves the
 * link. */
TEST_F(RendererOnNet, TheFrontRefusesAScriptHostOfTheBox)
{
    OtherUser host(k_other_uid, other_user_acts());
    ASSERT_TRUE(host.started());
    EXPECT_EQ(host.ask(std::string("ask ") + UpnpTestNet::k_box_ip + " 49494"), "refused");
    std::string desc = tools().curl(renderer_base() + "/description.xml");
    EXPECT_NE(desc.find("uuid:ZuvoRender-1_0-100-23"), std::string::npos) << desc;
}

/* The datagrams of the socket, in all, that it dropped. */
uint32_t dropped(int fd)
{
    uint32_t mem[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof mem;
    return getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &len) == 0 ? mem[SK_MEMINFO_DROPS] : 0;
}

std::string address_text(int fd)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in &>(a).sin_addr, text, sizeof text);
        return std::string(text) + " " + std::to_string(ntohs(reinterpret_cast<sockaddr_in &>(a).sin_port));
    }
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 &>(a).sin6_addr, text, sizeof text);
    return std::string(text) + " " + std::to_string(ntohs(reinterpret_cast<sockaddr_in6 &>(a).sin6_port));
}

/* The stack's loopback datagram sockets (its server's stop among them) drop
 * the stop datagram of another user's, and the renderer serves on. */
TEST_F(RendererOnNet, TheStacksLoopbackDatagramSocketsTakeNoOtherUser)
{
    const std::vector<int> sockets = render_loopback_datagram_sockets();
    ASSERT_GE(sockets.size(), 3u); // the stack's stop, and discovery's two idle ones
    OtherUser other(k_other_uid, other_user_acts());
    ASSERT_TRUE(other.started());
    for (int fd : sockets) {
        SCOPED_TRACE(address_text(fd));
        const uint32_t before = dropped(fd);
        ASSERT_EQ(other.ask("shut " + address_text(fd)), "sent");
        EXPECT_TRUE(wait_for([&] { return dropped(fd) == before + 1; }));
    }
    std::string desc = tools().curl(renderer_base() + "/description.xml");
    EXPECT_NE(desc.find("uuid:ZuvoRender-1_0-100-23"), std::string::npos) << desc;
}

/* The search port is the renderer's alone: another user binds it on no
 * address, and searches from the link are still answered. */
TEST_F(RendererOnNet, TheSearchPortCannotBeJoined)
{
    OtherUser other(k_other_uid, other_user_acts());
    ASSERT_TRUE(other.started());
    for (const char *addr : {"0.0.0.0", UpnpTestNet::k_box_ip, "239.255.255.250", "127.0.0.1"})
        EXPECT_EQ(other.ask(std::string("bind ") + addr + " 1900"), "refused") << addr;
    std::string out = tools().discover_renderer();
    EXPECT_NE(out.find("uuid:ZuvoRender-1_0-100-23"), std::string::npos) << out;
}

} // namespace
