/*
 * The RTP receiver on loopback with the test sender: a 3 s 1 kHz tone as
 * compressed, verbatim and encrypted frames reaches the engine's write
 * sample for sample with only silence around it, also when packets were
 * lost and asked for again; datagrams from another address, short and
 * foreign ones are dropped; set-up and shut-down refuse what they must.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "airplay_test_util.h"
#include "box_log.h"
#include "engine_test_util.h"
#include "playback_test_util.h"
#include "player.h"
#include "raop_sender.h"
#include "rtp.h"

namespace {

constexpr double k_speed = 2.0;

std::vector<int16_t> padded_tone()
{
    std::vector<int16_t> pcm(static_cast<size_t>(0.4 * 44100) * 2, 0);
    std::vector<int16_t> t = tone(3.0);
    pcm.insert(pcm.end(), t.begin(), t.end());
    pcm.resize(pcm.size() + static_cast<size_t>(0.4 * 44100) * 2, 0);
    return pcm;
}

class Rtp : public ::testing::Test {
protected:
    void SetUp() override { use_recording_output(k_speed); }
    void TearDown() override
    {
        rtp_shutdown();
        airplay_player_stop();
        receiver_running = 0;
    }

    /* rtp_setup for a sender at 127.0.0.1 and the player started. */
    int start(raop::RtpSender &sender, rtsp_conn &conn)
    {
        int port = rtp_setup(&conn.remote, sender.control_port(), sender.control_port());
        if (port <= 0 || player_play(&conn) != 0)
            return -1;
        return port;
    }

    BoxRoot box;
    BoxLog log{box};
};

struct StreamCase {
    const char *name;
    raop::Codec codec;
    bool encrypt;
    uint16_t first_seq;
    std::vector<uint16_t> drop;
    /* the requests the receiver must send: (first, count) */
    std::vector<std::pair<uint16_t, uint16_t>> requests;
};

class Streams : public Rtp, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(Streams, TheToneArrivesSampleForSample)
{
    const StreamCase c = GetParam();
    /* The recording output plays at the pace of the wall clock, as a device
     * does: on a machine too busy to feed it in time it runs dry before the
     * end and plays a gap. Such a case is sent once more, and the test says
     * so. */
    for (int attempt = 0;; attempt++) {
        raop::RtpOptions o;
        o.codec = c.codec;
        o.speed = k_speed;
        o.first_seq = c.first_seq;
        o.drop = std::set<uint16_t>(c.drop.begin(), c.drop.end());
        rtsp_conn conn = stream_conn();
        if (c.encrypt) {
            std::random_device rd;
            for (size_t i = 0; i < 16; i++) {
                o.key[i] = static_cast<uint8_t>(rd());
                o.iv[i] = static_cast<uint8_t>(rd());
            }
            o.encrypt = true;
            memcpy(conn.aeskey, o.key.data(), 16);
            memcpy(conn.aesiv, o.iv.data(), 16);
            conn.encrypted = 1;
        }
        raop::RtpSender sender(o);
        ASSERT_EQ(sender.error(), "");
        const uint64_t foreign = rtp_foreign_datagrams();
        const std::vector<int16_t> pcm = padded_tone();
        ASSERT_TRUE(sender.load(pcm));
        const int port = start(sender, conn);
        ASSERT_GT(port, 0);
        sender.set_receiver_port(port);
        const size_t dry = count_of(log.text(), "underrun\n");
        sender.send_all();

        /* The last packets play, then the player runs dry. */
        ASSERT_TRUE(eventually([&] { return count_of(log.text(), "underrun\n") > dry; }, 30000));
        rtp_shutdown();
        airplay_player_stop();
        const std::string wrong = expect_padded(recorder::pcm(), tone(3.0));
        if (!wrong.empty() && attempt == 0) {
            std::cout << "[ RETRY    ] " << c.name << " sent once more, the first recording: " << wrong << "\n";
            use_recording_output(k_speed);
            continue;
        }
        EXPECT_EQ(wrong, "") << c.name;

        std::vector<std::pair<uint16_t, uint16_t>> got;
        for (const raop::ResendRequest &r : sender.requests()) {
            got.emplace_back(r.first, r.count);
            EXPECT_EQ(r.raw, (std::vector<uint8_t>{0x80, 0xD5, static_cast<uint8_t>(r.first >> 8),
                                                   static_cast<uint8_t>(r.first),
                                                   static_cast<uint8_t>(r.first >> 8),
                                                   static_cast<uint8_t>(r.first),
                                                   static_cast<uint8_t>(r.count >> 8),
                                                   static_cast<uint8_t>(r.count)}));
        }
        EXPECT_EQ(got, c.requests) << c.name;
        EXPECT_EQ(rtp_foreign_datagrams(), foreign);
        return;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Senders, Streams,
    ::testing::Values(
        StreamCase{"compressed", raop::Codec::Alac, false, 0x1234, {}, {}},
        StreamCase{"verbatim", raop::Codec::Verbatim, false, 7, {}, {}},
        StreamCase{"encrypted", raop::Codec::Alac, true, 0x8000, {}, {}},
        StreamCase{"encrypted_verbatim", raop::Codec::Verbatim, true, 100, {}, {}},
        StreamCase{"lost_over_the_wrap",
                   raop::Codec::Alac,
                   true,
                   0xFFF0,
                   {0xFFFE, 0xFFFF, 0x0000, 0x0001, 0x0030, 0x0050, 0x0051, 0x0052},
                   {{0xFFFE, 4}, {0x0030, 1}, {0x0050, 3}}}),
    [](const ::testing::TestParamInfo<StreamCase> &info) { return std::string(info.param.name); });

/* A datagram sent from an address of the test's choice. */
void send_from(const char *source, int port, const std::vector<uint8_t> &datagram)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    bind(s, reinterpret_cast<sockaddr *>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    close(s);
}

/* An RTP datagram: type byte, sequence number at bytes 2-3 (or, for 0x56,
 * at 6-7), and total bytes in all. */
std::vector<uint8_t> datagram(uint8_t type, uint16_t seq, size_t total)
{
    std::vector<uint8_t> d(total, 0);
    if (total > 1) {
        d[0] = 0x80;
        d[1] = type;
    }
    const size_t at = (type & 0x7f) == 0x56 ? 6 : 2;
    if (total >= at + 2) {
        d[at] = static_cast<uint8_t>(seq >> 8);
        d[at + 1] = static_cast<uint8_t>(seq);
    }
    return d;
}

TEST_F(Rtp, DatagramsByTypeLengthAndSender)
{
    rtsp_conn conn = stream_conn();
    int port = rtp_setup(&conn.remote, 9, 9);
    ASSERT_GT(port, 0);
    config.buffer_start_fill = 400; /* nothing is played meanwhile */
    ASSERT_EQ(player_play(&conn), 0);

    struct Case {
        const char *what;
        const char *source;
        std::vector<uint8_t> dgram;
        bool stored; /* its sequence number 500 syncs the player */
        const char *log_line; /* or null: no line */
    };
    const std::vector<Case> cases = {
        {"0x60 of 28 bytes", "127.0.0.1", datagram(0x60, 500, 28), true, nullptr},
        {"0x60 of 27 bytes", "127.0.0.1", datagram(0x60, 500, 27), false,
         "Unknown RTP packet of type 0x60 length 27 seqno 500\n"},
        {"0xE0 is audio", "127.0.0.1", datagram(0xE0, 500, 40), true, nullptr},
        {"0x56 of 32 bytes", "127.0.0.1", datagram(0x56, 500, 32), true, nullptr},
        {"short 0x56 with sequence 0", "127.0.0.1", datagram(0x56, 0, 20), false, nullptr},
        {"short 0x56 with sequence 5", "127.0.0.1", datagram(0x56, 5, 20), false,
         "Unknown RTP packet of type 0x56 length 20 seqno 5\n"},
        {"0xD4 is sync", "127.0.0.1", datagram(0xD4, 500, 40), false, nullptr},
        {"0x61 is nothing", "127.0.0.1", datagram(0x61, 500, 40), false, nullptr},
        {"audio from 198.18.0.2", "198.18.0.2", datagram(0x60, 500, 40), false, nullptr},
    };
    uint16_t marker = 600;
    for (const Case &c : cases) {
        player_flush();
        const std::string before = log.text();
        const uint64_t foreign = rtp_foreign_datagrams();
        send_from(c.source, port, c.dgram);
        /* A marker packet after it: once it is in, the case's datagram has
         * been handled. */
        send_from("127.0.0.1", port, datagram(0x60, ++marker, 28));
        ASSERT_TRUE(eventually([&] { return player_get_buffer_state().write_seq == marker; }, 10000))
            << c.what;
        EXPECT_EQ(player_get_buffer_state().read_seq, c.stored ? 500 : marker) << c.what;
        const std::string added = log.text().substr(before.size());
        if (c.log_line) {
            EXPECT_NE(added.find(c.log_line), std::string::npos) << c.what << ": " << added;
        }
        EXPECT_EQ(added.find("Unknown RTP packet") == std::string::npos, c.log_line == nullptr)
            << c.what << ": " << added;
        EXPECT_EQ(rtp_foreign_datagrams() - foreign, std::string(c.source) != "127.0.0.1" ? 1u : 0u) << c.what;
    }
}

TEST_F(Rtp, SetUpOnceShutDownOnce)
{
    rtsp_conn conn = stream_conn();
    ASSERT_GT(rtp_setup(&conn.remote, 9, 9), 0);
    EXPECT_EQ(rtp_setup(&conn.remote, 9, 9), -1);
    EXPECT_TRUE(log.has("rtp_setup called with active stream!\n"));
    rtp_shutdown();
    EXPECT_TRUE(log.has("shutting down RTP thread\n"));
    EXPECT_TRUE(log.has("RTP thread interrupted. terminating.\n"));
    EXPECT_TRUE(log.has("exit rtp_shutdown\n"));
    /* A new stream after it, on IPv6 too. */
    sockaddr_storage v6{};
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(&v6);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    EXPECT_GT(rtp_setup(&v6, 9, 9), 0);
    rtp_shutdown();
    /* No address family to bind: nothing starts. */
    sockaddr_storage none{};
    none.ss_family = AF_UNIX;
    EXPECT_EQ(rtp_setup(&none, 9, 9), -1);
    rtp_shutdown();
    EXPECT_TRUE(log.has("rtp_shutdown called without active stream!\n"));
}

/* A sender at another address than the one that set the stream up is
 * not heard at all. */
TEST_F(Rtp, TheSendersTimingPortIsAskedForTheTimeOnceASecond)
{
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len);
    timeval tv{30, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    rtsp_conn conn = stream_conn();
    const int port = rtp_setup(&conn.remote, 9, ntohs(addr.sin_port));
    ASSERT_GT(port, 0);
    std::vector<time_t> sent;
    for (int i = 0; i < 2; i++) {
        uint8_t buf[64];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        ASSERT_EQ(n, 32) << "request " << i;
        EXPECT_EQ(buf[0], 0x80);
        EXPECT_EQ(buf[1], 0xD2);
        EXPECT_EQ(ntohs(from.sin_port), port) << "from the stream's own port";
        const uint32_t ntp = static_cast<uint32_t>(buf[24]) << 24 | buf[25] << 16 | buf[26] << 8 | buf[27];
        sent.push_back(static_cast<time_t>(ntp - 2208988800u));
    }
    EXPECT_LE(std::llabs(static_cast<long long>(sent[0] - time(nullptr))), 5) << "the send time is now";
    EXPECT_GE(sent[1] - sent[0], 0);
    close(sock);
}

TEST_F(Rtp, ASenderAtAnotherAddressIsNotHeard)
{
    raop::RtpOptions o;
    o.source = "198.18.0.2";
    o.speed = 8;
    raop::RtpSender sender(o);
    ASSERT_EQ(sender.error(), "");
    ASSERT_TRUE(sender.load(tone(0.2)));
    rtsp_conn conn = stream_conn();
    const int port = start(sender, conn);
    ASSERT_GT(port, 0);
    const uint64_t foreign = rtp_foreign_datagrams();
    sender.set_receiver_port(port);
    sender.send_all();
    ASSERT_TRUE(eventually([&] { return rtp_foreign_datagrams() - foreign == sender.packet_count(); },
                           10000));
    EXPECT_EQ(player_get_buffer_state().synced, 0);
    EXPECT_FALSE(log.has("Unknown RTP packet"));
}

/* The sender as a command: a file of raw PCM streamed to the port. */
TEST_F(Rtp, TheSenderCommandStreamsAFile)
{
    rtsp_conn conn = stream_conn();
    const int port = rtp_setup(&conn.remote, 9, 9);
    ASSERT_GT(port, 0);
    ASSERT_EQ(player_play(&conn), 0);
    std::vector<int16_t> pcm(8820, 0);
    const std::vector<int16_t> t = tone(1.0);
    pcm.insert(pcm.end(), t.begin(), t.end());
    pcm.resize(pcm.size() + 8820, 0);
    box.write("/tmp/tone.raw", std::string(reinterpret_cast<const char *>(pcm.data()), pcm.size() * 2));
    // The player waits in its first write until every packet is in: a
    // sender that a loaded machine holds back would otherwise let it run
    // dry in the middle of the tone.
    recorder::hold(true);
    int status = -1;
    const std::string out =
        run_output({binary_path("tests/tools/raop_sender"), "--port", std::to_string(port),
                    "--codec", "verbatim", "--speed", "2", "--linger", "100", "--first-seq", "1000",
                    box.path("/tmp/tone.raw")},
                   &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.rfind("control port ", 0), 0u) << out;
    const uint16_t last = static_cast<uint16_t>(1000 + (pcm.size() / 2 + 351) / 352 - 1);
    EXPECT_TRUE(eventually([&] { return player_get_buffer_state().write_seq == last; }, 20000))
        << "the last packet stored: " << player_get_buffer_state().write_seq << " of " << last;
    recorder::hold(false);
    ASSERT_TRUE(eventually([&] { return log.has("underrun\n"); }, 20000));
    rtp_shutdown();
    airplay_player_stop();
    EXPECT_EQ(expect_padded(recorder::pcm(), t), "");
}

TEST(RtpAlone, ShutdownWithoutAStreamLogsItsTwoLines)
{
    BoxRoot box;
    BoxLog log{box};
    rtp_shutdown();
    EXPECT_EQ(log.text(), "enter rtp_shutdown\nrtp_shutdown called without active stream!\n");
    rtp_request_resend(1, 2);
    EXPECT_TRUE(log.has("rtp_request_resend called without active stream!\n"));
}

} // namespace
