/*
 * gain_bench.cc - what the block output costs per 40 ms block before the
 * PCM write: the software gain in place, then the width conversion to the
 * device's format, as the play path runs them.
 *
 *   44.1 kHz/16 bit to a 32-bit device (gain at step 50, 16 -> 32 bit)
 *   44.1 kHz/16 bit at step 100 (0 dB: limiting only, no conversion)
 *   192 kHz/32 bit to S/PDIF (gain at step 50, 32 -> 24 bit)
 *
 * Each iteration first copies the decoded block into place (a memcpy of the
 * block, as the ring's read does), so the gain never works on its own
 * output. Run with "--blocks CASE N" (CASE 0..2) the binary instead runs N
 * blocks of one case inside measured_blocks(), for callgrind's instruction
 * count; bench_gain_count is that mode alone, built without FFmpeg so that
 * valgrind can run it (see callgrind-gain and count_stubs.cc).
 */
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef TQ58_GAIN_COUNT
#include <benchmark/benchmark.h>
#endif

#include "decoder.h"
#include "vol_manager.h"

namespace {

struct GainCase {
    const char *name;
    int rate;
    int bits;
    float gain_db;
    int (*convert)(const void *, void *, int); /* null: written unchanged */
};

const GainCase kCases[] = {
    {"44k1_16_to_32", 44100, 16, -25.0f, pcm16_to_32},
    {"44k1_16_unity", 44100, 16, 0.0f, nullptr},
    {"192k_32_to_24", 192000, 32, -25.0f, pcm32_to_24},
};

/* One decoded 40 ms stereo block: a 997 Hz sine near full scale. */
std::vector<unsigned char> decoded_block(const GainCase &c)
{
    int frames = c.rate / 25;
    int bytes_per_sample = c.bits / 8;
    std::vector<unsigned char> b(static_cast<size_t>(frames) * 2 * static_cast<size_t>(bytes_per_sample));
    double full = c.bits == 16 ? 32000.0 : 2.1e9;
    for (int i = 0; i < frames; i++) {
        double v = full * std::sin(2.0 * M_PI * 997.0 * i / c.rate);
        for (int ch = 0; ch < 2; ch++) {
            unsigned char *p = &b[(static_cast<size_t>(i) * 2 + static_cast<size_t>(ch)) *
                                  static_cast<size_t>(bytes_per_sample)];
            if (c.bits == 16) {
                auto s = static_cast<int16_t>(v);
                memcpy(p, &s, 2);
            } else {
                auto s = static_cast<int32_t>(v);
                memcpy(p, &s, 4);
            }
        }
    }
    return b;
}

struct Buffers {
    std::vector<unsigned char> src, work, out;
    explicit Buffers(const GainCase &c)
        : src(decoded_block(c)), work(src.size()), out(src.size() * 2)
    {
    }
};

inline int one_block(const GainCase &c, Buffers &b)
{
    int bytes = static_cast<int>(b.src.size());
    memcpy(b.work.data(), b.src.data(), b.src.size());
    if (c.bits == 16)
        apply_gain_s16(b.work.data(), bytes, c.gain_db);
    else
        apply_gain_s32(b.work.data(), bytes, c.gain_db);
    if (!c.convert)
        return bytes;
    return c.convert(b.work.data(), b.out.data(), bytes);
}

#ifndef TQ58_GAIN_COUNT
void BM_BlockOutput(benchmark::State &state, const GainCase &c)
{
    Buffers b(c);
    for (auto _ : state) {
        benchmark::DoNotOptimize(one_block(c, b));
        benchmark::ClobberMemory();
    }
    double samples = static_cast<double>(c.rate / 25) * 2;
    state.counters["samples"] = samples;
    state.counters["ns_per_sample"] = benchmark::Counter(
        samples * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
#endif

} // namespace

/* The region callgrind counts (not inlined, so it can be named). */
extern "C" __attribute__((noinline)) long measured_blocks(const void *gain_case, void *buffers,
                                                          long n)
{
    const auto &c = *static_cast<const GainCase *>(gain_case);
    auto &b = *static_cast<Buffers *>(buffers);
    long total = 0;
    for (long i = 0; i < n; i++)
        total += one_block(c, b);
    return total;
}

int main(int argc, char **argv)
{
    if (argc == 4 && std::string(argv[1]) == "--blocks") {
        int which = std::atoi(argv[2]);
        long n = std::atol(argv[3]);
        if (which < 0 || which >= static_cast<int>(std::size(kCases)) || n <= 0)
            return 2;
        Buffers b(kCases[which]);
        long total = measured_blocks(&kCases[which], &b, n);
        std::printf("%s %ld blocks of %d samples (%ld bytes out)\n", kCases[which].name, n,
                    kCases[which].rate / 25 * 2, total);
        return 0;
    }
#ifdef TQ58_GAIN_COUNT
    std::fprintf(stderr, "usage: %s --blocks CASE N\n", argv[0]);
    return 2;
#else
    for (const GainCase &c : kCases)
        benchmark::RegisterBenchmark((std::string("BlockOutput/") + c.name).c_str(), BM_BlockOutput, c);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
#endif
}
