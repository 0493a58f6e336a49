/*
 * The remote-control (DACP) client's requests against a sender's DACP
 * server (the test peer) on loopback, its port given as the browse gives
 * it: the results of a table of the peer's answers, the device volume as
 * the sender's dB, the senders with the sender's token, one request at a
 * time from four threads with none lost, a refused connection; and the
 * request text of an IPv6 sender and the matching of DACP ids.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "airplay.h"
#include "box_log.h"
#include "box_root.h"
#include "dacp.h"
#include "dacp_peer.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;

TEST(DacpIds, LeadingZerosArePartOfNeitherSide)
{
    struct Case {
        const char *a, *b;
        bool equal;
    } cases[] = {
        {"ABCD1234", "ABCD1234", true},
        {"00000000ABCD1234", "ABCD1234", true},
        {"ABCD1234", "00000000ABCD1234", true},
        {"0ABC", "00ABC", true},
        {"ABCD1234", "abcd1234", false},
        {"ABCD1234", "ABCD12345", false},
        {"A0BC", "ABC", false},
        {"", "000", true},
        {nullptr, "A", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dacp_ids_equal(c.a, c.b), c.equal) << (c.a ? c.a : "(null)") << " " << c.b;
    EXPECT_STREQ(dacp_service_id("iTunes_Ctrl_00000000ABCD1234"), "00000000ABCD1234");
    EXPECT_STREQ(dacp_service_id("x iTunes_Ctrl_AB"), "AB");
    EXPECT_STREQ(dacp_service_id("iTunes_Ctrl_"), "");
    EXPECT_EQ(dacp_service_id("iTunes_Ctrl"), nullptr);
    EXPECT_EQ(dacp_service_id(nullptr), nullptr);
}

TEST(DacpRequest, AnIpv6SenderIsReachedWithItsScopeAndNamedWithoutIt)
{
    rtsp_conn conn;
    conn.family = AF_INET6;
    snprintf(conn.remote_ip, sizeof conn.remote_ip, "fe80::1");
    conn.local_scope_id = 2;
    conn.dacp_id = "1122334455667788";
    conn.dacp_active_remote = "3515969758";
    set_dacp_server_information(&conn);
    std::string address, port, request;
    EXPECT_EQ(dacp_prepare_request("play", &address, &port, &request), DACP_NO_PORT);
    char *body = reinterpret_cast<char *>(0x1);
    int len = 7;
    EXPECT_EQ(dacp_send_command("play", &body, &len), DACP_NO_PORT);
    EXPECT_EQ(body, reinterpret_cast<char *>(0x1)) << "left as it was";
    EXPECT_EQ(len, 7);

    dacp_monitor_port_update_callback("00001122334455667788", 3689);
    ASSERT_EQ(dacp_prepare_request("play", &address, &port, &request), 0);
    EXPECT_EQ(address, "fe80::1%2");
    EXPECT_EQ(port, "3689");
    EXPECT_EQ(request, "GET /ctrl-int/1/play HTTP/1.1\r\nHost: fe80::1:3689\r\n"
                       "Active-Remote: 3515969758\r\n\r\n");
    /* The same sender again keeps its port; another one starts afresh. */
    set_dacp_server_information(&conn);
    EXPECT_EQ(dacp_server_port(), 3689);
    dacp_monitor_port_update_callback("99", 4000);
    EXPECT_EQ(dacp_server_port(), 3689) << "a report on another sender";
    conn.dacp_id = "99";
    set_dacp_server_information(&conn);
    EXPECT_EQ(dacp_server_port(), 0);
    /* A token that would not fit the request is not sent cut. */
    dacp_monitor_port_update_callback("99", 4000);
    conn.dacp_active_remote = std::string(1100, '7');
    set_dacp_server_information(&conn);
    EXPECT_EQ(dacp_prepare_request("play", &address, &port, &request), DACP_SEND_FAILED);
    conn.dacp_id.clear();
    set_dacp_server_information(&conn);
    EXPECT_EQ(dacp_server_port(), 0);
}

class DacpClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(peer.error(), "");
        snprintf(conn.remote_ip, sizeof conn.remote_ip, "127.0.0.1");
        conn.family = AF_INET;
        conn.dacp_id = "ABCD1234";
        conn.dacp_active_remote = "1986535575";
        set_dacp_server_information(&conn);
        dacp_monitor_port_update_callback("ABCD1234", peer.port());
        ASSERT_EQ(dacp_server_port(), peer.port());
    }
    void TearDown() override
    {
        conn.dacp_id.clear();
        set_dacp_server_information(&conn);
    }
    static std::string get(const std::string &command) { return "GET /ctrl-int/1/" + command + " HTTP/1.1"; }

    BoxRoot box;
    BoxLog log{box};
    DacpPeer peer;
    rtsp_conn conn;
};

TEST_F(DacpClient, TheSendersAnswersAndTheVolumeAsTheSenderHasThem)
{
    char *body = nullptr;
    int len = 0;
    /* Four threads at once: each request whole, one at a time (first: the
     * answers that follow leave requests open on the peer). */
    peer.set_mode("slow");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([] {
            for (int i = 0; i < 3; i++)
                dacp_send_nextitem();
        });
    for (auto &t : threads)
        t.join();
    // The commands go out from the client's own thread, in order.
    EXPECT_TRUE(wait_for([&] { return peer.count(get("nextitem")) >= 12u; }));
    EXPECT_EQ(peer.count(get("nextitem")), 12u) << "none lost";
    EXPECT_EQ(peer.most_at_once(), 1);
    peer.set_mode("length");

    /* The peer's answers as results. */
    struct Case {
        const char *mode;
        int result;
        const char *body_tag; /* null: no body */
    } cases[] = {
        {"length", 200, "casp"}, {"chunked", 200, "casp"}, {"204", 204, nullptr},
        {"close", DACP_BROKEN, nullptr}, {"silence", DACP_BROKEN, nullptr}, {"big", DACP_BROKEN, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        peer.set_mode(c.mode);
        body = nullptr;
        len = -1;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(dacp_send_command("getspeakers", &body, &len), c.result);
        const auto took = std::chrono::steady_clock::now() - t0;
        if (c.body_tag) {
            ASSERT_NE(body, nullptr);
            ASSERT_GE(len, 8);
            EXPECT_EQ(std::string(body, 4), c.body_tag);
        } else if (c.result >= 490) {
            EXPECT_EQ(body, nullptr);
            EXPECT_EQ(len, 0);
        } else {
            EXPECT_EQ(len, 0);
        }
        free(body);
        if (std::string(c.mode) == "silence") {
            EXPECT_GE(took, 400ms);
        }
    }
    /* The receive waits 500 ms for a silent sender, no longer: the shortest
     * of three waits (a loaded machine makes each later, not all three by
     * as much again). */
    peer.set_mode("silence");
    auto shortest = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 3; i++) {
        body = nullptr;
        len = -1;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(dacp_send_command("getspeakers", &body, &len), DACP_BROKEN);
        shortest = std::min(shortest, std::chrono::steady_clock::now() - t0);
        free(body);
    }
    EXPECT_LT(shortest, 1000ms) << "the receive waits longer than 500 ms";
    peer.set_mode("length");
    EXPECT_TRUE(log.has("dacp_send_command: receiving error "));

    /* The device volume as the sender's dB. */
    const std::pair<int, const char *> volumes[] = {
        {50, "-15.000000"}, {1, "-29.700001"}, {100, "-0.000000"}, {150, "-0.000000"}, {-5, "-30.000000"}};
    for (const auto &[step, value] : volumes) {
        const std::string line = get(std::string("setproperty?dmcp.device-volume=") + value);
        const size_t before = peer.count(line);
        dacp_set_device_volume(step);
        EXPECT_TRUE(wait_for([&] { return peer.count(line) == before + 1; })) << step;
    }
    dacp_send_play();
    EXPECT_EQ(airplay_playing.load(), 1);
    dacp_send_pause();
    EXPECT_EQ(airplay_playing.load(), 0);
    dacp_send_nextitem();
    dacp_send_previtem();
    ASSERT_TRUE(wait_for([&] { return peer.count(get("previtem")) == 1u; }));
    for (const char *command : {"play", "pause", "previtem"})
        EXPECT_EQ(peer.count(get(command)), 1u) << command;
    EXPECT_EQ(peer.count(get("nextitem")), 13u);
    for (const std::string &req : peer.requests())
        EXPECT_NE(req.find("\nActive-Remote: 1986535575"), std::string::npos) << req;

    EXPECT_EQ(peer.most_at_once(), 1);

    /* A sender whose server has gone refuses. */
    peer.stop();
    body = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(dacp_send_command("getspeakers", &body, &len), DACP_REFUSED);
    EXPECT_EQ(body, nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(peer.requests()[0], get("nextitem") + "\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                                      "\nActive-Remote: 1986535575");
}

/* A sender that drips its answer and never ends it holds one conversation
 * k_conversation_ms at most; a command from the daemon meanwhile returns
 * at once (before the conversation ends: its caller, the daemon's command
 * thread, waits neither on the sender nor on the monitor's conversation),
 * and reaches the sender after. */
TEST_F(DacpClient, ADrippingSenderHoldsNoCommandBack)
{
    peer.set_mode("drip");
    std::atomic<bool> done{false};
    int result = 0;
    std::thread poll([&] {
        char *body = nullptr;
        int len = 0;
        result = dacp_send_command("getspeakers", &body, &len);
        free(body);
        done = true;
    });
    ASSERT_TRUE(wait_for([&] { return peer.count(get("getspeakers")) == 1u; }));
    peer.set_mode("length");
    dacp_send_pause();
    const bool held = !done.load();
    // The bound only ends a hung test: the sender drips for 30 s.
    EXPECT_TRUE(wait_for([&] { return done.load(); }, std::chrono::seconds(15)));
    poll.join();
    EXPECT_TRUE(held) << "the command waited for the dripping conversation";
    EXPECT_EQ(result, DACP_BROKEN);
    EXPECT_TRUE(wait_for([&] { return peer.count(get("pause")) == 1u; }));
    EXPECT_TRUE(log.has("within 2000 ms"));
}

} // namespace
