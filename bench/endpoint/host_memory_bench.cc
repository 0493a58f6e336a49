/*
 * host_memory_bench.cc - what script hosts make the kernel and the box
 * hold: 1 and 8 sessions, each with its script in the script host doing
 * the worst a plain script can with sockets and audio rings:
 *   - 60 TCP connections to a peer on the link (the bench network's peer
 *     namespace) that accepts them and sends on each as fast as it can,
 *     never reading, while the script writes on each and never reads;
 *   - a stream ring of the largest capacity the binding takes, written
 *     1 MiB at a time (never read) until a write is refused; the script
 *     sends the bytes it wrote and the refusal as a session message.
 * The endpoint runs in this process, on a network of its own (a veth link
 * to the peer namespace, as the isolated tests have it).
 *
 * Counters, 3 s after the scripts were loaded: ring_mib (the most one
 * host's ring took before its refusal), tcp_kernel_mib (the
 * kernel's TCP memory, /proc/net/sockstat, over what it was before: both
 * ends, since this kernel counts every namespace; run it on a quiet
 * machine), box_queued_mib (what this namespace's TCP sockets hold queued
 * both ways: the box's side alone), hosts_rss_mib and hosts_vm_mib (the
 * hosts' resident and mapped sizes together), each also per session.
 *
 *   build-bench/bench/endpoint/bench_host_memory
 */
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "isolation.h"
#include "klot_device.h"
#include "klot_log.h"
#include "klot_server.h"
#include "klot_server_fixture.h"
#include "klot_scripts.h"
#include "klot_session_host.h"
#include "script_hosts.h"
#include "socket_memory.h"
#include "upnp_net.h"
#include "yelto_ll_peer.h"

namespace {

using namespace std::chrono_literals;

UpnpTestNet *g_net = nullptr;
int g_port = 0;      /* the endpoint's control port */
int g_sink_port = 0; /* the flooding peer's */
std::atomic<bool> g_stop{false};

/* The peer: accepts every connection and writes on all of them without
 * reading, from a thread in the peer's namespace. */
void flooding_peer(int listener)
{
    std::vector<int> conns;
    std::string chunk(65536, 'z');
    while (!g_stop) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (int c : conns)
            fds.push_back({c, POLLOUT, 0});
        if (poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            int c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c >= 0)
                conns.push_back(c);
        }
        for (size_t i = 1; i < fds.size(); i++)
            if (fds[i].revents & POLLOUT)
                (void)send(fds[i].fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            else if (fds[i].revents & (POLLERR | POLLHUP)) {
                close(fds[i].fd);
                conns.erase(std::find(conns.begin(), conns.end(), fds[i].fd));
                break;
            }
    }
    for (int c : conns)
        close(c);
}

/* The flood of connections and one ring written until refused; the script
 * says what the ring took and why it stopped. */
std::string script()
{
    return klot_test::unread_writes_script(UpnpTestNet::k_peer_ip, g_sink_port) + klot_test::stream_rings_script(1) +
           "klot.session.send_message(1, tostring(written) .. ' ' .. refusal)\n";
}

long status_kib(pid_t pid, const char *key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string k = key;
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, k.size(), k) == 0)
            return strtol(line.c_str() + k.size(), nullptr, 10);
    return 0;
}

void BM_HostsMemory(benchmark::State &state)
{
    const int sessions = static_cast<int>(state.range(0));
    double kernel = 0, queued = 0, rss = 0, vm = 0, ring = 0;
    for (auto _ : state) {
        klot::reset_host_starts();
        const long kernel_before = sockstat_tcp_kib();
        std::vector<std::unique_ptr<LlPeer>> peers;
        for (int i = 0; i < sessions; i++) {
            peers.push_back(std::make_unique<LlPeer>("127.0.0.1", g_port));
            peers.back()->request(1, klot_test::load_request(script(), "m.lua"));
        }
        ring = 0;
        for (auto &p : peers) {
            if (!p->reply(1, 30s)) {
                state.SkipWithError("a script was not answered");
                return;
            }
            std::optional<std::string> wrote = p->session_message(1, 30s);
            if (!wrote) {
                state.SkipWithError("a script did not say what its ring took");
                return;
            }
            ring = std::max(ring, strtod(wrote->c_str(), nullptr) / (1024 * 1024));
            if (p == peers.front())
                printf("one host's ring: %s\n", wrote->c_str());
        }
        std::this_thread::sleep_for(3s);
        kernel = static_cast<double>(sockstat_tcp_kib() - kernel_before) / 1024;
        queued = static_cast<double>(tcp_queued_bytes()) / (1024 * 1024);
        rss = vm = 0;
        for (pid_t h : hosts()) {
            rss += static_cast<double>(status_kib(h, "VmRSS:")) / 1024;
            vm += static_cast<double>(status_kib(h, "VmSize:")) / 1024;
        }
        peers.clear();
        for (int i = 0; i < 500 && !hosts().empty(); i++)
            std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(1s);
    }
    state.counters["ring_mib"] = ring;
    state.counters["tcp_kernel_mib"] = kernel;
    state.counters["tcp_kernel_mib_each"] = kernel / sessions;
    state.counters["box_queued_mib"] = queued;
    state.counters["box_queued_mib_each"] = queued / sessions;
    state.counters["hosts_rss_mib"] = rss;
    state.counters["hosts_vm_mib"] = vm;
    state.counters["hosts_rss_mib_each"] = rss / sessions;
}

BENCHMARK(BM_HostsMemory)->ArgName("sessions")->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    if (!in_own_namespaces(TQ58_RUN_ISOLATED, argc, argv))
        return 1;
    g_net = new UpnpTestNet(false);
    if (!g_net->ok()) {
        fprintf(stderr, "no bench network\n");
        return 1;
    }
    int listener = -1;
    g_sink_port = g_net->peer_listener(&listener, 1024, SOCK_NONBLOCK);
    if (g_sink_port == 0) {
        fprintf(stderr, "no peer listener\n");
        return 1;
    }
    std::thread peer(flooding_peer, listener);

    klot::set_script_host_program(KLOT_SCRIPT_HOST);
    klot_test::ControlServer endpoint;
    if (!endpoint.start()) {
        fprintf(stderr, "no endpoint: %s failed\n", endpoint.failed_step().c_str());
        g_stop = true;
        peer.join();
        return 1;
    }
    g_port = endpoint.port_;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    endpoint.end();
    g_stop = true;
    peer.join();
    close(listener);
    delete g_net;
    return 0;
}
