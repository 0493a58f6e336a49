/*
 * phone_bench.cc - how fast the player daemon answers the phone: the time
 * from a request written on the phone link to the whole reply read back, by
 * a phone client over loopback, against tunecore started on the simulated
 * box in the local player mode with 100,000 songs in its library.
 *
 * Requests: the protocol probe "0599" (answered without the library) and
 * the song page "0401", at offset 0 and at offsets spread over all that a
 * phone can ask for (the offset has four hexadecimal digits: rows 0 to
 * 65535; a deep offset makes the page query step over the rows before
 * it). Each is measured idle and while a rescan ("0622") runs over a disk
 * of 100,000 files: the scan empties the library first and stores the disk
 * again, pushing a count to the phone for every song, so the pages of that
 * case read a library that grows under them.
 *
 * Reported per case, in milliseconds: the median ("p50_ms"), the 99th
 * percentile ("p99_ms") and the largest ("max_ms"). A scan case sends its
 * requests, one after another, from the start of the rescan until its end
 * ("a60a" 5): they run across the whole rescan, and the case reports how
 * many were sent ("requests"), the rescan's length ("scan_s"), the share of
 * the rescan they ran across ("scan_share", 1 unless the rescan outlasted
 * the case's bound of k_scan_bound; also in the label) and the library's
 * size when the last request was answered ("library_songs": the scanner's
 * last count push, which stops at 65535). Targets: page replies under 30 ms at the 99th
 * percentile while idle, and a median under 2 ms on an idle machine. Each
 * request is sent after a random wait of up to 20 ms (not timed), as a
 * phone's requests come at any moment.
 *
 * The benchmark runs itself in fresh namespaces (tests/run-isolated): the
 * daemon's queues, its phone link and the stand-in tools stay inside.
 *
 *   build-bench/bench/phone/bench_phone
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
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "isolation.h"
#include "box.h"
#include "box_root.h"
#include "player_daemon.h"
#include "control_test_util.h"
#include "db_manager.h"
#include "decoder_info.h"
#include "mq_transport.h"
#include "table_song.h"
#include "run_command.h"


namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int k_library_songs = 100000;
constexpr int k_disk_files = 100000;
/* Songs per add_song call while the library is made (one transaction). */
constexpr int k_batch = 1000;
/* Requests per idle case. A scan case sends requests until the rescan ends
 * (about 20 s for the disk here, longer on a loaded machine), within this
 * bound. */
constexpr int k_requests = 500;
constexpr auto k_scan_bound = std::chrono::minutes(20);

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}


/* Words of the names, as a large collection mixes them. */
const char *const k_words[] = {"Blue", "night", "\xE6\x88\x91\xE7\x9A\x84", "\xC3\x89t\xC3\xA9",
                               "07", "River", "\xE7\x88\xB1\xE4\xBD\xA0", "(live)", "Zeit",
                               "\xE6\x9C\x88\xE4\xBA\xAE", "Dance", "\xE3\x81\x95\xE3\x81\x8F\xE3\x82\x89"};
constexpr size_t k_word_count = sizeof k_words / sizeof k_words[0];

/* SONG with the songs of a large collection, stored through the library's
 * own insert (the box root's databases, opened and closed here before the
 * daemon starts). */
bool make_library(int n)
{
    if (db_manager_server_init() != 0)
        return false;
    struct Texts {
        std::string path, name, title, album, artist, genre;
    };
    std::vector<Texts> texts(k_batch);
    std::vector<decoder_info_t> records(k_batch);
    int stored = 0;
    for (int first = 0; first < n; first += k_batch) {
        const int count = std::min(k_batch, n - first);
        for (int j = 0; j < count; j++) {
            const int i = first + j;
            const size_t w = static_cast<size_t>(i);
            Texts &t = texts[static_cast<size_t>(j)];
            t.name = std::string(k_words[w % k_word_count]) + " " + std::to_string(i) + ".flac";
            t.path = box_path("/tmp/udisk0/Music/") + std::to_string(i / 12) + "/" + t.name;
            t.title = std::string(k_words[(w * 7) % k_word_count]) + " " + k_words[(w / 3) % k_word_count];
            t.album = std::string(k_words[(w / 12) % k_word_count]) + " " + std::to_string(i / 12);
            t.artist = std::string(k_words[(w / 40) % k_word_count]) + " " + std::to_string(i / 120);
            t.genre = k_words[(w / 500) % k_word_count];
            decoder_info_t &r = records[static_cast<size_t>(j)];
            r = decoder_info_t{};
            r.path = t.path.data();
            r.name = t.name.data();
            r.title = t.title.data();
            r.album = t.album.data();
            r.artist = t.artist.data();
            r.genre = t.genre.data();
            r.track = i % 12 + 1;
            r.duration = 180 + i % 300;
            r.sample_rate = 44100;
            r.bits_per_sample = 16;
            r.channels = 2;
            r.bit_rate = 1411;
        }
        stored += add_song(records.data(), count);
    }
    close_db_server();
    return stored == n;
}

/* The disk the rescan walks: ten very short tagged FLAC files made by
 * FFmpeg, each copied under many names (100 folders; the scanner stores a
 * file once however many names it has, so these are copies, not links). */
bool make_disk(const std::string &root, int files)
{
    const std::string base = root + "/base";
    std::vector<ToneFile> tones(10);
    for (int b = 0; b < 10; b++) {
        ToneFile &t = tones[static_cast<size_t>(b)];
        t.path = base + "/" + std::to_string(b) + ".flac";
        t.parts = {{300 + 50 * b, 0.02}};
        t.title = std::string(k_words[b]) + " song";
        t.artist = "Artist " + std::to_string(b);
        t.album = "Album " + std::to_string(b);
    }
    if (!make_tone_files(tones))
        return false;
    for (int i = 0; i < files; i++) {
        const std::string dir = root + "/d" + std::to_string(i / 1000);
        if (i % 1000 == 0)
            fs::create_directories(dir);
        const std::string from = base + "/" + std::to_string(i % 10) + ".flac";
        const std::string to = dir + "/f" + std::to_string(i) + ".flac";
        std::error_code ec;
        if (!fs::copy_file(from, to, ec))
            return false;
    }
    fs::remove_all(base);
    return true;
}

/* The box, its library and the daemon with the phone linked: made once for
 * all cases. */
class Box {
public:
    static Box *get()
    {
        static std::unique_ptr<Box> box = [] {
            auto b = std::make_unique<Box>();
            if (!b->start())
                b.reset();
            return b;
        }();
        return box.get();
    }

    ~Box()
    {
        phone.close();
        daemon_.kill_now();
        inbox_.reset();
        mq_unlink("/player");
        mq_unlink("/ui");
        take_box_network();
    }

    /* The next frame that begins with the code ("" after 10 s); the
     * scanner's count pushes before it are noted. */
    std::string reply(const std::string &code)
    {
        for (;;) {
            std::string f = phone.frame(10s);
            if (f.empty() || f.rfind(code, 0) == 0)
                return f;
            note(f);
        }
    }

    void note(const std::string &f)
    {
        if (f.rfind("a622", 0) == 0)
            scanned = strtol(f.c_str() + 8, nullptr, 16);
        else if (f == "a60a000C0005")
            scan_running = false;
    }

    /* Starts the rescan: true once the daemon says it started. A request
     * that comes while the last scan is still winding down is refused
     * without an answer: the start is asked again once that scan ends. */
    bool start_scan()
    {
        for (int attempt = 0; attempt < 3; attempt++) {
            scanned = 0;
            scan_running = true;
            phone.send("0622000c0000");
            if (reply("a60a") == "a60a000C000F")
                return true;
            wait_scan_end(120s);
        }
        return false;
    }

    void wait_scan_end(std::chrono::seconds limit)
    {
        for (auto end = Clock::now() + limit; scan_running && Clock::now() < end;) {
            std::string f = phone.frame(1s);
            if (!f.empty())
                note(f);
        }
        scan_running = false;
    }

    /* Stops the rescan and waits for its end. */
    void stop_scan()
    {
        if (!scan_running)
            return;
        phone.send("0622000c0001");
        wait_scan_end(120s);
    }

    PhoneClient phone;
    long scanned = 0;
    bool scan_running = false;

private:
    bool start()
    {
        PlayerFiles files;
        files.local_mode = true;
        if (!box_.lay_out_player(files))
            return false;
        box_.write("/dev/sda1", "");
        box_.write("/proc/mounts",
                   "/dev/sda1 " + box_.path("/tmp/udisk0") + " vfat rw,nosuid,nodev 0 0\n");
        if (!make_disk(box_.path("/tmp/udisk0"), k_disk_files)) {
            fprintf(stderr, "bench_phone: the disk could not be made\n");
            return false;
        }
        if (!make_library(k_library_songs)) {
            fprintf(stderr, "bench_phone: the library could not be made\n");
            return false;
        }
        give_box_network();
        inbox_ = std::make_unique<UiInbox>();

        const std::string failed = daemon_.start(15s);
        if (!failed.empty()) {
            fprintf(stderr, "bench_phone: %s\n", failed.c_str());
            return false;
        }
        // opened as the panel daemon opens it: the open flag, a keep-alive
        box_.write("/usr/data/zuvo/ui_open_flag.txt", "1\n");
        send_mq_msg(MQ_PLAYER, nullptr, MQ_FLAG_KEEP_ALIVE);
        if (!phone.connect(15s)) {
            fprintf(stderr, "bench_phone: no phone link\n%s", read_file(daemon_.log_path()).c_str());
            return false;
        }
        phone.send("05990008");
        return reply("a599") == "a599000c0301";
    }

    BoxRoot box_;
    std::unique_ptr<UiInbox> inbox_;
    PlayerDaemon daemon_{box_};
};

enum Request { PROBE, PAGE_FIRST, PAGE_SPREAD };

std::string page_request(long offset)
{
    char text[16];
    snprintf(text, sizeof text, "0401000c%04lx", std::min(offset, 0xFFFFl));
    return text;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

/* Offsets past 65535 do not fit the request's 4-digit argument: a phone
 * reaches the end of a larger library only through the pages it can ask
 * for, so the spread covers what can be asked. */
long spread_offset(std::mt19937 &rng, long songs)
{
    const long last = std::min(songs, 0x10000l) - 1;
    return last <= 0 ? 0 : std::uniform_int_distribution<long>(0, last)(rng);
}

void BM_Phone(benchmark::State &state)
{
    const auto kind = static_cast<Request>(state.range(0));
    const bool scanning = state.range(1) != 0;
    Box *box = Box::get();
    if (!box) {
        state.SkipWithError("the box did not start");
        return;
    }
    if (scanning && !box->start_scan()) {
        state.SkipWithError("the rescan did not start");
        return;
    }
    const auto scan_start = Clock::now();
    std::mt19937 rng(12);
    /* A phone's request comes at any moment: a random wait before each. */
    std::uniform_int_distribution<int> gap_us(0, 20000);
    std::vector<double> ms;
    /* One timed request: false when no reply came. */
    auto request = [&] {
        std::this_thread::sleep_for(std::chrono::microseconds(gap_us(rng)));
        std::string text = "05990008";
        const char *code = "a599";
        if (kind != PROBE) {
            const long songs = scanning ? box->scanned : k_library_songs;
            text = page_request(kind == PAGE_FIRST ? 0 : spread_offset(rng, songs));
            code = "a401";
        }
        const auto t0 = Clock::now();
        box->phone.send(text);
        const std::string r = box->reply(code);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (r.empty())
            return false;
        ms.push_back(s * 1000.0);
        return true;
    };
    for (auto _ : state) {
        if (!scanning) {
            if (!request()) {
                state.SkipWithError("no reply");
                break;
            }
            state.SetIterationTime(ms.back() / 1000.0);
            continue;
        }
        /* The one iteration of a scan case: requests until the rescan
         * has ended (its end is noted while a reply is awaited). */
        while (box->scan_running && Clock::now() - scan_start < k_scan_bound)
            if (!request())
                break;
        if (box->scan_running && Clock::now() - scan_start < k_scan_bound) {
            state.SkipWithError("no reply");
            break;
        }
        double total = 0;
        for (double m : ms)
            total += m / 1000.0;
        state.SetIterationTime(total);
    }
    if (!ms.empty()) {
        state.counters["p50_ms"] = percentile(ms, 0.5);
        state.counters["p99_ms"] = percentile(ms, 0.99);
        state.counters["max_ms"] = percentile(ms, 1.0);
    }
    if (scanning) {
        state.counters["requests"] = static_cast<double>(ms.size());
        state.counters["library_songs"] = static_cast<double>(box->scanned);
        state.counters["scan_s"] = std::chrono::duration<double>(Clock::now() - scan_start).count();
        /* The share of the rescan that the requests ran across: the whole
         * unless the bound cut them short (the count pushes stop at 65535,
         * so a larger share then reads as at least that). */
        const double share = box->scan_running ? static_cast<double>(box->scanned) / k_disk_files : 1.0;
        state.counters["scan_share"] = share;
        state.SetLabel(box->scan_running ? "requests across the first " +
                                               std::to_string(static_cast<int>(share * 100)) +
                                               "% of the rescan (bound reached)"
                                         : "requests across the whole rescan");
        box->stop_scan();
    }
}

const char *const k_names[] = {"probe_0599", "songs_0401_first", "songs_0401_spread"};

void register_cases()
{
    for (int scanning : {0, 1})
        for (int kind : {PROBE, PAGE_FIRST, PAGE_SPREAD})
            benchmark::RegisterBenchmark(
                (std::string("BM_Phone/") + k_names[kind] + (scanning ? "/scan" : "/idle")).c_str(),
                BM_Phone)
                ->Args({kind, scanning})
                ->Iterations(scanning ? 1 : k_requests)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char **argv)
{
    if (!in_own_namespaces(TQ58_RUN_ISOLATED, argc, argv))
        return 1;
    register_cases();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
