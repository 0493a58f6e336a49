/*
 * http_range_test.cc - the engine asks an HTTP server itself whether a
 * stream can be read from an offset: a server of the test's own on
 * loopback answers each ranged request with the status line it is given
 * (or with nothing), and keeps the request it got.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "http_range.h"
#include "http_test_server.h"

namespace {

using Mode = HttpTestServer::Mode;

TEST(HttpRange, OnlyPartialContentCountsAsSeekable)
{
    const struct {
        const char *reply;
        int status;
        bool seekable;
    } cases[] = {
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1-9/10\r\n\r\n123456789", 206, true},
        {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 200, false},
        {"HTTP/1.1 416 Range Not Satisfiable\r\n\r\n", 416, false},
        {"not http at all\r\n\r\n", -1, false},
        {"", -1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        HttpTestServer s(Mode::Reply, c.reply);
        ASSERT_GT(s.port(), 0);
        EXPECT_EQ(http_range_status(s.url("/music/a.flac?x=1").c_str(), 5000), c.status);
        EXPECT_EQ(http_can_read_from_offset(s.url("/a.flac").c_str(), 5000), c.seekable);
    }
}

TEST(HttpRange, AsksForTheResourceFromAnOffset)
{
    HttpTestServer s(Mode::Reply, "HTTP/1.1 206 Partial Content\r\n\r\n");
    ASSERT_EQ(http_range_status(s.url("/music/a%20b.flac?id=7").c_str(), 5000), 206);
    const std::string req = s.request(0);
    EXPECT_EQ(req.rfind("GET /music/a%20b.flac?id=7 HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("\r\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nRange: bytes=1-\r\n"), std::string::npos) << req;
}

/* A connection of the test's own with a request sent on it, held open
 * until the object goes (a stream the server is busy with). */
class HeldConnection {
public:
    explicit HeldConnection(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string req = "GET /a.flac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
              send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    }
    ~HeldConnection()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

TEST(HttpRange, ASilentOrBusyServerIsNotWaitedForBeyondTheTimeout)
{
    HttpTestServer silent(Mode::Silent, "");
    // A server busy with a stream that stays open: the question waits in
    // its queue of connections.
    HttpTestServer busy(Mode::Serve, std::string(1000, 'x'), {.one_at_a_time = true});
    HeldConnection stream(busy.port());
    ASSERT_TRUE(stream.ok());
    ASSERT_FALSE(busy.request(0).empty());
    for (HttpTestServer *s : {&silent, &busy}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(http_range_status(s->url("/a.flac").c_str(), 300), -1);
        // Bounds a hang only: the answer is "cannot seek" either way.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
}

/* A redirect on the same scheme is followed to where the resource is, a
 * few times at most; one to anything but http:// is not. */
TEST(HttpRange, RedirectsAreFollowedAFewTimes)
{
    HttpTestServer target(Mode::Serve, std::string(1000, 'x'));
    HttpTestServer once(Mode::Redirect, target.url("/b.flac"));
    EXPECT_EQ(http_range_status(once.url("/a.flac").c_str(), 5000), 206);
    EXPECT_EQ(target.request(0).rfind("GET /b.flac HTTP/1.1\r\n", 0), 0u) << target.request(0);
    EXPECT_NE(target.request(0).find("\r\nRange: bytes=1-\r\n"), std::string::npos);

    HttpTestServer path_only(Mode::Redirect, "/elsewhere.flac");
    EXPECT_EQ(http_range_status(path_only.url("/a.flac").c_str(), 5000), 302);
    EXPECT_EQ(path_only.request(3).rfind("GET /elsewhere.flac ", 0), 0u) << "a path on the same server";
    EXPECT_EQ(path_only.requests().size(), 4u) << "the first request and three redirects";

    HttpTestServer twice(Mode::Redirect, once.url("/a.flac"));
    HttpTestServer thrice(Mode::Redirect, twice.url("/a.flac"));
    EXPECT_EQ(http_range_status(thrice.url("/a.flac").c_str(), 5000), 206);

    for (const char *elsewhere : {"https://127.0.0.1:1/a.flac", "file:///etc/passwd", ""}) {
        HttpTestServer s(Mode::Redirect, elsewhere);
        EXPECT_EQ(http_range_status(s.url("/a.flac").c_str(), 5000), 302) << elsewhere;
    }
}

/* In a child of its own user, mount and network namespaces (so nothing of
 * the machine is touched, however the test is run): loopback up, a name
 * server on it that never answers, and the resolver pointed at it with a
 * wait of 30 s. The question about a URL with a host name must still keep
 * to its limit. Exit status: 0 kept, 1 not kept, 2 the world could not be
 * made, 3 a lookup did not hang in it. */
int lookup_in_a_silent_world()
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0)
        return 2;
    auto put = [](const char *file, const std::string &text) {
        int fd = open(file, O_WRONLY | O_CLOEXEC);
        bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0)
            close(fd);
        return ok;
    };
    if (!put("/proc/self/setgroups", "deny") ||
        !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return 2;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &lo) != 0)
        return 2;
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (ioctl(s, SIOCSIFFLAGS, &lo) != 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return 2;
    const std::string dir = testing::TempDir();
    const std::string resolv = dir + "/resolv-" + std::to_string(getpid());
    const std::string nss = dir + "/nsswitch-" + std::to_string(getpid());
    FILE *f = std::fopen(resolv.c_str(), "w");
    FILE *g = std::fopen(nss.c_str(), "w");
    if (!f || !g)
        return 2;
    std::fputs("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n", f);
    std::fputs("hosts: files dns\n", g);
    std::fclose(f);
    std::fclose(g);
    const bool mounted = mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0 &&
                         mount(nss.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0;
    unlink(resolv.c_str());
    unlink(nss.c_str());
    if (!mounted)
        return 2;

    const auto start = std::chrono::steady_clock::now();
    const int status = http_range_status("http://tq58-media.test:8000/a.flac", 300);
    const auto took = std::chrono::steady_clock::now() - start;
    // The edge: a lookup of its own, which must still be waiting.
    std::atomic<bool> done{false};
    std::thread([&done] {
        addrinfo *list = nullptr;
        if (getaddrinfo("tq58-other.test", "80", nullptr, &list) == 0)
            freeaddrinfo(list);
        done = true;
    }).detach();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (done)
        return 3;
    return status == -1 && took < std::chrono::seconds(5) ? 0 : 1;
}

/* The time limit holds for the question as a whole, a name lookup that
 * does not come back included. */
TEST(HttpRange, AHangingNameLookupIsBoundedByTheTimeout)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(lookup_in_a_silent_world());
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_NE(WEXITSTATUS(st), 2) << "the test's own world could not be made";
    ASSERT_NE(WEXITSTATUS(st), 3) << "a lookup did not hang in the test's world";
    EXPECT_EQ(WEXITSTATUS(st), 0) << "the question waited for the lookup";
}

TEST(HttpRange, OnlyHttpAddressesAreAsked)
{
    for (const char *url : {"/tmp/udisk0/a.flac", "https://127.0.0.1:1/a.flac", "file:///etc/passwd",
                            "http://", "http://[::1/a", "http://host/a b"})
        EXPECT_EQ(http_range_status(url, 1000), -1) << url;
}

} // namespace
