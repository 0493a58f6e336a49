/*
 * upnp_start_bench.cc - how long a control point waits for sound: the time
 * from SetAVTransportURI and Play, sent back to back by a client in the
 * peer namespace, to the first non-silent frame at the output (the test
 * ALSA configuration's WAV file, paced in real time), against the local
 * player's start of the same file from the box's disk (start_local to its
 * first non-silent frame), 20 starts each in one run: the local ones first,
 * with the engine in the local player mode, then the UPnP ones with it in
 * the DLNA mode. The file is loud from its first sample.
 *
 * Reported, in milliseconds: the median ("p50_ms") and the 95th percentile
 * ("p95_ms") of each; for the UPnP start also its median over the local
 * start's ("p50_vs_local"). Target: at most 2.
 *
 * The engine runs in the DLNA work mode on its real renderer, on a veth
 * link in fresh namespaces (tests/run-isolated), with busybox httpd in the
 * peer namespace.
 *
 *   build-bench/bench/upnp-start/bench_upnp_start
 */
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "isolation.h"
#include "audio_track.h"
#include "local_player.h"
#include "media_server.h"
#include "playback_test_util.h"
#include "player_interface.h"
#include "play_order.h"
#include "player_output.h"
#include "upnp_net.h"

namespace {

using Clock = std::chrono::steady_clock;

const int k_starts = 20;

struct World {
    std::unique_ptr<UpnpTestNet> net;
    std::unique_ptr<MediaServer> media;
    std::unique_ptr<PlaybackEngine> engine;
    std::string media_dir, capture;
    int peer_ns = -1;
};
World *g_world = nullptr;
std::vector<double> g_upnp_ms, g_local_ms;

std::string soap_request(const std::string &action, const std::string &args)
{
    std::string body = "<?xml version=\"1.0\"?><s:Envelope "
                       "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
                       action +
                       " xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
                       "<InstanceID>0</InstanceID>" +
                       args + "</u:" + action + "></s:Body></s:Envelope>";
    return "POST /upnp/control/rendertransport1 HTTP/1.1\r\nHOST: 198.51.100.23:49494\r\n"
           "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
           "SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#" +
           action + "\"\r\nConnection: close\r\nCONTENT-LENGTH: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

/* One request on a fresh connection, read to the close. */
bool round_trip(const std::string &request)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(49494);
    inet_pton(AF_INET, UpnpTestNet::k_box_ip, &addr.sin_addr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buf[8192];
        std::string head;
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            if (head.size() < 12)
                head.append(buf, static_cast<size_t>(n));
        ok = head.size() >= 12 && head.compare(8, 4, " 200") == 0;
    }
    close(fd);
    return ok;
}

/* Waits for the first non-silent frame of a new capture file: the time it
 * was seen, or nothing after 10 s. */
bool wait_sound(Clock::time_point *when)
{
    const auto end = Clock::now() + std::chrono::seconds(10);
    size_t offset = 44;
    std::vector<char> buf(1 << 16);
    while (Clock::now() < end) {
        int fd = open(g_world->capture.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t n;
            while ((n = pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset))) > 0) {
                for (ssize_t i = 0; i < n; i++)
                    if (buf[static_cast<size_t>(i)] != 0) {
                        *when = Clock::now();
                        close(fd);
                        return true;
                    }
                offset += static_cast<size_t>(n);
            }
            close(fd);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
}

/* Stops what plays and removes the capture, so that the next start
 * writes a new one. */
void quiet()
{
    audio_track_stop();
    unlink(g_world->capture.c_str());
}

bool upnp_start(double *ms)
{
    quiet();
    const std::string set = soap_request(
        "SetAVTransportURI", "<CurrentURI>" + g_world->media->url("loud.flac") +
                                 "</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>");
    const std::string play = soap_request("Play", "<Speed>1</Speed>");
    bool sent = false;
    Clock::time_point t0;
    std::thread client([&] {
        if (setns(g_world->peer_ns, CLONE_NEWNET) != 0)
            return;
        t0 = Clock::now();
        sent = round_trip(set) && round_trip(play);
    });
    Clock::time_point heard;
    bool ok = wait_sound(&heard);
    client.join();
    *ms = std::chrono::duration<double, std::milli>(heard - t0).count();
    return ok && sent;
}

/* file: the path on the box (the engine reads it under the box root). */
bool local_start(const std::string &file, double *ms)
{
    quiet();
    const auto t0 = Clock::now();
    int r = start_local(file.c_str());
    Clock::time_point heard;
    bool ok = r == 0 && wait_sound(&heard);
    *ms = std::chrono::duration<double, std::milli>(heard - t0).count();
    return ok;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void BM_Start(benchmark::State &state)
{
    const bool upnp = state.range(0) != 0;
    const std::vector<double> &ms = upnp ? g_upnp_ms : g_local_ms;
    if (ms.size() < static_cast<size_t>(k_starts)) {
        state.SkipWithError("a start made no sound");
        for (auto _ : state) {
        }
        return;
    }
    size_t i = 0;
    for (auto _ : state)
        state.SetIterationTime(ms[i++ % ms.size()] / 1000.0);
    state.counters["p50_ms"] = percentile(ms, 0.5);
    state.counters["p95_ms"] = percentile(ms, 0.95);
    if (upnp && !g_local_ms.empty())
        state.counters["p50_vs_local"] = percentile(g_upnp_ms, 0.5) / percentile(g_local_ms, 0.5);
}

/* The starts, measured before the benchmarks report them. */
int measure()
{
    char dir[] = "/tmp/tq58-upnp-start-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    g_world->media_dir = dir;
    /* Loud from its first sample: a tone over an offset. */
    std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i "
                       "\"aevalsrc='0.3+0.2*sin(2*PI*440*t)':s=44100:d=5\" -ac 2 -c:a flac "
                       "-sample_fmt s16 '" + g_world->media_dir + "/loud.flac'";
    if (system(make.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the file\n");
        return 1;
    }

    {
        PlaybackEngine local(LOCALPLAYER, true);
        /* No sequencer to start another track after ours. */
        destroy_playlist_thread();
        g_world->capture = local.box.path("/tmp/alsa/hw-0-0.wav");
        /* The same file on the box's own disk. */
        const std::string on_box = "/tmp/udisk0/loud.flac";
        std::error_code ec;
        std::filesystem::create_directories(local.box.path("/tmp/udisk0"), ec);
        std::filesystem::copy_file(g_world->media_dir + "/loud.flac", local.box.path(on_box),
                                   std::filesystem::copy_options::overwrite_existing, ec);
        if (ec)
            std::fprintf(stderr, "the file could not be put on the box: %s\n", ec.message().c_str());
        for (int i = 0; i < k_starts; i++) {
            double ms = 0;
            if (!local_start(on_box, &ms))
                break;
            g_local_ms.push_back(ms);
        }
        audio_track_stop();
    }

    /* The link first: the renderer starts on it. */
    g_world->net = std::make_unique<UpnpTestNet>();
    if (!g_world->net->ok()) {
        std::fprintf(stderr, "no test network\n");
        return 1;
    }
    g_world->engine = std::make_unique<PlaybackEngine>(DLNA, true);
    g_world->capture = g_world->engine->box.path("/tmp/alsa/hw-0-0.wav");
    g_world->media = std::make_unique<MediaServer>(g_world->media_dir, UpnpTestNet::k_peer_ip,
                                                   8000, g_world->net.get());
    g_world->peer_ns = open(g_world->net->ns_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (!g_world->media->ok() || g_world->peer_ns < 0) {
        std::fprintf(stderr, "no media server\n");
        return 1;
    }
    /* The renderer comes up on the link. */
    bool up = false;
    std::thread probe([&] {
        if (setns(g_world->peer_ns, CLONE_NEWNET) != 0)
            return;
        for (int i = 0; i < 300 && !up; i++) {
            up = round_trip(soap_request("GetTransportInfo", ""));
            if (!up)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    probe.join();
    if (!up) {
        std::fprintf(stderr, "the renderer did not come up\n");
        return 1;
    }
    for (int i = 0; i < k_starts; i++) {
        double ms = 0;
        if (!upnp_start(&ms))
            break;
        g_upnp_ms.push_back(ms);
    }
    quiet();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (!in_own_namespaces(TQ58_RUN_ISOLATED, argc, argv))
        return 1;
    g_world = new World;
    if (measure() != 0)
        return 1;
    for (int upnp : {0, 1})
        benchmark::RegisterBenchmark(upnp ? "BM_Start/upnp" : "BM_Start/local", BM_Start)
            ->Arg(upnp)
            ->Iterations(k_starts)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_world->media.reset();
    g_world->engine.reset();
    std::filesystem::remove_all(g_world->media_dir);
    return 0;
}
