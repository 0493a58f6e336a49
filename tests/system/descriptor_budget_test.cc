/*
 * tunecore's descriptors as one budget, seen from outside: the doors'
 * shares and the core's reserve fit under the soft limit tunecore sets for
 * itself, and a neighbour on the box's link that keeps every door of the
 * renderer full (256 unread GetMediaInfo connections from four
 * addresses, 640 empty connections from eight more, each opened again as
 * fast as it is dropped, three addresses holding 31 subscriptions each
 * whose NOTIFYs are never answered, searches at 2,000 a second from two
 * of them) takes
 * neither the process nor its command receiver: whether tunecore is
 * started with a soft limit of 1024 or of 4096, it lives, the panel's
 * commands are taken within 3 s during the flood and after it, and
 * GetTransportInfo is answered.
 *
 * And the budget holds where it is stated: tunecore runs the doors of one
 * work mode at a time (the renderer's front, eventing and discovery in the
 * DLNA mode; AirPlay beside the endpoint's control server and script hosts
 * in MIX; the phone link in LOCALPLAYER), and with every door of its mode
 * filled at once past its share, from several addresses, the descriptors
 * it holds stay within the core's reserve and those doors' shares.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "box.h"
#include "box_ports.h"
#include "box_root.h"
#include "fd_budget.h"
#include "mq_transport.h"
#include "renderer_net_util.h"
#include "tunecore_box.h"
#include "upnp_net.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int k_localplayer_mode = 1;
constexpr int k_dlna_mode = 4;
constexpr int k_mix_mode = 11;

/* What tunecore may hold with the doors of each mode at their shares. */
constexpr int k_renderer_budget = fd_budget::k_core_reserve + fd_budget::k_front_pending +
                                  fd_budget::k_front_relays_at_stack * 3 +
                                  (fd_budget::k_front_relays - fd_budget::k_front_relays_at_stack) * 2 +
                                  fd_budget::k_event_subscriptions + fd_budget::k_discovery;
constexpr int k_mix_budget = fd_budget::k_core_reserve +
                             fd_budget::k_airplay_connections * fd_budget::k_airplay_connection_descriptors +
                             fd_budget::k_airplay_own + fd_budget::k_endpoint;
constexpr int k_localplayer_budget = fd_budget::k_core_reserve + fd_budget::k_phone_link;

/* The neighbour's addresses on the box's link, beside the control
 * point's (UpnpTestNet::k_peer_ip). */
constexpr const char *k_unread = "198.51.100.2,198.51.100.3,198.51.100.9,198.51.100.10";
constexpr const char *k_empty =
    "198.51.100.4,198.51.100.8,198.51.100.11,198.51.100.12,198.51.100.13,198.51.100.14,198.51.100.15,198.51.100.16";
constexpr const char *k_mute_a = "198.51.100.5";
constexpr const char *k_mute_b = "198.51.100.6";
constexpr const char *k_mute_c = "198.51.100.7";

/* The soft limit of descriptors of a process (-1 when unreadable). */
long soft_limit_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Max open files", 0) == 0)
            return std::stol(line.substr(26));
    return -1;
}

/* Running, neither ended nor waiting to be reaped. */
bool alive(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    size_t at = stat.rfind(')');
    return at != std::string::npos && at + 2 < stat.size() && stat[at + 2] != 'Z' && stat[at + 2] != 'X';
}

/* A thread of that name in the process. */
bool has_thread(pid_t pid, const std::string &name)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    bool found = false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(dir + "/" + e->d_name + "/comm");
        std::string comm;
        std::getline(in, comm);
        found = found || comm == name;
    }
    closedir(d);
    return found;
}

/* Descriptors open in the process. */
int descriptors_of(pid_t pid)
{
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

/* tunecore started with a soft limit four times its budget's: the limit it runs with, read from /proc, holds the core's
 * reserve and every door's share, stays below FD_SETSIZE (the stack waits
 * with select()), and what the core holds at rest in its player mode is
 * within its reserve. */
TEST(DescriptorBudget, SharesAndReserveFitUnderTheLimitTunecoreSets)
{
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_GT(saved.rlim_max, rlim_t(FD_SETSIZE)) << "the case needs a hard limit above FD_SETSIZE";
    BoxRoot box;
    TunecoreBox daemon(box);
    rlimit start = saved;
    start.rlim_cur = std::min<rlim_t>(saved.rlim_max, 4 * FD_SETSIZE);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &start), 0);
    const bool started = daemon.start();
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(started) << daemon.log();
    ASSERT_TRUE(daemon.open_local()) << daemon.log();
    const long limit = soft_limit_of(daemon.pid());
    const int held = descriptors_of(daemon.pid());
    std::printf("started with a soft limit of %lu: runs with %ld; holds %d at rest (reserve %d, doors %d)\n",
                static_cast<unsigned long>(start.rlim_cur), limit, held, fd_budget::k_core_reserve,
                fd_budget::k_doors);
    EXPECT_GE(limit, fd_budget::k_core_reserve + fd_budget::k_doors);
    EXPECT_LE(limit, FD_SETSIZE) << "the stack waits with select()";
    EXPECT_GT(held, 0);
    EXPECT_LE(held, fd_budget::k_core_reserve);
    const std::string log = daemon.log();
    const size_t said = log.find("start: descriptor limit");
    EXPECT_EQ(said, std::string::npos) << log.substr(said, log.find('\n', said) - said);
}

class Neighbour : public ::testing::TestWithParam<rlim_t> {
protected:
    Neighbour() : tools_(net_, box_.path("/tmp")), daemon_(box_, false) {}

    void SetUp() override
    {
        ASSERT_TRUE(net_.ok());
        for (int i = 2; i <= 16; i++)
            ASSERT_EQ(net_.run("/sbin/ip addr add 198.51.100." + std::to_string(i) + "/24 dev " +
                               UpnpTestNet::k_peer_iface),
                      0);
        install_icons(box_);
        daemon_.store_work_mode(k_dlna_mode);
        // The daemon starts with the soft limit of the case (its hard
        // limit is the test's).
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        ASSERT_GE(saved.rlim_max, GetParam());
        rlimit start = saved;
        start.rlim_cur = GetParam();
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &start), 0);
        const bool started = daemon_.start();
        setrlimit(RLIMIT_NOFILE, &saved);
        ASSERT_TRUE(started) << daemon_.log();
        ASSERT_TRUE(daemon_.open_mode("DLNA")) << daemon_.log();
        ASSERT_TRUE(tools_.wait_renderer_up()) << daemon_.log();
    }

    void TearDown() override { daemon_.kill_now(); }

    /* Sends three volume commands as the panel does, each once the last
     * was taken; how many the command loop took within 3 s each. */
    int commands_taken(int first_volume, std::string *times)
    {
        int taken = 0;
        for (int i = 0; i < 3; i++) {
            const std::string volume = std::to_string(first_volume + i);
            const std::string line =
                "[PLAYER RECV]:flag=" + std::to_string(MQ_FLAG_VOLUME) + ", data=" + volume + "\n";
            const size_t from = daemon_.log_size();
            const auto sent = Clock::now();
            if (send_mq_msg(MQ_PLAYER, volume.c_str(), MQ_FLAG_VOLUME) != 0) {
                *times += " unsent";
                continue;
            }
            const bool seen = daemon_.wait_log(line, 1, from, 3s);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
            *times += seen ? " " + std::to_string(ms) + " ms" : " not within 3 s";
            taken += seen;
        }
        return taken;
    }

    /* GetTransportInfo from the control point's address, `tries` times:
     * how many were answered with the transport's state. */
    int transport_info_answered(int tries, std::string *out)
    {
        *out = net_.output(tool_python("upnp_timed_peer.py") + " time " + UpnpTestNet::k_box_ip + " 49494 " +
                           std::to_string(tries) + " 0.3 10");
        int answered = 0;
        for (size_t at = out->find('['); at != std::string::npos && at < out->size(); at++) {
            char c = (*out)[at];
            if (c == ']')
                break;
            answered += c >= '0' && c <= '9' && ((*out)[at - 1] == '[' || (*out)[at - 1] == ' ');
        }
        return answered;
    }

    std::unique_ptr<PeerProcess> peer(const std::string &args, const std::string &name)
    {
        return std::make_unique<PeerProcess>(net_, tool_python("upnp_timed_peer.py") + " " + args,
                                             box_.path("/tmp/" + name + ".log"));
    }

    UpnpTestNet net_;
    BoxRoot box_;
    PeerTools tools_;
    TunecoreBox daemon_;
};

TEST_P(Neighbour, FillingEveryDoorTakesNeitherTheProcessNorItsCommands)
{
    const pid_t pid = daemon_.pid();
    EXPECT_EQ(soft_limit_of(pid), fd_budget::k_soft_limit) << "started with " << GetParam();
    // Answers of GetMediaInfo as long as they come, so that unread ones
    // hold their relays.
    const std::string meta = longest_metadata();
    ASSERT_EQ(tools_
                  .soap(k_avt_urls, "SetAVTransportURI",
                        {{"InstanceID", "0"}, {"CurrentURI", "http://198.51.100.1:8000/a.flac"},
                         {"CurrentURIMetaData", meta}})
                  .http,
              200);
    ASSERT_EQ(tools_
                  .soap(k_avt_urls, "SetNextAVTransportURI",
                        {{"InstanceID", "0"}, {"NextURI", "http://198.51.100.1:8000/b.flac"}, {"NextURIMetaData", meta}})
                  .http,
              200);
    const std::string box = UpnpTestNet::k_box_ip;
    std::vector<std::unique_ptr<PeerProcess>> flood;
    flood.push_back(peer("mute " + box + " 49494 " + k_mute_a + " 31 600", "mute-a"));
    flood.push_back(peer("mute " + box + " 49494 " + k_mute_b + " 31 600", "mute-b"));
    flood.push_back(peer("mute " + box + " 49494 " + k_mute_c + " 31 600", "mute-c"));
    flood.push_back(peer("--from " + std::string(k_unread) + " unread " + box + " 49494 256 600", "unread"));
    flood.push_back(peer("--from " + std::string(k_empty) + " idle " + box + " 49494 640 600", "empty"));
    for (auto &p : flood)
        p->wait_for("\"", 60000);
    // Searches at discovery all the while.
    std::unique_ptr<PeerProcess> searches = std::make_unique<PeerProcess>(
        net_, tool_python("upnp_crowd_peer.py") + " flood-searches " + box + " " + k_mute_b + "," + k_mute_c + " 2000 600",
        box_.path("/tmp/searches.log"));
    searches->wait_for("flooding", 60000);
    // The flood at its full height a while: the front's first waiting
    // connections have outlived their wait, relays their answer's time.
    int most = 0;
    for (auto until = Clock::now() + 8s; Clock::now() < until && alive(pid);) {
        most = std::max(most, descriptors_of(pid));
        std::this_thread::sleep_for(200ms);
    }

    std::string during_times, during_info;
    const bool alive_during = alive(pid);
    const bool receiver_during = has_thread(pid, "mq_recv_thread");
    const int during = alive_during ? commands_taken(20, &during_times) : 0;
    const int info_during = alive_during ? transport_info_answered(10, &during_info) : 0;
    most = std::max(most, descriptors_of(pid));
    searches->stop();
    for (auto &p : flood)
        p->stop();
    std::printf("limit %lu: during the flood: alive %d, command receiver %d, commands taken %d of 3 (%s), "
                "GetTransportInfo answered %d of 10 %s; descriptors at most %d (budget %d)\n",
                static_cast<unsigned long>(GetParam()), alive_during, receiver_during, during, during_times.c_str(),
                info_during, during_info.c_str(), most, k_renderer_budget);
    for (auto &p : flood)
        std::printf("  %s", p->output().c_str());
    std::fflush(stdout);
    ASSERT_TRUE(alive_during) << daemon_.log().substr(daemon_.log().size() > 4000 ? daemon_.log().size() - 4000 : 0);
    EXPECT_LE(most, k_renderer_budget) << "the core's reserve and the renderer's doors' shares";
    EXPECT_TRUE(receiver_during);
    EXPECT_EQ(during, 3) << during_times;
    EXPECT_GE(info_during, 8) << during_info;

    std::string after_times, after_info;
    const bool receiver_after = has_thread(pid, "mq_recv_thread");
    const int after = commands_taken(30, &after_times);
    const int info_after = transport_info_answered(3, &after_info);
    std::printf("limit %lu: after the flood: alive %d, command receiver %d, commands taken %d of 3 (%s), "
                "GetTransportInfo answered %d of 3 %s",
                static_cast<unsigned long>(GetParam()), alive(pid), receiver_after, after, after_times.c_str(),
                info_after, after_info.c_str());
    std::fflush(stdout);
    EXPECT_TRUE(alive(pid));
    EXPECT_TRUE(receiver_after);
    EXPECT_EQ(after, 3) << after_times;
    EXPECT_EQ(info_after, 3) << after_info;
}

/* tunecore in another work mode, its doors filled at once from the peer's
 * namespace by several addresses, each past its share. */
class Doors : public ::testing::Test {
protected:
    Doors() : tools_(net_, box_.path("/tmp")), daemon_(box_, false) {}

    void SetUp() override
    {
        ASSERT_TRUE(net_.ok());
        for (int i = 2; i <= 7; i++)
            ASSERT_EQ(net_.run("/sbin/ip addr add 198.51.100." + std::to_string(i) + "/24 dev " +
                               UpnpTestNet::k_peer_iface),
                      0);
        box_.yelto_configs();
    }
    void TearDown() override { daemon_.kill_now(); }

    void start(int mode, const std::string &name)
    {
        daemon_.store_work_mode(mode);
        ASSERT_TRUE(daemon_.start()) << daemon_.log();
        ASSERT_TRUE(daemon_.open_mode(name)) << daemon_.log();
    }
    /* COUNT empty connections to PORT from FROM, each opened again as soon
     * as the box drops it. */
    void hold_idle(int port, int count, const std::string &from)
    {
        fill_.push_back(std::make_unique<PeerProcess>(
            net_,
            tool_python("upnp_timed_peer.py") + " idle " + UpnpTestNet::k_box_ip + " " + std::to_string(port) + " " +
                std::to_string(count) + " 600 " + from,
            box_.path("/tmp/fill" + std::to_string(fill_.size()) + ".log")));
    }
    /* The most descriptors tunecore held in 8 s of the doors filled, once
     * every filler has opened what it holds. */
    int peak()
    {
        for (auto &p : fill_)
            p->wait_for("\"", 60000);
        const pid_t pid = daemon_.pid();
        const int before = descriptors_of(pid);
        int most = before;
        for (auto until = Clock::now() + 8s; Clock::now() < until && alive(pid);) {
            most = std::max(most, descriptors_of(pid));
            std::this_thread::sleep_for(200ms);
        }
        EXPECT_TRUE(alive(pid));
        for (auto &p : fill_)
            p->stop();
        for (auto &p : fill_)
            std::printf("  %s", p->output().c_str());
        return most;
    }

    UpnpTestNet net_;
    BoxRoot box_;
    PeerTools tools_;
    TunecoreBox daemon_;
    std::vector<std::unique_ptr<PeerProcess>> fill_;
};

/* MIX: 120 connections at AirPlay's port from three addresses; eight
 * control sessions that load a script (each then has its script host)
 * and 20 more connections at the endpoint's control server from two
 * other addresses. */
TEST_F(Doors, AirplayAndTheEndpointFilledAtOnceStayWithinTheirShares)
{
    start(k_mix_mode, "MIX");
    if (HasFatalFailure())
        return;
    // The endpoint's control port, as its discovery answers it.
    const std::string core = "/usr/bin/python3 " + shell_quote(source_path("tests/tools/yelto_core.py"));
    std::string port;
    ASSERT_TRUE(wait_for([&] {
        const std::string out = net_.output(core + " find --timeout 1");
        const size_t at = out.find("\"tcp_port\": \"");
        if (at != std::string::npos)
            port = out.substr(at + 13, out.find('"', at + 13) - at - 13);
        return !port.empty();
    }, 60s, 100ms))
        << daemon_.log();
    box_.write("/tmp/script.lua", "x = 1\n");
    for (int i = 0; i < fd_budget::k_endpoint_sessions; i++) {
        fill_.push_back(std::make_unique<PeerProcess>(
            net_, core + " load --keep " + UpnpTestNet::k_box_ip + " " + port + " " + box_.path("/tmp/script.lua"),
            box_.path("/tmp/session" + std::to_string(i) + ".log")));
        fill_.back()->wait_for("status", 30000);
    }
    for (int i = 2; i <= 4; i++)
        hold_idle(BOX_PORT_AIRPLAY_RTSP, 40, "198.51.100." + std::to_string(i));
    for (int i = 5; i <= 6; i++)
        hold_idle(std::stoi(port), 10, "198.51.100." + std::to_string(i));
    const int most = peak();
    std::printf("MIX: descriptors at most %d (budget %d)\n", most, k_mix_budget);
    EXPECT_LE(most, k_mix_budget) << "the core's reserve and the shares of AirPlay and the endpoint";
}

/* LOCALPLAYER: 40 connections at the phone link from two addresses. */
TEST_F(Doors, ThePhoneLinkFilledStaysWithinItsShare)
{
    start(k_localplayer_mode, "LOCALPLAYER");
    if (HasFatalFailure())
        return;
    for (int i = 2; i <= 3; i++)
        hold_idle(BOX_PORT_PHONE_LINK, 20, "198.51.100." + std::to_string(i));
    const int most = peak();
    std::printf("LOCALPLAYER: descriptors at most %d (budget %d)\n", most, k_localplayer_budget);
    EXPECT_LE(most, k_localplayer_budget) << "the core's reserve and the phone link's share";
}

INSTANTIATE_TEST_SUITE_P(Limits, Neighbour, ::testing::Values(rlim_t{1024}, rlim_t{4096}),
                         [](const ::testing::TestParamInfo<rlim_t> &i) { return "soft" + std::to_string(i.param); });

} // namespace
