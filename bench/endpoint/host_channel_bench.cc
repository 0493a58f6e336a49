/*
 * host_channel_bench.cc - what a script host's audio writes cost the
 * serving thread of its session: a host writing the daemon's copy of its
 * stream (2 s at 44.1 kHz, 16-bit stereo) with nothing reading it, one
 * frame a write (as hostile code in the host can) and 441 frames a write
 * (10 ms, as a script does), 88,200 frames in all, taken as the serving
 * thread takes the host's audio frames. Reported: CPU of this thread per
 * write and in all (`cpu_s`), and the growth of resident memory over the
 * writes (`rss_kib`), with the stream released after each round.
 *
 *   build-bench/bench/endpoint/bench_host_channel
 */
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "klot_device.h"
#include "klot_host_channel.h"
#include "klot_log.h"
#include "klot_plugin_relay.h"
#include "klot_plugins.h"
#include "klot_stream.h"

namespace {

const int64_t k_frames = 88200;

double thread_cpu_s()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

long resident_kib()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

void BM_HostedStreamWrites(benchmark::State &state)
{
    const int32_t per_write = int32_t(state.range(0));
    KLOT__Log *log = nullptr;
    KLOT__Device *device = nullptr;
    KLOT__log_new(nullptr, KLOT__LOG_MIN_CAPACITY, &log);
    KLOT__device_new(nullptr, log, &device);
    KLOT__OutputPlugin output{};
    output.start = [](KLOT__OutputPlugin *, int, int64_t, int64_t, KLOT__Stream *) { return 0; };
    KLOT__device_set_output_plugin(device, &output);
    std::string samples(size_t(per_write) * 4, '\1');
    double cpu = 0;
    long rss = 0;
    int64_t writes = 0;
    for (auto _ : state) {
        klot::PluginRelay *relay =
            klot::relay_new(device, log, [](uint32_t, int32_t, int32_t, const std::string &) {});
        klot::host::Packer open;
        open.i32(1).i32(KLOT__SAMPLE_TYPE_PCM).i32(44100).i32(16).i32(2).i32(0).i32(0).i64(k_frames);
        std::string why;
        if (!klot::relay_call(relay, 1, klot::host::c_stream_open, open.out.data(), open.out.size(), &why)) {
            state.SkipWithError(why.c_str());
            break;
        }
        long rss0 = resident_kib();
        double cpu0 = thread_cpu_s();
        for (int64_t position = 0; position < k_frames; position += per_write) {
            klot::host::Packer w;
            w.i64(position).f64(0).f64(0).i32(per_write).raw(samples.data(), samples.size());
            klot::relay_audio(relay, 1, klot::host::a_write, w.out.data(), w.out.size(), &why);
            writes++;
        }
        cpu += thread_cpu_s() - cpu0;
        rss = std::max(rss, resident_kib() - rss0);
        klot::relay_end(relay);
    }
    state.counters["cpu_s"] = cpu / double(state.iterations());
    state.counters["ns_per_write"] = writes ? cpu * 1e9 / double(writes) : 0;
    state.counters["rss_kib"] = double(rss);
    KLOT__device_set_output_plugin(device, nullptr);
    KLOT__device_delete(device);
    KLOT__log_delete(log);
}
BENCHMARK(BM_HostedStreamWrites)->Arg(1)->Arg(441)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
