/*
 * The phone browses and plays the library of a whole player daemon:
 * tunecore alone in the test's own namespaces, opened in the local player
 * mode as the simulated box seeds it, with a USB disk of short tagged tones
 * (each its own pitch, made with FFmpeg) in the box's mount table, and a
 * phone on the phone link. The phone rescans the disk, pages through every
 * kind of page, plays from the artist page and uses its transport keys;
 * the sequencer moves on at each track's end by the play mode; the library
 * wipe empties it all again. What played is told by the pitch of the audio
 * that the test ALSA configuration writes to a WAV file.
 */
#include <gtest/gtest.h>

#include <cJSON.h>
#include <fcntl.h>
#include <mqueue.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_compare.h"
#include "box_root.h"
#include "player_daemon.h"
#include "control_test_util.h"
#include "mq_transport.h"
#include "run_command.h"
#include "wait_for.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/* ---- the fixture disk ------------------------------------------------------------ */

/* One file of the disk: a tone of its own pitch. A long track changes its
 * pitch twice (hz, then hz2 from 2 s, hz3 from 10 s), so the audio shows
 * where in the track the player is. */
struct Track {
    const char *file; /* under /tmp/udisk0 */
    const char *title, *artist, *album, *genre;
    int track;
    double seconds;
    int hz, hz2 = 0, hz3 = 0;
};

/* Tracks that are played last 2 s: the sequencer looks for a track's end
 * once a second, so each end is seen within about 3 s. */
const Track k_tracks[] = {
    {"Alpha/Morning/01 Amber.flac", "Amber", "Alpha", "Morning", "Rock", 1, 2, 300},
    {"Alpha/Morning/02 Birch.flac", "Birch", "Alpha", "Morning", "Rock", 2, 2, 400},
    {"Alpha/Morning/03 Cedar.flac", "Cedar", "Alpha", "Morning", "Rock", 3, 2, 500},
    {"Alpha/Evening/01 Long Road.flac", "Long Road", "Alpha", "Evening", "Ambient", 1, 14, 250, 650, 900},
    {"Beta/Tide/01 Ember.flac", "Ember", "Beta", "Tide", "Blues", 1, 2, 600},
    {"Beta/Tide/02 Fjord.flac", "Fjord", "Beta", "Tide", "Blues", 2, 2, 800},
    {"Beta/Tide/03 Grove.flac", "Grove", "Beta", "Tide", "Blues", 3, 2, 700},
    {"Various/Halo.flac", "Halo", "Gamma", "Night", "Jazz", 1, 1, 1000},
    {"Various/Iris.flac", "Iris", "Delta", "Night", "Jazz", 2, 1, 1100},
    {"Various/Jade.flac", "Jade", "Epsilon", "Dusk", "Pop", 1, 1, 1200},
    {"Various/Kite.flac", "Kite", "Zeta", "Dusk", "Folk", 2, 1, 1300},
    {"Various/Lark.flac", "Lark", "Eta", "Noon", "Folk", 1, 1, 1400},
    {"untagged.flac", nullptr, nullptr, nullptr, nullptr, 0, 1, 1500},
};
/* Deleted after the scan: the library still holds it. */
const char k_gone_file[] = "Beta/Tide/02 Fjord.flac";
const char k_gone_title[] = "Fjord";

const Track &track(const std::string &title)
{
    for (const Track &t : k_tracks)
        if (t.title && title == t.title)
            return t;
    ADD_FAILURE() << "no track " << title;
    return k_tracks[0];
}

/* The tracks, made once per binary (all FFmpeg runs at once). */
std::string g_disk_dir;

void make_disk(const std::string &dir)
{
    std::vector<ToneFile> files;
    for (const Track &t : k_tracks) {
        ToneFile f;
        f.path = dir + "/" + t.file;
        if (t.hz2)
            f.parts = {{t.hz, 2}, {t.hz2, 8}, {t.hz3, t.seconds - 10}};
        else
            f.parts = {{t.hz, t.seconds}};
        if (t.title) {
            f.title = t.title;
            f.artist = t.artist;
            f.album = t.album;
            f.genre = t.genre;
            f.track = t.track;
        }
        files.push_back(f);
    }
    ASSERT_TRUE(make_tone_files(files));
}

/* ---- the audio the box played ---------------------------------------------------- */

/* The WAV files of the board's outputs ("hw:0,D" written to
 * $TQ58_ROOT/tmp/hw-0-D.wav): the one written last, its format and, as
 * floating-point values, the left channel of the frames asked for. */
class Capture {
public:
    explicit Capture(std::string dir) : dir_(std::move(dir)) {}

    /* Bytes of audio written so far (0 before an output was opened). */
    long bytes() const
    {
        struct stat st;
        const std::string p = path();
        return !p.empty() && stat(p.c_str(), &st) == 0 && st.st_size > k_header ? st.st_size - k_header
                                                                                  : 0;
    }

    /* The left channel of the last `seconds` written. */
    std::vector<double> tail(double seconds) const { return read(-1, seconds); }
    /* The left channel from the first sound on, for `seconds`. */
    std::vector<double> first_sound(double seconds) const
    {
        std::vector<double> all = read(0, 0);
        size_t at = 0;
        while (at < all.size() && std::fabs(all[at]) < k_silence)
            at++;
        const size_t n = static_cast<size_t>(seconds * rate_);
        if (all.size() - at < n)
            return {};
        return std::vector<double>(all.begin() + static_cast<long>(at),
                                   all.begin() + static_cast<long>(at + n));
    }
    int rate() const { return rate_; }
    /* The sample format: bytes per frame of all channels (0 before any). */
    unsigned frame_bytes() const
    {
        std::ifstream in(path(), std::ios::binary);
        char h[k_header];
        if (!in.read(h, k_header))
            return 0;
        return static_cast<unsigned char>(h[32]) | static_cast<unsigned char>(h[33]) << 8;
    }
    /* Every byte of audio written, as written. */
    std::string data() const
    {
        std::string all = read_file(path());
        return all.size() > k_header ? all.substr(k_header) : "";
    }

    /* True when every frame written from byte `from` of the audio on is
     * silent (also when none was). */
    bool silent_since(long from) const
    {
        const unsigned align = frame_bytes();
        if (align == 0)
            return true;
        for (double v : read(std::max(0L, from) / align, 0))
            if (std::fabs(v) >= k_silence)
                return false;
        return true;
    }

    static constexpr double k_silence = 0.002;

private:
    static constexpr long k_header = 44;

    /* The output file written last ("" before any). */
    std::string path() const
    {
        std::string best;
        fs::file_time_type newest{};
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir_, ec)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("hw-", 0) != 0 || e.path().extension() != ".wav")
                continue;
            const auto t = fs::last_write_time(e.path(), ec);
            if (!ec && (best.empty() || t > newest)) {
                best = e.path().string();
                newest = t;
            }
        }
        return best;
    }

    /* From frame `from` to the end (-1: the last `seconds`). */
    std::vector<double> read(long from, double seconds) const
    {
        std::ifstream in(path(), std::ios::binary);
        char h[k_header];
        if (!in.read(h, k_header))
            return {};
        auto u16 = [&h](int at) {
            return static_cast<unsigned>(static_cast<unsigned char>(h[at])) |
                   static_cast<unsigned>(static_cast<unsigned char>(h[at + 1])) << 8;
        };
        auto u32 = [&](int at) { return u16(at) | u16(at + 2) << 16; };
        const unsigned channels = u16(22), align = u16(32);
        rate_ = static_cast<int>(u32(24));
        if (channels == 0 || align == 0 || align % channels != 0 || rate_ <= 0)
            return {};
        const unsigned width = align / channels;
        in.seekg(0, std::ios::end);
        const long frames = (static_cast<long>(in.tellg()) - k_header) / align;
        long first = from;
        long n = frames - from;
        if (from < 0) {
            n = std::min(frames, static_cast<long>(seconds * rate_));
            first = frames - n;
        }
        if (n <= 0)
            return {};
        std::string bytes(static_cast<size_t>(n * align), '\0');
        in.seekg(k_header + first * align);
        if (!in.read(bytes.data(), static_cast<long>(bytes.size())))
            return {};
        std::vector<double> out(static_cast<size_t>(n));
        const double full = std::ldexp(1.0, static_cast<int>(width * 8 - 1));
        for (long i = 0; i < n; i++) {
            const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.data()) + i * align;
            int64_t v = 0;
            for (unsigned b = 0; b < width; b++)
                v |= static_cast<int64_t>(p[b]) << (8 * b);
            if (v & (int64_t{1} << (width * 8 - 1)))
                v -= int64_t{1} << (width * 8);
            out[static_cast<size_t>(i)] = static_cast<double>(v) / full;
        }
        return out;
    }

    std::string dir_;
    mutable int rate_ = 44100;
};

/* The pitch of a stretch of a tone: its rising crossings of the middle
 * per second (with a dead band, so that noise near zero does not count);
 * 0 for silence. */
double pitch(const std::vector<double> &s, int rate)
{
    double peak = 0;
    for (double v : s)
        peak = std::max(peak, std::fabs(v));
    if (s.empty() || peak < Capture::k_silence)
        return 0;
    const double band = peak / 4;
    int rising = 0;
    bool low = s[0] < 0;
    for (double v : s) {
        if (low && v > band) {
            rising++;
            low = false;
        } else if (!low && v < -band) {
            low = true;
        }
    }
    return rising * static_cast<double>(rate) / static_cast<double>(s.size());
}

bool near(double hz, int want)
{
    return std::fabs(hz - want) <= 15;
}

/* ---- what the phone reads --------------------------------------------------------- */

std::string hex4(long v)
{
    char b[8];
    snprintf(b, sizeof b, "%04lx", v);
    return b;
}

/* A request with the class-1 header: code, length, first argument, body. */
std::string request(const std::string &code, long arg, const std::string &body = "")
{
    return code + hex4(static_cast<long>(12 + body.size())) + hex4(arg) + body;
}

/* "0100": play list kind `kind` from the 0-based index (the name for the
 * kinds of one group). */
std::string play_request(long index, long kind, const std::string &name = "")
{
    return "0100" + hex4(static_cast<long>(16 + name.size())) + hex4(index) + hex4(kind) + name;
}

std::string seek_request(long ms)
{
    char b[32];
    snprintf(b, sizeof b, "01030010%08lx", ms);
    return b;
}

using Json = std::unique_ptr<cJSON, void (*)(cJSON *)>;

Json parse(const std::string &text)
{
    return Json(cJSON_Parse(text.c_str()), cJSON_Delete);
}

std::string text_of(const cJSON *obj, const char *key)
{
    const cJSON *v = cJSON_GetObjectItem(obj, key);
    if (cJSON_IsString(v))
        return v->valuestring;
    if (cJSON_IsNumber(v))
        return std::to_string(v->valueint);
    if (cJSON_IsBool(v))
        return cJSON_IsTrue(v) ? "true" : "false";
    return "";
}

/* A song push ("a202" with a song): what the phone is shown. */
struct SongPush {
    std::string name, path, love;
    int id = -1, state = -1, duration = -1;
};

bool is_song_push(const std::string &f)
{
    return f.rfind("a202", 0) == 0 && f.find("\"song\"") != std::string::npos;
}

SongPush song_push(const std::string &frame)
{
    SongPush p;
    Json outer = parse(frame.substr(8));
    if (!outer)
        return p;
    p.love = text_of(outer.get(), "love");
    p.state = cJSON_GetObjectItem(outer.get(), "state")
                  ? cJSON_GetObjectItem(outer.get(), "state")->valueint
                  : -1;
    Json inner = parse(text_of(outer.get(), "song"));
    if (!inner)
        return p;
    p.name = text_of(inner.get(), "song_name");
    p.path = text_of(inner.get(), "song_file_path");
    p.id = atoi(text_of(inner.get(), "id").c_str());
    p.duration = atoi(text_of(inner.get(), "song_duration_time").c_str());
    return p;
}

/* One page: the total in its header and its rows, each a map of the row
 * object's members. */
struct Page {
    long total = -1;
    std::vector<std::map<std::string, std::string>> rows;
};

Page page_of(const std::string &frame)
{
    Page p;
    if (frame.size() < 12)
        return p;
    p.total = strtol(frame.substr(8, 4).c_str(), nullptr, 16);
    Json arr = parse(frame.substr(12));
    if (!cJSON_IsArray(arr.get())) {
        p.total = -2;
        return p;
    }
    const cJSON *item;
    cJSON_ArrayForEach(item, arr.get())
    {
        std::map<std::string, std::string> row;
        const cJSON *m;
        cJSON_ArrayForEach(m, item) row[m->string] = text_of(item, m->string);
        p.rows.push_back(std::move(row));
    }
    return p;
}

/* The phone: every frame it reads is kept, in order, for the messages of a
 * failure. */
class Phone {
public:
    bool connect() { return client_.connect(k_event_bound); }
    bool send(const std::string &text)
    {
        seen_ += ">> " + text + "\n";
        return client_.send(text);
    }

    /* The next frame that `want` accepts ("" when none comes in time); the
     * frames before it are passed over. */
    std::string until(const std::function<bool(const std::string &)> &want,
                      std::chrono::milliseconds timeout)
    {
        const auto end = Clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0)
                return "";
            std::string f = frame(left);
            if (f.empty())
                return "";
            note(f);
            if (want(f))
                return f;
        }
    }
    std::string until(const std::string &prefix, std::chrono::milliseconds timeout = k_event_bound)
    {
        return until([&prefix](const std::string &f) { return f.rfind(prefix, 0) == 0; }, timeout);
    }
    /* The next song push. */
    std::string song(std::chrono::milliseconds timeout)
    {
        return until(is_song_push, timeout);
    }
    /* Sends the request and returns the first frame that begins with the
     * reply's code. */
    std::string ask(const std::string &text, const std::string &reply_code,
                    std::chrono::milliseconds timeout = k_event_bound)
    {
        EXPECT_TRUE(send(text)) << text;
        return until(reply_code, timeout);
    }
    /* A previous or next is refused within the wall-clock second of the
     * last one taken and the next second (the sequencer's own moves count
     * too): waits until one is taken again. */
    void await_step() const
    {
        while (time(nullptr) <= last_song_ + 1)
            std::this_thread::sleep_for(20ms);
    }

    /* What the phone saw, with the position pushes folded. */
    const std::string &seen() const { return seen_; }

private:
    /* The next whole frame, as the phone app reads them: by the length in
     * the header. The fixed empty pages carry their "[]" after the length
     * they announce; it belongs to them. */
    std::string frame(std::chrono::milliseconds timeout)
    {
        const auto end = Clock::now() + timeout;
        for (;;) {
            const long len = frame_length(buf_);
            if (len >= 8 && buf_.size() >= static_cast<size_t>(len)) {
                size_t take = static_cast<size_t>(len);
                if (len == 12 && buf_.compare(take, 2, "[]") == 0)
                    take += 2;
                std::string f = buf_.substr(0, take);
                buf_.erase(0, take);
                return f;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            pollfd p{client_.fd(), POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return "";
            char tmp[4096];
            const ssize_t n = read(client_.fd(), tmp, sizeof tmp);
            if (n <= 0)
                return "";
            buf_.append(tmp, static_cast<size_t>(n));
        }
    }

    void note(const std::string &f)
    {
        if (is_song_push(f))
            last_song_ = time(nullptr);
        if (f.rfind("a103", 0) == 0 && seen_.size() > 5 && seen_.compare(seen_.size() - 5, 5, "a103\n") == 0)
            return;
        seen_ += (f.rfind("a103", 0) == 0 ? std::string("a103") : f) + "\n";
    }

    PhoneClient client_;
    std::string buf_;
    std::string seen_;
    time_t last_song_ = 0;
};

/* ---- the daemon --------------------------------------------------------------------- */

class PhonePlays : public ::testing::Test {
protected:
    PhonePlays() = default;
    /* The box root at a folder of the temporary folder named after the
     * template. */
    explicit PhonePlays(const std::string &root_template) : box_(root_template) {}

    static void SetUpTestSuite()
    {
        char dir[] = "/tmp/tq58-phone-plays-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        g_disk_dir = dir;
        make_disk(g_disk_dir);
    }

    static void TearDownTestSuite()
    {
        std::error_code ec;
        fs::remove_all(g_disk_dir, ec);
    }

    void SetUp() override
    {
        PlayerFiles files;
        files.local_mode = true;
        ASSERT_TRUE(box_.lay_out_player(files));
        // the USB disk: its partition node and its line in the mount table
        box_.write("/dev/sda1", "");
        fs::copy(g_disk_dir, box_.path("/tmp/udisk0"), fs::copy_options::recursive);
        // (the kernel writes a blank of a mount point as \040)
        std::string mount_point = box_.path("/tmp/udisk0");
        for (size_t at = 0; (at = mount_point.find(' ', at)) != std::string::npos; at += 4)
            mount_point.replace(at, 1, "\\040");
        box_.write("/proc/mounts", "/dev/sda1 " + mount_point + " vfat rw,nosuid,nodev 0 0\n");
        setenv("ALSA_CONFIG_PATH",
               ("/usr/share/alsa/alsa.conf:" + source_path("tests/alsa/test.conf")).c_str(), 0);
        unsetenv("TQ58_ALSA_OUT");
        // a file keeps no time: the output waits as a sound card would
        setenv("TQ58_PCM_PACE", "1", 1);
        give_box_network();
        inbox_ = std::make_unique<UiInbox>();
        start();
    }

    void TearDown() override
    {
        daemon_.kill_now();
        const std::string l = log();
        EXPECT_EQ(l.find("Sanitizer"), std::string::npos) << l;
        EXPECT_EQ(l.find("runtime error"), std::string::npos);
        if (HasFailure()) {
            std::cerr << "the phone saw:\n" << phone_.seen();
            if (getenv("TQ58_SHOW_LOG"))
                std::cerr << "the daemon's log:\n" << l;
        }
        inbox_.reset();
        mq_unlink("/player");
        mq_unlink("/ui");
        take_box_network();
        unsetenv("TQ58_PCM_PACE");
    }

    std::string log() const { return box_.read("/tmp/tunecore.log"); }

    bool wait_log(const std::string &needle, std::chrono::milliseconds timeout) const
    {
        for (auto end = Clock::now() + timeout; Clock::now() < end; std::this_thread::sleep_for(10ms))
            if (log().find(needle) != std::string::npos)
                return true;
        return false;
    }

    /* The daemon, opened into the local player mode as the panel daemon
     * opens it (the open flag, then a keep-alive), with the phone linked. */
    void start()
    {
        ASSERT_EQ(daemon_.start(), "") << log();
        int rc = -1;
        box_.write("/usr/data/zuvo/ui_open_flag.txt", "1\n");
        wait_for([&] { return (rc = send_mq_msg(MQ_PLAYER, nullptr, MQ_FLAG_KEEP_ALIVE)) == 0; });
        ASSERT_EQ(rc, 0) << "no /player";
        ASSERT_TRUE(wait_log("SYS_INIT_OK! LOCALPLAYER", k_event_bound)) << log();
        ASSERT_TRUE(phone_.connect());
        // the link is up once it answers
        ASSERT_EQ(phone_.ask("05990008", "a599"), "a599000c0301");
    }

    /* "0622": the whole disk scanned; the number of songs stored. */
    long rescan()
    {
        EXPECT_EQ(phone_.ask(request("0622", 0), "a60a"), "a60a000C000F");
        long stored = 0;
        for (;;) {
            std::string f = phone_.until(
                [](const std::string &x) {
                    return x.rfind("a622", 0) == 0 || x.rfind("a60a", 0) == 0;
                },
                k_event_bound);
            if (f.rfind("a622", 0) == 0) {
                EXPECT_EQ(strtol(f.substr(8).c_str(), nullptr, 16), stored + 1) << f;
                stored = strtol(f.substr(8).c_str(), nullptr, 16);
                continue;
            }
            EXPECT_EQ(f, "a60a000C0005") << "the scan did not finish";
            return stored;
        }
    }

    /* Every page of one kind from offset 0 to its end; each reply's total
     * must agree. */
    Page browse(const std::string &code, const std::string &body = "")
    {
        Page all;
        for (long offset = 0;; ) {
            const std::string reply_code = "a" + code.substr(1);
            std::string f = phone_.ask(request(code, offset, body), reply_code);
            EXPECT_EQ(frame_length(f), static_cast<long>(f.size())) << f;
            Page p = page_of(f);
            EXPECT_GE(p.total, 0) << code << " " << body << ": " << f;
            if (p.total < 0)
                return all;
            if (all.total >= 0) {
                EXPECT_EQ(p.total, all.total) << code << " at " << offset;
            }
            all.total = p.total;
            all.rows.insert(all.rows.end(), p.rows.begin(), p.rows.end());
            offset += static_cast<long>(p.rows.size());
            if (p.rows.empty() || offset >= p.total)
                break;
        }
        return all;
    }

    /* The pitch the output plays now (0: silence or no output). */
    double playing_hz() const { return pitch(capture_.tail(0.2), capture_.rate()); }

    /* Waits until the output plays the pitch. */
    bool hears(int hz, std::chrono::milliseconds timeout = k_event_bound) const
    {
        for (auto end = Clock::now() + timeout; Clock::now() < end; std::this_thread::sleep_for(20ms))
            if (near(playing_hz(), hz))
                return true;
        return near(playing_hz(), hz);
    }

    /* The pitch of the output's first sound (waits until a fifth of a
     * second of it is written). */
    double first_pitch() const
    {
        std::vector<double> first;
        for (auto end = Clock::now() + k_event_bound; first.empty() && Clock::now() < end;
             std::this_thread::sleep_for(20ms))
            first = capture_.first_sound(0.2);
        return pitch(first, capture_.rate());
    }

    /* True when the output writes no sound for the window: it stopped
     * growing, or what it still writes is silence. */
    bool quiet(std::chrono::milliseconds window = 400ms) const
    {
        const long before = capture_.bytes();
        std::this_thread::sleep_for(window);
        return capture_.bytes() == before || playing_hz() == 0;
    }

    /* The track playing now ends and nothing starts after it: the output
     * falls quiet (waited for: a slow machine, the emulator among them,
     * plays the track on past any fixed time), no song is pushed within
     * 3.5 s of that (a push sent meanwhile waits in the socket), and the
     * output is quiet still. */
    void ends_without_a_start()
    {
        EXPECT_TRUE(wait_for([&] { return quiet(); })) << "the track never ended";
        EXPECT_EQ(phone_.song(3500ms), "") << "a start after the end";
        EXPECT_TRUE(quiet());
    }

    /* True when all the output wrote during the window is silence (or it
     * wrote nothing). */
    bool silent_for(std::chrono::milliseconds window) const
    {
        const long before = capture_.bytes();
        std::this_thread::sleep_for(window);
        return capture_.silent_since(before);
    }

    /* "0100": a song push for the title must follow. */
    SongPush play(long index, long kind, const std::string &name, const std::string &title)
    {
        EXPECT_TRUE(phone_.send(play_request(index, kind, name)));
        SongPush p = song_push(phone_.song(k_event_bound));
        EXPECT_EQ(p.name, title) << "playing " << name << " #" << index;
        return p;
    }

    /* "0201" play/pause while a track plays: it pauses, and the next track
     * is not due. The key toggles by the status the box has when it takes
     * it (its log says which): a key that finds the track ended (status 4,
     * between a track's end and the next start) plays the entry again and
     * is answered by its song push, one that finds a track preparing
     * (status 5) changes nothing; the key is then pressed again. Only a key
     * taken while playing (2) is answered by the paused state, which the
     * end of a track also pushes ({"state":1}), so the answer alone does
     * not tell. Returns the log's size before the pausing key. */
    size_t pause()
    {
        for (int press = 0; press < 5; press++) {
            phone_.until([](const std::string &) { return false; }, 100ms);
            const size_t mark = log().size();
            EXPECT_TRUE(phone_.send(request("0201", 0)));
            int status = -1;
            EXPECT_TRUE(wait_for([&] {
                const std::string l = log();
                const size_t at = l.find("player_status=", mark);
                if (at != std::string::npos)
                    status = atoi(l.c_str() + at + 14);
                return at != std::string::npos;
            })) << "the key was not taken";
            if (status == 2) { // playing
                /* A track that ended as the key was taken has its restart's
                 * push ({"state":0}) on its way before the key's answer. */
                EXPECT_EQ(phone_.until([](const std::string &f) { return f == "a2020013{\"state\":1}"; },
                                       k_event_bound),
                          "a2020013{\"state\":1}");
                /* Blocks already on their way to the device may still land,
                 * after a short silence where the ring ran dry just before
                 * the pause: the output has gone silent once it wrote no
                 * sound for a whole window, and then it stays so. */
                EXPECT_TRUE(wait_for([this] { return silent_for(400ms); })) << "the output never went silent";
                EXPECT_TRUE(silent_for(1000ms)) << "sound after the pause";
                return mark;
            }
            std::cout << "[ AGAIN    ] the key found status " << status << ": pressed again once it plays\n";
            wait_for([this, mark] { return log().find("start_prepared_track] set player status 2", mark) !=
                                           std::string::npos; });
        }
        ADD_FAILURE() << "the box never took the key while playing";
        return 0;
    }

    /* Sets the play mode; the phone is told the mode in force. */
    void set_mode(int mode)
    {
        char want[16];
        snprintf(want, sizeof want, "a102000C%04x", mode);
        EXPECT_EQ(phone_.ask(request("0102", mode), "a102"), want);
    }

    BoxRoot box_;
    Capture capture_{box_.path("/tmp")};
    std::unique_ptr<UiInbox> inbox_;
    Phone phone_;
    PlayerDaemon daemon_{box_};
};

const char k_my_love[] = "\xe6\x88\x91\xe7\x9a\x84\xe6\x9c\x80\xe7\x88\xb1";

/* The rows' values of one member. */
std::multiset<std::string> values(const Page &p, const char *key)
{
    std::multiset<std::string> out;
    for (const auto &r : p.rows) {
        auto it = r.find(key);
        out.insert(it == r.end() ? "<none>" : it->second);
    }
    return out;
}

TEST_F(PhonePlays, RescansThenPagesEveryKindToItsEndAndTheWipeEmptiesIt)
{
    const long n = static_cast<long>(std::size(k_tracks));
    ASSERT_EQ(rescan(), n);
    ASSERT_TRUE(fs::remove(box_.path("/tmp/udisk0/") + k_gone_file));

    // every song once (the gone file stays in the library until a rescan)
    std::multiset<std::string> titles;
    for (const Track &t : k_tracks)
        titles.insert(t.title ? t.title : "untagged.flac");
    Page songs = browse("0401");
    EXPECT_EQ(songs.total, n);
    EXPECT_EQ(values(songs, "title"), titles);

    // the groups, and the songs of each group to the end of its pages: every
    // song under exactly one name of each kind
    struct Kind {
        const char *groups, *songs;
        const char *Track::*tag;
        const char *unknown; /* the name the scanner gives an untagged song */
    } kinds[] = {
        {"0402", "0412", &Track::artist, "\xe6\x9c\xaa\xe7\x9f\xa5\xe8\x89\xba\xe6\x9c\xaf\xe5\xae\xb6"},
        {"0403", "0413", &Track::album, "\xe6\x9c\xaa\xe7\x9f\xa5\xe4\xb8\x93\xe8\xbe\x91"},
        {"0404", "0414", &Track::genre, "\xe6\x9c\xaa\xe7\x9f\xa5\xe9\xa3\x8e\xe6\xa0\xbc"},
    };
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.groups);
        std::map<std::string, long> expected;
        for (const Track &t : k_tracks)
            expected[t.*k.tag ? t.*k.tag : k.unknown]++;
        Page groups = browse(k.groups);
        EXPECT_EQ(groups.total, static_cast<long>(expected.size()));
        std::map<std::string, long> shown;
        std::multiset<std::string> grouped;
        for (const auto &row : groups.rows) {
            const std::string name = row.at("name");
            shown[name] = atol(row.at("count").c_str());
            Page of = browse(k.songs, name);
            EXPECT_EQ(of.total, shown[name]) << name;
            for (const auto &title : values(of, "title"))
                grouped.insert(title);
        }
        EXPECT_EQ(shown, expected);
        EXPECT_EQ(grouped, titles);
    }

    // the folders from the mount root down: every file that is still there
    std::multiset<std::string> files, expected_files;
    for (const Track &t : k_tracks)
        if (strcmp(t.file, k_gone_file) != 0)
            expected_files.insert("/tmp/udisk0/" + std::string(t.file));
    std::vector<std::string> folders = {"mnt/"};
    std::set<std::string> visited;
    while (!folders.empty()) {
        const std::string folder = folders.back();
        folders.pop_back();
        ASSERT_TRUE(visited.insert(folder).second) << folder << " listed twice";
        Page listing = browse("0408", folder);
        EXPECT_EQ(listing.total, static_cast<long>(listing.rows.size())) << folder;
        for (const auto &row : listing.rows) {
            if (row.at("isDir") == "true")
                folders.push_back(row.at("filePath"));
            else
                files.insert(row.at("filePath"));
        }
    }
    EXPECT_EQ(files, expected_files);
    EXPECT_EQ(visited.size(), 8u) << "mnt/, the disk and its six folders";

    // nothing is playing and nothing is a favourite yet
    EXPECT_EQ(phone_.ask(request("0406", 0), "a406"), "a406000c0000[]");
    EXPECT_EQ(phone_.ask(request("0415", 0, k_my_love), "a415"), "a415000c0000[]");

    // the wipe: every page is empty until the next scan
    EXPECT_EQ(phone_.ask(request("0621", 0), "a60a"), "a60a000C0006");
    for (const char *code : {"0401", "0402", "0403", "0404"}) {
        const std::string reply = "a" + std::string(code + 1);
        EXPECT_EQ(phone_.ask(request(code, 0), reply), reply + "000e0000[]") << code;
    }
    EXPECT_EQ(phone_.ask(request("0412", 0, "Alpha"), "a412", 500ms), "") << "no songs, no reply";
    EXPECT_EQ(phone_.ask(request("0415", 0, k_my_love), "a415"), "a415000c0000[]");
    EXPECT_EQ(phone_.ask(request("0406", 0), "a406"), "a406000c0000[]");
    // and the next scan fills it again, without the file that is gone
    ASSERT_EQ(rescan(), n - 1);
    EXPECT_EQ(browse("0401").total, n - 1);
}

TEST_F(PhonePlays, PlaysFromTheArtistPageAndFollowsTheTransportKeys)
{
    ASSERT_EQ(rescan(), static_cast<long>(std::size(k_tracks)));
    // the sequencer replays a track at its end: only the keys move on
    set_mode(2);

    // the artist's page, and a song played from it: the output starts with
    // that song
    Page alpha = browse("0412", "Alpha");
    std::vector<std::string> order;
    for (const auto &row : alpha.rows)
        order.push_back(row.at("title"));
    ASSERT_EQ(order, (std::vector<std::string>{"Amber", "Birch", "Cedar", "Long Road"}));
    SongPush p = play(3, 2, "Alpha", "Long Road");
    EXPECT_EQ(p.path, "/tmp/udisk0/Alpha/Evening/01 Long Road.flac");
    EXPECT_EQ(p.duration, 14000);
    EXPECT_EQ(p.love, "false");
    ASSERT_TRUE(hears(250));
    EXPECT_TRUE(near(first_pitch(), 250)) << "the output began at " << first_pitch() << " Hz";
    // the now-playing list is the artist's songs
    Page queue = browse("0406");
    EXPECT_EQ(queue.total, 4);
    EXPECT_EQ(values(queue, "itemName"), std::multiset<std::string>(order.begin(), order.end()));

    // pause and play again
    pause();
    EXPECT_EQ(phone_.ask(request("0201", 0), "a202"), "a2020013{\"state\":0}");
    EXPECT_TRUE(hears(250));

    // a seek into the last part of the track: the position follows
    ASSERT_TRUE(phone_.send(seek_request(12000)));
    const std::string pos = phone_.until(
        [](const std::string &f) {
            return f.rfind("a103", 0) == 0 && strtol(f.substr(8).c_str(), nullptr, 16) >= 11000;
        },
        k_event_bound);
    EXPECT_FALSE(pos.empty()) << "no position past 11 s";
    EXPECT_TRUE(hears(900));

    // "previous" past 11 s starts the same track again, without a push
    ASSERT_TRUE(phone_.send(request("0201", 2)));
    EXPECT_TRUE(hears(250));
    EXPECT_EQ(phone_.song(700ms), "");

    // "next" from the last entry wraps to the first; "previous" before 11 s
    // goes back across the start of the list
    ASSERT_TRUE(phone_.send(request("0201", 1)));
    EXPECT_EQ(song_push(phone_.song(k_event_bound)).name, "Amber");
    EXPECT_TRUE(hears(300));
    phone_.await_step();
    ASSERT_TRUE(phone_.send(request("0201", 2)));
    EXPECT_EQ(song_push(phone_.until([](const std::string &f) {
                  return is_song_push(f) && song_push(f).name != "Amber";
              }, k_event_bound)).name,
              "Long Road");
    EXPECT_TRUE(hears(250));

    // the playing song becomes a favourite and leaves the favourites again
    ASSERT_TRUE(phone_.send(request("0104", 1)));
    SongPush loved = song_push(phone_.until(
        [](const std::string &f) { return is_song_push(f) && song_push(f).love == "true"; }, k_event_bound));
    EXPECT_EQ(loved.name, "Long Road");
    EXPECT_EQ(loved.love, "true");
    Page favourites = browse("0415", k_my_love);
    EXPECT_EQ(favourites.total, 1);
    EXPECT_EQ(values(favourites, "songName"), std::multiset<std::string>{"Long Road"});
    EXPECT_EQ(values(favourites, "songId"), std::multiset<std::string>{std::to_string(p.id)});
    ASSERT_TRUE(phone_.send(request("0104", 0)));
    SongPush unloved = song_push(phone_.until(
        [](const std::string &f) { return is_song_push(f) && song_push(f).love == "false"; }, k_event_bound));
    EXPECT_EQ(unloved.name, "Long Road");
    EXPECT_EQ(unloved.love, "false");
    EXPECT_EQ(phone_.ask(request("0415", 0, k_my_love), "a415"), "a415000c0000[]");
    // (the panel's copy may come a moment after the phone's answer)
    std::vector<std::string> ui;
    wait_for([&] {
        ui = inbox_->texts(MQ_FLAG_CMD_TEXT);
        return std::count(ui.begin(), ui.end(), "a60b000C0000") > 0;
    });
    EXPECT_EQ(std::count(ui.begin(), ui.end(), "a60b000C0001"), 1);
    EXPECT_EQ(std::count(ui.begin(), ui.end(), "a60b000C0000"), 1);
}

/* What the daemon writes to the output is the FLAC file's decode exactly,
 * with silence before and after it: the same bytes on every build of the
 * box's firmware (the cross build runs this too). */
TEST_F(PhonePlays, AFlacReachesTheOutputByteForByte)
{
    ASSERT_EQ(rescan(), static_cast<long>(std::size(k_tracks)));
    set_mode(4); // single once: the song plays, then nothing
    play(0, 3, "Night", "Halo");
    EXPECT_TRUE(hears(track("Halo").hz));
    ends_without_a_start();
    // the analogue output takes stereo 24-bit samples; the 16-bit source's
    // samples are their top 16 bits, as in FFmpeg's 32-bit decode
    ASSERT_EQ(capture_.frame_bytes(), 6u) << "stereo, 24-bit samples";
    EXPECT_EQ(capture_.rate(), 44100);
    const std::string played = capture_.data();
    std::string widened;
    for (size_t i = 0; i + 3 <= played.size(); i += 3) {
        widened += '\0';
        widened.append(played, i, 3);
    }
    const std::vector<Frame> ref = frames_of(ffmpeg_s32le(g_disk_dir + "/Various/Halo.flac"));
    ASSERT_FALSE(ref.empty());
    EXPECT_EQ(expect_zero_padded(frames_of(widened), ref), "");
}

TEST_F(PhonePlays, TrackEndsFollowThePlayModeAndSkipAMissingFile)
{
    ASSERT_EQ(rescan(), static_cast<long>(std::size(k_tracks)));
    ASSERT_TRUE(fs::remove(box_.path("/tmp/udisk0/") + k_gone_file));

    // the album "Morning" holds Amber, Birch and Cedar in this order
    struct Case {
        const char *name;
        int mode;
        long from;                      /* index in the album */
        std::vector<std::string> plays; /* the starts that follow, the first included */
        bool stops;                     /* then nothing more starts */
    } cases[] = {
        {"list loop wraps", 3, 2, {"Cedar", "Amber"}, false},
        {"list once stops at the end", 0, 1, {"Birch", "Cedar"}, true},
        {"single loop", 2, 0, {"Amber", "Amber"}, false},
        {"single once", 4, 1, {"Birch"}, true},
        {"random", 1, 0, {"Amber", "*", "*"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_mode(c.mode);
        std::set<std::string> random_seen;
        for (size_t i = 0; i < c.plays.size(); i++) {
            SongPush p = i == 0 ? play(c.from, 3, "Morning", c.plays[0]) : song_push(phone_.song(k_event_bound));
            if (c.plays[i] == "*") {
                EXPECT_TRUE(p.name == "Birch" || p.name == "Cedar") << p.name;
            } else {
                EXPECT_EQ(p.name, c.plays[i]) << "start " << i;
            }
            random_seen.insert(p.name);
            if (!p.name.empty()) {
                EXPECT_TRUE(hears(track(p.name).hz)) << p.name;
            }
        }
        if (c.mode == 1) {
            EXPECT_EQ(random_seen.size(), 3u) << "the random order plays each song once";
        }
        if (c.stops) {
            ends_without_a_start();
        } else {
            pause();
        }
    }

    // the artist "Beta" in list loop: the missing file between Ember and
    // Grove is shown, reported as gone, and skipped
    set_mode(3);
    play(0, 2, "Beta", "Ember");
    EXPECT_TRUE(hears(track("Ember").hz));
    SongPush gone = song_push(phone_.song(k_event_bound));
    EXPECT_EQ(gone.name, k_gone_title);
    EXPECT_EQ(gone.state, 2);
    EXPECT_EQ(gone.duration, 0);
    EXPECT_EQ(phone_.until("a60a"), "a60a000C0001");
    EXPECT_EQ(song_push(phone_.song(k_event_bound)).name, "Grove");
    EXPECT_TRUE(hears(track("Grove").hz));
}

/* A pause that lands on a track's end, where the play thread ends the track
 * and the sequencer starts the next (here, in single loop, the same one
 * again): the phone is told the box paused, and then nothing plays. The
 * pauses are placed from a little before to a little after the end, timed
 * by the box's own spacing of two starts. */
TEST_F(PhonePlays, APauseAtATracksEndHolds)
{
    ASSERT_EQ(rescan(), static_cast<long>(std::size(k_tracks)));
    set_mode(2);
    play(0, 3, "Morning", "Amber");
    const auto first = Clock::now();
    ASSERT_EQ(song_push(phone_.song(k_event_bound)).name, "Amber");
    const auto length = Clock::now() - first;

    for (auto offset : {-150ms, -60ms, -20ms, 0ms, 20ms, 60ms}) {
        SCOPED_TRACE("pause " + std::to_string(offset.count()) + " ms from the end");
        play(0, 3, "Morning", "Amber");
        std::this_thread::sleep_until(Clock::now() + length + offset);
        const size_t mark = pause();
        /* By the box's own log: after the pausing key no track was asked
         * for or started. */
        const std::string l = log();
        const size_t paused = l.find("data=0201000c0000", mark);
        ASSERT_NE(paused, std::string::npos);
        EXPECT_EQ(l.find("play_ctrl:", paused), std::string::npos) << "a track asked for after the pause";
        EXPECT_EQ(l.find("start_prepared_track] set player status 2", paused), std::string::npos)
            << "a track started after the pause";
    }
}

/* ---- a box root at an odd place of the host ------------------------------------ */

/* The box root at a long host folder with blanks in its name (about 150
 * characters): what the phone and the library see is the box's own paths,
 * so nothing of it may depend on where the root lies. */
std::string odd_root_template()
{
    std::string name = "tq58 odd box root with blanks";
    const size_t wanted = 150 - fs::temp_directory_path().string().size() - 1;
    while (name.size() + 7 < wanted)
        name += name.size() % 10 == 0 ? ' ' : 'o';
    return name + "-XXXXXX";
}

class PhonePlaysAtAnOddRoot : public PhonePlays {
protected:
    PhonePlaysAtAnOddRoot() : PhonePlays(odd_root_template()) {}
};

/* The raw row objects of a page's body, as the box wrote them. */
std::vector<std::string> raw_rows(const std::string &body)
{
    std::vector<std::string> rows;
    size_t at = body.find("{\"id\":");
    while (at != std::string::npos) {
        size_t next = body.find(",{\"id\":", at);
        rows.push_back(body.substr(at, (next == std::string::npos ? body.size() - 1 : next) - at));
        at = next == std::string::npos ? next : next + 1;
    }
    return rows;
}

TEST_F(PhonePlaysAtAnOddRoot, ThePhoneAndTheLibrarySeeOnlyBoxPaths)
{
    const std::string root = box_.root();
    ASSERT_GE(root.size(), 140u) << root;
    ASSERT_NE(root.find(' '), std::string::npos);
    // a folder of long names that takes several pages, a CUE sheet, and
    // links out of the mount root
    for (int i = 0; i < 16; i++) {
        char name[96];
        snprintf(name, sizeof name, "/tmp/udisk0/Long/%02d %s.flac", i, std::string(60, 'n').c_str());
        box_.write(name, "");
    }
    box_.mkdir("/tmp/udisk0/Cue");
    fs::copy_file(box_.path("/tmp/udisk0/Alpha/Morning/01 Amber.flac"),
                  box_.path("/tmp/udisk0/Cue/album.flac"));
    box_.write("/tmp/udisk0/Cue/album.cue",
               "PERFORMER \"Cue Artist\"\nTITLE \"Cue Album\"\nFILE \"album.flac\" WAVE\n"
               "  TRACK 01 AUDIO\n    TITLE \"First\"\n    INDEX 01 00:00:00\n"
               "  TRACK 02 AUDIO\n    TITLE \"Second\"\n    INDEX 01 00:01:00\n");
    fs::create_directory_symlink("../../usr/data", box_.path("/tmp/udisk0/out"));
    fs::create_directory_symlink(box_.path("/usr/data"), box_.path("/tmp/udisk0/host-out"));

    // the disk's tracks and the sheet's audio file
    const long n = static_cast<long>(std::size(k_tracks)) + 1;
    ASSERT_EQ(rescan(), n);

    // song.db holds box paths (read with the sqlite3 shell)
    const std::string paths = shell_output(
        "sqlite3 " + shell_quote(box_.path("/usr/data/zuvo/db/song.db")) + " 'SELECT PATH FROM SONG'");
    std::istringstream lines(paths);
    long rows = 0;
    for (std::string line; std::getline(lines, line); rows++)
        EXPECT_EQ(line.rfind("/tmp/udisk0/", 0), 0u) << line;
    EXPECT_EQ(rows, n);

    // the mount root and the folders carry box paths; each page of the long
    // folder holds as many rows as the box's own paths leave room for
    Page top = browse("0408", "mnt/");
    ASSERT_EQ(top.rows.size(), 1u);
    EXPECT_EQ(top.rows[0].at("filePath"), "/tmp/udisk0");
    std::vector<std::string> bodies;
    for (long offset = 0;;) {
        const std::string f = phone_.ask(request("0408", offset, "/tmp/udisk0/Long/"), "a408");
        ASSERT_GE(f.size(), 14u);
        const std::string body = f.substr(12);
        EXPECT_LE(body.size(), 948u);
        const std::vector<std::string> page = raw_rows(body);
        if (page.empty())
            break;
        bodies.push_back(body);
        offset += static_cast<long>(page.size());
    }
    ASSERT_GE(bodies.size(), 2u);
    long listed = 0;
    for (size_t i = 0; i < bodies.size(); i++) {
        const std::vector<std::string> page = raw_rows(bodies[i]);
        listed += static_cast<long>(page.size());
        for (const std::string &row : page)
            EXPECT_NE(row.find("\"filePath\":\"/tmp/udisk0/Long/"), std::string::npos) << row;
        if (i + 1 < bodies.size()) {
            const std::string next = raw_rows(bodies[i + 1]).front();
            EXPECT_GE(bodies[i].size() + 1 + next.size(), 948u) << "page " << i << " had room";
        }
    }
    EXPECT_EQ(listed, 16);

    // the CUE sheet's tracks stand in for its audio file
    Page cue = browse("0408", "/tmp/udisk0/Cue/");
    ASSERT_EQ(cue.rows.size(), 2u);
    for (const auto &row : cue.rows) {
        EXPECT_EQ(row.at("filePath"), "/tmp/udisk0/Cue/album.flac");
        EXPECT_EQ(row.at("isCue"), "true");
    }

    // a host path, a "../" and links out of the mount roots are refused: no
    // folder of the box, or an empty page
    EXPECT_EQ(phone_.ask(request("0408", 0, box_.path("/tmp/udisk0/Long/")), "a408", 1s), "");
    for (const char *out : {"/tmp/udisk0/../../usr/data/", "/tmp/udisk0/out/", "/tmp/udisk0/host-out/"})
        EXPECT_EQ(phone_.ask(request("0408", 0, out), "a408"), "a408000e0000[]") << out;

    // playing from a folder: the song push carries the box path, and the
    // output plays the file
    SongPush p = play(0, 4, "/tmp/udisk0/Alpha/Morning/", "Amber");
    EXPECT_EQ(p.path, "/tmp/udisk0/Alpha/Morning/01 Amber.flac");
    EXPECT_TRUE(hears(300));
    // a CUE track plays from its sheet's audio file
    SongPush c = play(1, 4, "/tmp/udisk0/Cue/", "Second");
    EXPECT_EQ(c.path, "/tmp/udisk0/Cue/album.flac");
    EXPECT_TRUE(hears(300));

    // a favourite, by its box path
    Page alpha = browse("0412", "Alpha");
    long cedar = 0;
    while (cedar < static_cast<long>(alpha.rows.size()) && alpha.rows[cedar].at("title") != "Cedar")
        cedar++;
    SongPush a = play(cedar, 2, "Alpha", "Cedar");
    EXPECT_EQ(a.path, "/tmp/udisk0/Alpha/Morning/03 Cedar.flac");
    ASSERT_TRUE(phone_.send(request("0104", 1)));
    EXPECT_NE(phone_.until([](const std::string &f) { return is_song_push(f) && song_push(f).love == "true"; },
                           k_event_bound),
              "");
    Page favourites = browse("0415", k_my_love);
    EXPECT_EQ(values(favourites, "songName"), std::multiset<std::string>{"Cedar"});
    EXPECT_EQ(shell_output("sqlite3 " + shell_quote(box_.path("/usr/data/zuvo/db/song.db")) +
                           " 'SELECT PATH FROM MY_LOVE'"),
              "/tmp/udisk0/Alpha/Morning/03 Cedar.flac\n");

    // nothing the phone received names the host's folder
    std::istringstream seen(phone_.seen());
    for (std::string line; std::getline(seen, line);) {
        if (line.rfind(">> ", 0) != 0) {
            EXPECT_EQ(line.find("tq58 odd"), std::string::npos) << line;
        }
    }
}

} // namespace
