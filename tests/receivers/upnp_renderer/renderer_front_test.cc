/*
 * renderer_front_test.cc - the front of the renderer's HTTP port against
 * hostile peers on the link, over IPv4 and IPv6 (the link-local address,
 * and a ULA subnet on the link): requests whose end the stack could read
 * otherwise than the front, held open by a byte every 2 s, lock no control
 * point out; a chunked SOAP request is still served; connections that
 * stall with big requests hold no more of the process's memory than the
 * front's budget.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "dlna_render.h"
#include "renderer_net_util.h"
#include "run_command.h"
#include "util.h"

namespace {

class RendererFront : public RendererOnNet {
protected:
    static void SetUpTestSuite() { start_suite(true); }
};

/* The box's link-local address on the test link. */
std::string box_link_local()
{
    std::string text = shell_output(std::string("/sbin/ip -6 -o addr show dev ") + UpnpTestNet::k_box_iface +
                                    " scope link");
    size_t at = text.find("inet6 ");
    if (at == std::string::npos)
        return "";
    at += 6;
    return text.substr(at, text.find('/', at) - at) + "%" + UpnpTestNet::k_peer_iface;
}

/* The number of answers within bound_s in a "times" list of the timing
 * peer. */
int answered_within(const std::string &out, double bound_s, int *tries)
{
    int n = 0;
    *tries = 0;
    size_t p = out.find('[');
    if (p == std::string::npos)
        return 0;
    for (const char *c = out.c_str() + p + 1; *c && *c != ']';) {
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
        double t = strtod(c, &after);
        if (after == c)
            break;
        n += t < bound_s;
        c = after;
    }
    return n;
}

/* The statuses in the "statuses" count of the holding peer. */
std::vector<std::string> statuses_of(const std::string &log)
{
    std::vector<std::string> out;
    size_t at = log.find("\"statuses\": {");
    if (at == std::string::npos)
        return out;
    size_t end = log.find('}', at);
    for (at = log.find('"', at + 12); at < end; at = log.find('"', log.find(':', at) + 1)) {
        size_t close = log.find('"', at + 1);
        out.push_back(log.substr(at + 1, close - at - 1));
    }
    return out;
}

/* Holds 64 connections of a shape (or of all shapes, "mixed") to host, and
 * times GetTransportInfo over IPv4 beside them: the stack's workers serve
 * both families, and it answers SOAP on its IPv4 address. Returns the
 * holding peer's final report. */
std::string hold_beside_control_point(const UpnpTestNet &net, const std::string &tmp, const std::string &host,
                                      const char *shape)
{
    PeerProcess held(net, tool_python("upnp_timed_peer.py") + " hold " + host + " 49494 64 " + shape + " 120",
                     tmp + "/held.log");
    EXPECT_TRUE(held.wait_for("holding")) << held.output();
    // Long enough for the first connections to outlive the front's wait.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    std::string out = net.output(tool_python("upnp_timed_peer.py") + " time " + UpnpTestNet::k_box_ip +
                                 " 49494 30 0.1 20");
    int tries = 0;
    int fast = answered_within(out, 1.0, &tries);
    std::printf("%s %s: GetTransportInfo within 1 s in %d of %d: %s", host.c_str(), shape, fast, tries, out.c_str());
    EXPECT_EQ(tries, 30) << out;
    EXPECT_GE(fast, 29) << out;
    held.stop();
    return held.output();
}

/* 64 connections of each shape held open over IPv4 and over the stack's
 * IPv6 listener, and all shapes at once: GetTransportInfo is answered
 * within 1 s in 29 of 30 tries beside them, and no connection of a shape
 * the stack could read otherwise reaches it: each is refused with 400, or
 * dropped unanswered when its request never completes. A request without
 * a length is the stack's to refuse (411), at once. */
TEST_F(RendererFront, HeldRequestsOfEveryShapeLockNoControlPointOut)
{
    struct Case {
        std::string host;
        const char *shape;
        const char *seen; /* the status its connections end with: "0" dropped unanswered */
        std::vector<std::string> allowed;
    };
    std::vector<Case> cases;
    for (const std::string &host : {std::string(UpnpTestNet::k_box_ip), box_link_local()}) {
        cases.push_back({host, "chunk-zero", "0", {"0"}});
        cases.push_back({host, "two-lengths", "400", {"0", "400"}});
        cases.push_back({host, "hex-length", "400", {"0", "400"}});
        cases.push_back({host, "negative-length", "400", {"0", "400"}});
        cases.push_back({host, "no-length", "411", {"0", "411"}});
        cases.push_back({host, "mixed", "400", {"0", "400", "411"}});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host + " " + c.shape);
        std::string log = hold_beside_control_point(net(), tools().tmp(), c.host, c.shape);
        EXPECT_NE(log.find("\"holding\": 64"), std::string::npos) << log;
        // How the held connections ended: refused or dropped by the front,
        // never answered by the stack, but for a request without a length.
        std::vector<std::string> seen = statuses_of(log);
        EXPECT_NE(std::find(seen.begin(), seen.end(), c.seen), seen.end()) << log;
        for (const std::string &s : seen)
            EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), s), c.allowed.end()) << log;
    }
}

/* On a link with an IPv6 ULA subnet: every connection the box accepts on
 * its ULA address is the front's. (The stack here listens on its IPv6
 * link-local address only; the ULA then takes no connection at all.) */
TEST_F(RendererFront, HeldRequestsOverTheUlaLockNoControlPointOut)
{
    std::string log = hold_beside_control_point(net(), tools().tmp(), k_box_ula, "mixed");
    std::vector<std::string> seen = statuses_of(log);
    for (const std::string &s : seen)
        EXPECT_TRUE(s == "0" || s == "400" || s == "411") << log;
    if (log.find("\"holding\": 0") != std::string::npos)
        std::printf("nothing listens on the ULA address\n");
    else
        EXPECT_NE(std::find(seen.begin(), seen.end(), "400"), seen.end()) << log;
}

/* A control point that sends its SOAP body in chunks is served; over IPv6
 * it is answered as the same request with a Content-Length is. */
TEST_F(RendererFront, ChunkedSoapIsServed)
{
    std::string out = net().output(tool_python("upnp_timed_peer.py") + " chunked " + UpnpTestNet::k_box_ip + " 49494");
    EXPECT_NE(out.find("\"http\": 200, \"state\": true"), std::string::npos) << out;
    std::string ll = box_link_local();
    out = net().output(tool_python("upnp_timed_peer.py") + " chunked " + ll + " 49494");
    std::string plain = net().output(tool_python("upnp_timed_peer.py") + " time " + ll + " 49494 1 0 10");
    std::printf("over IPv6: chunked %s, with a length %s", out.c_str(), plain.c_str());
    int tries = 0;
    bool served = answered_within(plain, 10.0, &tries) == 1;
    EXPECT_NE(out.find(served ? "\"http\": 200, \"state\": true" : "\"http\": 404"), std::string::npos) << out;
}

/* The process's resident memory now, and its peak since the last reset,
 * in KiB. */
long status_kib(const char *key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

/* 512 connections each send a head and a body up to the renderer's cap, less
 * one byte, and stall: the process's peak memory grows by no more than the
 * front's budget for waiting requests (4 MiB) and 1 MiB of its own
 * bookkeeping and the stack's work meanwhile. */
TEST_F(RendererFront, StalledBigRequestsHoldBoundedMemory)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's quarantine keeps freed memory resident";
#endif
    constexpr long k_bound_kib = 5 * 1024;
    std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from now
    const long before = status_kib("VmRSS:");
    ASSERT_GT(before, 0);
    PeerProcess stall(net(),
                      tool_python("upnp_timed_peer.py") + " stall " + UpnpTestNet::k_box_ip + " 49494 512 " +
                          std::to_string(RENDER_MAX_CONTENT),
                      tools().tmp() + "/stall.log");
    ASSERT_TRUE(stall.wait_for("sent", 120000)) << stall.output();
    const long peak = status_kib("VmHWM:");
    std::printf("512 stalled requests of %d bytes: %s resident before %ld KiB, peak %ld KiB, growth %ld KiB\n",
                RENDER_MAX_CONTENT, stall.output().c_str(), before, peak, peak - before);
    EXPECT_LE(peak - before, k_bound_kib);
    stall.stop();
    // And the port serves on.
    EXPECT_EQ(tools().soap(k_avt_urls, "GetTransportInfo", {{"InstanceID", "0"}}).http, 200);
}

}
