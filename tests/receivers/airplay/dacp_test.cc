/*
 * The remote-control (DACP) client in the receiver, against a sender's DACP
 * server (the test peer) found by browsing on a real avahi-daemon in the
 * test's own namespaces: nothing is sent before the browse found the
 * sender (its service name repeating the id behind zeros); the monitor's
 * poll every 2 s with the sender's token; a second sender's SETUP moving
 * the browse; the end of every thread at the stop, and a start after it.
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

/* ThreadSanitizer (when the test is built with it): libdbus, under
 * avahi-client, takes its global lock and a connection's lock in one order
 * when a client connects and in the other when it closes the connection.
 * The receiver makes and frees its clients one at a time, so the two
 * orders never meet; those reports from inside libdbus are left out. */
extern "C" const char *__tsan_default_suppressions()
{
    return "deadlock:libdbus-1.so.3\n";
}

namespace {

using namespace std::chrono_literals;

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
    /* The monitor's poll gets 490 and starts the browse for the id. */
    ASSERT_TRUE(wait_for([&] { return log.has("dacp_monitor for \"ABCD1234\"\n"); })) << log.text();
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

    /* The senders with the sender's token. */
    dacp_send_play();
    dacp_send_nextitem();
    // They go out from the client's own thread, in order.
    ASSERT_TRUE(wait_for([&] { return peer.count(get("nextitem")) == 1u; }));
    for (const char *command : {"play", "nextitem"})
        EXPECT_EQ(peer.count(get(command)), 1u) << command;
    for (const std::string &req : peer.requests())
        EXPECT_NE(req.find("\nActive-Remote: 1986535575"), std::string::npos) << req;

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
