/*
 * The phone link in its own network namespace: a veth link named eth1
 * carries the default route, a multicast listener stands for the phone
 * looking for the box, and a TCP client for the phone app (and one of a
 * script host's user, which is no phone).
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <linux/time_types.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "descriptors_used_up.h"
#include "local_peer.h"
#include "loopback.h"
#include "mq_transport.h"
#include "other_user.h"
#include "other_user_connection.h"
#include "run_command.h"
#include "thread_state.h"
#include "zuvo_link.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;

struct Msg {
    std::string text;
    int flag;
    int len;
};

std::vector<Msg> take_all()
{
    std::vector<Msg> out;
    while (g_mq_handle_one(
        [](mq_node_t *n, void *arg) {
            static_cast<std::vector<Msg> *>(arg)->push_back({n->data ? n->data : "", n->flag, n->len});
        },
        &out)) {
    }
    return out;
}

void sh(const std::string &cmd)
{
    ASSERT_EQ(run_shell(cmd), 0) << cmd;
}

/* ---- the splitter ---- */

class Splitter : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(g_mq_init(), 0); }
    void TearDown() override { g_mq_deinit(); }

    std::vector<Msg> split(const std::string &read)
    {
        update_zuvo_link_tcp_data(read.data(), static_cast<int>(read.size()));
        return take_all();
    }
};

TEST_F(Splitter, CutsReadsIntoCommandTexts)
{
    struct {
        std::string read;
        std::vector<std::string> texts;
    } cases[] = {
        // two class-1 texts: the first by its length, the second is the rest
        {"0401000c00020402000c0003", {"0401000c0002", "0402000c0003"}},
        {"0401000c00020402000c0003XY", {"0401000c0002", "0402000c0003"}},
        // a code the phone may not send drops the whole read
        {"0106000c0001", {}},
        {"0401000c00020106000c0001", {"0401000c0002"}},
        // 0511 passes here; the parser refuses it later
        {"05110008", {"05110008"}},
        // a length of 0 makes the rest one text; 1 drops the rest silently
        {"04010000abc0402000c0003", {"04010000abc0402000c0003"}},
        {"0401000c000204010001abc", {"0401000c0002"}},
        // a length that runs past the read drops the rest
        {"0401ffff", {}},
        {"0401000c00020402001c0003", {"0401000c0002"}},
        // garbage and a cut-off code
        {"garbage!", {}},
        {"040", {}},
        {"0401000c0002zz", {"0401000c0002"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.read);
        auto got = split(c.read);
        ASSERT_EQ(got.size(), c.texts.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].text, c.texts[i]);
            EXPECT_EQ(got[i].flag, 0);
            EXPECT_EQ(got[i].len, static_cast<int>(c.texts[i].size()));
        }
    }
}

TEST_F(Splitter, APieceTooLargeForItsBufferIsDropped)
{
    char len_field[5];
    snprintf(len_field, sizeof len_field, "%04x", 600);
    std::string big = "0501" + std::string(len_field) + std::string(592, 'x');
    auto got = split(big + "0501000a{}");
    EXPECT_TRUE(got.empty());
    // the same text alone is the whole read and passes
    got = split(big);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].len, 600);
}

/* ---- the link ---- */

class Link : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(g_mq_init(), 0);
        run_shell("/sbin/ip link del eth1 2>/dev/null");
        sh("/sbin/ip link add eth1 type veth peer name eth1p");
        sh("/sbin/ip link set eth1 up && /sbin/ip link set eth1p up");
    }
    void TearDown() override
    {
        uninit_zuvo_link();
        run_shell("/sbin/ip link del eth1 2>/dev/null");
        g_mq_deinit();
    }

    void give_address(const char *addr, const char *gw)
    {
        sh(std::string("/sbin/ip addr add ") + addr + "/24 dev eth1");
        sh(std::string("/sbin/ip route add default via ") + gw + " dev eth1");
    }

    int listener()
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(ZUVO_LINK_UDP_PORT);
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        ip_mreq mreq{};
        inet_pton(AF_INET, ZUVO_LINK_UDP_GROUP, &mreq.imr_multiaddr);
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        EXPECT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq), 0);
        /* The kernel stamps each datagram as it arrives: the spacing of the
         * announcements as the box sent them, however late this test reads.
         * The stamp of the word-sized time record (a pair of longs): the one
         * every core has, 32-bit ones and their emulator included, where a
         * build with a 64-bit time_t would otherwise ask for a record
         * (SO_TIMESTAMPNS_NEW) the emulator refuses. */
        EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP_OLD, &on, sizeof on), 0);
        return fd;
    }

    /* Datagrams received within the window, or until `enough` came. */
    std::vector<std::string> announcements(int fd, std::chrono::milliseconds window,
                                           size_t enough = SIZE_MAX)
    {
        std::vector<std::string> got;
        auto until = std::chrono::steady_clock::now() + window;
        while (got.size() < enough) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buf[64];
            // room for a second record: the emulator adds the host's own
            char control[4 * CMSG_SPACE(sizeof(__kernel_old_timeval))];
            iovec iov{buf, sizeof buf};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = recvmsg(fd, &msg, 0);
            if (n <= 0)
                continue;
            got.emplace_back(buf, static_cast<size_t>(n));
            auto at = std::chrono::system_clock::now();
            bool stamped = false;
            for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMP_OLD &&
                    c->cmsg_len >= CMSG_LEN(sizeof(__kernel_old_timeval))) {
                    __kernel_old_timeval tv;
                    memcpy(&tv, CMSG_DATA(c), sizeof tv);
                    stamped = true;
                    at = std::chrono::system_clock::time_point(
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec)));
                }
            EXPECT_TRUE(stamped) << "a datagram came without its arrival time";
            heard_at_.push_back(at);
        }
        return got;
    }

    /* When each announcement heard so far arrived. */
    std::vector<std::chrono::system_clock::time_point> heard_at_;

    /* The shortest gap between the arrivals from the n-th on, in seconds. */
    double shortest_gap(size_t from) const
    {
        double best = 1e9;
        for (size_t i = from + 1; i < heard_at_.size(); i++)
            best = std::min(best, std::chrono::duration<double>(heard_at_[i] - heard_at_[i - 1]).count());
        return best;
    }

    int connect_phone()
    {
        for (int i = 0; i < 100; i++) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(ZUVO_LINK_TCP_PORT);
            inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
            if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
                for (int j = 0; j < 200 && get_zuvo_link_status() != 1; j++)
                    std::this_thread::sleep_for(10ms);
                return fd;
            }
            close(fd);
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }

    std::vector<Msg> wait_msgs(size_t n, std::chrono::milliseconds window)
    {
        std::vector<Msg> got;
        auto until = std::chrono::steady_clock::now() + window;
        while (std::chrono::steady_clock::now() < until) {
            auto more = take_all();
            got.insert(got.end(), more.begin(), more.end());
            if (got.size() >= n)
                break;
            std::this_thread::sleep_for(10ms);
        }
        return got;
    }
};

TEST_F(Link, AnnouncesServesOnePhoneAndStartsOver)
{
    give_address("198.51.100.2", "198.51.100.1");
    int udp = listener();
    init_zuvo_link();

    auto heard = announcements(udp, k_event_bound, 4);
    ASSERT_GE(heard.size(), 4u);
    EXPECT_EQ(heard[0], "TQ58");
    /* About every 2 s: never sooner, and a loaded machine does not delay
     * each of three by another second. */
    double gap = shortest_gap(0);
    EXPECT_GE(gap, 1.9);
    EXPECT_LT(gap, 3.0) << "the box announces too seldom";

    int phone = connect_phone();
    ASSERT_GE(phone, 0);
    ASSERT_EQ(get_zuvo_link_status(), 1);
    announcements(udp, 100ms);  // drain what was sent before the link
    EXPECT_TRUE(announcements(udp, 2500ms).empty()) << "announced while a phone was linked";

    // two requests in one write
    std::string two = "0401000c00020402000c0003";
    ASSERT_EQ(write(phone, two.data(), two.size()), static_cast<ssize_t>(two.size()));
    auto got = wait_msgs(2, 30000ms);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, "0401000c0002");
    EXPECT_EQ(got[1].text, "0402000c0003");

    // a request split over two writes is joined again; garbage is dropped
    ASSERT_EQ(write(phone, "0401000c", 8), 8);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(write(phone, "0002", 4), 4);
    got = wait_msgs(1, 2000ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "0401000c0002");
    ASSERT_EQ(write(phone, "\xff\xfe garbage \x01", 12), 12);
    EXPECT_TRUE(wait_msgs(1, 500ms).empty());
    EXPECT_EQ(get_zuvo_link_status(), 1);

    // a reply reaches the phone
    std::string reply = "a401000e0001[]";
    ASSERT_EQ(zuvo_link_write(reply.data(), static_cast<int>(reply.size())), 14);
    char buf[64] = {0};
    ASSERT_EQ(read(phone, buf, sizeof buf), 14);
    EXPECT_EQ(std::string(buf), reply);

    // the phone leaves: the link starts over and announces again
    close(phone);
    wait_for([&] { return get_zuvo_link_status() == 0; });
    EXPECT_EQ(get_zuvo_link_status(), 0);
    EXPECT_EQ(zuvo_link_write("x", 1), -1);
    heard = announcements(udp, k_event_bound, 1);
    ASSERT_GE(heard.size(), 1u);
    EXPECT_EQ(heard[0], "TQ58");

    // a second phone is served
    phone = connect_phone();
    ASSERT_GE(phone, 0);
    EXPECT_EQ(get_zuvo_link_status(), 1);

    // a stop while linked ends the connection and joins everything
    // (the stop ends, rather than within a time: a check of the address
    // runs two shell pipelines, which a loaded machine makes slow)
    auto t0 = std::chrono::steady_clock::now();
    uninit_zuvo_link();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, k_event_bound);
    EXPECT_EQ(get_zuvo_link_status(), 0);
    EXPECT_EQ(read(phone, buf, sizeof buf), 0);
    close(phone);
    close(udp);
}

/* A phone whose new connection comes while the box still holds its last
 * one, or just as that one ends (a phone app reconnecting at once), is let
 * in by the kernel at once: it must then be served next, not refused or
 * reset as the last phone's session ends. */
TEST_F(Link, APhoneThatConnectsAsTheLastLeavesIsServedNext)
{
    give_address("198.51.100.2", "198.51.100.1");
    const struct Case {
        const char *name;
        bool before_the_last_leaves;
    } cases[] = {
        {"while the last phone is still linked", true},
        {"just after the last phone closed its link", false},
    };
    const std::string request = "0401000c0002";
    const std::string reply = "a401000e0001[]";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        init_zuvo_link();
        const int last = connect_phone();
        ASSERT_GE(last, 0);
        ASSERT_TRUE(wait_for([] { return get_zuvo_link_status() == 1; }));

        int next = -1;
        if (c.before_the_last_leaves)
            next = connect_loopback(ZUVO_LINK_TCP_PORT);
        close(last);
        if (!c.before_the_last_leaves)
            next = connect_loopback(ZUVO_LINK_TCP_PORT);
        ASSERT_GE(next, 0) << "the box refused the next phone";
        ASSERT_EQ(write(next, request.data(), request.size()), static_cast<ssize_t>(request.size()));

        // its request is taken once the last phone has gone, on that connection
        auto got = wait_msgs(1, k_event_bound);
        ASSERT_EQ(got.size(), 1u) << "the next phone's request never came";
        EXPECT_EQ(got[0].text, request);
        EXPECT_EQ(get_zuvo_link_status(), 1);
        ASSERT_EQ(zuvo_link_write(reply.data(), static_cast<int>(reply.size())),
                  static_cast<int>(reply.size()));
        std::string answer;
        ASSERT_TRUE(wait_for([&] {
            pollfd p{next, POLLIN, 0};
            if (poll(&p, 1, 0) != 1)
                return false;
            char buf[64];
            ssize_t n = read(next, buf, sizeof buf);
            if (n <= 0)
                return true;  // closed or reset: the answer stays short
            answer.append(buf, static_cast<size_t>(n));
            return answer.size() >= reply.size();
        }));
        EXPECT_EQ(answer, reply);

        uninit_zuvo_link();
        close(next);
    }
}

/* Code of a script host's user reaches the box's own addresses and
 * loopback like any process of the box: the link ends its connections
 * unread, on either address, links no such peer and still takes the
 * phone that comes next. */
TEST_F(Link, AScriptHostOfThisBoxIsNoPhone)
{
    const std::string request = "0401000c0002";
    OtherUser host(tq58::k_script_uid_first + 9, other_user_connection(request));
    ASSERT_TRUE(host.started());
    give_address("198.51.100.2", "198.51.100.1");
    init_zuvo_link();
    const std::string port = " " + std::to_string(ZUVO_LINK_TCP_PORT);
    std::string first;
    ASSERT_TRUE(wait_for([&] { return (first = host.ask("127.0.0.1" + port)) != "not connected"; }));
    EXPECT_EQ(first, "closed");
    EXPECT_EQ(host.ask("198.51.100.2" + port), "closed");
    EXPECT_EQ(get_zuvo_link_status(), 0);

    const int phone = connect_phone();
    ASSERT_GE(phone, 0);
    ASSERT_EQ(get_zuvo_link_status(), 1);
    ASSERT_EQ(write(phone, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    auto got = wait_msgs(1, k_event_bound);
    ASSERT_EQ(got.size(), 1u) << "the script host's requests were taken, or the phone's never came";
    EXPECT_EQ(got[0].text, request);
    close(phone);
}

/* The link with the process at its descriptor limit: a linked phone
 * leaves, and the link starting over can check no address (its commands
 * need descriptors), open no listener or accept no phone; it tries again,
 * and once descriptors are back the next phone is linked and its request
 * taken. */
TEST_F(Link, ThePhoneLinkTakesAPhoneAgainOnceDescriptorsAreBack)
{
    give_address("198.51.100.2", "198.51.100.1");
    init_zuvo_link();
    const int first = connect_phone();
    ASSERT_GE(first, 0);
    ASSERT_EQ(get_zuvo_link_status(), 1);

    const int failures = zuvo_link_passing_failures();
    bool failed = false;
    {
        descriptors::UsedUp used(0);
        shutdown(first, SHUT_RDWR);
        // What the link lets go of as it starts over is taken at once.
        descriptors::FreedTaken taken;
        failed = wait_for([&] {
            taken.take();
            return zuvo_link_passing_failures() > failures;
        });
    }
    close(first);
    ASSERT_TRUE(failed) << "the link never met a failure at the limit";

    const int phone = connect_phone();
    ASSERT_GE(phone, 0) << "no phone linked once descriptors were back";
    const std::string request = "0401000c0002";
    ASSERT_EQ(write(phone, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    auto got = wait_msgs(1, k_event_bound);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, request);
    EXPECT_EQ(get_zuvo_link_status(), 1);
    close(phone);
}

/* The accept itself at the limit. An accept that waits holds the
 * descriptor it will hand out, so the link's waiting accept is interrupted
 * (a signal without restart) while the process is at its limit: it is made
 * again and fails for want of a descriptor. A phone that connects then
 * waits in the listener's queue; once descriptors are back it is linked on
 * that same connection and its request taken. */
TEST_F(Link, AnAcceptAtTheLimitKeepsThePhoneWaitingInTheQueue)
{
    give_address("198.51.100.2", "198.51.100.1");
    init_zuvo_link();
    int supervisor = 0;
    ASSERT_TRUE(wait_for([&] {
        supervisor = thread_named("zuvo_link_thread");
        return supervisor > 0 && thread_asleep(supervisor) &&
               thread_wait_channel(supervisor).find("accept") != std::string::npos;
    })) << "the link never waited in its accept (" << thread_wait_channel(supervisor) << ")";

    struct sigaction interrupt {};
    interrupt.sa_handler = [](int) {};
    sigemptyset(&interrupt.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGUSR1, &interrupt, &before), 0);
    const int phone = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(phone, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ZUVO_LINK_TCP_PORT);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);

    const int failures = zuvo_link_passing_failures();
    bool failed = false;
    int connected = -1;
    int connect_error = 0;
    bool failed_while_waiting = false;
    {
        descriptors::LimitHeld held(0);
        syscall(SYS_tgkill, getpid(), supervisor, SIGUSR1);
        failed = wait_for([&] { return zuvo_link_passing_failures() > failures; });
        if (failed) {
            connected = connect(phone, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
            connect_error = errno;
            const int seen = zuvo_link_passing_failures();
            failed_while_waiting = wait_for([&] { return zuvo_link_passing_failures() > seen; });
        }
    }
    sigaction(SIGUSR1, &before, nullptr);
    ASSERT_TRUE(failed) << "the accept never met the limit";
    ASSERT_EQ(connected, 0) << "the phone could not connect while the link was at the limit: " << strerror(connect_error);
    ASSERT_TRUE(failed_while_waiting);
    EXPECT_EQ(get_zuvo_link_status(), 0);

    ASSERT_TRUE(wait_for([] { return get_zuvo_link_status() == 1; })) << "the waiting phone was never linked";
    const std::string request = "0401000c0002";
    ASSERT_EQ(write(phone, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    auto got = wait_msgs(1, k_event_bound);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, request);
    close(phone);
}

TEST_F(Link, WaitsForAUsableAddressAndStopsWhileWaiting)
{
    give_address("169.254.1.2", "169.254.1.1");
    int udp = listener();
    init_zuvo_link();
    EXPECT_TRUE(announcements(udp, 2500ms).empty());
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ZUVO_LINK_TCP_PORT);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    close(fd);

    auto t0 = std::chrono::steady_clock::now();
    uninit_zuvo_link();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, k_event_bound);

    // a usable address later: a new start announces
    sh("/sbin/ip route del default");
    give_address("198.51.100.7", "198.51.100.1");
    init_zuvo_link();
    init_zuvo_link();  // a second start is no second supervisor
    auto heard = announcements(udp, k_event_bound, 1);
    ASSERT_GE(heard.size(), 1u);
    EXPECT_EQ(heard[0], "TQ58");

    /* A stop while announcing wakes the announcer's sleep: it is done
     * before the next announcement was due, 2 s after the last. Measured
     * from an announcement this test read at once (else from the next).
     * The stop comes half a second after it: the datagram wakes this test
     * as it is sent, and a stop before the announcer has gone on into its
     * sleep would find the flag cleared there, woken or not. */
    bool measured = false;
    for (int i = 0; i < 5 && !measured; i++) {
        if (i > 0 && announcements(udp, k_event_bound, 1).empty())
            break;
        auto last = heard_at_.back();
        if (std::chrono::system_clock::now() - last > 300ms)
            continue;
        std::this_thread::sleep_until(last + 500ms);
        uninit_zuvo_link();
        EXPECT_LT(std::chrono::system_clock::now(), last + 2s) << "the stop waited out the announcer's sleep";
        measured = true;
    }
    EXPECT_TRUE(measured) << "no announcement read in time to measure the stop";
    close(udp);
}

}  // namespace
