/*
 * decoder_bench.cc - what the decoder library costs against FFmpeg's own
 * command-line decode of the same file (`ffmpeg -i F -f s32le -` into
 * /dev/null), in the same run: five minutes of FLAC 44.1 kHz/16 in the
 * player's 32-bit format, and one minute of DSD64 in each DSD form.
 *
 * Each benchmark reports ours and FFmpeg's wall and CPU seconds and their
 * ratios (ours / FFmpeg's; the target is at most 1.1). FFmpeg's times
 * include its start-up, a few hundredths of a second.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "child_cpu.h"
#include "zuvo_decoder.h"

namespace {

const std::string kData = TQ58_BENCH_DATA;

double cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wall_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}


/* Decodes the whole file as the player's decoder thread does; bytes out. */
long long decode(const std::string &file, const char *option)
{
    int h = AudioCodecOpen(file.c_str(), option, nullptr, 0);
    if (h < 0)
        return -1;
    static char buf[32000];
    long long total = 0;
    int n;
    while ((n = AudioCodecRead(h, buf, sizeof buf)) > 0)
        total += n;
    AudioCodecClose(h);
    return total;
}

void compare(benchmark::State &state, const std::string &name, const char *option)
{
    const std::string file = kData + "/" + name;
    double ours_wall = 0, ours_cpu = 0, ff_wall = 0, ff_cpu = 0;
    for (auto _ : state) {
        double w0 = wall_seconds(), c0 = cpu_seconds();
        long long bytes = decode(file, option);
        double w1 = wall_seconds(), c1 = cpu_seconds();
        if (bytes <= 0) {
            state.SkipWithError("decoder library failed");
            return;
        }
        double cpu = run_child({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "s32le", "-"});
        double w2 = wall_seconds();
        if (cpu < 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        state.SetIterationTime(w1 - w0);
        ours_wall += w1 - w0;
        ours_cpu += c1 - c0;
        ff_wall += w2 - w1;
        ff_cpu += cpu;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_s"] = ours_wall / n;
    state.counters["ffmpeg_s"] = ff_wall / n;
    state.counters["ratio"] = ours_wall / ff_wall;
    state.counters["ours_cpu_s"] = ours_cpu / n;
    state.counters["ffmpeg_cpu_s"] = ff_cpu / n;
    state.counters["ratio_cpu"] = ours_cpu / ff_cpu;
}

void BM_Flac5min(benchmark::State &state)
{
    compare(state, "flac-300s-44100-16.flac", nullptr);
}
void BM_Dsd64Dop(benchmark::State &state)
{
    compare(state, "dsd64-60s.dsf", "USBDOP");
}
void BM_Dsd64Native(benchmark::State &state)
{
    compare(state, "dsd64-60s.dsf", "USBDSD");
}
void BM_Dsd64ToPcm(benchmark::State &state)
{
    compare(state, "dsd64-60s.dsf", "DSDTOPCM");
}

BENCHMARK(BM_Flac5min)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dsd64Dop)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dsd64Native)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dsd64ToPcm)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    // The long files are made once and kept beside the benchmark.
    if (run_child({TQ58_BENCH_MAKE_AUDIO, kData, TQ58_BENCH_FIXTURE_WRITER}) < 0) {
        std::fprintf(stderr, "decoder bench: cannot make the audio files in %s\n", kData.c_str());
        return 1;
    }
    qvInitAllFileHandle();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    QvCloseAllFileHandle();
    return 0;
}
