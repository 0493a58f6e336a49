/*
 * audio_bench.cc - the endpoint's audio path, each against a baseline
 * measured in the same run.
 *
 * DSD to PCM: ConvertDSDtoPCM over one second of interleaved DSD64 stereo
 * bytes, next to libavcodec's dsd_msbf decoder on the same bytes (which
 * does only the table stage). Items are DSD samples per channel. Target:
 * at most 2.5 times the decoder's CPU time.
 *
 * Playback chain at 192 kHz, 32-bit stereo, 20 ms buffers: a drift-
 * corrected read with a correction of +1 or -1, then the 32-bit gain, next
 * to a plain stream read of the same window followed by a sample-by-sample
 * copy over the same warm buffers. Items are frames. Target: at most 3
 * times the plain read and copy.
 *
 *   build-bench/bench/endpoint_audio/bench_endpoint_audio
 */
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cstring>
#include <vector>

#include "dsd_convert.h"
#include "klot_stream.h"
#include "playback_chain.h"

namespace {

constexpr int kDsdBytes = 2822400 / 8 * 2; // one second, stereo

std::vector<uint8_t> dsd_bytes()
{
    std::vector<uint8_t> b(kDsdBytes);
    uint32_t x = 12345;
    for (uint8_t &v : b) {
        x = x * 1103515245 + 12345;
        v = uint8_t(x >> 16);
    }
    return b;
}

void BM_ConvertDSDtoPCM(benchmark::State &state)
{
    const std::vector<uint8_t> source = dsd_bytes();
    std::vector<uint8_t> buf(source.size());
    dsd_pcm_state converter = {};
    init_static_data();
    for (auto _ : state) {
        memcpy(buf.data(), source.data(), buf.size());
        benchmark::DoNotOptimize(ConvertDSDtoPCM(&converter, buf.data(), int(buf.size())));
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kDsdBytes / 2) * 8);
    dsd_pcm_state_release(&converter);
}
BENCHMARK(BM_ConvertDSDtoPCM)->Unit(benchmark::kMillisecond);

void BM_FfmpegDsdMsbf(benchmark::State &state)
{
    const std::vector<uint8_t> source = dsd_bytes();
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_DSD_MSBF);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = 2822400 / 8;
    av_channel_layout_default(&ctx->ch_layout, 2);
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        state.SkipWithError("no dsd_msbf decoder");
        return;
    }
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    for (auto _ : state) {
        // The decoder takes packets of 4 KiB a channel, as a demuxer gives.
        for (int at = 0; at < kDsdBytes; at += 8192) {
            av_new_packet(packet, 8192);
            memcpy(packet->data, source.data() + at, 8192);
            avcodec_send_packet(ctx, packet);
            av_packet_unref(packet);
            while (avcodec_receive_frame(ctx, frame) == 0)
                benchmark::DoNotOptimize(frame->data[0]);
        }
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kDsdBytes / 2) * 8);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
}
BENCHMARK(BM_FfmpegDsdMsbf)->Unit(benchmark::kMillisecond);

const KLOT__StreamFormat kFormat = {KLOT__SAMPLE_TYPE_PCM, 192000, 32, 2, 0, 0};

KLOT__Stream *one_second_stream()
{
    KLOT__Stream *stream = nullptr;
    KLOT__stream_new(nullptr, nullptr, &kFormat, 192000, &stream);
    std::vector<int32_t> samples(2 * 192000);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int32_t(i * 2654435761u);
    KLOT__stream_write(stream, 0, 0, 0, samples.data(), 192000);
    return stream;
}

void BM_PlaybackChain(benchmark::State &state)
{
    KLOT__Stream *stream = one_second_stream();
    run_playback_chain(state, stream);
    state.SetItemsProcessed(state.iterations() * k_chain_frames);
    KLOT__stream_decref(stream);
}
BENCHMARK(BM_PlaybackChain)->Unit(benchmark::kMicrosecond);

void BM_PlainReadAndCopy(benchmark::State &state)
{
    KLOT__Stream *stream = one_second_stream();
    run_plain_read_and_copy(state, stream);
    state.SetItemsProcessed(state.iterations() * k_chain_frames);
    KLOT__stream_decref(stream);
}
BENCHMARK(BM_PlainReadAndCopy)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
