/*
 * http_range_test.cc - the engine asks an HTTP server itself whether a
 * stream can be read from an offset: a server of the test's own on
 * loopback answers each ranged request with the status line it is given
 * (or with nothing), and keeps the request it got.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "http_range.h"

namespace {

/* Answers one connection with `reply` ("" closes it unanswered, "hold"
 * answers nothing and keeps it open until the test ends). */
class OneShotServer {
public:
    explicit OneShotServer(std::string reply) : reply_(std::move(reply))
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~OneShotServer()
    {
        if (fd_ >= 0)
            shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    int port() const { return port_; }
    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    /* What the client sent (complete once the client is done). */
    std::string request()
    {
        if (thread_.joinable())
            thread_.join();
        return request_;
    }

private:
    void serve()
    {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        char buf[1024];
        while (request_.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            request_.append(buf, static_cast<size_t>(n));
        }
        if (reply_ == "hold") {
            // Until the client gives up and closes its end.
            while (recv(c, buf, sizeof buf, 0) > 0) {
            }
        } else if (!reply_.empty()) {
            ssize_t n = send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            (void)n;
        }
        close(c);
    }

    std::string reply_;
    std::string request_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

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
        OneShotServer a(c.reply);
        ASSERT_GT(a.port(), 0);
        EXPECT_EQ(http_range_status(a.url("/music/a.flac?x=1").c_str(), 5000), c.status);
        OneShotServer b(c.reply);
        EXPECT_EQ(http_can_read_from_offset(b.url("/a.flac").c_str(), 5000), c.seekable);
    }
}

TEST(HttpRange, AsksForTheResourceFromAnOffset)
{
    OneShotServer s("HTTP/1.1 206 Partial Content\r\n\r\n");
    ASSERT_EQ(http_range_status(s.url("/music/a%20b.flac?id=7").c_str(), 5000), 206);
    const std::string req = s.request();
    EXPECT_EQ(req.rfind("GET /music/a%20b.flac?id=7 HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("\r\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nRange: bytes=1-\r\n"), std::string::npos) << req;
}

TEST(HttpRange, ASilentServerIsNotWaitedForBeyondTheTimeout)
{
    OneShotServer s("hold");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(http_range_status(s.url("/a.flac").c_str(), 300), -1);
    // Bounds a hang only: the answer is "cannot seek" either way.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(HttpRange, OnlyHttpAddressesAreAsked)
{
    for (const char *url : {"/tmp/udisk0/a.flac", "https://127.0.0.1:1/a.flac", "file:///etc/passwd",
                            "http://", "http://[::1/a", "http://host/a b"})
        EXPECT_EQ(http_range_status(url, 1000), -1) << url;
}

} // namespace
