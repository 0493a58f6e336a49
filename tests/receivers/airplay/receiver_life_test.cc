/*
 * The receiver's life in one process as the engine lives it: twenty starts
 * and stops with senders connected while a real avahi-daemon publishes the
 * service (in the test's own namespaces), leaving no thread, descriptor,
 * bus connection or published service behind; and a listen loop that ended
 * on its own (its wait on the listening sockets failed), after which
 * stop_airplay still stops the receiver whole and a new start serves again.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "airplay.h"
#include "airplay_test_util.h"
#include "box_log.h"
#include "box_root.h"
#include "descriptors_used_up.h"
#include "peer_daemons.h"
#include "raop_sender.h"
#include "rtsp.h"
#include "run_command.h"
#include "thread_state.h"
#include "wait_for.h"

/* ThreadSanitizer (when the test is built with it): libdbus, under
 * avahi-client, takes its global lock and a connection's lock in one
 * order when a client connects and in the other when it closes the
 * connection. The receiver makes and frees its clients one at a time
 * (before its poll thread runs, on that thread, or after it was joined),
 * so the two orders never meet; those reports from inside libdbus are
 * left out. */
extern "C" const char *__tsan_default_suppressions()
{
    return "deadlock:libdbus-1.so.3\n";
}

namespace {

using namespace std::chrono_literals;

constexpr double k_speed = 2.0;

/* The connections on the test's system bus: its unique names (":1.N"). */
size_t bus_connections()
{
    std::istringstream in(run_output({"dbus-send", "--system", "--print-reply",
                                      "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus.ListNames"}));
    size_t n = 0;
    std::string word;
    while (in >> word)
        n += word.rfind("\":", 0) == 0;
    return n;
}

/* True while the thread of every RTSP connection sleeps in its wait for
 * what its sender sends next (a poll), none on its way to it (a thread a
 * connection starts bears its name until it takes its own, at once). */
bool connections_in_their_waits()
{
    for (int id : threads_named("rtsp_conversation"))
        if (thread_wait_channel(id).find("poll") == std::string::npos)
            return false;
    return true;
}

class ReceiverLife : public ::testing::Test {
protected:
    void SetUp() override { install_receiver_key(); }
    BoxRoot box;
    BoxLog log{box};
};

class ReceiverLifeWithAvahi : public ReceiverLife {
protected:
    void SetUp() override
    {
        ASSERT_EQ(avahi.error(), "");
        ReceiverLife::SetUp();
    }

    /* Waits until avahi-daemon has published the receiver for the nth
     * time in this test. */
    bool published(size_t nth)
    {
        return wait_for([&] { return count_of(log.text(), "' successfully added\n") >= nth; });
    }

    AvahiPeer avahi;
};

TEST_F(ReceiverLifeWithAvahi, TwentyStartsAndStopsLeaveNothingBehind)
{
    size_t publications = 0;
    /* The first run makes what lives as long as the process (the listen
     * loop's wake-up descriptor, the libraries' own state). */
    {
        ReceiverRun warm(k_speed);
        ASSERT_TRUE(published(++publications)) << log.text();
    }
    const size_t threads = recorder::thread_count();
    const size_t fds = open_descriptors();
    ASSERT_TRUE(wait_for([&] { return avahi.resolved().empty(); }, k_event_bound, 200ms));
    const size_t bus = bus_connections();
    ASSERT_GT(bus, 0u);

    for (int i = 0; i < 20; i++) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        publications = count_of(log.text(), "' successfully added\n");
        /* Every other run is stopped once the service is published, the
         * others at once (avahi-daemon may still be probing the name). */
        ASSERT_NO_FATAL_FAILURE(receiver_cycle(k_speed, i % 4 < 2, [&] {
            if (i % 2 == 0) {
                ASSERT_TRUE(published(publications + 1)) << log.text();
            }
        }));
    }

    // no more threads than before (the count before may still hold a
    // thread of the warm run on its way out: under the emulator one was)
    EXPECT_TRUE(wait_for([&] { return recorder::thread_count() <= threads; }))
        << recorder::thread_count() << " threads, " << threads << " before";
    EXPECT_EQ(rtsp_connection_count(), 0);
    EXPECT_TRUE(wait_for([&] { return open_descriptors() == fds; }))
        << open_descriptors() << " descriptors open, " << fds << " before";
    EXPECT_TRUE(wait_for([&] { return bus_connections() == bus; }, k_event_bound, 100ms))
        << bus_connections() << " connections on the bus, " << bus << " before";
    EXPECT_TRUE(wait_for([&] { return avahi.resolved().empty(); }, k_event_bound, 200ms))
        << "nothing stays published";
    EXPECT_EQ(count_of(log.text(), "enter avahi_unregister\n"), 21u);
    EXPECT_EQ(count_of(log.text(), "exit avahi_unregister\n"), 21u);
}

/* No process may poll more descriptors than it may open: while the process
 * is held at a limit below what the listen loop and a connection wait on,
 * each of their waits fails. They rest and wait again; once descriptors
 * are back the loop serves new senders and the connections their own, and
 * all end when the receiver stops, leaving no thread or descriptor behind. */
TEST_F(ReceiverLife, TheListenLoopWaitsOutAProcessAtItsDescriptorLimit)
{
    { ReceiverRun warm(k_speed); }
    const size_t threads = recorder::thread_count();
    const size_t fds = open_descriptors();
    {
        ReceiverRun run(k_speed);
        raop::RtpSender rtp(raop::RtpOptions{});
        raop::RtspClient idle("127.0.0.1", 5000), owner("127.0.0.1", 5000);
        ASSERT_EQ(idle.request("OPTIONS").code, 200);
        ASSERT_GT(start_stream(owner, rtp), 0);
        /* Both connections wait, from before the limit, for what their
         * senders send next: a thread that has sent its answer may still be
         * on its way back to its wait (on a crowded machine, for longer
         * than the test takes to reach the limit), and a wait begun at the
         * limit fails. A wait after an OPTIONS lasts seconds: the owner's
         * outlasts the limit, and only the idle connection meets failed
         * waits, once it was asked. */
        ASSERT_TRUE(wait_for(connections_in_their_waits)) << "a connection never came back to its wait";

        const int failures = rtsp_passing_failures();
        const int connection_failures = rtsp_connection_passing_failures();
        bool failed = false;
        bool asked = false;
        bool connection_failed = false;
        {
            /* Nothing else of the test opens a descriptor meanwhile (the
             * clients' own waits are on one descriptor each). */
            descriptors::LimitHeld held(1);
            rtsp_wake_listener();
            failed = wait_for([&] { return rtsp_passing_failures() >= failures + 2; });
            /* The idle connection is asked again: its wait, begun before
             * the limit, reads the question and answers it; its next wait
             * fails. Had that wait ended first (its period run out on a
             * very slow run), the wait after it would fail at once and the
             * question be read once descriptors are back: the answer is
             * read after the limit, whichever came first. */
            asked = idle.send_raw("OPTIONS * RTSP/1.0\r\nCSeq: 100\r\n\r\n");
            connection_failed =
                wait_for([&] { return rtsp_connection_passing_failures() >= connection_failures + 2; });
        }
        ASSERT_TRUE(failed) << "the listen loop never met a failed wait";
        ASSERT_TRUE(asked);
        ASSERT_TRUE(connection_failed) << "the idle connection never met a failed wait";
        const raop::RtspResponse asked_at_limit = idle.read_response();
        EXPECT_EQ(asked_at_limit.code, 200) << "what the idle connection was asked at the limit is answered";
        EXPECT_EQ(asked_at_limit.header("CSeq"), "100");
        EXPECT_FALSE(run.returned()) << "the listen loop ended on a passing failure";
        EXPECT_EQ(receiver_running.load(), 1);
        EXPECT_EQ(idle.request("OPTIONS").code, 200) << "the idle connection is served again";
        EXPECT_EQ(owner.request("OPTIONS").code, 200) << "the owner is served again";

        raop::RtspClient fresh("127.0.0.1", 5000);
        EXPECT_EQ(fresh.request("OPTIONS").code, 200) << "a new sender is accepted";

        run.stop();
        EXPECT_TRUE(log.has("End Stop Corvane"));
        EXPECT_TRUE(idle.closed());
        EXPECT_TRUE(owner.closed());
        EXPECT_TRUE(fresh.closed());
        EXPECT_EQ(rtsp_connection_count(), 0);
        EXPECT_EQ(receiver_running.load(), 0);
    }
    // no more threads than before (the count before may still hold a
    // thread of the warm run on its way out: under the emulator one was)
    EXPECT_TRUE(wait_for([&] { return recorder::thread_count() <= threads; }))
        << recorder::thread_count() << " threads, " << threads << " before";
    EXPECT_TRUE(wait_for([&] { return open_descriptors() == fds; }))
        << open_descriptors() << " descriptors open, " << fds << " before";
}

} // namespace
