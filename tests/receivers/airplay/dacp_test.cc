/*
 * The remote-control (DACP) client against a sender's DACP server (the test
 * peer) found by browsing on a real avahi-daemon in the test's own
 * namespaces: nothing is sent before the browse found the sender; the
 * monitor's poll with the sender's token; the results of a table of peer
 * answers; the device volume; one request at a time from four threads; a
 * second sender's SETUP moving the browse; the end of every thread at the
 * stop. And the request text of an IPv6 sender and the id matching as
 * unit cases.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "airplay.h"
#include "airplay_test_util.h"
#include "box_log.h"
#include "box_root.h"
#include "dacp.h"
#include "dacp_peer.h"
#include "metadata.h"
#include "peer_daemons.h"
#include "raop_sender.h"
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

class Dacp : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(avahi.error(), "");
        install_receiver_key();
    }

    /* A stream of the sender with that DACP id on its own connection. */
    std::unique_ptr<raop::RtspClient> setup(const std::string &dacp_id, const std::string &token)
    {
        auto c = std::make_unique<raop::RtspClient>("127.0.0.1", 5000);
        EXPECT_EQ(c->error(), "");
        EXPECT_EQ(c->request("ANNOUNCE", {}, raop::announce_sdp()).code, 200);
        const std::string ports = "control_port=" + std::to_string(rtp.control_port()) +
                                  ";timing_port=" + std::to_string(rtp.control_port());
        EXPECT_EQ(c->request("SETUP", {{"Transport", ports}, {"DACP-ID", dacp_id}, {"Active-Remote", token}})
                      .code,
                  200);
        return c;
    }

    static std::string get(const std::string &command) { return "GET /ctrl-int/1/" + command + " HTTP/1.1"; }

    BoxRoot box;
    BoxLog log{box};
    AvahiPeer avahi;
    raop::RtpSender rtp{raop::RtpOptions{}};
};

TEST_F(Dacp, TheSenderIsFoundPolledAndSteered)
{
    DacpPeer peer;
    ASSERT_EQ(peer.error(), "");
    ReceiverRun run;

    /* Before any SETUP and before the browse found the sender nothing is
     * sent. */
    char *body = nullptr;
    int len = 0;
    EXPECT_EQ(dacp_send_command("play", &body, &len), DACP_NO_PORT);
    auto sender = setup("ABCD1234", "1986535575");
    dacp_send_play();
    dacp_send_pause();
    dacp_send_nextitem();
    dacp_send_previtem();
    dacp_set_device_volume(50);
    EXPECT_EQ(dacp_send_command("getspeakers", &body, &len), DACP_NO_PORT);
    std::this_thread::sleep_for(2500ms); /* a poll of the monitor, which starts the browse */
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_EQ(dacp_server_port(), 0);

    /* The service's name repeats the id behind zeros. */
    peer.publish("iTunes_Ctrl_00000000ABCD1234");
    ASSERT_TRUE(wait_for([&] { return dacp_server_port() == peer.port(); })) << log.text();
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for([&] { return peer.count(get("getspeakers")) >= 1; }));
    const std::vector<std::string> r = peer.requests();
    ASSERT_GE(r.size(), 2u);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(peer.port());
    EXPECT_EQ(r[0], get("getproperty?properties=dmcp.volume") + "\n" + host + "\nActive-Remote: 1986535575");
    EXPECT_EQ(r[1], get("getspeakers") + "\n" + host + "\nActive-Remote: 1986535575");
    ASSERT_TRUE(wait_for([&] { return peer.count(get("getspeakers")) >= 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - first, 1500ms) << "a poll every 2 s";

    /* Four threads at once: each request whole, one at a time (the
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
            EXPECT_LT(took, 2500ms) << "the receive waits 500 ms";
        }
    }
    peer.set_mode("length");
    EXPECT_TRUE(log.has("dacp_send_command: receiving error "));

    /* The device volume as the sender's dB. */
    const std::pair<int, const char *> volumes[] = {
        {50, "-15.000000"}, {1, "-29.700001"}, {100, "-0.000000"}, {150, "-0.000000"}, {-5, "-30.000000"}};
    for (const auto &[step, value] : volumes) {
        const std::string line = get(std::string("setproperty?dmcp.device-volume=") + value);
        const size_t before = peer.count(line);
        dacp_set_device_volume(step);
        EXPECT_EQ(peer.count(line), before + 1) << step;
    }
    dacp_send_play();
    EXPECT_EQ(airplay_playing.load(), 1);
    dacp_send_pause();
    EXPECT_EQ(airplay_playing.load(), 0);
    dacp_send_nextitem();
    dacp_send_previtem();
    for (const char *command : {"play", "pause", "previtem"})
        EXPECT_EQ(peer.count(get(command)), 1u) << command;
    EXPECT_EQ(peer.count(get("nextitem")), 13u);
    for (const std::string &req : peer.requests())
        EXPECT_NE(req.find("\nActive-Remote: 1986535575"), std::string::npos) << req;

    /* A sender whose server has gone refuses. */
    peer.stop();
    body = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(dacp_send_command("getspeakers", &body, &len), DACP_REFUSED);
    EXPECT_EQ(body, nullptr);
    EXPECT_EQ(len, 0);
    peer.restart();
    ASSERT_EQ(peer.error(), "");

    /* A second sender takes over: its port is looked for afresh, and the
     * browse moves to its id within a poll. */
    DacpPeer second;
    ASSERT_EQ(second.error(), "");
    second.publish("iTunes_Ctrl_EF015566");
    auto other = setup("EF015566", "42");
    EXPECT_NE(dacp_server_port(), peer.port());
    ASSERT_TRUE(wait_for([&] { return dacp_server_port() == second.port(); })) << log.text();
    ASSERT_TRUE(wait_for([&] { return second.count(get("getspeakers")) >= 1; }));
    EXPECT_EQ(second.requests()[0], get("getproperty?properties=dmcp.volume") + "\nHost: 127.0.0.1:" +
                                        std::to_string(second.port()) + "\nActive-Remote: 42");

    /* The stop ends the monitor, the browse and the refresh thread. */
    run.stop();
    EXPECT_TRUE(log.has("DACP monitor thread exiting!\n"));
    EXPECT_TRUE(log.has("avahi_dacp_monitor_stop Avahi DACP monitor successfully stopped\n"));
    EXPECT_TRUE(log.has("exit dacp_monitor_stop\n"));
    EXPECT_EQ(cover_store.refresh_running.load(), 0);
    const size_t polls = second.requests().size();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(second.requests().size(), polls) << "no poll after the stop";
}

TEST_F(Dacp, AStartAfterAStopBrowsesAgainAndTheStopMayComeTwice)
{
    DacpPeer peer;
    ASSERT_EQ(peer.error(), "");
    peer.publish("iTunes_Ctrl_0077");
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ReceiverRun run;
        auto sender = setup("77", "5");
        ASSERT_TRUE(wait_for([&] { return dacp_server_port() == peer.port(); })) << log.text();
        const size_t polls = peer.count(get("getspeakers"));
        ASSERT_TRUE(wait_for([&] { return peer.count(get("getspeakers")) > polls; }));
        run.stop();
        dacp_monitor_stop();
    }
}

} // namespace
