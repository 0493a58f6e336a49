/*
 * hdxdec_bench.cc - what hdxdec costs against a bare loop over libopenaptx,
 * in the same run and on the same file: ten minutes of 48 kHz stereo aptX
 * HD made by FFmpeg's encoder.
 *
 * hdxdec runs as a child writing to /dev/null (its user and system CPU
 * seconds from wait4). The bare loop runs in this process: it reads the
 * file in 64 KiB pieces, decodes each with one aptx_decode call and writes
 * the 24-bit samples to /dev/null (this thread's CPU seconds). The pair is
 * repeated, the order alternating, and the median of the ratios reported
 * (hdxdec / bare loop; the target is at most 1.1). On a busy machine single
 * pairs stray by a third either way, hence nine of them.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
// libopenaptx's header declares C functions without saying so.
extern "C" {
#include <openaptx.h>
}

#include "child_cpu.h"

namespace {

const std::string kData = TQ58_BENCH_DATA;
const std::string kStream = kData + "/aptxhd-600s-48000.aptxhd";

double thread_cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}


/* The bare loop; its CPU seconds, or -1. */
double bare_loop()
{
    double c0 = thread_cpu_seconds();
    int in = open(kStream.c_str(), O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0)
        return -1;
    aptx_context *ctx = aptx_init(1);
    static unsigned char buf[65536 + 6];
    static unsigned char pcm[(sizeof buf / 6) * 24];
    size_t have = 0;
    ssize_t n;
    bool ok = true;
    while ((n = read(in, buf + have, 65536)) > 0) {
        have += static_cast<size_t>(n);
        size_t whole = have / 6 * 6;
        size_t written = 0;
        size_t used = aptx_decode(ctx, buf, whole, pcm, sizeof pcm, &written);
        ok &= used == whole;
        if (written && write(out, pcm, written) != static_cast<ssize_t>(written))
            ok = false;
        // A part block waits for the next piece.
        std::copy(buf + whole, buf + have, buf);
        have -= whole;
    }
    aptx_finish(ctx);
    close(in);
    close(out);
    return ok ? thread_cpu_seconds() - c0 : -1;
}

void BM_HdxdecAgainstBareLoop(benchmark::State &state)
{
    std::vector<double> tool, bare, ratio;
    bool tool_first = true;
    for (auto _ : state) {
        double t = -1, b = -1;
        if (tool_first) {
            t = run_child({TQ58_BENCH_HDXDEC, kStream}, false);
            b = bare_loop();
        } else {
            b = bare_loop();
            t = run_child({TQ58_BENCH_HDXDEC, kStream}, false);
        }
        tool_first = !tool_first;
        if (t < 0 || b <= 0) {
            state.SkipWithError(t < 0 ? "hdxdec failed" : "bare loop failed");
            return;
        }
        state.SetIterationTime(t);
        tool.push_back(t);
        bare.push_back(b);
        ratio.push_back(t / b);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    state.counters["hdxdec_cpu_s"] = median(tool);
    state.counters["bare_cpu_s"] = median(bare);
    state.counters["ratio_median"] = median(ratio);
    state.counters["ratio_of_medians"] = median(tool) / median(bare);
    state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
    state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
}

BENCHMARK(BM_HdxdecAgainstBareLoop)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    // The stream is made once and kept beside the benchmark.
    if (run_child({TQ58_BENCH_MAKE_AUDIO, kData}, false) < 0) {
        std::fprintf(stderr, "hdxdec bench: cannot make the stream in %s\n", kData.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

