/*
 * tunecore in the DLNA work mode beside a neighbour whose requests' shapes
 * would cost the UPnP stack much: GetTransportInfo and SetAVTransportURI
 * bodies of 60,000 empty elements (under the body cap; the stack's parser
 * takes a quarter of a minute of CPU over each), and 200 actions of
 * made-up names followed by made-up actions of 8,000 elements and
 * SetAVTransportURI bodies of 200 KB sent a little at a time from 108
 * connections of 80 addresses (more than the front keeps cost records
 * for). Beside each, a control point's
 * GetTransportInfo, GetPositionInfo, GetVolume and description are
 * answered within 1 s in 19 of 20 tries, and once the neighbour stops,
 * tunecore's resident memory comes back within 8 MiB of what it was
 * before. Each case prints tunecore's share of a core and its resident
 * memory during the polls; with TQ58_FIGURES_AFTER_S set, also both that
 * many seconds after the neighbour stopped (figures, not checks).
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "box_root.h"
#include "renderer_net_util.h"
#include "tunecore_box.h"
#include "upnp_net.h"
#include "wait_for.h"

namespace {

/* Under the sanitizers what tunecore frees stays in their quarantine: its
 * resident size there says nothing of whether memory goes back. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool k_memory_measured = false;
#else
constexpr bool k_memory_measured = true;
#endif

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int k_dlna_mode = 4;

/* The process's CPU time (all its threads) in ms. */
long cpu_ms_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields from the state (3rd) on: utime is the 14th, stime the 15th.
    for (int i = 3; i <= 15 && rest >> field; i++) {
        if (i == 14)
            utime = std::atol(field.c_str());
        if (i == 15)
            stime = std::atol(field.c_str());
    }
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

/* Answers within bound_s of one kind in the polling peer's document. */
int kind_within(const std::string &out, const std::string &kind, double bound_s, int *tries)
{
    *tries = 0;
    int n = 0;
    size_t at = out.find("\"" + kind + "\": [");
    if (at == std::string::npos)
        return 0;
    for (const char *c = out.c_str() + at + kind.size() + 5; *c && *c != ']';) {
        while (*c == ' ' || *c == ',')
            c++;
        if (*c == ']')
            break;
        ++*tries;
        if (*c == 'n') {
            c += 4;
            continue;
        }
        char *after = nullptr;
        const double t = std::strtod(c, &after);
        if (after == c)
            break;
        n += t < bound_s;
        c = after;
    }
    return n;
}

class TunecoreShapes : public ::testing::Test {
protected:
    TunecoreShapes() : tools_(net_, box_.path("/tmp")), daemon_(box_, false) {}

    void SetUp() override
    {
        ASSERT_TRUE(net_.ok());
        install_icons(box_);
        daemon_.store_work_mode(k_dlna_mode);
        ASSERT_TRUE(daemon_.start()) << daemon_.log();
        ASSERT_TRUE(daemon_.open_mode("DLNA")) << daemon_.log();
        ASSERT_TRUE(tools_.wait_renderer_up()) << daemon_.log();
    }

    void TearDown() override { daemon_.kill_now(); }

    UpnpTestNet net_;
    BoxRoot box_;
    PeerTools tools_;
    TunecoreBox daemon_;
};

TEST_F(TunecoreShapes, HostileShapesLeaveThePollsAndTheMemory)
{
    struct Case {
        std::string label, args, ready;
    };
    const std::string box = UpnpTestNet::k_box_ip;
    // More addresses than the front keeps cost records for.
    const std::string crowd = peer_addresses(net_, 170, 80);
    const std::vector<Case> cases = {
        {"GetTransportInfo of 60,000 elements from one address",
         "--from " + peer_addresses(net_, 150, 1) + " nodes " + box + " 49494 4 60000 120", "sending"},
        {"SetAVTransportURI of 60,000 elements from 80 addresses",
         "--from " + crowd + " nodes " + box + " 49494 16 60000 120 SetAVTransportURI", "sending"},
        {"made-up kinds and waiting bodies from 80 addresses",
         "--from " + crowd + " madeup " + box + " 49494 200 108 120", "holding"},
    };
    const char *figures = std::getenv("TQ58_FIGURES_AFTER_S");
    const pid_t pid = daemon_.pid();
    // The polls' own kinds are known to the renderer before the first
    // measurement, as on a box in use.
    net_.output(tool_python("upnp_timed_peer.py") + " poll " + box + " 49494 2 0 10");
    const long rest = daemon_.rss_kib();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        PeerProcess hostile(net_, tool_python("upnp_timed_peer.py") + " " + c.args, box_.path("/tmp/hostile.log"));
        ASSERT_TRUE(hostile.wait_for(c.ready, 60000)) << hostile.output();
        const long cpu0 = cpu_ms_of(pid);
        const auto t0 = Clock::now();
        const std::string out = net_.output(tool_python("upnp_timed_peer.py") + " poll " + box + " 49494 20 0.1 10");
        const double share =
            (cpu_ms_of(pid) - cpu0) / std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        const long during = daemon_.rss_kib();
        hostile.stop();
        const auto stopped = Clock::now();
        std::printf("%s: tunecore during the polls: %.2f of a core, resident %ld KiB (at rest %ld KiB)\n",
                    c.label.c_str(), share, during, rest);
        for (const char *kind : {"GetTransportInfo", "GetPositionInfo", "GetVolume", "description"}) {
            int tries = 0;
            const int fast = kind_within(out, kind, 1.0, &tries);
            std::printf("  %s within 1 s in %d of %d\n", kind, fast, tries);
            EXPECT_EQ(tries, 20) << kind << out;
            EXPECT_GE(fast, 19) << kind << out;
        }
        if (!k_memory_measured) {
            std::printf("  memory after: not measured in this build (the sanitizer's quarantine holds what "
                        "tunecore frees)\n");
            continue;
        }
        long now_kib = 0;
        EXPECT_TRUE(wait_for(
            [&] {
                now_kib = daemon_.rss_kib();
                return now_kib <= rest + 8 * 1024;
            },
            60s, 100ms))
            << "resident " << now_kib << " KiB, at rest " << rest << " KiB";
        std::printf("  resident %ld KiB %.1f s after the neighbour stopped\n", now_kib,
                    std::chrono::duration<double>(Clock::now() - stopped).count());
        if (figures) {
            const auto at = stopped + std::chrono::seconds(std::atoi(figures));
            const long cpu1 = cpu_ms_of(pid);
            const auto t1 = Clock::now();
            std::this_thread::sleep_until(at);
            std::printf("  %s s after: %.3f of a core since the memory came back, resident %ld KiB\n", figures,
                        (cpu_ms_of(pid) - cpu1) / std::chrono::duration<double, std::milli>(Clock::now() - t1).count(),
                        daemon_.rss_kib());
        }
        std::fflush(stdout);
    }
}

}
