/*
 * receive-cost - what the AirPlay receive path costs the player daemon: the
 * CPU time of `tunecore` per second of audio while a sender streams a 30 s
 * 1 kHz tone to it in its AIRPLAY mode, against the same daemon playing the
 * same tone from a 16-bit FLAC file in its local mode, all in one run:
 *
 *  - flac: the tone as a FLAC file, played by the local player;
 *  - pulseaudio: PulseAudio 16's RAOP sink as the sender (unencrypted,
 *    verbatim ALAC frames), fed by paplay;
 *  - raop_sender: the test sender with compressed ALAC frames, AES
 *    encrypted with a key sent RSA-wrapped in the ANNOUNCE.
 *
 * The daemon runs on a fresh box root with the simulated board, its PCM
 * the null device paced in real time (TQ58_PCM_PACE=1), in fresh
 * namespaces (tests/run-isolated). Each stream is measured over the 20 s in
 * its middle, by the scheduler's own account of the daemon's threads.
 * Reported for each: cpu_per_audio_s (CPU seconds per second of audio) and
 * core_percent (the share of one core); for the two senders also
 * ratio_to_flac, whose target is at most 1.0 for PulseAudio's stream and
 * at most 1.15 for the test sender's compressed, encrypted one.
 *
 *   build-bench/bench/airplay/receive-cost
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_cpu.h"
#include "isolation.h"
#include "box_root.h"
#include "player_daemon.h"
#include "control_test_util.h"
#include "mq_transport.h"
#include "peer_daemons.h"
#include "raop_sender.h"
#include "run_command.h"
#include "wait_for.h"


namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int k_tone_s = 30;
constexpr auto k_settle = 4s;   /* from the stream's start to the window */
constexpr auto k_window = 20s;  /* what is measured */

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

/* The box, the daemon, its inbox and the audio of one run. */
class Bench {
public:
    Bench()
    {
        box_.lay_out_player();
        const std::string tool = binary_path("tests/tools/input_tool");
        int st = 0;
        shell_output(tool + " add tq58_key >/dev/null && " + tool + " add gpio_ir_recv >/dev/null", &st);
        if (st != 0)
            error_ = "input_tool failed";
        setenv("ALSA_CONFIG_PATH", (std::string("/usr/share/alsa/alsa.conf:") + TQ58_BENCH_ALSA_CONF).c_str(), 1);
        unsetenv("TQ58_ALSA_OUT");

        /* The receiver's key, and its public half for the ANNOUNCE. */
        key_ = box_.path("/usr/project/config/airplay/receiver_key.pem");
        std::filesystem::create_directories(std::filesystem::path(key_).parent_path());
        pub_ = box_.path("/tmp/pub.pem");
        shell_output("umask 077 && openssl genrsa -traditional -out " + shell_quote(key_) +
                         " 2048 2>/dev/null && openssl rsa -in " + shell_quote(key_) + " -pubout -out " +
                         shell_quote(pub_) + " 2>/dev/null",
                     &st);
        if (st != 0)
            error_ = "openssl failed";

        /* The tone with 1 s of silence at both ends (a sender may drop
         * what comes before its stream runs), and the same as FLAC. */
        wav_ = box_.path("/tmp/tone.wav");
        flac_ = box_.path("/tmp/tone.flac");
        raw_ = box_.path("/tmp/tone.raw");
        shell_output("ffmpeg -loglevel error -y -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=" +
                         std::to_string(k_tone_s) + " -af adelay=1000:all=1,apad=pad_dur=1 -ac 2 -c:a pcm_s16le " +
                         shell_quote(wav_) + " && ffmpeg -loglevel error -y -i " + shell_quote(wav_) +
                         " -c:a flac -sample_fmt s16 " + shell_quote(flac_) +
                         " && ffmpeg -loglevel error -y -i " + shell_quote(wav_) + " -f s16le " +
                         shell_quote(raw_),
                     &st);
        if (st != 0)
            error_ = "ffmpeg failed";
        inbox_ = std::make_unique<UiInbox>();
    }

    ~Bench()
    {
        stop();
        inbox_.reset();
        mq_unlink("/player");
        mq_unlink("/ui");
    }

    const std::string &error() const { return error_; }
    const BoxRoot &box() const { return box_; }
    const std::string &wav() const { return wav_; }
    const std::string &flac() const { return flac_; }
    const std::string &raw() const { return raw_; }
    const std::string &public_key() const { return pub_; }

    /* The daemon started in work mode `mode` (1 local, 5 AirPlay) with its
     * PCM paced, up to the opened mode (`ready` in its log). */
    bool start(int mode, const std::string &ready)
    {
        if (!db_made_) {
            /* A first start makes the databases. */
            const std::string failed = daemon_.start(30s);
            if (!failed.empty())
                return fail("tunecore did not start: " + failed);
            stop();
            db_made_ = true;
        }
        int st = 0;
        shell_output("sqlite3 -cmd '.timeout 2000' " +
                         shell_quote(box_.path("/usr/data/zuvo/db/sysconfig.db")) +
                         " 'UPDATE SYSCONFIG SET WORK_MODE = " + std::to_string(mode) + " WHERE ID = 1'",
                     &st);
        if (st != 0)
            return fail("sqlite3 failed");
        // each run's log on its own: what the run counts in it is its own
        box_.write("/tmp/tunecore.log", "");
        setenv("TQ58_PCM_PACE", "1", 1);
        const std::string failed = daemon_.start(30s);
        unsetenv("TQ58_PCM_PACE");
        if (!failed.empty())
            return fail("tunecore did not start: " + failed);
        box_.write("/usr/data/zuvo/ui_open_flag.txt", "1\n");
        if (!wait_for([] { return send_mq_msg(MQ_PLAYER, nullptr, MQ_FLAG_KEEP_ALIVE) == 0; }))
            return fail("no /player");
        if (!wait_log(ready, 30s))
            return fail("tunecore did not open its mode: " + ready);
        return true;
    }

    void stop()
    {
        if (!daemon_.running())
            return;
        daemon_.kill_now();
        mq_unlink("/player");
    }

    pid_t pid() const { return daemon_.pid(); }
    std::string log() const { return box_.read("/tmp/tunecore.log"); }
    bool wait_log(const std::string &needle, std::chrono::milliseconds bound) const
    {
        return wait_for([&] { return log().find(needle) != std::string::npos; }, bound, 20ms);
    }

private:
    bool fail(const std::string &why)
    {
        error_ = why;
        return false;
    }

    BoxRoot box_;
    std::unique_ptr<UiInbox> inbox_;
    std::string error_, key_, pub_, wav_, flac_, raw_;
    PlayerDaemon daemon_{box_};
    bool db_made_ = false;
};

/* CPU seconds of each thread of a process by its name (threads of one
 * name added up). */
std::map<std::string, double> cpu_by_thread(pid_t pid)
{
    std::map<std::string, double> out;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto &t : std::filesystem::directory_iterator(tasks, ec)) {
        std::string name = read_file(t.path().string() + "/comm");
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        std::istringstream in(read_file(t.path().string() + "/schedstat"));
        unsigned long long ns = 0;
        if (in >> ns)
            out[name] += static_cast<double>(ns) / 1e9;
    }
    return out;
}

/* The figures of one stream. */
struct Cost {
    double cpu_per_audio_s = -1;
    /* the share of a core of the daemon's busiest threads in the window */
    std::string threads;
    std::string error;
};

/* CPU of the daemon over the window that begins k_settle after the
 * stream's start, while it runs: the output is paced, so the window's
 * length is that of the audio played in it. */
Cost measure(pid_t pid, Clock::time_point stream_start)
{
    Cost c;
    std::this_thread::sleep_until(stream_start + k_settle);
    const auto by0 = cpu_by_thread(pid);
    const double c0 = threads_cpu_seconds(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(k_window);
    const double c1 = threads_cpu_seconds(pid);
    const auto by1 = cpu_by_thread(pid);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    c.cpu_per_audio_s = (c1 - c0) / wall;
    std::vector<std::pair<double, std::string>> used;
    for (const auto &[name, s1] : by1) {
        auto at = by0.find(name);
        used.emplace_back((s1 - (at == by0.end() ? 0.0 : at->second)) / wall, name);
    }
    std::sort(used.rbegin(), used.rend());
    for (size_t i = 0; i < used.size() && i < 5; i++) {
        char item[96];
        snprintf(item, sizeof item, "%s%s %.2f%%", i ? ", " : "", used[i].second.c_str(), 100 * used[i].first);
        c.threads += item;
    }
    return c;
}

Cost flac_cost(Bench &b)
{
    Cost c;
    if (!b.start(1, "SYS_INIT_OK! LOCALPLAYER")) {
        c.error = b.error();
        return c;
    }
    const auto t0 = Clock::now();
    if (send_mq_msg(MQ_PLAYER, box_file(b.flac()).c_str(), MQ_FLAG_PLAY_FILE) != 0) {
        c.error = "the play request was not sent";
        return c;
    }
    c = measure(b.pid(), t0);
    const std::string log = b.log();
    if (log.find("audio_track_create ok!") == std::string::npos)
        c.error = "the file did not play";
    else if (log.find("ring_buffer empty,decoder done") != std::string::npos)
        c.error = "the file had ended before the window did";
    b.stop();
    return c;
}

Cost pulseaudio_cost(Bench &b)
{
    Cost c;
    if (!b.start(5, "Listening for connections.\n")) {
        c.error = b.error();
        return c;
    }
    {
        PulsePeer pulse;
        if (!pulse.error().empty()) {
            c.error = pulse.error();
            return c;
        }
        const std::string sink = pulse.load_raop_sink("127.0.0.1:5000");
        if (sink.empty()) {
            c.error = "the RAOP sink did not load";
            return c;
        }
        pulse.run({"pactl", "set-sink-volume", sink, "100%"});
        int st = -1;
        const auto t0 = Clock::now();
        std::thread play([&] { pulse.run({"paplay", "-d", sink, b.wav()}, &st); });
        c = measure(b.pid(), t0);
        const size_t underruns = count_of(b.log(), "underrun\n");
        play.join();
        if (st != 0)
            c.error = "paplay failed";
        else if (b.log().find("rtp listening on port") == std::string::npos)
            c.error = "no stream was set up";
        else if (underruns > 0)
            c.error = "the stream ran dry inside the window";
    }
    b.stop();
    return c;
}

/* The key wrapped for the receiver with RSA-OAEP, in Base64. */
std::string wrapped_key(const Bench &b, const std::array<uint8_t, 16> &key)
{
    const std::string dir = b.box().path("/tmp");
    {
        std::ofstream f(dir + "/aeskey", std::ios::binary);
        f.write(reinterpret_cast<const char *>(key.data()), 16);
    }
    int st = 0;
    shell_output("openssl pkeyutl -encrypt -pubin -inkey " + shell_quote(b.public_key()) +
                     " -pkeyopt rsa_padding_mode:oaep -in " + dir + "/aeskey -out " + dir + "/aeskey.enc",
                 &st);
    if (st != 0)
        return "";
    const std::string enc = read_file(dir + "/aeskey.enc");
    return raop::base64(std::vector<uint8_t>(enc.begin(), enc.end()), true);
}

Cost raop_sender_cost(Bench &b)
{
    Cost c;
    raop::RtpOptions o;
    o.codec = raop::Codec::Alac;
    o.encrypt = true;
    for (int i = 0; i < 16; i++) {
        o.key[i] = static_cast<uint8_t>(0x31 * i + 7);
        o.iv[i] = static_cast<uint8_t>(0x57 * i + 3);
    }
    raop::RtpSender rtp(o);
    const std::string raw = read_file(b.raw());
    if (!rtp.error().empty() || raw.empty()) {
        c.error = "the sender could not be made";
        return c;
    }
    std::vector<int16_t> pcm(raw.size() / 2);
    memcpy(pcm.data(), raw.data(), pcm.size() * 2);
    if (!rtp.load(pcm)) {
        c.error = "the tone could not be encoded";
        return c;
    }
    const std::string key = wrapped_key(b, o.key);
    if (key.empty()) {
        c.error = "the key could not be wrapped";
        return c;
    }
    if (!b.start(5, "Listening for connections.\n")) {
        c.error = b.error();
        return c;
    }
    {
        raop::RtspClient rtsp("127.0.0.1", 5000);
        const std::string sdp = raop::announce_sdp("96 352 0 16 40 10 14 2 255 0 0 44100",
                                                   raop::base64({o.iv.begin(), o.iv.end()}, true), key);
        const std::string transport = "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=" +
                                      std::to_string(rtp.control_port()) +
                                      ";timing_port=" + std::to_string(rtp.control_port());
        raop::RtspResponse setup;
        if (rtsp.request("OPTIONS").code != 200 ||
            rtsp.request("ANNOUNCE", {{"Content-Type", "application/sdp"}}, sdp).code != 200 ||
            (setup = rtsp.request("SETUP", {{"Transport", transport}})).code != 200 ||
            rtsp.request("RECORD").code != 200) {
            c.error = "the receiver refused the stream";
            b.stop();
            return c;
        }
        const std::string t = setup.header("Transport");
        const size_t at = t.find("server_port=");
        rtp.set_receiver_port(at == std::string::npos ? 0 : atoi(t.c_str() + at + 12));
        const auto t0 = Clock::now();
        std::thread send([&] { rtp.send_all(); });
        c = measure(b.pid(), t0);
        const size_t underruns = count_of(b.log(), "underrun\n");
        send.join();
        rtsp.request("TEARDOWN");
        if (underruns > 0)
            c.error = "the stream ran dry inside the window";
        else if (!rtp.requests().empty())
            c.error = "the receiver asked for packets again";
    }
    b.stop();
    return c;
}

void BM_ReceiveCost(benchmark::State &state)
{
    for (auto _ : state) {
        Bench b;
        if (!b.error().empty()) {
            state.SkipWithError(b.error().c_str());
            return;
        }
        const Cost flac = flac_cost(b);
        const Cost pulse = pulseaudio_cost(b);
        const Cost raop = raop_sender_cost(b);
        for (const Cost *c : {&flac, &pulse, &raop})
            if (!c->error.empty()) {
                state.SkipWithError(c->error.c_str());
                return;
            }
        state.SetIterationTime(3 * std::chrono::duration<double>(k_window).count());
        state.counters["flac_cpu_per_audio_s"] = flac.cpu_per_audio_s;
        state.counters["pulseaudio_cpu_per_audio_s"] = pulse.cpu_per_audio_s;
        state.counters["raop_sender_cpu_per_audio_s"] = raop.cpu_per_audio_s;
        const double pr = pulse.cpu_per_audio_s / flac.cpu_per_audio_s;
        const double rr = raop.cpu_per_audio_s / flac.cpu_per_audio_s;
        state.counters["pulseaudio_ratio_to_flac"] = pr;
        state.counters["raop_sender_ratio_to_flac"] = rr;
        printf("tunecore CPU per second of audio (share of one core), %d s windows:\n",
               static_cast<int>(std::chrono::duration<double>(k_window).count()));
        printf("  flac file (local player)        %.4f s  (%5.2f %%)\n", flac.cpu_per_audio_s,
               100 * flac.cpu_per_audio_s);
        printf("  pulseaudio (verbatim, clear)    %.4f s  (%5.2f %%)  ratio %.2fx  %s\n", pulse.cpu_per_audio_s,
               100 * pulse.cpu_per_audio_s, pr, pr <= 1.0 ? "within the 1.0x target" : "OVER the 1.0x target");
        printf("  raop_sender (ALAC, AES)         %.4f s  (%5.2f %%)  ratio %.2fx  %s\n", raop.cpu_per_audio_s,
               100 * raop.cpu_per_audio_s, rr, rr <= 1.15 ? "within the 1.15x target" : "OVER the 1.15x target");
        printf("  busiest threads: flac: %s\n                   pulseaudio: %s\n                   raop_sender: %s\n",
               flac.threads.c_str(), pulse.threads.c_str(), raop.threads.c_str());
        fflush(stdout);
    }
}
BENCHMARK(BM_ReceiveCost)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    if (!in_own_namespaces(TQ58_RUN_ISOLATED, argc, argv))
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
