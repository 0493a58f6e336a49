/*
 * zuvo_decoder_http_test.cc - http:// addresses of the decoder library
 * against the test's own small HTTP server on loopback: a served file
 * plays and seeks like the local file, a server that never answers or
 * stalls cannot hold a caller longer than the network timeout, and a
 * redirect cannot lead to a local file.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "decoder_test_util.h"
#include "http_test_server.h"
#include "wait_for.h"

using namespace dectest;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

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
    HttpTestServer server(HttpTestServer::Mode::Serve, file_bytes(file));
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
    HttpTestServer server(HttpTestServer::Mode::Silent, "");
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
    HttpTestServer server(HttpTestServer::Mode::Stall, file_bytes(file));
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
        HttpTestServer server(HttpTestServer::Mode::Redirect, target);
        EXPECT_LT(AudioCodecOpen(server.url("song.flac").c_str(), nullptr, nullptr, 0), 0);
    }
}

}  // namespace
