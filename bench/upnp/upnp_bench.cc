/*
 * upnp_bench.cc - how fast the renderer answers a control point: the time
 * of a GetPositionInfo SOAP round trip (connect, request, whole answer)
 * from a client in the peer namespace of the UPnP test network, against
 * a GET of /description.xml from the same libupnp server in the same run
 * (the baseline: what libupnp costs without the renderer's code).
 *
 * Each is measured idle and while a subscriber to RenderingControl gets a
 * volume push every 50 ms. Reported per case, in milliseconds: the median
 * ("p50_ms"), the 99th percentile ("p99_ms") and the largest ("max_ms");
 * the GetPositionInfo cases also give their p99 over the baseline's of the
 * same load ("p99_vs_baseline"). Target: at most 2.
 *
 * The renderer runs over the recording engine (no engine), on a veth link
 * in fresh namespaces (tests/run-isolated).
 *
 *   build-bench/bench/upnp/bench_upnp
 */
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "isolation.h"
#include "dlna_render.h"
#include "renderer_net_util.h"

namespace {

using Clock = std::chrono::steady_clock;

const int k_requests = 2000;

struct World {
    BoxRoot box;
    std::unique_ptr<UpnpTestNet> net;
    std::unique_ptr<PeerTools> tools;
    int peer_ns = -1;
};
World *g_world = nullptr;
std::map<std::string, double> g_baseline_p99;

std::string get_request()
{
    return "GET /description.xml HTTP/1.1\r\nHOST: 198.51.100.23:49494\r\nConnection: close\r\n\r\n";
}

std::string soap_request()
{
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
        "<u:GetPositionInfo xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
        "<InstanceID>0</InstanceID></u:GetPositionInfo></s:Body></s:Envelope>";
    return "POST /upnp/control/rendertransport1 HTTP/1.1\r\nHOST: 198.51.100.23:49494\r\n"
           "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
           "SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#GetPositionInfo\"\r\n"
           "Connection: close\r\nCONTENT-LENGTH: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

/* One request on a fresh connection, read to the close; the bytes read. */
long round_trip(const std::string &request)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(49494);
    inet_pton(AF_INET, UpnpTestNet::k_box_ip, &addr.sin_addr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    long got = -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        got = 0;
        char buf[8192];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            got += n;
    }
    close(fd);
    return got;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

enum { DESCRIPTION = 0, POSITION = 1 };

void BM_Upnp(benchmark::State &state)
{
    const int kind = static_cast<int>(state.range(0));
    const bool pushing = state.range(1) != 0;
    const std::string load = pushing ? "volume_push" : "idle";

    std::unique_ptr<Subscriber> sub;
    std::atomic<bool> stop{false};
    std::thread pusher;
    if (pushing) {
        sub = std::make_unique<Subscriber>(*g_world->tools, k_rcs_urls, 47100 + kind);
        if (!sub->ok()) {
            state.SkipWithError("no subscription");
            return;
        }
        pusher = std::thread([&] {
            int step = 0;
            while (!stop.load()) {
                dlna_render_set_volume(step++ % 2 ? 40 : 60);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }

    const std::string request = kind == DESCRIPTION ? get_request() : soap_request();
    std::vector<double> ms;
    std::string error;
    // The client lives in the peer's namespace: a thread of its own enters it.
    std::thread client([&] {
        if (setns(g_world->peer_ns, CLONE_NEWNET) != 0) {
            error = "setns";
            return;
        }
        for (int i = 0; i < k_requests; i++) {
            const auto t0 = Clock::now();
            long n = round_trip(request);
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            if (n <= 0) {
                error = "no answer";
                return;
            }
            ms.push_back(s * 1000.0);
        }
    });
    client.join();
    stop = true;
    if (pusher.joinable())
        pusher.join();
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        for (auto _ : state) {
        }
        return;
    }
    size_t i = 0;
    for (auto _ : state)
        state.SetIterationTime(ms[i++ % ms.size()] / 1000.0);
    const double p99 = percentile(ms, 0.99);
    state.counters["p50_ms"] = percentile(ms, 0.5);
    state.counters["p99_ms"] = p99;
    state.counters["max_ms"] = percentile(ms, 1.0);
    if (kind == DESCRIPTION)
        g_baseline_p99[load] = p99;
    else if (g_baseline_p99.count(load))
        state.counters["p99_vs_baseline"] = p99 / g_baseline_p99[load];
    if (sub)
        state.counters["events"] = static_cast<double>(sub->count());
}

void register_cases()
{
    const char *kinds[] = {"description_get", "get_position_info"};
    for (int pushing : {0, 1})
        for (int kind : {DESCRIPTION, POSITION})
            benchmark::RegisterBenchmark(
                (std::string("BM_Upnp/") + kinds[kind] + (pushing ? "/volume_push" : "/idle")).c_str(), BM_Upnp)
                ->Args({kind, pushing})
                ->Iterations(k_requests)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char **argv)
{
    if (!in_own_namespaces(TQ58_RUN_ISOLATED, argc, argv))
        return 1;
    g_world = new World;
    install_icons(g_world->box);
    g_world->box.mkdir("/tmp/peer");
    g_world->net = std::make_unique<UpnpTestNet>();
    if (!g_world->net->ok()) {
        std::fprintf(stderr, "no test network\n");
        return 1;
    }
    g_world->tools = std::make_unique<PeerTools>(*g_world->net, g_world->box.path("/tmp/peer"));
    g_world->peer_ns = open(g_world->net->ns_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (dlna_render_start(rec::record()) != 0 || !g_world->tools->wait_renderer_up()) {
        std::fprintf(stderr, "the renderer did not come up\n");
        return 1;
    }
    register_cases();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    dlna_render_stop();
    return 0;
}
