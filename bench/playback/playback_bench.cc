/*
 * playback_bench.cc - what the whole local play path costs: one minute of
 * FLAC 44.1 kHz/16 played by the engine (decoder thread, ring, play thread,
 * gain, PCM writes to the null device).
 *
 *  - BM_PlayFlacMinute: paced in real time as a device would pace it,
 *    against FFmpeg's decode alone of the same file (`ffmpeg -i F -f s32le
 *    -` into /dev/null); reported: ours_cpu_s (the whole process's CPU
 *    seconds over the track, less the benchmark's own looks at the status
 *    while it plays, poll_cpu_s), ffmpeg_cpu_s (the child's), ratio_cpu;
 *    ctx_switches_per_block (voluntary and involuntary switches of the
 *    process per 40 ms block, those looks' left out, target at most 3);
 *    vmhwm_mib (VmHWM at the end) and vmhwm_growth_mib (its growth over
 *    the track, target at most the ring plus 8 MiB, target_mib), split
 *    into anon_growth_mib (memory the process allocated: the ring, heaps,
 *    stacks) and file_growth_mib (pages of the libraries' files first
 *    touched while playing);
 *    wait_cpu_s, the CPU time one 2 ms wait of a thread costs on this
 *    machine: the write path and the pacing wait a few thousand times a
 *    track, which the `ffmpeg` command never does.
 *  - BM_PlayFlacMinuteUnpaced: the same path with pacing off (a real device
 *    paces in the kernel; the simulated one sleeps, which is most of the
 *    paced figure), against an in-process FFmpeg decode loop of the same
 *    file (libavformat/libavcodec/libswresample, no process start-up) run
 *    before, between and after each iteration's two plays. The loop does the
 *    decoder thread's work: it converts the frames with FFmpeg's resampler
 *    into the same interleaved 32-bit samples, and releases the decoder at
 *    its end; like the engine, it opens and probes the file before its
 *    clock starts. Reported: ours_cpu_per_audio_s, ffmpeg_cpu_per_audio_s
 *    and their ratio_cpu (the whole process as above; no target).
 *    Unpaced, the play thread finds the ring empty whenever it has drained
 *    what the decoder gave, and writes a silence block each time (as it
 *    does on a device that starves) for as long as the decoder runs, so
 *    the whole-process figure mostly counts silence. A second play of each iteration counts
 *    the threads' CPU clocks: decoder_cpu_per_audio_s (the decoder thread:
 *    decoding, the write slot, the ring's writes),
 *    play_audio_cpu_per_audio_s (the play thread's passes that wrote audio
 *    blocks: ring read, gain, device write), play_silence_cpu_per_audio_s
 *    and play_other_cpu_per_audio_s; path_cpu_per_audio_s is the decoder
 *    thread plus the audio passes (less the counting's own cost, below),
 *    and ratio_path compares it with the FFmpeg loop (target at most
 *    1.15). Each play is compared with the mean of the loop's runs just
 *    before and just after it, so that the machine's other load, which
 *    comes and goes over seconds, weighs on both sides of a ratio alike;
 *    each ratio is the median of the nine iterations' (ratio_path_low and
 *    ratio_path_high the least and the most of the path's), and each time
 *    figure the median of its own runs: ratio_decoder (target at most 1.1)
 *    the decoder thread in both plays (its clock is read in either); the
 *    path, counted in the second play only; the whole process of the
 *    first.
 *    The counting reads the thread's CPU clock once a pass (clock_read_s,
 *    its cost here), which on a virtual machine is a system call of about
 *    as much as an audio pass itself, and which a play that is not counted
 *    never makes: the path figures are less one clock read per audio pass;
 *    path_counted_cpu_per_audio_s and ratio_path_counted are the path with
 *    them, as the counting measured it. The silence passes spin for as
 *    long as the decoder runs, so their total is about the decoder's
 *    running time whatever one pass costs; the clock reads only make them
 *    fewer (silence_passes). The whole-process figure comes from the first
 *    run, which counts nothing.
 *
 * Instruction counts cannot be had here: valgrind stops on FFmpeg-linked
 * code on this CPU (an rdtscp in a dependency).
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

#include "child_cpu.h"
#include "box.h"
#include "box_root.h"
#include "decoder.h"
#include "local_player.h"
#include "pcm_control.h"
#include "pcm_ring.h"
#include "play_thread.h"
#include "player_interface.h"
#include "player_output.h"

namespace {

const std::string kData = TQ58_BENCH_DATA;
const std::string kFile = kData + "/flac-60s-44100-16.flac";
/* The same file as the engine names it: a box path on the simulated disk. */
const std::string kBoxFile = "/tmp/udisk0/flac-60s-44100-16.flac";

double seconds(const timeval &tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

double process_cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}


/* Of the process, or with RUSAGE_THREAD of the calling thread. */
long context_switches(int who = RUSAGE_SELF)
{
    rusage ru{};
    getrusage(who, &ru);
    return ru.ru_nvcsw + ru.ru_nivcsw;
}

/* CPU seconds of this thread for FFmpeg's in-process decode of the whole
 * file into what the decoder thread delivers: every frame of its audio
 * stream converted by FFmpeg's resampler into interleaved 32-bit samples at
 * the file's own rate and layout (as the `ffmpeg -f s32le` command does),
 * into one buffer that is reused; then the decoder and the file are
 * released. The file is opened, probed and its decoder opened before the
 * clock starts, as the engine opens its decoder before the decoder thread
 * starts, and the thread closes it. -1 on failure. */
double ffmpeg_decode_cpu_seconds(const std::string &file)
{
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) < 0)
        return -1;
    double result = -1;
    AVCodecContext *ctx = nullptr;
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    SwrContext *swr = nullptr;
    std::vector<uint8_t> out;
    int stream = -1;
    const AVCodec *codec = nullptr;
    if (avformat_find_stream_info(fmt, nullptr) >= 0 &&
        (stream = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0)) >= 0 &&
        (ctx = avcodec_alloc_context3(codec)) &&
        avcodec_parameters_to_context(ctx, fmt->streams[stream]->codecpar) >= 0 &&
        avcodec_open2(ctx, codec, nullptr) >= 0) {
        timespec t0{}, t1{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
        bool ok = true;
        /* Converts what the decoder has ready; a null frame drains the
         * resampler. */
        auto convert = [&](AVFrame *f) {
            if (!swr && swr_alloc_set_opts2(&swr, &f->ch_layout, AV_SAMPLE_FMT_S32, f->sample_rate,
                                            &f->ch_layout, static_cast<AVSampleFormat>(f->format),
                                            f->sample_rate, 0, nullptr) < 0)
                ok = false;
            if (!ok || (!swr_is_initialized(swr) && swr_init(swr) < 0)) {
                ok = false;
                return;
            }
            const int room = swr_get_out_samples(swr, f ? f->nb_samples : 0);
            const size_t bytes = static_cast<size_t>(std::max(room, 0)) * 4 *
                                 static_cast<size_t>(ctx->ch_layout.nb_channels);
            if (out.size() < bytes)
                out.resize(bytes);
            uint8_t *dst = out.data();
            if (swr_convert(swr, &dst, room, f ? const_cast<const uint8_t **>(f->extended_data) : nullptr,
                            f ? f->nb_samples : 0) < 0)
                ok = false;
            benchmark::DoNotOptimize(out.data());
        };
        auto receive = [&] {
            while (ok && avcodec_receive_frame(ctx, frame) >= 0) {
                convert(frame);
                av_frame_unref(frame);
            }
        };
        while (ok && av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == stream && avcodec_send_packet(ctx, pkt) >= 0)
                receive();
            av_packet_unref(pkt);
        }
        avcodec_send_packet(ctx, nullptr);
        receive();
        if (ok && swr)
            convert(nullptr);
        swr_free(&swr);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
        avformat_close_input(&fmt);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
        if (ok)
            result = static_cast<double>(t1.tv_sec - t0.tv_sec) +
                     static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
    }
    swr_free(&swr);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return result;
}

/* A line of /proc/self/status ("VmHWM", "RssAnon", ...) in MiB. */
double status_mib(const std::string &key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string head = key + ":";
    while (std::getline(in, line))
        if (line.rfind(head, 0) == 0)
            return std::strtod(line.c_str() + head.size(), nullptr) / 1024.0;
    return -1;
}

/* A box root with the board's card; the engine on its analogue output. */
class Engine {
public:
    Engine()
    {
        box_.sound_card();
        box_.mkdir(std::filesystem::path(kBoxFile).parent_path().string());
        if (symlink(kFile.c_str(), box_.path(kBoxFile).c_str()) != 0)
            std::fprintf(stderr, "playback bench: cannot link %s into the box root\n",
                         kFile.c_str());
        init_pcm_device();
        set_out_device(0, LOCAL_ANALOG);
        set_out_dev_sample_array_max(LOCAL_ANALOG, 192000);
        init_decoder();
        init_player_output();
        set_work_mode(LOCALPLAYER);
        register_player_interface(LOCALPLAYER, &g_local_player_ops);
        init_local(&g_local_player_ops);
    }
    ~Engine()
    {
        audio_track_stop_all();
        release_local();
        uninit_player_output();
        uninit_decoder();
        uninit_pcm_device();
    }

private:
    static void audio_track_stop_all()
    {
        release_decoder();
        stop_music_theard();
    }
    BoxRoot box_{"tq58-bench-XXXXXX"};
};

/* CPU seconds of the calling thread. */
double thread_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

/* Plays the file to its end: the process's CPU seconds and context
 * switches over the track, -1 when it did not start; and the decoder
 * thread's CPU seconds, which its own clock gives at its end whether or not
 * the play thread's passes are counted. The start (start_local, the
 * engine's own work on the calling thread) is counted; the benchmark's
 * looks at the player's status while the track plays are not (poll_s, and
 * their switches): they stand for no work of the box, and on a loaded
 * virtual machine their 240 wake-ups a track cost a few per cent of the
 * paced figure. */
struct Played {
    double cpu_s = -1;
    long switches = 0;
    double wall_s = 0;
    double decoder_s = 0;
    double poll_s = 0;
};

Played play_to_end()
{
    Played p;
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = process_cpu_seconds();
    const long s0 = context_switches();
    const unsigned long long d0 = get_decoder_threads_cpu_ns();
    if (start_local(kBoxFile.c_str()) != 0)
        return p;
    const double poll0 = thread_cpu_seconds();
    const long poll_switches0 = context_switches(RUSAGE_THREAD);
    while (!(get_player_status() == PLAYER_STOPPED && get_player_done_flag() == 1))
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    p.poll_s = thread_cpu_seconds() - poll0;
    const long poll_switches = context_switches(RUSAGE_THREAD) - poll_switches0;
    /* The play thread ends a track only once the decoder thread is done,
     * and that thread adds its clock before it says so. */
    p.decoder_s = static_cast<double>(get_decoder_threads_cpu_ns() - d0) / 1e9;
    p.cpu_s = process_cpu_seconds() - c0 - p.poll_s;
    p.switches = context_switches() - s0 - poll_switches;
    p.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return p;
}

constexpr double k_track_s = 60.0;
constexpr double k_block_s = 0.040;

/* The threads' CPU over one track, counted by their own clocks. */
struct ThreadCpu {
    double decoder_s = 0;
    play_thread_cpu_t play{};
};

/* play_to_end with the play thread's passes counted. */
Played play_to_end_counted(ThreadCpu &cpu)
{
    play_thread_cpu_counting(1);
    Played p = play_to_end();
    play_thread_cpu_counting(0);
    get_play_thread_cpu(&cpu.play);
    cpu.decoder_s = p.decoder_s;
    return p;
}

double ns_to_s(unsigned long long ns)
{
    return static_cast<double>(ns) / 1e9;
}

/* CPU seconds of one read of the thread's CPU clock: the counting adds one
 * to each pass of the play thread. */
double clock_read_cpu_s()
{
    constexpr int k_reads = 200000;
    timespec t0{}, t{}, t1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    for (int i = 0; i < k_reads; i++)
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    return (static_cast<double>(t1.tv_sec - t0.tv_sec) +
            static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9) / k_reads;
}

/* CPU seconds of one 2 ms wait of a thread (the write path's and the
 * pacing's waits; on a virtual machine a wake-up can cost far more than on
 * the box). */
double wait_cpu_s()
{
    constexpr int k_waits = 100;
    timespec t0{}, t1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    for (int i = 0; i < k_waits; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    return (static_cast<double>(t1.tv_sec - t0.tv_sec) +
            static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9) / k_waits;
}

void BM_PlayFlacMinute(benchmark::State &state)
{
    double ours = 0, poll = 0, ffmpeg = 0, hwm = 0, growth = 0, anon = 0, file = 0, switches = 0;
    ThreadCpu cpu;
    setenv("TQ58_PCM_PACE", "1", 1);
    for (auto _ : state) {
        Engine engine;
        const double hwm0 = status_mib("VmHWM");
        const double anon0 = status_mib("RssAnon");
        const double file0 = status_mib("RssFile");
        Played p = play_to_end_counted(cpu);
        if (p.cpu_s < 0) {
            state.SkipWithError("start_local failed");
            return;
        }
        state.SetIterationTime(p.wall_s);
        hwm = status_mib("VmHWM");
        growth = hwm - hwm0;
        anon = status_mib("RssAnon") - anon0;
        file = status_mib("RssFile") - file0;
        ours = p.cpu_s;
        poll = p.poll_s;
        switches = static_cast<double>(p.switches) / (k_track_s / k_block_s);
        ffmpeg = run_child({"ffmpeg", "-nostdin", "-v", "error", "-i", kFile, "-f", "s32le", "-"});
        if (ffmpeg < 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
    }
    state.counters["ours_cpu_s"] = ours;
    state.counters["poll_cpu_s"] = poll;
    state.counters["ffmpeg_cpu_s"] = ffmpeg;
    state.counters["ratio_cpu"] = ours / ffmpeg;
    state.counters["decoder_cpu_s"] = cpu.decoder_s;
    state.counters["play_audio_cpu_s"] = ns_to_s(cpu.play.audio_cpu_ns);
    state.counters["play_silence_cpu_s"] = ns_to_s(cpu.play.silence_cpu_ns);
    state.counters["ctx_switches_per_block"] = switches;
    state.counters["vmhwm_mib"] = hwm;
    state.counters["vmhwm_growth_mib"] = growth;
    state.counters["anon_growth_mib"] = anon;
    state.counters["file_growth_mib"] = file;
    state.counters["target_mib"] = PCM_RING_SIZE / 1048576.0 + 8;
    state.counters["wait_cpu_s"] = wait_cpu_s();
}

BENCHMARK(BM_PlayFlacMinute)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

/* The middle of a set of figures (of an even count, the mean of the two
 * middle ones). */
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_PlayFlacMinuteUnpaced(benchmark::State &state)
{
    /* Each play is compared with the FFmpeg loop run just before it and
     * just after it, so that a change of the machine's speed over the
     * iteration moves both sides alike; each figure is the median of those
     * ratios over the iterations. */
    std::vector<double> ours, ffmpeg, decoder, play_audio, play_silence, play_other, path, path_counted;
    std::vector<double> ratio_cpu, ratio_path, ratio_decoder, ratio_path_counted;
    double silence_passes = 0, audio_passes = 0;
    const double clock_read = clock_read_cpu_s();
    unsetenv("TQ58_PCM_PACE");
    for (auto _ : state) {
        const double loop_before = ffmpeg_decode_cpu_seconds(kFile);
        Played p, counted;
        ThreadCpu cpu;
        {
            Engine engine;
            p = play_to_end();
        }
        const double loop_between = ffmpeg_decode_cpu_seconds(kFile);
        {
            Engine engine;
            counted = play_to_end_counted(cpu);
        }
        const double loop_after = ffmpeg_decode_cpu_seconds(kFile);
        if (p.cpu_s < 0 || counted.cpu_s < 0 || loop_before < 0 || loop_between < 0 || loop_after < 0) {
            state.SkipWithError("playback or the FFmpeg decode failed");
            return;
        }
        state.SetIterationTime(p.wall_s);
        const double loop_first = (loop_before + loop_between) / 2;
        const double loop_second = (loop_between + loop_after) / 2;
        const double path_with_reads = cpu.decoder_s + ns_to_s(cpu.play.audio_cpu_ns);
        const double path_s = path_with_reads - static_cast<double>(cpu.play.audio_passes) * clock_read;
        ours.push_back(p.cpu_s);
        ffmpeg.insert(ffmpeg.end(), {loop_before, loop_between, loop_after});
        decoder.insert(decoder.end(), {p.decoder_s, cpu.decoder_s});
        play_audio.push_back(ns_to_s(cpu.play.audio_cpu_ns));
        play_silence.push_back(ns_to_s(cpu.play.silence_cpu_ns));
        play_other.push_back(ns_to_s(cpu.play.other_cpu_ns));
        path.push_back(path_s);
        path_counted.push_back(path_with_reads);
        ratio_cpu.push_back(p.cpu_s / loop_first);
        ratio_decoder.insert(ratio_decoder.end(), {p.decoder_s / loop_first, cpu.decoder_s / loop_second});
        ratio_path.push_back(path_s / loop_second);
        ratio_path_counted.push_back(path_with_reads / loop_second);
        silence_passes = static_cast<double>(cpu.play.silence_passes);
        audio_passes = static_cast<double>(cpu.play.audio_passes);
    }
    setenv("TQ58_PCM_PACE", "1", 1);
    state.counters["ours_cpu_per_audio_s"] = median(ours) / k_track_s;
    state.counters["ffmpeg_cpu_per_audio_s"] = median(ffmpeg) / k_track_s;
    state.counters["ratio_cpu"] = median(ratio_cpu);
    state.counters["decoder_cpu_per_audio_s"] = median(decoder) / k_track_s;
    state.counters["play_audio_cpu_per_audio_s"] = median(play_audio) / k_track_s;
    state.counters["play_silence_cpu_per_audio_s"] = median(play_silence) / k_track_s;
    state.counters["play_other_cpu_per_audio_s"] = median(play_other) / k_track_s;
    state.counters["path_cpu_per_audio_s"] = median(path) / k_track_s;
    state.counters["ratio_path"] = median(ratio_path);
    state.counters["ratio_path_low"] = *std::min_element(ratio_path.begin(), ratio_path.end());
    state.counters["ratio_path_high"] = *std::max_element(ratio_path.begin(), ratio_path.end());
    state.counters["ratio_decoder"] = median(ratio_decoder);
    state.counters["path_counted_cpu_per_audio_s"] = median(path_counted) / k_track_s;
    state.counters["ratio_path_counted"] = median(ratio_path_counted);
    state.counters["audio_passes"] = audio_passes;
    state.counters["silence_passes"] = silence_passes;
    state.counters["clock_read_s"] = clock_read;
}

BENCHMARK(BM_PlayFlacMinuteUnpaced)->UseManualTime()->Iterations(9)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    if (run_child({TQ58_BENCH_MAKE_AUDIO, kData}) < 0) {
        std::fprintf(stderr, "playback bench: cannot make the audio file in %s\n", kData.c_str());
        return 1;
    }
    /* No sound card is needed or touched: hw:C,D is the null device. Only
     * that configuration is read, not the host's alsa.conf: the box opens
     * its PCM on the kernel's device without a configuration tree, and the
     * host's loads plug-in hooks (PulseAudio's client libraries among them)
     * whose memory would count as the track's. */
    setenv("ALSA_CONFIG_PATH", TQ58_BENCH_ALSA_CONF, 1);
    setenv("TQ58_PCM_PACE", "1", 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
