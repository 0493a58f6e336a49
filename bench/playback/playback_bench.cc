/*
 * playback_bench.cc - what the whole local play path costs: one minute of
 * FLAC 44.1 kHz/16 played by the engine (decoder thread, ring, play thread,
 * gain, PCM writes to the null device, paced in real time as a device would
 * pace it) against FFmpeg's decode alone of the same file (`ffmpeg -i F -f
 * s32le -` into /dev/null), in the same run, and the peak resident memory
 * while playing.
 *
 * Reported: ours_cpu_s (the whole process's CPU seconds over the track),
 * ffmpeg_cpu_s (the child's), ratio_cpu (target at most 1.15); vmhwm_mib
 * (VmHWM at the end, target at most the ring plus 8 MiB), and its growth
 * over the track. Instruction counts cannot be had here: valgrind stops on
 * FFmpeg-linked code on this CPU (an rdtscp in a dependency).
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "decoder.h"
#include "local_player.h"
#include "pcm_control.h"
#include "pcm_ring.h"
#include "play_thread.h"
#include "player_interface.h"
#include "player_output.h"

extern char **environ;

namespace {

const std::string kData = TQ58_BENCH_DATA;
const std::string kFile = kData + "/flac-60s-44100-16.flac";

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

/* Runs argv with its output into /dev/null; the child's CPU seconds, or -1. */
double run_child(const std::vector<std::string> &args)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

/* VmHWM of this process in MiB. */
double vmhwm_mib()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return -1;
}

/* A box root with the board's card; the engine on its analogue output. */
class Engine {
public:
    Engine()
    {
        char tmpl[] = "/tmp/tq58-bench-XXXXXX";
        root_ = mkdtemp(tmpl) ? tmpl : "";
        setenv("TQ58_ROOT", root_.c_str(), 1);
        write("/proc/asound/cards", " 0 [tq58           ]: tq58 - tq58\n                      tq58\n");
        for (const char *ctl : {"LO0_MUX", "LO2_MUX", "LO3_MUX"})
            write(std::string("/var/mixer/card0/") + ctl, "0\n");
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
        run_child({"rm", "-rf", root_});
    }

private:
    static void audio_track_stop_all()
    {
        release_decoder();
        stop_music_theard();
    }
    void write(const std::string &path, const std::string &text)
    {
        std::string full = root_ + path;
        run_child({"mkdir", "-p", full.substr(0, full.rfind('/'))});
        std::ofstream(full) << text;
    }
    std::string root_;
};

void BM_PlayFlacMinute(benchmark::State &state)
{
    double ours = 0, ffmpeg = 0, hwm = 0, growth = 0;
    for (auto _ : state) {
        Engine engine;
        const double hwm0 = vmhwm_mib();
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = process_cpu_seconds();
        if (start_local(kFile.c_str()) != 0) {
            state.SkipWithError("start_local failed");
            return;
        }
        while (!(get_player_status() == PLAYER_STOPPED && get_player_done_flag() == 1))
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const double c1 = process_cpu_seconds();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
                                   .count());
        hwm = vmhwm_mib();
        growth = hwm - hwm0;
        ours = c1 - c0;
        ffmpeg = run_child({"ffmpeg", "-nostdin", "-v", "error", "-i", kFile, "-f", "s32le", "-"});
        if (ffmpeg < 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
    }
    state.counters["ours_cpu_s"] = ours;
    state.counters["ffmpeg_cpu_s"] = ffmpeg;
    state.counters["ratio_cpu"] = ours / ffmpeg;
    state.counters["vmhwm_mib"] = hwm;
    state.counters["vmhwm_growth_mib"] = growth;
    state.counters["target_mib"] = PCM_RING_SIZE / 1048576.0 + 8;
}

BENCHMARK(BM_PlayFlacMinute)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    if (run_child({TQ58_BENCH_MAKE_AUDIO, kData}) < 0) {
        std::fprintf(stderr, "playback bench: cannot make the audio file in %s\n", kData.c_str());
        return 1;
    }
    /* No sound card is needed or touched: hw:C,D is the null device. */
    setenv("ALSA_CONFIG_PATH",
           ("/usr/share/alsa/alsa.conf:" + std::string(TQ58_BENCH_ALSA_CONF)).c_str(), 1);
    setenv("TQ58_PCM_PACE", "1", 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
