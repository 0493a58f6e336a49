/*
 * playback_chain.h - the endpoint's playback chain as an output runs it,
 * for the benchmarks that time it over different streams: 20 ms reads of
 * 192 kHz, 32-bit stereo, each a drift-corrected read (a correction of +1
 * or -1 in turn) followed by the 32-bit gain; and its baseline, a plain
 * read of the same window copied sample by sample over the same warm
 * buffers. Each runs the benchmark's timed loop over the stream; the
 * caller owns the stream and counts the items (k_chain_frames a pass).
 */
#ifndef TQ58_BENCH_PLAYBACK_CHAIN_H
#define TQ58_BENCH_PLAYBACK_CHAIN_H

#include <benchmark/benchmark.h>

#include <stdint.h>

#include <vector>

#include "klot_drift.h"
#include "klot_stream.h"

constexpr int k_chain_frames = 192000 / 50;

inline void run_playback_chain(benchmark::State &state, KLOT__Stream *stream)
{
    std::vector<int32_t> buf(2 * k_chain_frames);
    int64_t c = 1;
    for (auto _ : state) {
        KLOT__read_stream_with_drift_correction(stream, 0, buf.data(), k_chain_frames, c, nullptr, nullptr);
        KLOT__pcm_gain_32(buf.data(), 0.5, 2 * k_chain_frames);
        benchmark::ClobberMemory();
        c = -c;
    }
}

inline void run_plain_read_and_copy(benchmark::State &state, KLOT__Stream *stream)
{
    std::vector<int32_t> buf(2 * k_chain_frames), out(2 * k_chain_frames);
    for (auto _ : state) {
        KLOT__stream_read(stream, 0, buf.data(), k_chain_frames, nullptr, nullptr);
        for (size_t i = 0; i < buf.size(); ++i) {
            out[i] = buf[i];
            benchmark::ClobberMemory();
        }
    }
}

#endif
