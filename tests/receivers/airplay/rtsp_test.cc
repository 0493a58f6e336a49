/*
 * The receiver's RTSP server as a sender meets it: the whole receiver runs
 * (start_airplay on its own thread, port 5000 on loopback) with the
 * recording output, and the test sender speaks to it over TCP and streams
 * over RTP. Requests the reader must refuse end the connection; methods
 * answer as their table says; the challenge answer checks out with
 * openssl; the player passes between senders; stop_airplay and
 * set_airplay_teardown end what they must; a flood of connections at the
 * bound is logged a line a second at most, with its count; a connection of
 * a script host of the box is ended unanswered.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "airplay.h"
#include "airplay_test_util.h"
#include "box.h"
#include "crypto.h"
#include "engine_test_util.h"
#include "local_peer.h"
#include "loopback.h"
#include "other_user.h"
#include "other_user_connection.h"
#include "player.h"
#include "process_memory.h"
#include "raop_sender.h"
#include "refusal_lines.h"
#include "rtp.h"
#include "rtsp.h"
#include "run_command.h"
#include "wait_for.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr double k_speed = 2.0;

std::vector<int16_t> padded_tone()
{
    std::vector<int16_t> pcm(static_cast<size_t>(0.4 * 44100) * 2, 0);
    std::vector<int16_t> t = tone(2.0);
    pcm.insert(pcm.end(), t.begin(), t.end());
    pcm.resize(pcm.size() + static_cast<size_t>(0.4 * 44100) * 2, 0);
    return pcm;
}

/* True once the receiver has ended c's connection (looked at now, without
 * waiting: a wait that load can cut short would say "open"). */
bool ended_by_receiver(const raop::RtspClient &c)
{
    pollfd p{c.fd(), POLLIN | POLLRDHUP, 0};
    return c.fd() < 0 || (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
}

/* The sender of the tests that stream: ALAC at the tests' speed. */
raop::RtpOptions alac_options()
{
    raop::RtpOptions o;
    o.codec = raop::Codec::Alac;
    o.speed = k_speed;
    return o;
}

class Rtsp : public ::testing::Test {
protected:
    void SetUp() override { install_receiver_key(); }

    BoxRoot box;
    BoxLog log{box};
};

TEST_F(Rtsp, OptionsAndTheStandardHeaders)
{
    ReceiverRun run(k_speed);
    raop::RtspClient c("127.0.0.1", 5000);
    ASSERT_EQ(c.error(), "");
    raop::RtspResponse r = c.request("OPTIONS", {{"CSeq", "7"}});
    EXPECT_EQ(r.status, "RTSP/1.0 200 OK");
    EXPECT_EQ(r.header("CSeq"), "7");
    EXPECT_EQ(r.header("Audio-Jack-Status"), "connected; type=analog");
    EXPECT_EQ(r.header("Public"), "ANNOUNCE, SETUP, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, "
                                  "GET_PARAMETER, SET_PARAMETER");
    EXPECT_FALSE(r.has("Apple-Response"));

    struct Case {
        const char *name;
        std::string method;
        bool cseq;
        const char *status;
    };
    for (const Case &k : {Case{"lower case", "options", true, "RTSP/1.0 400 Error"},
                          Case{"listed but not served", "PAUSE", true, "RTSP/1.0 400 Error"},
                          Case{"no CSeq", "GET_PARAMETER", false, "RTSP/1.0 200 OK"},
                          Case{"RECORD", "RECORD", true, "RTSP/1.0 200 OK"},
                          Case{"FLUSH without the player", "FLUSH", true, "RTSP/1.0 400 Error"},
                          Case{"TEARDOWN without the player", "TEARDOWN", true, "RTSP/1.0 400 Error"},
                          Case{"SETUP before ANNOUNCE", "SETUP", true, "RTSP/1.0 400 Error"}}) {
        Headers h;
        if (k.method == "SETUP")
            h = {{"Transport", "RTP/AVP/UDP;control_port=6001;timing_port=6002"}};
        raop::RtspResponse a = c.request(k.method, h, "", k.cseq);
        EXPECT_EQ(a.status, k.status) << k.name;
        EXPECT_EQ(a.has("CSeq"), k.cseq) << k.name;
        EXPECT_EQ(a.header("Audio-Jack-Status"), "connected; type=analog") << k.name;
    }
    EXPECT_TRUE(log.has("PLAYING! ignore teardown\n"));
    EXPECT_EQ(recorder::calls(), std::vector<std::string>{}) << "SETUP before ANNOUNCE touches nothing";
}

TEST_F(Rtsp, TheReaderTakesRequestsAsTheyComeAndEndsOnWhatItRefuses)
{
    ReceiverRun run(k_speed);
    {
        raop::RtspClient c("127.0.0.1", 5000);
        std::string h17 = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n";
        for (int i = 0; i < 16; i++)
            h17 += "X-" + std::to_string(i) + ": v\r\n";
        ASSERT_TRUE(c.send_raw(h17 + "\r\n"));
        EXPECT_EQ(c.read_response().code, 200) << "17 headers: the 17th dropped";
        EXPECT_TRUE(log.has("too many headers?!\n"));

        ASSERT_TRUE(c.send_raw("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\nGET_PARAMETER * RTSP/1.0\nCSeq: 3\n\n"));
        raop::RtspResponse a = c.read_response(), b = c.read_response();
        EXPECT_EQ(a.header("CSeq"), "2") << "two requests in one write";
        EXPECT_EQ(b.header("CSeq"), "3");

        const std::string body(600, 'x');
        const std::string req = "SET_PARAMETER * RTSP/1.0\rCSeq: 4\rContent-Type: text/parameters\r"
                                "Content-Length: 600\r\r" + body;
        for (size_t at = 0; at < req.size(); at += 150) {
            ASSERT_TRUE(c.send_raw(req.substr(at, 150)));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        raop::RtspResponse d = c.read_response();
        EXPECT_EQ(d.code, 200) << "600 bytes of content in segments, CR line ends";
        EXPECT_EQ(d.header("CSeq"), "4");
        EXPECT_EQ(c.request("OPTIONS").code, 200) << "nothing of the content is a request";
    }

    struct Ending {
        const char *name;
        std::string bytes;
    };
    for (const Ending &e : {Ending{"RTSP/1.1", "OPTIONS * RTSP/1.1\r\nCSeq: 1\r\n\r\n"},
                            Ending{"a header without \": \"", "OPTIONS * RTSP/1.0\r\nCSeq:1\r\n\r\n"},
                            Ending{"two words", "OPTIONS RTSP/1.0\r\n\r\n"},
                            Ending{"a sign in Content-Length",
                                   "SET_PARAMETER * RTSP/1.0\r\nContent-Length: -5\r\n\r\n"},
                            Ending{"letters in Content-Length",
                                   "SET_PARAMETER * RTSP/1.0\r\nContent-Length: 12a\r\n\r\n"},
                            Ending{"Content-Length above 4 MiB",
                                   "SET_PARAMETER * RTSP/1.0\r\nContent-Length: 4194305\r\n\r\n"},
                            Ending{"a 600-byte line", "OPTIONS * RTSP/1.0\r\nX: " + std::string(597, 'y')}}) {
        raop::RtspClient c("127.0.0.1", 5000);
        ASSERT_EQ(c.error(), "");
        ASSERT_TRUE(c.send_raw(e.bytes));
        EXPECT_TRUE(c.closed()) << e.name;
        EXPECT_EQ(c.read_response(100).code, 0) << e.name << ": no answer";
    }
    EXPECT_TRUE(log.has("bad header: >>CSeq:1<<\n"));

    raop::RtspClient big("127.0.0.1", 5000);
    ASSERT_TRUE(big.send_raw("SET_PARAMETER * RTSP/1.0\r\nContent-Length: 4194304\r\n"
                             "Content-Type: text/parameters\r\n\r\n"));
    ASSERT_TRUE(big.send_raw(std::string(4194304, 'z')));
    EXPECT_EQ(big.read_response().code, 200) << "4 MiB of content are taken";
}

TEST_F(Rtsp, TwentyOneConnectionsAreServed)
{
    ReceiverRun run(k_speed);
    std::vector<std::unique_ptr<raop::RtspClient>> cs;
    for (int i = 0; i < 21; i++) {
        cs.push_back(std::make_unique<raop::RtspClient>("127.0.0.1", 5000));
        ASSERT_EQ(cs.back()->error(), "");
    }
    for (auto &c : cs)
        EXPECT_EQ(c->request("OPTIONS").code, 200);
}

/* Code of a script host's user reaches the box's own addresses and
 * loopback like any process of the box: the receiver ends each of its
 * connections unanswered, whatever local address and family it comes
 * from, and still serves a sender there. */
TEST_F(Rtsp, AScriptHostOfThisBoxIsRefused)
{
    OtherUser host(tq58::k_script_uid_first + 5, other_user_connection("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
    ASSERT_TRUE(host.started());
    ReceiverRun run(k_speed);
    ASSERT_TRUE(port_answers("127.0.0.1", 5000));
    for (const char *to : {"127.0.0.1", "127.9.9.9", "198.18.0.7", "::1"})
        EXPECT_EQ(host.ask(std::string(to) + " 5000"), "closed") << to;
    EXPECT_TRUE(wait_for([&] { return log.has("Connection of a script host of this box"); }));
    raop::RtspClient sender("127.0.0.1", 5000, "198.18.0.8");
    ASSERT_EQ(sender.error(), "");
    EXPECT_EQ(sender.request("OPTIONS").code, 200);
}

/* Shortened idleness bounds, put back to the shipped ones at the end. */
struct IdleBounds {
    IdleBounds(int first_request_ms, int idle_ms) { rtsp_set_idle_bounds(first_request_ms, idle_ms); }
    ~IdleBounds() { rtsp_set_idle_bounds(RTSP_FIRST_REQUEST_S * 1000, RTSP_IDLE_S * 1000); }
};

/* How long an accepted ANNOUNCE keeps its place, for one test. */
struct AnnounceHold {
    explicit AnnounceHold(int ms) { rtsp_set_announce_hold(ms); }
    ~AnnounceHold() { rtsp_set_announce_hold(RTSP_ANNOUNCE_HOLDS_S * 1000); }
};

TEST_F(Rtsp, IdleConnectionsAreClosedButNeverThePlayers)
{
    IdleBounds bounds(400, 1200);
    ReceiverRun run(k_speed);
    raop::RtspClient silent("127.0.0.1", 5000);
    raop::RtspClient asked("127.0.0.1", 5000);
    raop::RtspClient partial("127.0.0.1", 5000);
    ASSERT_EQ(asked.request("OPTIONS").code, 200);
    ASSERT_TRUE(partial.send_raw("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n"));
    raop::RtpSender rtp(raop::RtpOptions{});
    raop::RtspClient owner("127.0.0.1", 5000);
    ASSERT_GT(start_stream(owner, rtp), 0);

    EXPECT_TRUE(silent.closed()) << "no request within the first bound";
    EXPECT_TRUE(partial.closed()) << "half a request is no request";
    EXPECT_FALSE(asked.closed(100)) << "a connection that asked has the longer bound";
    EXPECT_TRUE(asked.closed()) << "idle beyond the second bound";
    /* The player's connection outlives both bounds many times over. */
    EXPECT_FALSE(owner.closed(4000));
    EXPECT_EQ(owner.request("OPTIONS").code, 200);
    EXPECT_TRUE(log.has("no request for "));
    EXPECT_TRUE(log.has("idle for "));
}

/* At the cap: single peers, and one peer of its share of connections (a
 * quarter of the cap), half of which asked something; the player's
 * connection does not count. Each new connection from a peer of its own closes a silent one of
 * the peer holding the most, never one that asked, nor a single peer's, nor
 * the player's. */
TEST_F(Rtsp, AtTheCapANewConnectionClosesAnIdleOneOfThePeerHoldingTheMost)
{
    ReceiverRun run(k_speed);
    raop::RtpSender rtp(raop::RtpOptions{});
    raop::RtspClient owner("127.0.0.1", 5000);
    ASSERT_GT(start_stream(owner, rtp), 0);
    std::vector<std::unique_ptr<raop::RtspClient>> singles, asked, silent;
    const int share = RTSP_MAX_CONNECTIONS / 4;
    for (int i = 0; i < RTSP_MAX_CONNECTIONS - share; i++) {
        singles.push_back(std::make_unique<raop::RtspClient>("127.0.0.1", 5000, "198.18.1." + std::to_string(i + 1)));
        ASSERT_EQ(singles.back()->request("OPTIONS").code, 200);
    }
    for (int i = 0; i < share - share / 2; i++) {
        silent.push_back(std::make_unique<raop::RtspClient>("127.0.0.1", 5000, "198.18.0.2"));
        ASSERT_EQ(silent.back()->error(), "");
    }
    for (int i = 0; i < share / 2; i++) {
        asked.push_back(std::make_unique<raop::RtspClient>("127.0.0.1", 5000, "198.18.0.2"));
        ASSERT_EQ(asked.back()->request("OPTIONS").code, 200);
    }
    ASSERT_TRUE(wait_for([] { return rtsp_connection_count() == RTSP_MAX_CONNECTIONS + 1; }));
    std::vector<std::unique_ptr<raop::RtspClient>> more;
    for (int i = 0; i < 3; i++) {
        more.push_back(std::make_unique<raop::RtspClient>("127.0.0.1", 5000, "198.18.2." + std::to_string(i + 1)));
        EXPECT_EQ(more.back()->request("OPTIONS").code, 200) << i;
        EXPECT_TRUE(silent[static_cast<size_t>(i)]->closed()) << i;
    }
    EXPECT_FALSE(silent[3]->closed(200));
    for (auto &c : asked)
        EXPECT_EQ(c->request("OPTIONS").code, 200);
    for (auto &c : singles)
        EXPECT_FALSE(ended_by_receiver(*c));
    EXPECT_EQ(owner.request("OPTIONS").code, 200);
    EXPECT_TRUE(log.has(" of 198.18.0.2, gives its place at the connection limit to a newcomer, closing it\n"));
}

/* count IPv6 addresses of one /64 on loopback: 2001:db8::1:1 and on. */
void add_ipv6_addresses(int count)
{
    std::string cmd;
    for (int i = 1; i <= count; i++)
        cmd += "/sbin/ip -6 addr add 2001:db8::1:" + std::to_string(i) + "/64 dev lo nodad && ";
    ASSERT_EQ(run_shell(cmd + "true"), 0);
}

/* One IPv4 address holds a quarter of the cap at most: more of its
 * connections close its own oldest, and a lone sender goes on. IPv6
 * addresses of one /64 are as many peers (a home network shares its
 * /64): at the cap each newcomer closes the connection that has waited
 * longest without getting past OPTIONS, never the newest and never the
 * lone sender's, past OPTIONS (its ANNOUNCE accepted) long before. */
TEST_F(Rtsp, APeerHoldsItsShareAndASenderPastOptionsKeepsItsPlace)
{
    // The senders' ANNOUNCEs hold their places all through.
    AnnounceHold hold(600000);
    add_ipv6_addresses(RTSP_MAX_CONNECTIONS + 3);
    ReceiverRun run(k_speed);
    // An address of its own: the run's own looks come from 127.0.0.1.
    raop::RtspClient lone("127.0.0.1", 5000, "198.18.0.3");
    ASSERT_EQ(lone.request("OPTIONS").code, 200);
    ASSERT_EQ(lone.request("ANNOUNCE", {{"Content-Type", "application/sdp"}}, raop::announce_sdp()).code, 200);

    std::vector<std::unique_ptr<raop::RtspClient>> peer;
    for (int i = 0; i < RTSP_MAX_CONNECTIONS / 4 + 4; i++) {
        peer.push_back(std::make_unique<raop::RtspClient>("127.0.0.1", 5000, "198.18.0.2"));
        ASSERT_EQ(peer.back()->request("OPTIONS").code, 200) << i;
    }
    for (int i = 0; i < 4; i++)
        EXPECT_TRUE(peer[static_cast<size_t>(i)]->closed()) << i << ": the peer's oldest go first";
    EXPECT_TRUE(wait_for([] { return rtsp_connection_count() == 1 + RTSP_MAX_CONNECTIONS / 4; }));
    EXPECT_TRUE(log.has("the idlest of 198.18.0.2, making room for another of its own, closing it\n"));
    // The peer's connections ended: a connection gives its place back
    // before it stops counting, so the lone sender's is the only place
    // held when the crowd comes (every arrival of which is later than the
    // lone sender's one).
    peer.clear();
    ASSERT_TRUE(wait_for([] { return rtsp_connection_count() == 1; }));

    std::vector<std::unique_ptr<raop::RtspClient>> six;
    for (int i = 0; i < RTSP_MAX_CONNECTIONS + 3; i++) {
        six.push_back(std::make_unique<raop::RtspClient>("::1", 5000, "2001:db8::1:" + std::to_string(i + 1)));
        ASSERT_EQ(six.back()->error(), "");
        ASSERT_EQ(six.back()->request("OPTIONS").code, 200) << i;
    }
    // (the connection a newcomer closed is counted until its thread ends)
    EXPECT_TRUE(wait_for([] { return rtsp_connection_count() == RTSP_MAX_CONNECTIONS; }))
        << rtsp_connection_count() << " connections";
    for (int i = 0; i < 4; i++)
        EXPECT_TRUE(six[static_cast<size_t>(i)]->closed()) << i << ": the longest waiting go first";
    EXPECT_FALSE(six.back()->closed(200)) << "the newest stays";
    EXPECT_FALSE(lone.closed(200));
    EXPECT_EQ(lone.request("ANNOUNCE", {{"Content-Type", "application/sdp"}}, raop::announce_sdp()).code, 200)
        << "the lone sender goes on with its set-up";
    EXPECT_TRUE(log.has(" of 2001:db8::1:1, gives its place"));
}

/* A sender that pauses 3 s after its OPTIONS, as a person choosing the
 * box does: true when it got to RECORD (else the step that failed is
 * printed). */
bool pausing_sender_records()
{
    raop::RtpSender rtp(raop::RtpOptions{});
    raop::RtspClient c("127.0.0.1", 5000);
    const raop::RtspResponse options = c.request("OPTIONS");
    if (options.code != 200) {
        printf("a sender's OPTIONS: %d %s %s\n", options.code, c.error().c_str(), options.raw.c_str());
        return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (start_stream(c, rtp) > 0)
        return true;
    printf("a sender's set-up failed after its pause\n");
    return false;
}

/* Hostile peers on addresses of their own on loopback, run by one thread
 * of the test: each keeps `per_peer` connections open, asks OPTIONS on each
 * every second, opens a new one at once for each the receiver drops, and
 * (replace_ms > 0) replaces each of its connections every replace_ms by a
 * new one, the new first. */
class HostilePeers {
public:
    HostilePeers(std::vector<std::string> sources, size_t per_peer, int replace_ms)
        : sources_(std::move(sources)), per_peer_(per_peer), replace_ms_(replace_ms)
    {
        conns_.resize(sources_.size() * per_peer_);
        thread_ = std::thread([this] { run(); });
    }
    ~HostilePeers()
    {
        stop_ = true;
        thread_.join();
    }
    /* Connections opened in all (a figure of how hard they pushed). */
    long opened() const { return opened_.load(); }

private:
    struct Conn {
        std::unique_ptr<raop::RtspClient> c;
        std::chrono::steady_clock::time_point due, asked; /* its replacement; its last OPTIONS */
    };
    void open(size_t i, std::chrono::steady_clock::time_point now)
    {
        using std::chrono::milliseconds;
        // The first replacements spread over one period.
        auto period = conns_[i].c ? milliseconds(replace_ms_)
                                  : milliseconds(replace_ms_ * static_cast<int>(i + 1) / static_cast<int>(conns_.size()));
        auto fresh = std::make_unique<raop::RtspClient>("127.0.0.1", 5000, sources_[i / per_peer_]);
        opened_++;
        fresh->request("OPTIONS");
        // The new one first, then the old one goes.
        conns_[i] = Conn{std::move(fresh), now + period, now};
    }
    void run()
    {
        while (!stop_.load()) {
            for (size_t i = 0; i < conns_.size() && !stop_.load(); i++) {
                auto now = std::chrono::steady_clock::now();
                Conn &k = conns_[i];
                if (!k.c || ended_by_receiver(*k.c) || (replace_ms_ > 0 && now >= k.due)) {
                    open(i, now);
                } else if (now - k.asked >= std::chrono::seconds(1)) {
                    k.c->request("OPTIONS");
                    k.asked = now;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::vector<std::string> sources_;
    size_t per_peer_;
    int replace_ms_;
    std::vector<Conn> conns_;
    std::atomic<bool> stop_{false};
    std::atomic<long> opened_{0};
    std::thread thread_;
};

std::vector<std::string> loopback_sources(int first, int count)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; i++)
        out.push_back("198.18." + std::to_string(first + i / 250) + "." + std::to_string(1 + i % 250));
    return out;
}

/* Ten tries of the pausing sender beside hostile peers that hold the cap:
 * 64 addresses of one connection each, opening a new one at once when
 * theirs is dropped, or replacing theirs every 6 s besides; and 1, 2 and 4
 * addresses holding all the connections they may and opening new ones as
 * fast as theirs are dropped. The sender gets to RECORD at least nine
 * times beside each. */
TEST_F(Rtsp, ANewSenderGetsInBesideHostilePeers)
{
    struct Case {
        const char *what;
        int addresses;
        size_t per_peer;
        int replace_ms;
    };
    const Case cases[] = {
        {"64 addresses opening anew at once when dropped", 64, 1, 0},
        {"64 addresses replacing their connection every 6 s", 64, 1, 6000},
        {"1 address", 1, RTSP_MAX_CONNECTIONS, 0},
        {"2 addresses", 2, RTSP_MAX_CONNECTIONS / 2, 0},
        {"4 addresses", 4, RTSP_MAX_CONNECTIONS / 4 + 2, 0},
    };
    ReceiverRun run(k_speed);
    int first = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int in = 0;
        long opened = 0;
        {
            HostilePeers peers(loopback_sources(first, c.addresses), c.per_peer, c.replace_ms);
            first += 1;
            // Every connection of theirs tried once.
            ASSERT_TRUE(wait_for([&] { return peers.opened() >= static_cast<long>(c.addresses * c.per_peer); }));
            for (int i = 0; i < 10; i++)
                in += pausing_sender_records();
            opened = peers.opened();
        }
        printf("beside %s: RECORD in %d of 10 tries (the peers opened %ld connections)\n", c.what, in, opened);
        EXPECT_GE(in, 9);
        ASSERT_TRUE(wait_for([] { return rtsp_connection_count() == 0; }));
    }
}

/* A connection from `source` to the receiver at its bound: true when it
 * was refused (the refusal's words, then the end); false when it was taken
 * (it ends unanswered at the first-request bound) or could not be made. */
bool refused_at_the_door(const std::string &source)
{
    const int fd = connect_loopback(5000, source.c_str());
    if (fd < 0)
        return false;
    const std::string got = read_to_end(fd);
    close(fd);
    return got == "Too many connections\n";
}

/* Every place of the receiver's taken by a sender past its ANNOUNCE, each
 * from an address of its own: 198.18.`net`.1 and on. */
void announced_senders(int net, std::vector<std::unique_ptr<raop::RtspClient>> *senders)
{
    for (int i = 0; i < RTSP_MAX_CONNECTIONS; i++) {
        senders->push_back(std::make_unique<raop::RtspClient>("127.0.0.1", 5000, "198.18." + std::to_string(net) +
                                                                                   "." + std::to_string(i + 1)));
        ASSERT_EQ(senders->back()->request("ANNOUNCE", {{"Content-Type", "application/sdp"}}, raop::announce_sdp()).code,
                  200)
            << i;
    }
}

/* Every place held by a sender past its ANNOUNCE, each of an address of
 * its own (none gives way to a newcomer), and a sender streaming beside
 * them: a flood of connections from four more addresses for 2.2 s is
 * refused, and its refusals are logged a line a second at most, each with
 * how many were refused since the line before, the counts adding up to the
 * refusals the flood saw. The stream plays whole, and every sender keeps
 * its connection. */
TEST_F(Rtsp, AFloodOfRefusalsIsLoggedOnceASecondWithItsCount)
{
    // The senders' ANNOUNCEs hold their places all through.
    AnnounceHold hold(600000);
    ReceiverRun run(k_speed);
    raop::RtpSender rtp(alac_options());
    ASSERT_EQ(rtp.error(), "");
    ASSERT_TRUE(rtp.load(padded_tone()));
    raop::RtspClient owner("127.0.0.1", 5000);
    const int port = start_stream(owner, rtp);
    ASSERT_GT(port, 0);
    rtp.set_receiver_port(port);
    std::vector<std::unique_ptr<raop::RtspClient>> senders;
    ASSERT_NO_FATAL_FAILURE(announced_senders(1, &senders));
    ASSERT_TRUE(wait_for([] { return rtsp_connection_count() == RTSP_MAX_CONNECTIONS + 1; }));

    const std::string marker = "Too many connections: ";
    size_t from = 0;
    auto lines = [&] { return refusal_lines(log.text(), marker, from).counts.size(); };
    auto refuse_one = [] { return refused_at_the_door("198.18.3.1"); };
    // The line the test starts from: it carries what the tests before left.
    const RefusalsUntilLine start = refuse_until_line(refuse_one, lines);
    ASSERT_TRUE(start.line);
    from = refusal_lines(log.text(), marker).end;

    std::thread playing([&] { rtp.send_all(); });
    std::atomic<long> refused{0}, taken{0};
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2200);
        std::vector<std::thread> flood;
        for (int t = 0; t < 4; t++)
            flood.emplace_back([&, source = "198.18.3." + std::to_string(t + 1)] {
                while (std::chrono::steady_clock::now() < until)
                    (refused_at_the_door(source) ? refused : taken)++;
            });
        for (auto &t : flood)
            t.join();
    }
    // Refusals one at a time until a line carries the last of them.
    const RefusalsUntilLine end = refuse_until_line(refuse_one, lines);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start.before_line).count();
    playing.join();
    ASSERT_TRUE(end.line);
    const std::vector<unsigned long long> counts = refusal_lines(log.text(), marker, from).counts;
    const long all = refused.load() + end.refused;
    std::printf("a flood of %ld refused connections in 2.2 s, %ld more to close: %zu lines over %.1f s\n",
                refused.load(), end.refused, counts.size(), seconds);
    EXPECT_EQ(taken.load(), 0) << "no connection of the flood is taken";
    EXPECT_GE(refused.load(), 100) << "a flood";
    EXPECT_TRUE(counted_once_a_second(counts, all, seconds));

    ASSERT_TRUE(wait_for([&] { return log.has("underrun\n"); }));
    EXPECT_EQ(expect_padded(recorder::pcm(), tone(2.0)), "") << "the stream beside the flood";
    EXPECT_EQ(owner.request("OPTIONS").code, 200);
    for (auto &c : senders)
        EXPECT_FALSE(ended_by_receiver(*c));
}

/* The receiver's threads held to one processor while it lives (those
 * started meanwhile take it from the test's thread): the thread that
 * answers a request and the sender's take turns there, so the sender may
 * run on with its answer before the answering thread goes on from its
 * write. */
class OneProcessor {
public:
    OneProcessor()
    {
        held_ = sched_getaffinity(0, sizeof before_, &before_) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; held_ && cpu < CPU_SETSIZE; cpu++)
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &one);
                break;
            }
        held_ = held_ && sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneProcessor()
    {
        if (held_)
            sched_setaffinity(0, sizeof before_, &before_);
    }
    bool held() const { return held_; }

private:
    cpu_set_t before_{};
    bool held_ = false;
};

/* At the bound, every other place held by a sender past its ANNOUNCE: a
 * sender holds its place from the moment it holds its ANNOUNCE's answer.
 * A newcomer of an address of its own that comes right then is refused,
 * and the sender goes on, however late the thread that answered it runs
 * on. Two hundred senders in turn, the receiver and the test on one
 * processor. */
TEST_F(Rtsp, ASenderHoldingItsAnnounceAnswerHoldsItsPlace)
{
    OneProcessor one;
    ASSERT_TRUE(one.held());
    // a newcomer that is taken ends soon, unanswered; the senders'
    // ANNOUNCEs hold their places all through
    IdleBounds bounds(1000, RTSP_IDLE_S * 1000);
    AnnounceHold hold(600000);
    ReceiverRun run(k_speed);
    std::vector<std::unique_ptr<raop::RtspClient>> senders;
    for (int i = 0; i < RTSP_MAX_CONNECTIONS - 1; i++) {
        senders.push_back(std::make_unique<raop::RtspClient>("127.0.0.1", 5000, "198.18.1." + std::to_string(i + 1)));
        ASSERT_EQ(senders.back()->request("ANNOUNCE", {{"Content-Type", "application/sdp"}}, raop::announce_sdp()).code,
                  200)
            << i;
    }
    const int tries = 200;
    int refused = 0;
    for (int i = 0; i < tries; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(wait_for([] { return rtsp_connection_count() == RTSP_MAX_CONNECTIONS - 1; }));
        raop::RtspClient last("127.0.0.1", 5000, "198.18.6." + std::to_string(i + 1));
        ASSERT_EQ(last.request("ANNOUNCE", {{"Content-Type", "application/sdp"}}, raop::announce_sdp()).code, 200);
        refused += refused_at_the_door("198.18.7." + std::to_string(i + 1));
        ASSERT_EQ(last.request("OPTIONS").code, 200) << "the sender keeps its place";
    }
    EXPECT_EQ(refused, tries);
    for (auto &c : senders)
        EXPECT_FALSE(ended_by_receiver(*c));
}

/* Every place held by a connection of an address of its own whose
 * ANNOUNCE was accepted and no SETUP followed: while their SETUPs may
 * still come a newcomer is refused; once overdue (OPTIONS and ANNOUNCEs
 * again since do not count), a sender gets a place and streams, in the
 * place of the first to announce. */
TEST_F(Rtsp, AnAnnounceNeverSetUpGivesWayOnceItsSetUpIsOverdue)
{
    AnnounceHold hold(3000);
    ReceiverRun run(k_speed);
    std::vector<std::unique_ptr<raop::RtspClient>> held;
    ASSERT_NO_FATAL_FAILURE(announced_senders(11, &held));
    EXPECT_TRUE(refused_at_the_door("198.18.13.1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    for (auto &c : held) {
        ASSERT_EQ(c->request("OPTIONS").code, 200);
        ASSERT_EQ(c->request("ANNOUNCE", {{"Content-Type", "application/sdp"}}, raop::announce_sdp()).code, 200);
    }
    raop::RtpSender rtp(raop::RtpOptions{});
    raop::RtspClient sender("127.0.0.1", 5000, "198.18.14.1");
    EXPECT_GT(start_stream(sender, rtp), 0);
    EXPECT_TRUE(held.front()->closed());
    for (size_t i = 1; i < held.size(); i++)
        EXPECT_FALSE(ended_by_receiver(*held[i])) << i;
}

/* 64 connections of one peer, each sending a 4 MiB body that it never
 * finishes, all at once: what the readers hold stays within the budget
 * (the connection holding the most goes when it would pass), the process
 * grows by little more than the budget, a sender streams beside them, and
 * once they are gone the memory is given back. */
TEST_F(Rtsp, BodiesShareOneBudgetAndTheirMemoryIsGivenBack)
{
    ReceiverRun run(k_speed);
    raop::RtpSender rtp(alac_options());
    ASSERT_EQ(rtp.error(), "");
    ASSERT_TRUE(rtp.load(padded_tone()));
    const std::string body(RTSP_MAX_CONTENT - 1, 'b'); /* one byte short of its length */
    const std::string head = "SET_PARAMETER * RTSP/1.0\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                             std::to_string(RTSP_MAX_CONTENT) + "\r\n\r\n";
    std::vector<std::unique_ptr<raop::RtspClient>> flood;
    for (int i = 0; i < RTSP_MAX_CONNECTIONS; i++) {
        flood.push_back(std::make_unique<raop::RtspClient>("127.0.0.1", 5000));
        ASSERT_EQ(flood.back()->error(), "");
    }
    ASSERT_TRUE(wait_for([] { return rtsp_connection_count() == RTSP_MAX_CONNECTIONS; }));
    [[maybe_unused]] const long rest = resident_kib();
    [[maybe_unused]] const long own_rest = program_resident_kib();
    ResidentPeak sampled;

    std::atomic<size_t> most_held{0};
    std::atomic<bool> sent{false};
    std::thread watch([&] {
        while (!sent.load()) {
            size_t h = rtsp_bytes_held();
            if (h > most_held.load())
                most_held = h;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> senders;
    for (auto &c : flood)
        senders.emplace_back([&body, &head, c = c.get()] { c->send_raw(head) && c->send_raw(body); });

    for (auto &t : senders)
        t.join();
    raop::RtspClient sender("127.0.0.1", 5000);
    const int port = start_stream(sender, rtp);
    sent = true;
    watch.join();
    [[maybe_unused]] const long peak = sampled.stop();
    ASSERT_GT(port, 0) << "a sender gets in beside them";
    rtp.set_receiver_port(port);
    rtp.send_all();
    ASSERT_TRUE(wait_for([&] { return log.has("underrun\n"); }));
    EXPECT_EQ(expect_padded(recorder::pcm(), tone(2.0)), "");
    EXPECT_TRUE(log.has("over the budget of 8388608: the connection holding the most ("));
    /* beyond it by at most one read (4 KiB) of each connection, made
     * before that connection saw the budget passed */
    EXPECT_LE(most_held.load(), static_cast<size_t>(RTSP_BODY_BUDGET) + (RTSP_MAX_CONNECTIONS + 1) * 4096);

    flood.clear();
    ASSERT_TRUE(wait_for([] { return rtsp_connection_count() == 1; }));
    EXPECT_LT(rtsp_bytes_held(), 64u * 1024) << "only the sender's connection holds anything";
    EXPECT_EQ(sender.request("OPTIONS").code, 200);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    /* (not under a sanitizer: its shadow and quarantine are resident too) */
    /* What the readers hold is bounded exactly above (most_held). The
     * whole process, with the test's own 64 sending threads beside the
     * receiver's 64, grows with how many of those threads' stacks and
     * buffers are live at once, which a crowded machine raises: the bound
     * is the budget and 64 MiB for them, far below what the bodies would
     * take with no budget at all (64 of 4 MiB). A heap that only grows is
     * the check below, on what is given back. */
    EXPECT_LT(peak - rest, RTSP_BODY_BUDGET / 1024 + 64 * 1024) << "KiB above rest while they send";
    ASSERT_GT(own_rest, 0);
    const bool back = wait_for([&] { return program_resident_kib() - own_rest < 4 * 1024; });
    printf("64 bodies of 4 MiB: at most %zu bytes held, %ld KiB above rest at the peak, %ld KiB after\n",
           most_held.load(), peak - rest, program_resident_kib() - own_rest);
    EXPECT_TRUE(back) << program_resident_kib() - own_rest << " KiB above rest after they closed";
#endif
}

TEST_F(Rtsp, AnnounceRefusesWhatCannotPlay)
{
    ReceiverRun run(k_speed);
    raop::RtspClient c("127.0.0.1", 5000);
    const std::string iv16 = raop::base64(std::vector<uint8_t>(16, 1), true);
    const std::string iv15 = raop::base64(std::vector<uint8_t>(15, 1), true);
    struct Case {
        const char *name;
        std::string sdp;
        int code;
    };
    for (const Case &k : {Case{"no key", raop::announce_sdp(), 200},
                          Case{"no content", "", 400},
                          Case{"IV alone", raop::announce_sdp("96 352 0 16 40 10 14 2 255 0 0 44100", iv16), 400},
                          Case{"key alone", raop::announce_sdp("96 352 0 16 40 10 14 2 255 0 0 44100", "", iv16), 400},
                          Case{"15-byte IV", raop::announce_sdp("96 352 0 16 40 10 14 2 255 0 0 44100", iv15, iv16), 400},
                          Case{"key not for us", raop::announce_sdp("96 352 0 16 40 10 14 2 255 0 0 44100", iv16,
                                                                    raop::base64(std::vector<uint8_t>(256, 7))), 400},
                          Case{"11 fields", raop::announce_sdp("96 352 0 16 40 10 14 2 255 0 0"), 400},
                          Case{"13 fields", raop::announce_sdp("96 352 0 16 40 10 14 2 255 0 0 44100 1"), 400},
                          Case{"a letter", raop::announce_sdp("96 352 0 16 40 10 14 2 255 0 0 441x0"), 400},
                          Case{"24 bits", raop::announce_sdp("96 352 0 24 40 10 14 2 255 0 0 44100"), 400},
                          Case{"tabs", raop::announce_sdp("96\t352\t0\t16\t40\t10\t14\t2\t255\t0\t0\t44100"), 200}}) {
        EXPECT_EQ(c.request("ANNOUNCE", {}, k.sdp).code, k.code) << k.name;
    }
    EXPECT_TRUE(log.has("client announced aeskey of 15 bytes, wanted 16\n"));
    EXPECT_EQ(c.request("ANNOUNCE", {}, raop::announce_sdp("96 352 0 16 40 10 14 2 255 0 0 0")).code, 400);
    EXPECT_EQ(c.request("SETUP", {{"Transport", "RTP/AVP/UDP;control_port=6001;timing_port=6002"}}).code,
              400)
        << "a refused ANNOUNCE leaves no stream behind";
    EXPECT_EQ(recorder::calls(), std::vector<std::string>{});
}

TEST_F(Rtsp, AStreamPlaysAndIsHandedOverToASecondSender)
{
    ReceiverRun run(k_speed);
    const raop::RtpOptions o = alac_options();
    raop::RtpSender rtp(o);
    ASSERT_EQ(rtp.error(), "");
    ASSERT_TRUE(rtp.load(padded_tone()));

    raop::RtspClient first("127.0.0.1", 5000);
    ASSERT_EQ(first.request("ANNOUNCE", {}, raop::announce_sdp()).code, 200);
    EXPECT_EQ(first.request("SETUP", {{"Transport", "RTP/AVP/UDP;unicast"}}).code, 400)
        << "no ports";
    EXPECT_EQ(first.request("SETUP", {{"Transport", "RTP/AVP/UDP;control_port=0;timing_port=6002"}}).code,
              400)
        << "port 0";
    EXPECT_EQ(recorder::calls(), std::vector<std::string>{}) << "the player is not touched";

    const int port = start_stream(first, rtp);
    ASSERT_GT(port, 0);
    raop::RtspResponse again = first.request("SETUP", {{"Transport", "control_port=6001;timing_port=6002"}});
    EXPECT_EQ(again.code, 400) << "a second SETUP while the stream runs";
    rtp.set_receiver_port(port);
    EXPECT_EQ(first.request("SET_PARAMETER", {{"Content-Type", "text/parameters"}}, "volume: -15.000000\r\n").code,
              200);
    rtp.send_all();
    ASSERT_TRUE(wait_for([&] { return log.has("underrun\n"); }));
    EXPECT_EQ(expect_padded(recorder::pcm(), tone(2.0)), "");
    auto calls = recorder::calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "create(AIRPLAY,44100,16,2,0,0,0)"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "set_volume(50)"), calls.end());

    raop::RtspClient stranger("127.0.0.1", 5000);
    EXPECT_EQ(stranger.request("FLUSH").code, 400);
    EXPECT_EQ(stranger.request("TEARDOWN").code, 400);
    EXPECT_EQ(first.request("FLUSH").code, 200) << "the owner flushes";

    raop::RtpOptions o2 = o;
    raop::RtpSender rtp2(o2);
    raop::RtspClient second("127.0.0.1", 5000);
    const int port2 = start_stream(second, rtp2);
    EXPECT_GT(port2, 0) << "the second sender takes the player over";
    EXPECT_TRUE(first.closed()) << "the first sender's connection ends";
    // The player is free (the second's SETUP is answered) before the first's
    // thread logs its stop.
    EXPECT_TRUE(wait_for([&] { return log.has("rtsp is playing, stop ok!\n"); }));

    raop::RtspResponse td = second.request("TEARDOWN");
    EXPECT_EQ(td.code, 200);
    EXPECT_EQ(td.header("Connection"), "close");
    EXPECT_TRUE(second.closed());
    EXPECT_TRUE(wait_for([] { return rtsp_connection_count() == 1; })) << "only the stranger is left";
}

TEST_F(Rtsp, AnEncryptedStreamPlays)
{
    ReceiverRun run(k_speed);
    raop::RtpOptions o = alac_options();
    o.encrypt = true;
    for (int i = 0; i < 16; i++) {
        o.key[i] = static_cast<uint8_t>(0x10 + i);
        o.iv[i] = static_cast<uint8_t>(0xA0 + i);
    }
    raop::RtpSender rtp(o);
    ASSERT_TRUE(rtp.load(padded_tone()));
    const std::string dir = box.path("/tmp");
    {
        std::ofstream f(dir + "/aeskey", std::ios::binary);
        f.write(reinterpret_cast<const char *>(o.key.data()), 16);
    }
    int st = 0;
    shell_output("openssl pkeyutl -encrypt -pubin -inkey " + shell_quote(test_public_pem()) +
                     " -pkeyopt rsa_padding_mode:oaep -in " + dir + "/aeskey -out " + dir + "/aeskey.enc",
                 &st);
    ASSERT_EQ(st, 0);
    std::ifstream in(dir + "/aeskey.enc", std::ios::binary);
    std::vector<uint8_t> enc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(enc.size(), 256u);

    raop::RtspClient c("127.0.0.1", 5000);
    const std::string sdp = raop::announce_sdp("96 352 0 16 40 10 14 2 255 0 0 44100",
                                               raop::base64({o.iv.begin(), o.iv.end()}, true),
                                               raop::base64(enc, true));
    const int port = start_stream(c, rtp, sdp);
    ASSERT_GT(port, 0);
    rtp.set_receiver_port(port);
    rtp.send_all();
    ASSERT_TRUE(wait_for([&] { return log.has("underrun\n"); }));
    EXPECT_EQ(expect_padded(recorder::pcm(), tone(2.0)), "");
}

/* The Apple-Response of a challenge, padded and decoded by openssl with
 * the public key: the signed message. */
std::vector<uint8_t> recovered(const BoxRoot &box, const std::string &response)
{
    std::string padded = response;
    while (padded.size() % 4)
        padded += '=';
    const std::string dir = box.path("/tmp");
    {
        std::ofstream f(dir + "/resp.b64");
        f << padded << "\n";
    }
    int st = 0;
    shell_output("openssl base64 -d -A -in " + dir + "/resp.b64 -out " + dir + "/resp.bin && "
                 "openssl pkeyutl -verifyrecover -pubin -inkey " + shell_quote(test_public_pem()) +
                     " -pkeyopt rsa_padding_mode:pkcs1 -in " + dir + "/resp.bin -out " + dir + "/msg.bin",
                 &st);
    if (st != 0)
        return {};
    std::ifstream in(dir + "/msg.bin", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(Rtsp, TheChallengeIsAnsweredWithTheKey)
{
    ReceiverRun run(k_speed);
    const uint8_t id[6] = {0x95, 0x5F, 0xF1, 0x34, 0x44, 0x7F};
    struct Case {
        const char *host;
        size_t challenge;
        std::vector<uint8_t> address;
        size_t length;
    };
    for (const Case &k : {Case{"127.0.0.1", 16, {127, 0, 0, 1}, 32},
                          Case{"::1", 16, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 38},
                          Case{"127.0.0.1", 1, {127, 0, 0, 1}, 32}}) {
        raop::RtspClient c(k.host, 5000);
        ASSERT_EQ(c.error(), "") << k.host;
        std::vector<uint8_t> chall(k.challenge);
        for (size_t i = 0; i < chall.size(); i++)
            chall[i] = static_cast<uint8_t>(0xC0 + i);
        raop::RtspResponse r = c.request("OPTIONS", {{"Apple-Challenge", raop::base64(chall, true)}});
        const std::string resp = r.header("Apple-Response");
        EXPECT_EQ(resp.size(), 342u) << k.host;
        EXPECT_EQ(resp.find('='), std::string::npos);
        std::vector<uint8_t> want = chall;
        want.insert(want.end(), k.address.begin(), k.address.end());
        want.insert(want.end(), id, id + 6);
        want.resize(std::max(want.size(), k.length), 0);
        EXPECT_EQ(recovered(box, resp), want) << k.host << " " << k.challenge;
    }
    raop::RtspClient c("127.0.0.1", 5000);
    raop::RtspResponse r =
        c.request("OPTIONS", {{"Apple-Challenge", raop::base64(std::vector<uint8_t>(17, 1), true)}});
    EXPECT_EQ(r.code, 200);
    EXPECT_FALSE(r.has("Apple-Response")) << "17 bytes";
    EXPECT_TRUE(log.has("oversized Apple-Challenge!\n"));
}

TEST_F(Rtsp, WithoutAUsableKeyThereIsNoAnswer)
{
    const std::string key_file = box_path(AIRPLAY_KEY_FILE);
    for (int k = 0; k < 2; k++) {
        if (k == 0)
            unlink(key_file.c_str());
        else
            install_receiver_key(0644);
        ReceiverRun run(k_speed);
        raop::RtspClient c("127.0.0.1", 5000);
        raop::RtspResponse r =
            c.request("OPTIONS", {{"Apple-Challenge", raop::base64(std::vector<uint8_t>(16, 1), true)}});
        EXPECT_EQ(r.code, 200);
        EXPECT_FALSE(r.has("Apple-Response")) << (k == 0 ? "no key" : "mode 0644");
        const std::string iv = raop::base64(std::vector<uint8_t>(16, 1), true);
        EXPECT_EQ(c.request("ANNOUNCE", {}, raop::announce_sdp("96 352 0 16 40 10 14 2 255 0 0 44100", iv,
                                                               raop::base64(std::vector<uint8_t>(256, 1))))
                      .code,
                  400);
    }
    EXPECT_TRUE(log.has("receiver key " + key_file + " refused"));
    EXPECT_EQ(log.text().find("PRIVATE KEY"), std::string::npos) << "no key material in the log";
}

TEST_F(Rtsp, ADigestIsAskedForWhenAPasswordIsSet)
{
    ReceiverRun run(k_speed);
    airplay_set_password("secret");
    raop::RtspClient c("127.0.0.1", 5000);
    raop::RtspResponse r = c.request("OPTIONS");
    EXPECT_EQ(r.code, 401);
    const std::string auth = r.header("WWW-Authenticate");
    const size_t at = auth.find("nonce=\"");
    ASSERT_EQ(auth.rfind("Digest realm=\"taco\", nonce=\"", 0), 0u) << auth;
    const std::string nonce = auth.substr(at + 7, auth.find('"', at + 7) - at - 7);
    EXPECT_EQ(nonce.size(), 12u) << "8 random bytes in Base64";

    auto md5 = [](const std::string &s) {
        return shell_output("printf '%s' " + shell_quote(s) + " | openssl md5 -r | cut -d' ' -f1 | tr -d '\\n'");
    };
    const std::string ha1 = md5("user:taco:secret"), ha2 = md5("OPTIONS:rtsp://127.0.0.1/1");
    const std::string good = md5(ha1 + ":" + nonce + ":" + ha2);
    auto with = [&](const std::string &response) {
        return Headers{{"Authorization", "Digest username=\"user\", realm=\"taco\", nonce=\"" + nonce +
                                             "\", uri=\"rtsp://127.0.0.1/1\", response=\"" + response + "\""}};
    };
    EXPECT_EQ(c.request("OPTIONS", with(std::string(32, '0'))).code, 401);
    EXPECT_TRUE(log.has("auth failed\n"));
    EXPECT_EQ(c.request("OPTIONS", with(good)).code, 200);
    airplay_set_password("");
}

TEST_F(Rtsp, StopEndsAnIdleConnectionAndTheTeardownTheOwner)
{
    {
        ReceiverRun run(k_speed);
        raop::RtspClient idle("127.0.0.1", 5000);
        ASSERT_EQ(idle.request("OPTIONS").code, 200);
        set_airplay_teardown();
        EXPECT_EQ(recorder::calls(), std::vector<std::string>{"stop"}) << "no sender plays";

        raop::RtpSender rtp(raop::RtpOptions{});
        raop::RtspClient owner("127.0.0.1", 5000);
        ASSERT_GT(start_stream(owner, rtp), 0);
        set_airplay_teardown();
        EXPECT_TRUE(owner.closed());
        auto calls = recorder::calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls.back(), "stop");
        EXPECT_EQ(idle.request("OPTIONS").code, 200) << "the receiver keeps running";

        raop::RtpSender rtp2(raop::RtpOptions{});
        raop::RtspClient next("127.0.0.1", 5000);
        ASSERT_GT(start_stream(next, rtp2), 0) << "a new sender takes the player";
        /* The quiet form ends the owner the same way, without its line. */
        quiet::set_airplay_teardown();
        EXPECT_TRUE(next.closed());
        EXPECT_EQ(recorder::calls().back(), "stop");
        EXPECT_EQ(idle.request("OPTIONS").code, 200) << "the receiver keeps running";

        raop::RtpSender rtp3(raop::RtpOptions{});
        raop::RtspClient last("127.0.0.1", 5000);
        ASSERT_GT(start_stream(last, rtp3), 0);
        run.stop();
        EXPECT_TRUE(idle.closed());
        EXPECT_TRUE(last.closed());
        EXPECT_TRUE(run.returned());
    }
    const std::string text = log.text();
    size_t lines = 0;
    for (size_t at = text.find("player set teardown\n"); at != std::string::npos;
         at = text.find("player set teardown\n", at + 1))
        lines++;
    EXPECT_EQ(lines, 2u) << "one line for each call of the logging form";
    const size_t stopped = text.rfind("exit airplay_player_stop\n");
    const size_t withdrawn = text.rfind("enter avahi_unregister\n");
    const size_t shut = text.rfind("Exit corvane_shutdown!\n");
    EXPECT_NE(stopped, std::string::npos);
    EXPECT_LT(stopped, shut) << "the owner stopped its player before the shutdown went on";
    if (withdrawn != std::string::npos) {
        EXPECT_LT(stopped, withdrawn);
    }
}

TEST_F(Rtsp, TwentyStartsAndStopsLeaveNothingBehind)
{
    /* The first run makes what lives as long as the process (the listen
     * loop's wake-up descriptor). */
    { ReceiverRun warm(k_speed); }
    const size_t threads = recorder::thread_count();
    const size_t fds = open_descriptors();
    for (int i = 0; i < 20; i++) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        ASSERT_NO_FATAL_FAILURE(receiver_cycle(k_speed, i % 2 == 0));
    }
    /* (at most as many: on a slow machine a thread of the first run may
     * still have been on its way out when they were counted) */
    EXPECT_TRUE(wait_for([&] { return recorder::thread_count() <= threads; }))
        << recorder::thread_count() << " threads, " << threads << " before";
    EXPECT_EQ(rtsp_connection_count(), 0);
    EXPECT_TRUE(wait_for([&] { return open_descriptors() == fds; }))
        << open_descriptors() << " descriptors open, " << fds << " before";
}

TEST(AirplayLife, AStopBeforeTheStartEndsThatStart)
{
    BoxRoot box;
    stop_airplay();
    airplay_player_ops rec{};
    rec.service_name = "ZUVO TQ58";
    rec.output = *recorder::record();
    start_airplay(&rec); /* returns at once */
    SUCCEED();
}

TEST(AirplayProgress, TheThreadsPassAdvancesAValidPosition)
{
    use_recording_output(0);
    struct Step {
        int position, duration;
        bool valid;
        int after;
        bool valid_after;
    };
    for (const Step &s : {Step{5000, 0, true, 5000, true},         /* duration 0: never advanced */
                          Step{5000, -3, true, 5000, true},
                          Step{9000, 8000, true, 8000, false},     /* past the duration */
                          Step{1000, 10000, true, 2000, true},     /* +1000 a second while valid */
                          Step{1000, 10000, false, 1000, false}}) {
        set_airplay_progress(s.position, s.duration);
        if (s.valid)
            set_airplay_progress_valid();
        else
            clear_airplay_progress_valid();
        airplay_progress_tick();
        EXPECT_EQ(get_airplay_position(), s.after) << s.position << "/" << s.duration;
        EXPECT_EQ(is_airplay_progress_valid(), s.valid_after ? 1 : 0) << s.position << "/" << s.duration;
    }
    receiver_running = 0;
}

TEST(AirplayParameters, ProgressAndVolumeLines)
{
    use_recording_output(0);
    struct Case {
        const char *line;
        int position, duration;
    };
    set_airplay_progress(0, 0);
    for (const Case &k : {Case{"progress: 1000/45100/442000", 1000, 10000},
                          Case{"progress: 1000/45100", 1000, 10000}, /* fewer than three: ignored */
                          Case{"progress: 4294967000/4294967000/9223372036854775807", 0, 2147483647},
                          Case{"progress: 100/50/100", 0, 0},
                          /* spans beyond the 64-bit range */
                          Case{"progress: -9223372036854775808/0/9223372036854775807", 0, 2147483647},
                          /* (a negative duration reads as 0) */
                          Case{"progress: 9223372036854775807/4294967295/-9223372036854775808", 0, 0}}) {
        int new_item = 0;
        rtsp_apply_parameters(k.line, &new_item, "", "", "");
        EXPECT_EQ(get_airplay_position(), k.position) << k.line;
        EXPECT_EQ(get_airplay_duration(), k.duration) << k.line;
    }
    recorder::reset(0);
    int new_item = 0;
    rtsp_apply_parameters("volume: -144.000000\r\nvolume: nan\r\nvolume: inf\nvolume: 1e400\rvolume: -30", &new_item,
                          "", "", "");
    EXPECT_EQ(recorder::calls(), (std::vector<std::string>{"set_volume(0)", "set_volume(0)"}));
    receiver_running = 0;
}

} // namespace
