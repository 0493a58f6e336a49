/*
 * effects_bench.cc - what the whole sound-effects chain costs: the start-up
 * style with a preamp, bass, treble, stereo width and the compressor all
 * on, run over 10 s of 44.1 kHz/16-bit stereo (a two-tone signal) in the
 * 40 ms blocks a write path would hand over. The counter "realtime_x" is
 * seconds of audio per second of processing: the real-time factor.
 */
#include <cmath>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "sound_effects.h"

namespace {

constexpr int k_rate = 44100;
constexpr int k_seconds = 10;
constexpr int k_block_frames = k_rate / 25;

std::vector<int16_t> make_audio()
{
    std::vector<int16_t> pcm(static_cast<size_t>(k_rate) * k_seconds * 2);
    for (size_t i = 0; i < pcm.size() / 2; i++) {
        double t = static_cast<double>(i) / k_rate;
        double l = 0.4 * std::sin(2 * M_PI * 110.0 * t) + 0.3 * std::sin(2 * M_PI * 3300.0 * t);
        double r = 0.4 * std::sin(2 * M_PI * 220.0 * t) + 0.3 * std::sin(2 * M_PI * 7000.0 * t);
        pcm[2 * i] = static_cast<int16_t>(l * 32767);
        pcm[2 * i + 1] = static_cast<int16_t>(r * 32767);
    }
    return pcm;
}

void configure_full_chain()
{
    set_eq_style(4);
    eq_set_preamp(-3.0f);
    sound_effects_set_param(SOUND_EFFECTS_BASS, 40);
    sound_effects_set_param(SOUND_EFFECTS_TREBLE, 30);
    sound_effects_set_param(SOUND_EFFECTS_WIDTH, 43);
    sound_effects_set_param(SOUND_EFFECTS_LOUDNESS, 1);
}

void BM_FullChain(benchmark::State &state)
{
    static const std::vector<int16_t> audio = make_audio();
    configure_full_chain();
    std::vector<int32_t> out(static_cast<size_t>(k_block_frames) * 2);
    const int block_bytes = k_block_frames * 4;
    const size_t blocks = audio.size() / (static_cast<size_t>(k_block_frames) * 2);
    for (auto _ : state) {
        for (size_t b = 0; b < blocks; b++) {
            int n = sound_effects_process(&audio[b * k_block_frames * 2], out.data(), block_bytes,
                                          SOUND_EFFECTS_PCM16, k_rate);
            benchmark::DoNotOptimize(n);
        }
        benchmark::ClobberMemory();
    }
    state.counters["realtime_x"] =
        benchmark::Counter(k_seconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FullChain)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
