/*
 * portal_bench.cc - how long a phone waits for the Wi-Fi set-up page while
 * four other clients (phones, their captive-portal probes) ask for "/"
 * over and over: each "/" may want a Wi-Fi scan, which takes seconds.
 *
 * The portal runs as the panel's set-up thread runs it, on a box root with
 * the stand-in wpa_cli (a scan answers at once; the portal's own pauses
 * between its scans make a scan last about 2 s, as on the box). After the
 * clients have started, the phone loads "/" k_loads times, 300 ms apart,
 * on a connection of its own each time. Reported in milliseconds: the
 * median ("p50_ms") and the largest ("max_ms") time from connect to the
 * whole page, and how many loads took under 500 ms ("under_500ms"; target:
 * all of them, the first visitors' first scan aside: the phone starts after
 * the clients had their first page).
 *
 *   build-bench/bench/portal/bench_portal
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "box_root.h"
#include "isolation.h"
#include "portal_client.h"
#include "util.h"
#include "wifi_control.h"
#include "wifi_test_env.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const int k_loads = 10;
const char k_get[] = "GET / HTTP/1.1\r\nHost: 192.168.1.1\r\nAccept: */*\r\n\r\n";

/* "/" on a connection of its own, read to the portal's close: the bytes. */
size_t load_list()
{
    return ask_portal(k_get, 60s).size();
}

BoxRoot *g_box = nullptr;

void BM_PhonePageBesideFourListClients(benchmark::State &state)
{
    WifiEnv env(*g_box);
    env.set_scan_results("bssid / frequency / signal level / flags / ssid\n"
                         "02:00:00:00:00:01\t2412\t-48\t[WPA2-PSK-CCMP][ESS]\tHome\n"
                         "02:00:00:00:00:02\t2437\t-61\t[ESS]\tCafe\n");
    auto portal = std::async(std::launch::async, [] {
        switch_wifi_to_ap_mode();
        init_wifi();
        configure_wifi_by_web();
        close_configure_wifi_by_web();
        deinit_wifi();
    });
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; i++)
        clients.emplace_back([&] {
            while (!stop.load())
                if (load_list() > 0)
                    served++;
                else
                    std::this_thread::sleep_for(50ms);
        });
    // the phone comes once the clients have had their first pages
    const auto until = Clock::now() + 60s;
    while (served.load() < 4 && Clock::now() < until)
        std::this_thread::sleep_for(50ms);

    std::vector<double> ms;
    bool whole = true;
    for (auto _ : state) {
        for (int i = 0; i < k_loads; i++) {
            const auto t0 = Clock::now();
            whole = load_list() > 0 && whole;
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            std::this_thread::sleep_for(300ms);
        }
    }
    stop.store(true);
    deinit_wifi();
    close_configure_wifi_by_web();
    portal.wait();
    for (auto &t : clients)
        t.join();
    if (!whole)
        state.SkipWithError("a load of the phone got no page");
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
    state.counters["under_500ms"] =
        static_cast<double>(std::count_if(ms.begin(), ms.end(), [](double v) { return v < 500; }));
    state.counters["loads"] = static_cast<double>(ms.size());
    state.counters["client_pages"] = static_cast<double>(served.load());
}

} // namespace

BENCHMARK(BM_PhonePageBesideFourListClients)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    if (!in_own_namespaces(TQ58_RUN_ISOLATED, argc, argv))
        return 1;
    g_box = new BoxRoot;
    g_box->write("/usr/data/zuvo/log/zlog.conf", "[formats]\nbox = \"%V [%F:%L] %m\"\n[rules]\nmy_cat.INFO \"" +
                                                    g_box->path("/var/log/box.log") + "\"; box\n");
    log_init(TQ58_LOG_CONF);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    log_fini();
    delete g_box;
    return 0;
}
