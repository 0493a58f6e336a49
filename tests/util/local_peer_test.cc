/*
 * The owner of a local peer's socket, as the doors ask it: a connection
 * from a script host's user over any loopback address or the box's own
 * address (IPv4, IPv6, IPv4 through a dual-stack listener) is told as
 * that user's, the daemon's own user as its own.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>

#include "local_peer.h"
#include "other_user.h"
#include "run_command.h"
#include "socket_address.h"

namespace {

/* "ADDR PORT": connects there (and keeps the connection). */
std::string connect_to(const std::string &request)
{
    std::istringstream in(request);
    std::string addr;
    unsigned short port = 0;
    in >> addr >> port;
    socklen_t len = 0;
    sockaddr_storage a = socket_address(addr, port, &len);
    // The family comes from the filled-in address, so the same code opens an IPv4 or an IPv6
    // socket. The descriptor is not closed here, because the far end must still be there when its
    // owner is looked up.
    int fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), len) == 0 ? "connected" : "failed";
}

// Listens on a port the kernel picks. A set-up that fails leaves port at 0, which the test checks
// before it connects.
struct Listener {
    int fd = -1;
    unsigned short port = 0;
    Listener(const char *addr, bool v6only = true)
    {
        socklen_t len = 0;
        sockaddr_storage a = socket_address(addr, 0, &len);
        fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int flag = v6only ? 1 : 0;
        if (a.ss_family == AF_INET6)
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd, 8) != 0)
            return;
        // Port 0 was bound, so the real port number is known only by asking the socket afterwards.
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in &>(a).sin_port
                                            : reinterpret_cast<sockaddr_in6 &>(a).sin6_port);
    }
    ~Listener() { close(fd); }
};

TEST(LocalPeer, TheOwnerOfTheFarEndIsTold)
{
    shell_output("/sbin/ip addr add 198.51.100.9/24 dev lo 2>&1");
    const uid_t script_uid = tq58::k_script_uid_first + 7;
    OtherUser host(script_uid, connect_to);
    ASSERT_TRUE(host.started());
    struct {
        const char *listen;
        bool v6only;
        const char *to;
    } cases[] = {
        {"127.0.0.1", true, "127.0.0.1"},
        {"0.0.0.0", true, "127.3.4.5"},
        {"0.0.0.0", true, "198.51.100.9"},
        {"::1", true, "::1"},
        {"::", false, "127.0.0.1"},
        {"::", false, "::1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.listen) + " <- " + c.to);
        Listener l(c.listen, c.v6only);
        ASSERT_NE(l.port, 0);
        // Both users connect to the same listener in turn, so a different answer can come only
        // from the owner of the far end.
        for (bool as_script : {true, false}) {
            const std::string where = std::string(c.to) + " " + std::to_string(l.port);
            if (as_script)
                ASSERT_EQ(host.ask(where), "connected");
            else
                ASSERT_EQ(connect_to(where), "connected");
            // The kernel completes the connection into the listen queue, so connecting first and
            // accepting afterwards in one thread does not block.
            int fd = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(fd, 0);
            // A start value that is neither expected uid, so a lookup that leaves it unwritten
            // shows up.
            uid_t uid = 12345;
            EXPECT_EQ(tq58::local_peer_uid(fd, &uid), 1);
            EXPECT_EQ(uid, as_script ? script_uid : geteuid());
            EXPECT_EQ(tq58::peer_is_local_script(fd), as_script);
            close(fd);
        }
    }
}

TEST(LocalPeer, NotAConnectedStreamSocketCannotBeTold)
{
    uid_t uid = 0;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(tq58::local_peer_uid(fd, &uid), -1);
    close(fd);
    // A listening socket is a stream socket but has no far end, so it must be answered with -1
    // like the datagram socket above.
    Listener l("127.0.0.1");
    EXPECT_EQ(tq58::local_peer_uid(l.fd, &uid), -1);
}

} // namespace
