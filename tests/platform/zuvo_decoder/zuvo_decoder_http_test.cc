/*
 * zuvo_decoder_http_test.cc - http:// addresses of the decoder library
 * against a small HTTP server run by the test on loopback: a served file
 * plays and seeks like the local file, a server that never answers or
 * stalls cannot hold a caller longer than the network timeout, and a
 * redirect cannot lead to a local file.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "decoder_test_util.h"
#include "wait_for.h"

using namespace dectest;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

/* One-file HTTP server: every request gets the same answer, by mode. */
class TinyHttp {
public:
    enum class Mode {
        Serve,     // the file, with byte ranges
        Silent,    // accepts and never answers
        Stall,     // headers and the first 256 KiB, then nothing; no ranges
        Redirect,  // 302 to the given location
    };

    TinyHttp(Mode mode, std::string content) : mode_(mode), content_(std::move(content))
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~TinyHttp()
    {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        if (acceptor_.joinable())
            acceptor_.join();
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (int c : clients_)
                shutdown(c, SHUT_RDWR);
        }
        for (auto &t : workers_)
            t.join();
        for (int c : clients_)
            close(c);
        close(fd_);
    }

    std::string url(const std::string &name) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }
    int port() const { return port_; }

private:
    void accept_loop()
    {
        while (!stop_) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            std::lock_guard<std::mutex> lock(mu_);
            clients_.push_back(c);
            workers_.emplace_back([this, c] { answer(c); });
        }
    }

    void send_all(int c, const char *p, size_t n)
    {
        while (n > 0) {
            ssize_t w = send(c, p, n, MSG_NOSIGNAL);
            if (w <= 0)
                return;
            p += w;
            n -= static_cast<size_t>(w);
        }
    }

    void hold(int c)
    {
        char b;
        while (recv(c, &b, 1, 0) > 0) {
        }
    }

    void answer(int c)
    {
        std::string req;
        char buf[1024];
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            req.append(buf, static_cast<size_t>(n));
        }
        if (mode_ == Mode::Silent) {
            hold(c);
        } else if (mode_ == Mode::Redirect) {
            std::string r = "HTTP/1.1 302 Found\r\nLocation: " + content_ +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send_all(c, r.data(), r.size());
        } else {
            size_t from = 0;
            size_t at = req.find("Range: bytes=");
            if (at != std::string::npos && mode_ == Mode::Serve)
                from = std::min<size_t>(std::stoul(req.substr(at + 13)), content_.size());
            std::string h = from ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
                                       "-" + std::to_string(content_.size() - 1) + "/" +
                                       std::to_string(content_.size()) + "\r\n"
                                 : "HTTP/1.1 200 OK\r\n";
            h += "Content-Length: " + std::to_string(content_.size() - from) + "\r\n";
            if (mode_ == Mode::Serve)
                h += "Accept-Ranges: bytes\r\n";
            h += "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
            send_all(c, h.data(), h.size());
            size_t n = content_.size() - from;
            if (mode_ == Mode::Stall)
                n = std::min<size_t>(n, 262144);
            send_all(c, content_.data() + from, n);
            if (mode_ == Mode::Stall)
                hold(c);
        }
        std::lock_guard<std::mutex> lock(mu_);
        shutdown(c, SHUT_RDWR);
    }

    Mode mode_;
    std::string content_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<int> clients_;
    std::vector<std::thread> workers_;
};

std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class HttpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qvInitAllFileHandle(); }
    static void TearDownTestSuite() { QvCloseAllFileHandle(); }
};

TEST_F(HttpTest, ServedFilePlaysAndSeeksLikeTheLocalFile)
{
    const std::string file = fixture("flac-44100-16-stereo.flac");
    const std::string ref = ffmpeg_s32(file);
    ASSERT_FALSE(ref.empty());
    TinyHttp server(TinyHttp::Mode::Serve, file_bytes(file));
    ASSERT_GT(server.port(), 0);
    const std::string url = server.url("song.flac");

    media_info_block *b = nullptr;
    ASSERT_EQ(GetAudioMediaInfo(url.c_str(), &b), 1);
    EXPECT_EQ(b->sample_rate, 44100);
    EXPECT_EQ(b->duration, 2);
    EXPECT_STREQ(b->title, "Plain Title");
    for (char *t : {b->title, b->artist, b->album, b->genre, b->year, b->comment, b->disc, b->track})
        free(t);
    free(b);

    EXPECT_TRUE(decode_file(url) == ref);

    int h = AudioCodecOpen(url.c_str(), nullptr, nullptr, 0);
    ASSERT_GT(h, 0);
    ASSERT_EQ(AudioCodecSeek(h, 1000.0), 0);
    char buf[kBlock];
    ASSERT_EQ(AudioCodecRead(h, buf, kBlock), kBlock);
    EXPECT_EQ(std::memcmp(buf, ref.data() + 44100 * 8, kBlock), 0);
    AudioCodecClose(h);
}

TEST_F(HttpTest, ServerThatNeverAnswersFailsWithinTheTimeout)
{
    TinyHttp server(TinyHttp::Mode::Silent, "");
    const auto t0 = Clock::now();
    EXPECT_LT(AudioCodecOpen(server.url("song.flac").c_str(), nullptr, nullptr, 0), 0);
    const double took = seconds_since(t0);
    EXPECT_GE(took, 4.0);
    // given up by its own 5 s wait (a slow machine only adds to it), not hung
    EXPECT_LT(took, std::chrono::duration<double>(slow_bound(std::chrono::seconds(5))).count());
}

TEST_F(HttpTest, CloseCutsABlockedReadShort)
{
    const std::string file = fixture("wav-44100-16-stereo.wav");
    TinyHttp server(TinyHttp::Mode::Stall, file_bytes(file));
    int h = AudioCodecOpen(server.url("song.wav").c_str(), nullptr, nullptr, 0);
    ASSERT_GT(h, 0);
    std::atomic<bool> reader_done{false};
    std::thread reader([&] {
        read_all(h);  // blocks once the served part is used up
        reader_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_FALSE(reader_done.load());
    const auto t0 = Clock::now();
    EXPECT_EQ(AudioCodecClose(h), 0);
    reader.join();
    EXPECT_LT(seconds_since(t0), 1.0);
}

TEST_F(HttpTest, RedirectCannotReachLocalFiles)
{
    const std::string file = fixture("flac-44100-16-stereo.flac");
    for (const std::string &target : {"file://" + file, "file:" + file, std::string("https://127.0.0.1:1/x")}) {
        SCOPED_TRACE(target);
        TinyHttp server(TinyHttp::Mode::Redirect, target);
        EXPECT_LT(AudioCodecOpen(server.url("song.flac").c_str(), nullptr, nullptr, 0), 0);
    }
}

}  // namespace
