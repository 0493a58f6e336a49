/*
 * The stream player on a recording output: where each packet goes by its
 * sequence number and what is asked again, the start fill, underrun and
 * overrun, flush, missing and undecodable frames as silence, zeros while
 * the receiver stops, the volume steps, the track information, the order
 * of the engine calls, the streams it refuses, the frames gathered into
 * one write and a flush among them, and rounds of play, store, flush and
 * stop across its threads.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "airplay_test_util.h"
#include "engine_test_util.h"
#include "playback_test_util.h"
#include "player.h"
#include "raop_sender.h"
#include "rtp.h"

namespace {

using namespace std::chrono_literals;

/* A verbatim packet whose every sample is value. */
std::vector<uint8_t> packet_of(int16_t value)
{
    std::vector<int16_t> pcm(352 * 2, value);
    return raop::verbatim_frame(pcm.data(), 352);
}

int16_t value_of(uint16_t seq)
{
    return static_cast<int16_t>(seq % 30000 + 1);
}

void store(uint16_t seq)
{
    std::vector<uint8_t> p = packet_of(value_of(seq));
    player_store_packet(seq, p.data(), static_cast<int>(p.size()));
}

void store_garbage(uint16_t seq)
{
    std::vector<uint8_t> p(100, 0xE5); /* channel field 7: not a frame */
    player_store_packet(seq, p.data(), static_cast<int>(p.size()));
}

/* The values of the written frames, one per 352-frame block, silence as 0. */
std::vector<int> blocks(const std::vector<int16_t> &pcm)
{
    std::vector<int> out;
    for (size_t i = 0; i + 704 <= pcm.size(); i += 704)
        out.push_back(pcm[i]);
    return out;
}

/* The non-silent blocks. */
std::vector<int> sounding(const std::vector<int16_t> &pcm)
{
    std::vector<int> out;
    for (int v : blocks(pcm))
        if (v)
            out.push_back(v);
    return out;
}

/* A UDP socket on loopback that takes the player's resend requests. */
class ControlPort {
public:
    ControlPort()
    {
        sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(sock_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(sock_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~ControlPort() { close(sock_); }
    int port() const { return port_; }
    /* Every request that arrives within wait_ms. */
    /* Only resend requests count: the receiver's timing requests go to
     * the same port once in a while. */
    static constexpr uint8_t k_resend_type = 0xD5;

    /* The datagrams until one asks for `count` packets from `first` (30 s
     * at the most), then those that follow within 200 ms. */
    std::vector<std::vector<uint8_t>> take_until(uint16_t first, uint16_t count)
    {
        std::vector<std::vector<uint8_t>> out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{sock_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            uint8_t buf[64];
            ssize_t n = recv(sock_, buf, sizeof buf, 0);
            if (n <= 1 || buf[1] != k_resend_type)
                continue;
            out.emplace_back(buf, buf + n);
            if (n >= 8 && (buf[4] << 8 | buf[5]) == first && (buf[6] << 8 | buf[7]) == count)
                break;
        }
        for (auto &more : take())
            out.push_back(more);
        return out;
    }
    /* Waits for the request of `count` packets from `first`, dropping what
     * comes before it. */
    bool wait_for_request(uint16_t first, uint16_t count)
    {
        auto got = take_until(first, count);
        for (const auto &d : got)
            if (d.size() >= 8 && (d[4] << 8 | d[5]) == first && (d[6] << 8 | d[7]) == count)
                return true;
        return false;
    }

    std::vector<std::vector<uint8_t>> take(int wait_ms = 200)
    {
        std::vector<std::vector<uint8_t>> out;
        pollfd p{sock_, POLLIN, 0};
        while (poll(&p, 1, wait_ms) > 0) {
            uint8_t buf[64];
            ssize_t n = recv(sock_, buf, sizeof buf, 0);
            if (n > 1 && buf[1] == k_resend_type)
                out.emplace_back(buf, buf + n);
        }
        return out;
    }

private:
    int sock_;
    int port_ = 0;
};

class Player : public ::testing::Test {
protected:
    void SetUp() override { use_recording_output(1.0); }
    void TearDown() override
    {
        airplay_player_stop();
        rtp_shutdown();
        receiver_running = 0;
    }
    void play()
    {
        rtsp_conn c = stream_conn();
        ASSERT_EQ(player_play(&c), 0);
    }

    BoxRoot box;
    BoxLog log{box};
};

/* Each case starts from a stream synced on 60 (a packet that does not
 * decode) and stored on to 100, with a start fill no packet reaches. */
TEST_F(Player, WherePacketsGoAndWhatIsAskedAgain)
{
    ControlPort control;
    rtsp_conn c = stream_conn();
    ASSERT_GT(rtp_setup(&c.remote, control.port(), control.port()), 0);
    config.buffer_start_fill = 400;
    play();

    struct Case {
        const char *what;
        std::vector<uint16_t> packets;
        std::vector<uint8_t> request; /* empty: nothing asked */
        uint16_t write_seq;
        std::vector<uint16_t> ready, not_ready;
    };
    const std::vector<Case> cases = {
        {"142 asks 101..141", {142}, {0x80, 0xD5, 0, 101, 0, 101, 0, 41}, 142, {142}, {101, 141}},
        {"143 asks nothing", {143}, {}, 143, {143}, {}},
        {"101 is the next", {101}, {}, 101, {101}, {}},
        {"80 fills its slot", {80}, {}, 100, {80}, {}},
        {"60 and 59 are dropped", {60, 59}, {}, 100, {}, {60, 59}},
    };
    for (const Case &k : cases) {
        player_flush();
        store_garbage(60);
        for (uint16_t s = 61; s <= 100; s++)
            if (s != 80)
                store(s);
        ASSERT_FALSE(player_frame_ready(80));
        /* The set-up's own request (80 again) must be in before the case
         * begins: on a loaded machine a datagram on loopback can take a
         * while to arrive. */
        ASSERT_TRUE(control.wait_for_request(80, 1)) << k.what;
        for (uint16_t s : k.packets)
            store(s);
        std::vector<std::vector<uint8_t>> got;
        if (k.request.empty()) {
            got = control.take();
            EXPECT_TRUE(got.empty()) << k.what;
        } else {
            const uint16_t first = static_cast<uint16_t>(k.request[4] << 8 | k.request[5]);
            const uint16_t count = static_cast<uint16_t>(k.request[6] << 8 | k.request[7]);
            got = control.take_until(first, count);
            EXPECT_EQ(got, std::vector<std::vector<uint8_t>>{k.request}) << k.what;
        }
        player_buffer_state st = player_get_buffer_state();
        EXPECT_EQ(st.write_seq, k.write_seq) << k.what;
        EXPECT_EQ(st.read_seq, 60) << k.what;
        for (uint16_t s : k.ready)
            EXPECT_TRUE(player_frame_ready(s)) << k.what << " " << s;
        for (uint16_t s : k.not_ready)
            EXPECT_FALSE(player_frame_ready(s)) << k.what << " " << s;
    }

    /* The first packet after a flush syncs, whatever its number; the
     * numbers wrap. */
    player_flush();
    store(0xFFFE);
    store(0xFFFF);
    store(0x0000);
    EXPECT_TRUE(control.take().empty());
    player_buffer_state st = player_get_buffer_state();
    EXPECT_EQ(st.write_seq, 0);
    EXPECT_EQ(st.read_seq, 0xFFFE);
    EXPECT_EQ(st.synced, 1);
    EXPECT_TRUE(player_frame_ready(0));
    /* A gap over the wrap. */
    store(0x0005);
    EXPECT_EQ(control.take(), (std::vector<std::vector<uint8_t>>{{0x80, 0xD5, 0, 1, 0, 1, 0, 4}}));
}

TEST_F(Player, PlaysOnceTheStartFillIsReached)
{
    recorder::hold(true);
    play();
    ASSERT_TRUE(eventually(recorder::held, 10000));
    for (uint16_t s = 1000; s < 1050; s++)
        store(s);
    EXPECT_EQ(player_get_buffer_state().buffering, 1);
    store(1050);
    EXPECT_EQ(player_get_buffer_state().buffering, 0);
    recorder::set_speed(8);
    recorder::hold(false);
    /* Everything but the newest frame is played, then it underruns. */
    ASSERT_TRUE(eventually([&] { return log.has("underrun\n"); }, 20000));
    std::vector<int> want;
    for (uint16_t s = 1000; s < 1050; s++)
        want.push_back(value_of(s));
    EXPECT_EQ(sounding(recorder::pcm()), want);
    EXPECT_EQ(player_get_buffer_state().buffering, 1);
}

TEST_F(Player, AnOverrunJumpsToTheStartFillBehindTheNewest)
{
    recorder::hold(true);
    play();
    ASSERT_TRUE(eventually(recorder::held, 10000));
    for (uint16_t s = 0; s <= 600; s++)
        store(s);
    recorder::set_speed(16);
    recorder::hold(false);
    ASSERT_TRUE(eventually([&] { return log.has("underrun\n"); }, 20000));
    EXPECT_TRUE(log.has("overrun\n"));
    std::vector<int> want;
    for (uint16_t s = 550; s < 600; s++)
        want.push_back(value_of(s));
    EXPECT_EQ(sounding(recorder::pcm()), want);
}

TEST_F(Player, MissingAndUndecodableFramesPlayAsSilence)
{
    recorder::hold(true);
    play();
    ASSERT_TRUE(eventually(recorder::held, 10000));
    for (uint16_t s = 0; s <= 60; s++) {
        if (s == 30)
            continue;
        if (s == 31)
            store_garbage(s);
        else
            store(s);
    }
    recorder::set_speed(16);
    recorder::hold(false);
    ASSERT_TRUE(eventually([&] { return log.has("underrun\n"); }, 20000));
    EXPECT_TRUE(log.has("missing frame 001E.\n"));
    EXPECT_TRUE(log.has("missing frame 001F.\n"));
    std::vector<int> b = blocks(recorder::pcm());
    while (!b.empty() && b.front() == 0)
        b.erase(b.begin());
    while (!b.empty() && b.back() == 0)
        b.pop_back();
    std::vector<int> want;
    for (uint16_t s = 0; s < 60; s++)
        want.push_back(s == 30 || s == 31 ? 0 : value_of(s));
    EXPECT_EQ(b, want);
}

TEST_F(Player, AFlushDropsWhatWasBuffered)
{
    recorder::hold(true);
    play();
    ASSERT_TRUE(eventually(recorder::held, 10000));
    for (uint16_t s = 0; s < 60; s++)
        store(s);
    player_flush();
    player_buffer_state st = player_get_buffer_state();
    EXPECT_EQ(st.synced, 0);
    EXPECT_EQ(st.buffering, 1);
    EXPECT_FALSE(player_frame_ready(10));
    for (uint16_t s = 5000; s < 5060; s++)
        store(s);
    recorder::set_speed(16);
    recorder::hold(false);
    ASSERT_TRUE(eventually([&] { return log.has("underrun\n"); }, 20000));
    std::vector<int> want;
    for (uint16_t s = 5000; s < 5059; s++)
        want.push_back(value_of(s));
    EXPECT_EQ(sounding(recorder::pcm()), want);
}

/* The player hands the engine 5 frames (39.9 ms at 44,100 Hz) a write. */
TEST(PlayerGather, FramesPerWrite)
{
    struct Case {
        int frame_size, rate, want;
    };
    for (const Case &k : {Case{352, 44100, 5}, Case{352, 48000, 5}, Case{4096, 44100, 1},
                          Case{4096, 8000, 1}, Case{1, 8000, 320}, Case{0, 44100, 1}})
        EXPECT_EQ(player_frames_per_write(k.frame_size, k.rate), k.want)
            << k.frame_size << " at " << k.rate;
}

std::atomic<int> g_flushes{0};

/* A flush between the second and the third frame of a write: that whole
 * write is silence (its first two frames were still in the player, not yet
 * handed to the engine), nothing stored before the flush plays after it,
 * and what comes after it plays in order. */
TEST_F(Player, AFlushInTheMiddleOfAWrite)
{
    recorder::hold(true);
    play();
    ASSERT_TRUE(eventually(recorder::held, 10000));
    for (uint16_t s = 0; s < 60; s++)
        store(s);
    g_flushes = 0;
    player_set_frame_hook([](int taken) {
        if (taken == 2 && g_flushes.load() == 0) {
            player_flush();
            g_flushes = 1;
        }
    });
    recorder::set_speed(16);
    recorder::hold(false);
    ASSERT_TRUE(eventually([] { return g_flushes.load() == 1; }, 20000));
    player_set_frame_hook(nullptr);
    for (uint16_t s = 5000; s < 5060; s++)
        store(s);
    ASSERT_TRUE(eventually([&] { return log.has("underrun\n"); }, 20000));
    std::vector<int> want;
    for (uint16_t s = 5000; s < 5059; s++)
        want.push_back(value_of(s));
    EXPECT_EQ(sounding(recorder::pcm()), want);
}

/* A flush that names where the sender's next stream begins: the flushed
 * stream's last packets, still on their way (or resent), are dropped when
 * they come after it; the next stream syncs at its own first packet. */
TEST_F(Player, PacketsBeforeTheFlushPointAreTheFlushedStreams)
{
    recorder::set_speed(16);
    play();
    for (uint16_t s = 100; s < 160; s++)
        store(s);
    ASSERT_TRUE(eventually([&] { return log.has("underrun\n"); }, 20000));
    /* The player is held in a write while the packets come, so that it
     * takes none of them before all are in (at 16 times the speed it would
     * otherwise overtake a slow sender and play the rest as missing). */
    recorder::hold(true);
    ASSERT_TRUE(eventually(recorder::held, 10000));
    /* from here on the first stream has played out: what sounds is the
     * next one's (read block by block as it comes, from a block's start) */
    size_t read_to = recorder::samples() / 704 * 704;
    std::vector<int> heard;
    const auto hear = [&] {
        const std::vector<int16_t> part = recorder::pcm_from(read_to);
        const size_t whole = part.size() / 704 * 704;
        for (int v : sounding(std::vector<int16_t>(part.begin(), part.begin() + static_cast<long>(whole))))
            heard.push_back(v);
        read_to += whole;
        return heard.size();
    };
    player_flush_before(200);
    for (uint16_t s = 160; s < 200; s++)
        store(s); // late: sent before the flush
    EXPECT_EQ(player_get_buffer_state().synced, 0) << "nothing synced on them";
    store(200);
    const player_buffer_state synced = player_get_buffer_state();
    EXPECT_EQ(synced.synced, 1);
    EXPECT_EQ(synced.read_seq, 200) << "synced at the next stream's first packet";
    for (uint16_t s = 201; s < 260; s++) {
        store(s);
        if (s == 230)
            store(199); // resent: still the flushed stream's
    }
    recorder::hold(false);
    ASSERT_TRUE(eventually([&] { return hear() >= 59; }, 20000));
    std::vector<int> want;
    for (uint16_t s = 200; s < 259; s++)
        want.push_back(value_of(s));
    hear();
    EXPECT_EQ(heard, want);

    /* A stream that begins far from the flush point (the sender numbered
     * it anew) is taken as it comes. */
    player_flush_before(200);
    store(40000);
    EXPECT_EQ(player_get_buffer_state().synced, 1);
    EXPECT_EQ(player_get_buffer_state().read_seq, 40000);
}

/* A flush with its flush point while late packets of the flushed stream
 * keep coming from another thread, as from the network: after every flush
 * nothing is synced on them. Were the flush and its point two steps, a late
 * packet between them would sync the buffer on itself, and the next stream
 * would ask for the flushed packets again. */
TEST_F(Player, NoLatePacketComesBetweenTheFlushAndItsPoint)
{
    play();
    store(100);
    std::atomic<bool> done{false};
    std::thread late([&] {
        const std::vector<uint8_t> p = packet_of(7);
        while (!done.load())
            for (uint16_t s = 150; s < 200; s++)
                player_store_packet(s, p.data(), static_cast<int>(p.size()));
    });
    int flushes = 0, synced = 0;
    for (; flushes < 500000 && synced == 0; flushes++) {
        player_flush_before(200);
        synced += player_get_buffer_state().synced;
    }
    done = true;
    late.join();
    EXPECT_EQ(synced, 0) << "synced on a late packet after flush " << flushes;
}

TEST_F(Player, WritesZerosWhileTheReceiverStops)
{
    recorder::hold(true);
    play();
    ASSERT_TRUE(eventually(recorder::held, 10000));
    receiver_running = 0;
    for (uint16_t s = 0; s < 60; s++)
        store(s);
    recorder::set_speed(16);
    recorder::hold(false);
    ASSERT_TRUE(eventually([&] { return log.has("underrun\n"); }, 20000));
    std::vector<int16_t> pcm = recorder::pcm();
    EXPECT_GT(pcm.size(), 59u * 704);
    EXPECT_TRUE(sounding(pcm).empty());
}

TEST_F(Player, NeverSpinsOnAFailingWrite)
{
    recorder::set_speed(0);
    recorder::set_write_result(-1);
    play();
    std::this_thread::sleep_for(400ms);
    /* One pass a write's time (40 ms): about 10, never thousands. */
    EXPECT_LT(recorder::writes(), 40u);
    EXPECT_GT(recorder::writes(), 2u);
}

TEST_F(Player, EngineCallsInOrder)
{
    set_airplay_progress(61000, 200500);
    set_airplay_progress_valid();
    const size_t threads = recorder::thread_count();
    play();
    EXPECT_EQ(recorder::threads_at_play(), threads + 1) << "the player thread runs by play";
    airplay_player_stop();
    EXPECT_EQ(recorder::calls(),
              (std::vector<std::string>{
                  "create(AIRPLAY,44100,16,2,0,0,0)",
                  "track_info(Airplay Playing| | |44100|16|2|200|61000|playing|AIRPLAY)",
                  "play", "stop"}));
    EXPECT_TRUE(log.has("enter airplay_player_stop\n"));
    EXPECT_TRUE(log.has("exit airplay_player_stop\n"));
    EXPECT_EQ(is_airplay_progress_valid(), 1);

    recorder::reset(1.0);
    player_push_cover_art("abc", "image/jpeg", 3);
    player_push_cover_art(nullptr, "NULL", 0);
    EXPECT_EQ(recorder::calls(), (std::vector<std::string>{"cover_art(data|image/jpeg|3)",
                                                           "cover_art(null|NULL|0)"}));
}

TEST_F(Player, PausedTrackInformationClearsTheProgress)
{
    set_airplay_progress(5000, 9999);
    set_airplay_progress_valid();
    airplay_playing = 0;
    player_push_track_info("T", "A", "B");
    EXPECT_EQ(recorder::calls(),
              (std::vector<std::string>{"track_info(T|A|B|44100|16|2|9|5000|paused|AIRPLAY)"}));
    EXPECT_EQ(is_airplay_progress_valid(), 0);

    set_airplay_progress_valid();
    airplay_playing = 1;
    player_push_track_info("T", "A", "B");
    EXPECT_EQ(recorder::calls().back(), "track_info(T|A|B|44100|16|2|9|5000|playing|AIRPLAY)");
    EXPECT_EQ(is_airplay_progress_valid(), 1);
}

TEST_F(Player, VolumeSteps)
{
    struct Case {
        double db;
        double step; /* NAN: ignored */
    };
    const Case cases[] = {{-144, 0},    {-0.00005, 100}, {-30, 0},   {-20, 33},   {-15, 50},
                          {-10, 66},    {-5, 83},        {-1, 96},   {-0.5, 98},  {-0.1, 99},
                          {0, 100},     {-30.5, -1},     {-31, -3},  {-31.01, 0}, {NAN, NAN},
                          {INFINITY, NAN}, {-INFINITY, NAN}};
    for (const Case &c : cases) {
        recorder::reset(1.0);
        config.output->volume = 77;
        player_set_airplay_volume(c.db);
        if (std::isnan(c.step)) {
            EXPECT_TRUE(recorder::calls().empty()) << c.db;
            EXPECT_EQ(config.output->volume, 77) << c.db;
            continue;
        }
        std::ostringstream want;
        want << "set_volume(" << c.step << ")";
        EXPECT_EQ(recorder::calls(), std::vector<std::string>{want.str()}) << c.db;
        EXPECT_EQ(config.output->volume, c.step) << c.db;
    }
}

TEST_F(Player, RefusesStreamsItCannotPlay)
{
    struct Case {
        int field, value;
    };
    const Case cases[] = {{1, 0},     {1, 4097}, {3, 24},    {7, 1},       {11, 7999},
                          {11, 192001}, {6, 0},  {6, 32},    {2, 256},     {4, -1},
                          {5, 256},   {8, 65536}, {9, -1},   {10, -1}};
    for (const Case &k : cases) {
        rtsp_conn c = stream_conn();
        c.fmtp[k.field] = k.value;
        EXPECT_EQ(player_fmtp_playable(c.fmtp), 0) << k.field << "=" << k.value;
        EXPECT_EQ(player_play(&c), -1) << k.field << "=" << k.value;
    }
    EXPECT_TRUE(recorder::calls().empty());
    rtsp_conn c = stream_conn();
    c.fmtp[1] = 4096;
    c.fmtp[11] = 192000;
    EXPECT_EQ(player_fmtp_playable(c.fmtp), 1);
    /* A stream plays already. */
    play();
    EXPECT_EQ(player_play(&c), -1);
}

/* Rounds of a whole stream: the receive side storing (and asking again)
 * while the RTSP side flushes and stops and the player thread plays. */
TEST_F(Player, RoundsOfPlayStoreFlushAndStop)
{
    ControlPort control;
    rtsp_conn c = stream_conn();
    recorder::set_speed(32);
    for (int round = 0; round < 50; round++) {
        ASSERT_GT(rtp_setup(&c.remote, control.port(), control.port()), 0);
        ASSERT_EQ(player_play(&c), 0) << round;
        std::thread receive([round] {
            for (uint16_t s = 0; s < 120; s++) {
                if (s % 17 == 3)
                    continue;
                store(static_cast<uint16_t>(s + round * 1000));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        player_flush();
        receive.join();
        rtp_shutdown();
        airplay_player_stop();
        control.take(0);
    }
}

} // namespace
