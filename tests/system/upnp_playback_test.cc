/*
 * A control point plays music through the whole player daemon: tunecore in
 * the test's namespaces, in the DLNA work mode, on the box's end of a veth
 * link; busybox httpd serving FFmpeg-made files, SOAP by curl and the test
 * control point in the peer's namespace. What the box played is the test
 * ALSA configuration's WAV file of its default output (S/PDIF, packed
 * 24-bit samples), paced in real time and followed as it grows (each new
 * track rewrites it).
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_compare.h"
#include "box_root.h"
#include "control_test_util.h"
#include "http_test_server.h"
#include "media_server.h"
#include "mq_transport.h"
#include "renderer_net_util.h"
#include "tunecore_box.h"
#include "upnp_net.h"
#include "wait_for.h"
#include "run_command.h"

namespace {

/* Joins the threads a case started, also when a failed step ends it early. */
struct JoinAtEnd {
    std::vector<std::thread> &threads;
    ~JoinAtEnd()
    {
        for (auto &t : threads)
            if (t.joinable())
                t.join();
    }
};

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int k_dlna_mode = 4;

/* Packed 24-bit stereo frames as 32-bit ones. */
std::vector<Frame> frames24(const std::string &bytes)
{
    std::vector<Frame> out(bytes.size() / 6);
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    for (size_t i = 0; i < out.size(); i++, p += 6) {
        uint32_t l = (uint32_t{p[0]} << 8) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 24);
        uint32_t r = (uint32_t{p[3]} << 8) | (uint32_t{p[4]} << 16) | (uint32_t{p[5]} << 24);
        out[i] = Frame{l} | (Frame{r} << 32);
    }
    return out;
}

/* FFmpeg's decode as the 24-bit output carries it. */
std::vector<Frame> ref24(const std::string &file)
{
    std::vector<Frame> ref = ffmpeg_frames(file, 2);
    for (Frame &f : ref)
        f &= 0xFFFFFF00FFFFFF00ull;
    return ref;
}

/* The output's WAV file followed as it grows: one segment per
 * configuration of the device (the file is opened again and truncated at
 * each). The file is read through one descriptor held open, and a new
 * configuration is known from the writer's open, which a watch on the
 * folder reports: a new segment begins however late the follower looks,
 * also when the new file has grown past the old one's length by then. */
class CaptureTail {
public:
    explicit CaptureTail(std::string file) : file_(std::move(file))
    {
        const size_t slash = file_.rfind('/');
        name_ = file_.substr(slash + 1);
        watch_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch_fd_ >= 0)
            inotify_add_watch(watch_fd_, file_.substr(0, slash).c_str(), IN_OPEN);
        thread_ = std::thread([this] { run(); });
    }
    ~CaptureTail()
    {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0)
            close(fd_);
        if (watch_fd_ >= 0)
            close(watch_fd_);
    }
    /* Forgets what was captured so far. */
    void clear()
    {
        std::lock_guard<std::mutex> lock(lock_);
        segments_.assign(1, {});
    }
    /* The data of every segment since the last clear (headers dropped). */
    std::vector<std::string> segments() const
    {
        std::lock_guard<std::mutex> lock(lock_);
        std::vector<std::string> out;
        for (const auto &s : segments_)
            if (!s.empty())
                out.push_back(s);
        return out;
    }
    /* Every frame since the last clear, segments joined. */
    std::vector<Frame> frames() const
    {
        std::string all;
        for (const auto &s : segments())
            all += s;
        return frames24(all);
    }

private:
    /* True when the writer opened the file since the last call (the
     * follower's own open is not counted: it opens the file once). */
    bool reopened()
    {
        bool opened = false;
        alignas(inotify_event) char ev[4096];
        ssize_t n;
        while (watch_fd_ >= 0 && (n = read(watch_fd_, ev, sizeof ev)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(ev + at);
                if ((e->mask & IN_OPEN) && e->len > 0 && name_ == e->name)
                    opened = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return opened;
    }
    void run()
    {
        std::vector<char> buf(1 << 16);
        while (!stop_) {
            if (fd_ < 0) {
                fd_ = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
                reopened(); /* this open, and the writer's first */
            }
            struct stat st {};
            if (fd_ >= 0 && fstat(fd_, &st) == 0) {
                std::lock_guard<std::mutex> lock(lock_);
                if (reopened() || static_cast<size_t>(st.st_size) < offset_) {
                    offset_ = 0;
                    segments_.emplace_back();
                }
                ssize_t n;
                while ((n = pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset_))) > 0)
                    append(buf.data(), static_cast<size_t>(n));
            }
            std::this_thread::sleep_for(2ms);
        }
    }
    /* With lock_ held: bytes at offset_ of the file. */
    void append(const char *p, size_t n)
    {
        size_t at = offset_;
        offset_ += n;
        if (at < 44) { /* the WAV header */
            size_t skip = std::min(n, 44 - at);
            p += skip;
            n -= skip;
        }
        if (segments_.empty())
            segments_.emplace_back();
        segments_.back().append(p, n);
    }

    std::string file_, name_;
    int watch_fd_ = -1, fd_ = -1;
    mutable std::mutex lock_;
    std::vector<std::string> segments_{1};
    size_t offset_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool loud(Frame f)
{
    return f != 0;
}

/* Where the whole of ref (its silent lead and tail aside) lies in capture
 * at or after `from`: the index just after it, or -1. */
long find_whole(const std::vector<Frame> &capture, const std::vector<Frame> &ref, size_t from)
{
    auto rb = std::find_if(ref.begin(), ref.end(), loud);
    auto re = std::find_if(ref.rbegin(), ref.rend(), loud).base();
    if (rb >= re)
        return -1;
    auto at = std::search(capture.begin() + static_cast<long>(std::min(from, capture.size())),
                          capture.end(), rb, re);
    if (at == capture.end())
        return -1;
    return static_cast<long>(at - capture.begin()) + (re - rb);
}

/* The peak sample of a capture. */
int64_t peak(const std::vector<Frame> &frames)
{
    int64_t p = 0;
    for (Frame f : frames)
        for (int ch = 0; ch < 2; ch++) {
            auto s = static_cast<int32_t>(static_cast<uint32_t>(f >> (32 * ch)));
            p = std::max<int64_t>(p, std::llabs(static_cast<long long>(s)));
        }
    return p;
}

/* Whether the capture's sound is one unbroken stretch of ref: its first
 * loud frames found in ref, and every frame after them equal to ref's
 * from there (the capture may end early). */
bool unbroken_stretch(const std::vector<Frame> &cap, const std::vector<Frame> &ref, long *at = nullptr)
{
    auto first = std::find_if(cap.begin(), cap.end(), loud);
    if (cap.end() - first < 4410)
        return false;
    auto in_ref = std::search(ref.begin(), ref.end(), first, first + 4410);
    if (in_ref == ref.end())
        return false;
    if (at)
        *at = in_ref - ref.begin();
    const long n = std::min(cap.end() - first, ref.end() - in_ref);
    return std::equal(first, first + n, in_ref);
}

/* Whether a capture begins (its silent lead aside) with ref's start. */
bool starts_with_start(const std::vector<Frame> &cap, const std::vector<Frame> &ref, size_t frames)
{
    auto first = std::find_if(cap.begin(), cap.end(), loud);
    auto ref_first = std::find_if(ref.begin(), ref.end(), loud);
    if (static_cast<size_t>(cap.end() - first) < frames || static_cast<size_t>(ref.end() - ref_first) < frames)
        return false;
    return std::equal(first, first + static_cast<long>(frames), ref_first);
}

/* A number of tries from the environment (for runs by hand), else dflt. */
int tries_from_env(const char *name, int dflt)
{
    const char *v = getenv(name);
    return v && atoi(v) > 0 ? atoi(v) : dflt;
}

struct Fixture {
    const char *name;
    const char *make; /* ffmpeg arguments before the output */
    int rate;
};

const Fixture k_files[] = {
    {"tone-44100-16.flac",
     "-f lavfi -i aevalsrc='0.5*sin(2*PI*(300+40*t)*t)|0.4*sin(2*PI*(500+30*t)*t)':s=44100:d=3 "
     "-c:a flac -sample_fmt s16",
     44100},
    {"tone-96000-24.flac",
     "-f lavfi -i aevalsrc='0.5*sin(2*PI*(700+40*t)*t)|0.4*sin(2*PI*(900+30*t)*t)':s=96000:d=3 "
     "-c:a flac -sample_fmt s32 -bits_per_raw_sample 24",
     96000},
    {"tone-44100.mp3",
     "-f lavfi -i aevalsrc='0.5*sin(2*PI*(400+50*t)*t)|0.4*sin(2*PI*(600+20*t)*t)':s=44100:d=3 "
     "-c:a libmp3lame -b:a 192k",
     44100},
    {"long-44100-16.flac",
     "-f lavfi -i aevalsrc='0.5*sin(2*PI*(200+15*t)*t)|0.4*sin(2*PI*(250+12*t)*t)':s=44100:d=23 "
     "-c:a flac -sample_fmt s16",
     44100},
    {"other-44100-16.flac",
     "-f lavfi -i aevalsrc='0.3*sin(2*PI*(800+10*t)*t)|0.3*sin(2*PI*(820+10*t)*t)':s=44100:d=3 "
     "-c:a flac -sample_fmt s16",
     44100},
};

class UpnpPlayback : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_ = new Suite();
    }
    static void TearDownTestSuite()
    {
        delete s_;
        s_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_->ready) << s_->daemon.log();
        s_->soap(k_avt_urls, "Stop", {{"InstanceID", "0"}});
        wait_state("STOPPED");
        s_->soap(k_rcs_urls, "SetMute",
                 {{"InstanceID", "0"}, {"Channel", "Master"}, {"DesiredMute", "0"}});
        s_->soap(k_rcs_urls, "SetVolume",
                 {{"InstanceID", "0"}, {"Channel", "Master"}, {"DesiredVolume", "100"}});
    }

    struct Suite {
        Suite() : tools(net, box.path("/tmp"))
        {
            box.mkdir("/tmp/media");
            box.mkdir("/tmp/alsa");
            install_icons(box);
            std::string cmds;
            for (const Fixture &f : k_files)
                cmds += "ffmpeg -nostdin -v error -y " + std::string(f.make) + " " +
                        shell_quote(box.path("/tmp/media/") + f.name) + " & ";
            run_shell(cmds + "wait");
            box.write("/tmp/media/notes.txt", "not audio at all\n");
            media = std::make_unique<MediaServer>(box.path("/tmp/media"), UpnpTestNet::k_peer_ip,
                                                  8000, &net);
            setenv("TQ58_ALSA_OUT", box.path("/tmp/alsa").c_str(), 1);
            setenv("TQ58_PCM_PACE", "1", 1);
            daemon.store_work_mode(k_dlna_mode);
            tail = std::make_unique<CaptureTail>(box.path("/tmp/alsa/hw-0-4.wav"));
            ready = net.ok() && media->ok() && daemon.start() && daemon.open_mode("DLNA") &&
                    tools.wait_renderer_up();
        }
        ~Suite()
        {
            daemon.kill_now();
            unsetenv("TQ58_PCM_PACE");
            unsetenv("TQ58_ALSA_OUT");
        }
        SoapReply soap(const ServiceUrls &svc, const std::string &action, const Args &args) const
        {
            return tools.soap(svc, action, args);
        }
        std::string url(const std::string &name) const { return media->url(name); }
        std::string file(const std::string &name) const { return box.path("/tmp/media/" + name); }

        BoxRoot box;
        UpnpTestNet net;
        UiInbox ui;
        PeerTools tools;
        std::unique_ptr<MediaServer> media;
        TunecoreBox daemon{box, false};
        std::unique_ptr<CaptureTail> tail;
        bool ready = false;
    };

    static SoapReply soap(const ServiceUrls &svc, const std::string &action, const Args &args)
    {
        return s_->soap(svc, action, args);
    }
    static SoapReply set_uri(const std::string &uri)
    {
        return soap(k_avt_urls, "SetAVTransportURI",
                    {{"InstanceID", "0"}, {"CurrentURI", uri}, {"CurrentURIMetaData", ""}});
    }
    static SoapReply play() { return soap(k_avt_urls, "Play", {{"InstanceID", "0"}, {"Speed", "1"}}); }
    static std::string state()
    {
        return soap(k_avt_urls, "GetTransportInfo", {{"InstanceID", "0"}}).get("CurrentTransportState");
    }
    static bool wait_state(const std::string &want, int timeout_ms = 20000)
    {
        return eventually([&] { return state() == want; }, std::chrono::milliseconds(timeout_ms));
    }
    /* RelTime of GetPositionInfo in seconds. */
    static int position()
    {
        std::string t = soap(k_avt_urls, "GetPositionInfo", {{"InstanceID", "0"}}).get("RelTime");
        int h = 0, m = 0, s = 0;
        if (sscanf(t.c_str(), "%d:%d:%d", &h, &m, &s) != 3)
            return -1;
        return h * 3600 + m * 60 + s;
    }
    /* The end of the daemon's log. */
    static std::string log_tail()
    {
        std::string log = s_->daemon.log();
        return log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }
    /* Plays a file to its end from the start, the capture cleared first. */
    static void play_whole(const std::string &name)
    {
        s_->tail->clear();
        ASSERT_EQ(set_uri(s_->url(name)).http, 200);
        ASSERT_EQ(play().http, 200);
        ASSERT_TRUE(wait_state("PLAYING"));
        ASSERT_TRUE(wait_state("STOPPED", 30000));
    }
    /* What one whole play of a file put into the capture gets wrong ("" when
     * nothing): its samples, zero-padded, and under a second of silence before
     * them. */
    static std::string played_whole_wrong(const std::string &name, int rate)
    {
        std::vector<Frame> ref = ref24(s_->file(name));
        if (ref.empty())
            return "no reference decode of " + name;
        std::vector<std::string> segs;
        if (!eventually([&] { return !(segs = s_->tail->segments()).empty(); }, 5000ms))
            return "nothing captured";
        size_t lead = 0;
        std::string wrong = expect_zero_padded(frames24(segs.back()), ref, &lead);
        if (wrong.empty() && lead >= static_cast<size_t>(rate))
            wrong = "a start silence of " + std::to_string(lead) + " frames, a second or more";
        return wrong;
    }

    static long rest_with_large_metadata(const std::function<void()> &then = {});

    static Suite *s_;
};

UpnpPlayback::Suite *UpnpPlayback::s_ = nullptr;

TEST_F(UpnpPlayback, EachFormatPlaysWholeWithItsStatus)
{
    for (const char *name : {"tone-44100-16.flac", "tone-96000-24.flac", "tone-44100.mp3"}) {
        SCOPED_TRACE(name);
        const int rate = name[5] == '9' ? 96000 : 44100;
        /* The output is paced by the wall clock, as a device plays: a
         * machine too busy to feed it in time may play a gap. Such a play
         * is played once more, and the test says so. */
        size_t ui_from = s_->ui.size();
        play_whole(name);
        if (HasFatalFailure())
            return;
        std::string wrong = played_whole_wrong(name, rate);
        if (!wrong.empty()) {
            std::cout << "[ RETRY    ] " << name << " played once more, the first capture: " << wrong << "\n";
            ui_from = s_->ui.size();
            play_whole(name);
            if (HasFatalFailure())
                return;
            wrong = played_whole_wrong(name, rate);
        }
        EXPECT_EQ(wrong, "") << log_tail();
        auto texts = s_->ui.texts(MQ_FLAG_PLAY_STATUS, ui_from);
        const std::string started = "status=1,sample=" + std::to_string(rate) + ",dsd=0,mqa=0,bt_code=0";
        EXPECT_NE(std::find(texts.begin(), texts.end(), started), texts.end()) << started;
        EXPECT_TRUE(eventually(
            [&] {
                auto t = s_->ui.texts(MQ_FLAG_PLAY_STATUS, ui_from);
                return !t.empty() && t.back().rfind("status=0,", 0) == 0;
            },
            5000ms));
    }
}

TEST_F(UpnpPlayback, PauseSeekStopAndPlayAgain)
{
    const std::string name = "long-44100-16.flac";
    std::vector<Frame> ref = ref24(s_->file(name));
    ASSERT_FALSE(ref.empty());
    Subscriber events(s_->tools, k_avt_urls);
    ASSERT_TRUE(events.ok());
    s_->tail->clear();
    ASSERT_EQ(set_uri(s_->url(name)).http, 200);
    ASSERT_EQ(play().http, 200);
    ASSERT_TRUE(wait_state("PLAYING"));
    ASSERT_TRUE(eventually([] { return position() >= 1; }, 10000ms));

    /* Pause holds the position; Play goes on. */
    ASSERT_EQ(soap(k_avt_urls, "Pause", {{"InstanceID", "0"}}).http, 200);
    ASSERT_TRUE(wait_state("PAUSED_PLAYBACK"));
    int held = position();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(position(), held);
    ASSERT_EQ(play().http, 200);
    ASSERT_TRUE(wait_state("PLAYING"));
    EXPECT_TRUE(eventually([&] { return position() > held; }, 5000ms));

    /* Seek to 20 s: the capture goes on from there to the end. */
    SoapReply seek = soap(k_avt_urls, "Seek", {{"InstanceID", "0"}, {"Unit", "REL_TIME"}, {"Target", "0:00:20"}});
    ASSERT_EQ(seek.http, 200) << seek.body;
    ASSERT_TRUE(wait_state("STOPPED", 20000));
    std::vector<Frame> cap = s_->tail->frames();
    auto last = std::find_if(cap.rbegin(), cap.rend(), loud);
    auto ref_last = std::find_if(ref.rbegin(), ref.rend(), loud);
    ASSERT_NE(last, cap.rend());
    size_t matched = 0;
    while (last + static_cast<long>(matched) != cap.rend() &&
           ref_last + static_cast<long>(matched) != ref.rend() &&
           *(last + static_cast<long>(matched)) == *(ref_last + static_cast<long>(matched)))
        matched++;
    const long from = static_cast<long>(ref.rend() - ref_last) - static_cast<long>(matched);
    EXPECT_NEAR(from, 20 * 44100, 4410) << "the capture's last stretch starts at ref frame " << from;

    /* Stop: silence, nothing else starts, STOPPED is evented. */
    ASSERT_EQ(set_uri(s_->url(name)).http, 200);
    ASSERT_EQ(play().http, 200);
    ASSERT_TRUE(wait_state("PLAYING"));
    ASSERT_TRUE(eventually([] { return position() >= 1; }, 10000ms));
    const size_t opens = count_of(s_->daemon.log(), "start_dlna ok");
    const size_t ev_from = events.count();
    ASSERT_EQ(soap(k_avt_urls, "Stop", {{"InstanceID", "0"}}).http, 200);
    EXPECT_TRUE(eventually(
        [&] {
            auto ev = events.events();
            for (size_t i = ev_from; i < ev.size(); i++)
                if (ev[i].find("TransportState val=\"STOPPED\"") != std::string::npos)
                    return true;
            return false;
        },
        10000ms));
    std::this_thread::sleep_for(300ms);
    s_->tail->clear();
    std::this_thread::sleep_for(1500ms);
    std::vector<Frame> after = s_->tail->frames();
    EXPECT_EQ(std::find_if(after.begin(), after.end(), loud), after.end()) << "sound after Stop";
    EXPECT_EQ(count_of(s_->daemon.log(), "start_dlna ok"), opens) << "nothing else started";
    EXPECT_EQ(state(), "STOPPED");

    /* Play after Stop plays the file again from its start. */
    s_->tail->clear();
    ASSERT_EQ(play().http, 200);
    ASSERT_TRUE(wait_state("PLAYING"));
    ASSERT_TRUE(eventually([] { return position() >= 2; }, 10000ms));
    ASSERT_EQ(soap(k_avt_urls, "Stop", {{"InstanceID", "0"}}).http, 200);
    std::vector<Frame> again = s_->tail->frames();
    auto first = std::find_if(again.begin(), again.end(), loud);
    auto ref_first = std::find_if(ref.begin(), ref.end(), loud);
    ASSERT_NE(first, again.end());
    const size_t n = std::min<size_t>(44100, static_cast<size_t>(again.end() - first));
    long at = -1;
    const bool unbroken = unbroken_stretch(again, ref, &at);
    EXPECT_TRUE(std::equal(first, first + static_cast<long>(n), ref_first))
        << "from the start (the capture's sound starts at ref frame " << at
        << (unbroken ? " and runs on unbroken" : " and breaks off") << ", in "
        << s_->tail->segments().size() << " segment(s))";
}

TEST_F(UpnpPlayback, NextUrisPlayInTurnWithoutASkip)
{
    const std::vector<std::string> names = {"tone-44100-16.flac", "tone-44100.mp3", "other-44100-16.flac"};
    s_->tail->clear();
    std::string cmd = tool_python("upnp_control_point.py") + " " + UpnpTestNet::k_peer_iface + " chain 40";
    for (const auto &n : names)
        cmd += " " + s_->url(n);
    std::string out = s_->net.output(cmd);
    EXPECT_NE(out.find("\"subscribed\": true"), std::string::npos) << out;
    /* The MP3 became current, PLAYING, by a LastChange; so did the third. */
    for (size_t i = 1; i < names.size(); i++)
        EXPECT_NE(out.find("\"uri\": \"" + s_->url(names[i]) + "\", \"state\": \"PLAYING\""),
                  std::string::npos)
            << names[i] << "\n" << out;
    EXPECT_NE(out.find("\"uri\": \"" + s_->url(names.back()) + "\", \"state\": \"STOPPED\""),
              std::string::npos)
        << out;
    ASSERT_TRUE(wait_state("STOPPED"));
    std::vector<Frame> cap = s_->tail->frames();
    size_t at = 0;
    for (const auto &n : names) {
        long next = find_whole(cap, ref24(s_->file(n)), at);
        ASSERT_GE(next, 0) << n << " is not whole in the capture, after frame " << at;
        at = static_cast<size_t>(next);
    }
}

TEST_F(UpnpPlayback, RefusedAndFailingUrls)
{
    size_t from = s_->daemon.log_size();
    for (const std::string &uri : {"file://" + s_->file("tone-44100-16.flac"), s_->file("tone-44100-16.flac"),
                                   std::string("https://198.51.100.1:8000/tone-44100-16.flac")}) {
        SoapReply r = set_uri(uri);
        EXPECT_EQ(r.code, 716) << uri << "\n" << r.body;
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count_of(s_->daemon.log(), "start_dlna\n", from), 0u) << "nothing was opened";

    /* A 404, a text file, an address where nobody answers: SOAP answers at
     * once and keeps answering while the engine tries, and nothing plays.
     * "At once" is under the engine's 5 s network timeout, which a SOAP call
     * held up by the open would take at least (a curl started on a crowded
     * machine alone can take more than a second). */
    constexpr auto at_once = 4s;
    for (const std::string &uri : {s_->url("missing.flac"), s_->url("notes.txt"),
                                   std::string("http://198.51.100.77:8000/tone.flac")}) {
        SCOPED_TRACE(uri);
        from = s_->daemon.log_size();
        auto t0 = Clock::now();
        EXPECT_EQ(set_uri(uri).http, 200);
        EXPECT_LT(Clock::now() - t0, at_once);
        ASSERT_TRUE(s_->daemon.wait_log("start_dlna\n", 1, from, k_event_bound));
        for (int i = 0; i < 3; i++) {
            auto t1 = Clock::now();
            EXPECT_GE(position(), 0);
            EXPECT_LT(Clock::now() - t1, at_once);
        }
        EXPECT_TRUE(eventually(
            [&] { return count_of(s_->daemon.log(), "error!\n", from) > 0; }, 30000ms))
            << s_->daemon.log().substr(from);
        EXPECT_EQ(count_of(s_->daemon.log(), "start_dlna ok", from), 0u);
    }
}

TEST_F(UpnpPlayback, VolumeAndMuteBothWays)
{
    Subscriber rcs(s_->tools, k_rcs_urls);
    ASSERT_TRUE(rcs.ok());
    const size_t ui_from = s_->ui.size();
    ASSERT_EQ(soap(k_rcs_urls, "SetVolume",
                   {{"InstanceID", "0"}, {"Channel", "Master"}, {"DesiredVolume", "30"}})
                  .http,
              200);
    ASSERT_TRUE(eventually(
        [&] {
            auto t = s_->ui.texts(MQ_FLAG_VOLUME, ui_from);
            return std::any_of(t.begin(), t.end(),
                               [](const std::string &x) { return x.rfind("30", 0) == 0; });
        },
        5000ms));

    /* The level follows the gain: quieter at 30, silent when muted, back
     * when unmuted. */
    const std::string name = "long-44100-16.flac";
    s_->tail->clear();
    ASSERT_EQ(set_uri(s_->url(name)).http, 200);
    ASSERT_EQ(play().http, 200);
    ASSERT_TRUE(wait_state("PLAYING"));
    ASSERT_TRUE(eventually([] { return position() >= 2; }, 10000ms));
    int64_t at30 = peak(s_->tail->frames());
    int64_t full = peak(ref24(s_->file(name)));
    EXPECT_GT(at30, 0);
    EXPECT_LT(at30, full / 2);
    ASSERT_EQ(soap(k_rcs_urls, "SetMute", {{"InstanceID", "0"}, {"Channel", "Master"}, {"DesiredMute", "1"}})
                  .http,
              200);
    std::this_thread::sleep_for(500ms);
    s_->tail->clear();
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(peak(s_->tail->frames()), 0) << "muted";
    ASSERT_EQ(soap(k_rcs_urls, "SetMute", {{"InstanceID", "0"}, {"Channel", "Master"}, {"DesiredMute", "0"}})
                  .http,
              200);
    std::this_thread::sleep_for(500ms);
    s_->tail->clear();
    std::this_thread::sleep_for(1000ms);
    EXPECT_GT(peak(s_->tail->frames()), 0) << "unmuted";
    soap(k_avt_urls, "Stop", {{"InstanceID", "0"}});

    /* A volume step of the box (muted from the control point first)
     * reaches the control point, and the step clears the mute. */
    ASSERT_EQ(soap(k_rcs_urls, "SetMute", {{"InstanceID", "0"}, {"Channel", "Master"}, {"DesiredMute", "1"}})
                  .http,
              200);
    ASSERT_TRUE(eventually(
        [&] { return rcs.count() > 0 && rcs.events().back().find("<Mute val=\"1\"") != std::string::npos; },
        10000ms));
    const size_t ev_from = rcs.count();
    ASSERT_EQ(send_mq_msg(MQ_PLAYER, nullptr, MQ_FLAG_VOLUME_UP), 0);
    EXPECT_TRUE(eventually(
        [&] {
            auto ev = rcs.events();
            bool volume = false, mute = false;
            for (size_t i = ev_from; i < ev.size(); i++) {
                volume = volume || (ev[i].find("<Volume val=\"31\"") != std::string::npos &&
                                    ev[i].find("<VolumeDB val=") != std::string::npos);
                mute = mute || ev[i].find("<Mute val=\"0\"") != std::string::npos;
            }
            return volume && mute;
        },
        10000ms))
        << [&] {
               std::string all;
               for (const auto &e : rcs.events())
                   all += e + "\n";
               return all;
           }() << log_tail();
}

TEST_F(UpnpPlayback, OfThreeQuickUrisOnlyTheLastPlays)
{
    const std::vector<std::string> names = {"tone-96000-24.flac", "tone-44100.mp3", "other-44100-16.flac"};
    s_->tail->clear();
    /* Back to back from one curl of the peer. */
    std::string cmd = "/usr/bin/curl -s"; /* the real one: tests/bin has the box's */
    for (size_t i = 0; i < names.size(); i++)
        cmd += std::string(i ? " --next" : "") +
               " -o /dev/null -H 'Content-Type: text/xml; charset=\"utf-8\"' "
               "-H 'SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#SetAVTransportURI\"' "
               "--data-binary '<?xml version=\"1.0\"?><s:Envelope "
               "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
               "<u:SetAVTransportURI xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
               "<InstanceID>0</InstanceID><CurrentURI>" + s_->url(names[i]) +
               "</CurrentURI><CurrentURIMetaData></CurrentURIMetaData></u:SetAVTransportURI>"
               "</s:Body></s:Envelope>' " + renderer_base() + k_avt_urls.control;
    ASSERT_EQ(s_->net.run(cmd), 0);
    ASSERT_EQ(play().http, 200);
    ASSERT_TRUE(wait_state("PLAYING"));
    ASSERT_TRUE(wait_state("STOPPED", 30000));
    std::vector<Frame> cap = s_->tail->frames();
    EXPECT_GE(find_whole(cap, ref24(s_->file(names[2])), 0), 0) << "the last plays whole";
    for (size_t i = 0; i < 2; i++) {
        /* Not even its first 50 ms. */
        std::vector<Frame> ref = ref24(s_->file(names[i]));
        auto first = std::find_if(ref.begin(), ref.end(), loud);
        const long n = names[i].find("96000") != std::string::npos ? 4800 : 2205;
        ASSERT_LE(first + n, ref.end());
        EXPECT_EQ(std::search(cap.begin(), cap.end(), first, first + n), cap.end())
            << names[i] << " was heard";
    }
}

/* Stop sent 0, 5 and 10 ms after the LastChange that makes the next URI
 * current, while its open is under way: silence from the Stop's answer on,
 * STOPPED, and Play starts the current URI from its start. */
TEST_F(UpnpPlayback, StopRacingTheHandOverEndsInSilence)
{
    const int tries = tries_from_env("TQ58_STOP_RACE_TRIES", 1);
    const std::vector<Frame> ref_b = ref24(s_->file("other-44100-16.flac"));
    int silent = 0, total = 0;
    for (int delay : {0, 5, 10})
        for (int i = 0; i < tries; i++) {
            SCOPED_TRACE("Stop " + std::to_string(delay) + " ms after the change, try " + std::to_string(i));
            total++;
            std::string out = s_->net.output(
                tool_python("upnp_timed_peer.py") + " race " + UpnpTestNet::k_box_ip + " 49494 " +
                UpnpTestNet::k_peer_ip + " " + std::to_string(delay) + " " +
                s_->url("tone-44100-16.flac") + " " + s_->url("other-44100-16.flac"));
            s_->tail->clear();
            ASSERT_NE(out.find("\"event\": true"), std::string::npos) << out << log_tail();
            EXPECT_NE(out.find("\"http\": 200"), std::string::npos) << out;
            std::printf("stop race: delay %d ms: %s", delay, out.c_str());
            EXPECT_EQ(state(), "STOPPED") << out;
            /* Longer than an open takes here: a stream that started would
             * be heard. */
            std::this_thread::sleep_for(1500ms);
            std::vector<Frame> after = s_->tail->frames();
            bool quiet = std::find_if(after.begin(), after.end(), loud) == after.end();
            EXPECT_TRUE(quiet) << "sound after the Stop's answer\n" << out << log_tail();
            silent += quiet ? 1 : 0;
            EXPECT_EQ(state(), "STOPPED");

            s_->tail->clear();
            ASSERT_EQ(play().http, 200);
            ASSERT_TRUE(wait_state("PLAYING"));
            ASSERT_TRUE(eventually([] { return s_->tail->frames().size() > 44100; }, 10000ms));
            long at = -1;
            std::vector<Frame> cap = s_->tail->frames();
            unbroken_stretch(cap, ref_b, &at);
            EXPECT_TRUE(starts_with_start(cap, ref_b, 22050))
                << "the current URI from 0:00; the capture is at frame " << at << " of it, "
                << cap.size() << " frames, first loud " << (std::find_if(cap.begin(), cap.end(), loud) - cap.begin())
                << log_tail();
            ASSERT_EQ(soap(k_avt_urls, "Stop", {{"InstanceID", "0"}}).http, 200);
        }
    std::printf("stop race: silent after the answer in %d of %d\n", silent, total);
}

/* SetAVTransportURI, Play and Stop back to back: nothing is heard. */
TEST_F(UpnpPlayback, SetUriPlayStopBurstIsSilent)
{
    std::string out = s_->net.output(tool_python("upnp_timed_peer.py") + " burst " + UpnpTestNet::k_box_ip +
                                     " 49494 " + s_->url("long-44100-16.flac"));
    s_->tail->clear();
    EXPECT_NE(out.find("[200, 200, 200]"), std::string::npos) << out;
    EXPECT_EQ(state(), "STOPPED");
    std::this_thread::sleep_for(2000ms);
    std::vector<Frame> after = s_->tail->frames();
    EXPECT_EQ(std::find_if(after.begin(), after.end(), loud), after.end()) << "sound after the burst" << log_tail();
    EXPECT_EQ(state(), "STOPPED");
}

/* A URI set while STOPPED (here after a stream ended by itself) is opened
 * but silent until Play, which starts it from its start. */
TEST_F(UpnpPlayback, UriSetWhileStoppedWaitsForPlay)
{
    play_whole("tone-44100-16.flac");
    const std::string name = "long-44100-16.flac";
    const size_t from = s_->daemon.log_size();
    s_->tail->clear();
    ASSERT_EQ(set_uri(s_->url(name)).http, 200);
    ASSERT_TRUE(s_->daemon.wait_log("start_dlna held for play", 1, from, 10s)) << log_tail();
    std::this_thread::sleep_for(1500ms);
    std::vector<Frame> before = s_->tail->frames();
    EXPECT_EQ(std::find_if(before.begin(), before.end(), loud), before.end()) << "sound while STOPPED";
    EXPECT_EQ(state(), "STOPPED");
    ASSERT_EQ(play().http, 200);
    ASSERT_TRUE(wait_state("PLAYING"));
    ASSERT_TRUE(eventually([] { return s_->tail->frames().size() > 44100; }, 10000ms));
    EXPECT_TRUE(starts_with_start(s_->tail->frames(), ref24(s_->file(name)), 22050));
    ASSERT_EQ(soap(k_avt_urls, "Stop", {{"InstanceID", "0"}}).http, 200);
}

/* A new URI while PLAYING stops the transport: STOPPED is evented, the old
 * stream falls silent from the answer on, the new one is held, and Play
 * starts it from its start. */
TEST_F(UpnpPlayback, NewUriWhilePlayingStopsUntilPlay)
{
    const std::string a = "long-44100-16.flac", b = "other-44100-16.flac";
    Subscriber events(s_->tools, k_avt_urls);
    ASSERT_TRUE(events.ok());
    ASSERT_EQ(set_uri(s_->url(a)).http, 200);
    ASSERT_EQ(play().http, 200);
    ASSERT_TRUE(wait_state("PLAYING"));
    ASSERT_TRUE(eventually([] { return position() >= 1; }, 10000ms));
    const size_t ev_from = events.count();
    const size_t log_from = s_->daemon.log_size();
    ASSERT_EQ(set_uri(s_->url(b)).http, 200);
    /* The blocks already in the device may still come out. */
    std::this_thread::sleep_for(300ms);
    s_->tail->clear();
    /* STOPPED in the action's own LastChange, with the new URI. */
    EXPECT_TRUE(eventually(
        [&] {
            auto ev = events.events();
            for (size_t i = ev_from; i < ev.size(); i++)
                if (ev[i].find("<TransportState val=\"STOPPED\"") != std::string::npos &&
                    ev[i].find("<AVTransportURI val=\"" + s_->url(b) + "\"") != std::string::npos)
                    return true;
            return false;
        },
        10000ms));
    EXPECT_EQ(state(), "STOPPED");
    EXPECT_EQ(soap(k_avt_urls, "GetMediaInfo", {{"InstanceID", "0"}}).get("CurrentURI"), s_->url(b));
    std::this_thread::sleep_for(1500ms);
    std::vector<Frame> after = s_->tail->frames();
    EXPECT_EQ(std::find_if(after.begin(), after.end(), loud), after.end()) << "sound after the new URI's answer";
    EXPECT_EQ(state(), "STOPPED");
    ASSERT_TRUE(s_->daemon.wait_log("start_dlna held for play", 1, log_from, 10s)) << log_tail();

    s_->tail->clear();
    ASSERT_EQ(play().http, 200);
    ASSERT_TRUE(wait_state("PLAYING"));
    ASSERT_TRUE(eventually([] { return s_->tail->frames().size() > 44100; }, 10000ms));
    EXPECT_TRUE(starts_with_start(s_->tail->frames(), ref24(s_->file(b)), 22050)) << log_tail();
    ASSERT_EQ(soap(k_avt_urls, "Stop", {{"InstanceID", "0"}}).http, 200);
}

/* A server without byte ranges cannot seek: 711, and the stream plays on
 * from where it was, PLAYING; past the end is 711 as well, an unknown unit
 * 710. */
TEST_F(UpnpPlayback, SeekTheSourceCannotDoIsAnError)
{
    PeerProcess plain(s_->net,
                      "/usr/bin/python3 -u -m http.server 8002 --bind " + std::string(UpnpTestNet::k_peer_ip) +
                          " --directory " + s_->box.path("/tmp/media"),
                      s_->box.path("/tmp/plain-http.log"));
    ASSERT_TRUE(eventually([] { return s_->net.run("/usr/bin/curl -sf -o /dev/null http://" +
                                                   std::string(UpnpTestNet::k_peer_ip) + ":8002/notes.txt") == 0; },
                           10000ms));
    const std::string name = "long-44100-16.flac";
    const std::vector<Frame> ref = ref24(s_->file(name));
    const size_t log_from = s_->daemon.log_size();
    Subscriber events(s_->tools, k_avt_urls);
    ASSERT_TRUE(events.ok());
    s_->tail->clear();
    ASSERT_EQ(set_uri("http://" + std::string(UpnpTestNet::k_peer_ip) + ":8002/" + name).http, 200);
    ASSERT_EQ(play().http, 200);
    ASSERT_TRUE(wait_state("PLAYING"));
    ASSERT_TRUE(eventually([] { return position() >= 2; }, 10000ms));
    const size_t ev_from = events.count();
    const struct {
        const char *unit, *target;
        int code;
    } cases[] = {{"REL_TIME", "0:00:15", 711}, {"REL_TIME", "0:01:00", 711}, {"FRAME", "100", 710}};
    const int before = position();
    const auto asked = std::chrono::steady_clock::now();
    for (const auto &c : cases) {
        SoapReply r = soap(k_avt_urls, "Seek", {{"InstanceID", "0"}, {"Unit", c.unit}, {"Target", c.target}});
        EXPECT_EQ(r.code, c.code) << c.unit << " " << c.target << "\n" << r.body;
    }
    // played on from where it was (a loaded machine may take seconds over
    // the three answers), never moved to 15 s or 60 s
    const int at = position();
    const auto asking = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_LE(at, before + static_cast<int>(asking.count()) + 2);
    s_->tail->clear();
    ASSERT_TRUE(eventually([&] { return position() >= at + 2; }, 10000ms)) << log_tail();
    EXPECT_EQ(state(), "PLAYING");
    long where = -1;
    EXPECT_TRUE(unbroken_stretch(s_->tail->frames(), ref, &where)) << "the stream went on unbroken";
    EXPECT_LT(where, 12L * 44100) << "from where it was, not the target";
    for (size_t i = ev_from; i < events.events().size(); i++)
        EXPECT_EQ(events.events()[i].find("STOPPED"), std::string::npos) << events.events()[i];
    EXPECT_EQ(count_of(s_->daemon.log(), "pcm_length < 0", log_from), 0u) << "the stream did not end";
    ASSERT_EQ(soap(k_avt_urls, "Stop", {{"InstanceID", "0"}}).http, 200);
}

/* Twelve Seeks at once while the stream's server, busy with the stream,
 * leaves the engine's question about ranged reads unanswered (for its
 * bound of 2 s). The Seeks that wait for the question are few (each holds
 * one of the stack's workers), the others are refused at once (701, or 503
 * by the front beyond the relays one address may have the stack work on);
 * GetTransportInfo, GetVolume, the description, a SUBSCRIBE and Stop, all
 * asked at once meanwhile from the same address, are answered (after the
 * front's Retry-After when it too refused them), and their times printed. That
 * they never wait for a Seek is shown, whatever the load, by
 * renderer_net_test's engine that holds its Seeks until let go. */
TEST_F(UpnpPlayback, SeeksWaitingOnTheServerHoldNoOtherAction)
{
    std::string bytes;
    ASSERT_TRUE(read_file(s_->file("long-44100-16.flac"), bytes));
    HttpTestServer busy(HttpTestServer::Mode::Serve, bytes, {.one_at_a_time = true});
    ASSERT_NE(busy.port(), 0);
    ASSERT_EQ(set_uri(busy.url("long.flac")).http, 200);
    ASSERT_EQ(play().http, 200);
    ASSERT_TRUE(wait_state("PLAYING"));
    ASSERT_TRUE(eventually([] { return position() >= 1; }, 10000ms)) << log_tail();

    constexpr int k_seeks = 12;
    std::atomic<int> waited{0};  /* Seeks answered after waiting */
    std::atomic<int> refused{0}; /* Seeks refused at once */
    std::vector<int> codes(k_seeks, 0);
    std::vector<std::thread> threads;
    JoinAtEnd joiner{threads};
    for (int i = 0; i < k_seeks; i++)
        threads.emplace_back([&, i] {
            const SoapReply r =
                soap(k_avt_urls, "Seek", {{"InstanceID", "0"}, {"Unit", "REL_TIME"}, {"Target", "0:00:15"}});
            codes[i] = r.http == 503 ? 503 : r.code;
            (codes[i] == 701 || codes[i] == 503 ? refused : waited)++;
        });
    // The first question has reached the server: a Seek waits on it now.
    ASSERT_TRUE(eventually([&] { return busy.requests_with("\r\nRange: bytes=1-\r\n") >= 1; }, 20000ms));
    ASSERT_EQ(waited.load(), 0) << "the question went unanswered for its whole bound already";

    // The front answers 503 with Retry-After while the Seeks fill this
    // address's share of the relays the stack works on; an action asks
    // again after it, as a control point does.
    auto past_share = [](const std::function<SoapReply()> &ask) {
        SoapReply r;
        for (int i = 0; i < 10 && (r = ask()).http == 503; i++)
            std::this_thread::sleep_for(1s);
        return r;
    };
    const struct Other {
        const char *what;
        std::function<bool()> ask;
    } others[] = {
        {"GetTransportInfo",
         [&] {
             return !past_share([] { return soap(k_avt_urls, "GetTransportInfo", {{"InstanceID", "0"}}); })
                         .get("CurrentTransportState")
                         .empty();
         }},
        {"GetVolume",
         [&] {
             return !past_share([] { return soap(k_rcs_urls, "GetVolume", {{"InstanceID", "0"}, {"Channel", "Master"}}); })
                         .get("CurrentVolume")
                         .empty();
         }},
        {"description",
         [] {
             return s_->tools.curl("--retry 10 " + renderer_base() + "/description.xml").find("MediaRenderer") !=
                    std::string::npos;
         }},
        {"SUBSCRIBE",
         [] {
             return s_->tools
                        .curl("--retry 10 -D - -o /dev/null -X SUBSCRIBE -H \"CALLBACK: <http://" + std::string(UpnpTestNet::k_peer_ip) +
                              ":9/ev>\" -H \"NT: upnp:event\" " + renderer_base() + k_avt_urls.event)
                        .find("SID: uuid:") != std::string::npos;
         }},
        {"Stop", [&] { return past_share([] { return soap(k_avt_urls, "Stop", {{"InstanceID", "0"}}); }).http == 200; }},
    };
    constexpr size_t k_others = sizeof others / sizeof others[0];
    struct Outcome {
        bool ok = false;
        long ms = 0;
        int waited_before = 0;
    };
    std::vector<Outcome> outcomes(k_others);
    for (size_t i = 0; i < k_others; i++)
        threads.emplace_back([&, i] {
            const auto asked = Clock::now();
            outcomes[i].ok = others[i].ask();
            outcomes[i].waited_before = waited.load();
            outcomes[i].ms = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count());
        });
    for (auto &t : threads)
        t.join();
    for (size_t i = 0; i < k_others; i++) {
        std::printf("%s answered in %ld ms, %d waiting Seeks answered before it\n", others[i].what, outcomes[i].ms,
                    outcomes[i].waited_before);
        EXPECT_TRUE(outcomes[i].ok) << others[i].what;
    }
    std::printf("Seeks: %d waited for the question, %d refused at once\n", waited.load(), refused.load());
    EXPECT_GE(waited.load(), 1);
    for (int code : codes)
        EXPECT_TRUE(code == 711 || code == 701 || code == 503)
            << "a Seek without an answer on ranged reads is refused: " << code;
    EXPECT_EQ(state(), "STOPPED");
}

/* Whether the daemon's decoder thread has slept in a poll (a network
 * wait: the ring has it wait on a futex or sleep) at five looks 20 ms
 * apart. */
bool decoder_waits_in_poll(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
    std::string decoder;
    if (DIR *d = opendir(tasks.c_str())) {
        while (dirent *e = readdir(d)) {
            std::ifstream comm(tasks + e->d_name + "/comm");
            std::string name;
            if (e->d_name[0] != '.' && std::getline(comm, name) && name == "decoder")
                decoder = tasks + e->d_name;
        }
        closedir(d);
    }
    if (decoder.empty())
        return false;
    for (int look = 0; look < 5; look++) {
        if (look)
            std::this_thread::sleep_for(20ms);
        std::ifstream wchan(decoder + "/wchan");
        std::string channel;
        if (!std::getline(wchan, channel) || channel.find("poll") == std::string::npos)
            return false;
    }
    return true;
}

/* A neighbour's Stop while the decoder waits on a server that stalls (the
 * head and the first 256 KiB of the stream, then nothing), and another
 * control point's SetAVTransportURI, Play, Pause and Stop sent once the
 * engine's stop has begun, each after the answer to the one before: the
 * engine's stop ends the stalled read rather than waiting out its network
 * timeout (5 s), so the Stop and every action after it are answered within
 * a second (as curl measures the exchange, its own start left out), and
 * the engine takes them in the order they were sent, after the stop.
 * Repeated, each round with a fresh stalled stream. */
TEST_F(UpnpPlayback, TransportActionsAreAnsweredWithinASecondBesideAStopOfAStalledStream)
{
    // WAV: the 256 KiB served are 1.5 s of sound, which the decoder reads
    // at once and then waits for more.
    const std::string wav = s_->box.path("/tmp/long.wav");
    ASSERT_EQ(run_shell("ffmpeg -nostdin -v error -y -i " + shell_quote(s_->file("long-44100-16.flac")) + " " +
                      shell_quote(wav)),
              0);
    std::string bytes;
    ASSERT_TRUE(read_file(wav, bytes));
    HttpTestServer stalling(HttpTestServer::Mode::Stall, bytes);
    ASSERT_NE(stalling.port(), 0);

    constexpr double k_answer_s = 1.0;
    const struct {
        const char *what;
        std::function<SoapReply()> send;
        const char *state; /* the transport state it leaves */
        const char *engine; /* the engine's log line that takes it, or null */
    } others[] = {
        {"SetAVTransportURI", [] { return set_uri(s_->url("long-44100-16.flac")); }, "STOPPED", nullptr},
        {"Play", [] { return play(); }, "PLAYING", "enter audio_track_play"},
        {"Pause", [] { return soap(k_avt_urls, "Pause", {{"InstanceID", "0"}}); }, "PAUSED_PLAYBACK", nullptr},
        {"Stop", [] { return soap(k_avt_urls, "Stop", {{"InstanceID", "0"}}); }, "STOPPED",
         "enter audio_track_stop"},
    };

    for (int round = 1; round <= 4; round++) {
        ASSERT_EQ(set_uri(stalling.url("long.wav")).http, 200);
        ASSERT_EQ(play().http, 200);
        ASSERT_TRUE(wait_state("PLAYING"));
        // The decoder reads ahead of the sound by a little; once the
        // served part is read it waits on the server (in a poll of the
        // socket, where the ring would have it wait on a futex or sleep).
        ASSERT_TRUE(eventually([] { return decoder_waits_in_poll(s_->daemon.pid()); }, 20000ms)) << log_tail();

        const size_t log_from = s_->daemon.log().size();
        std::vector<std::thread> threads;
        JoinAtEnd joiner{threads};
        SoapReply stop_reply;
        threads.emplace_back([&] { stop_reply = soap(k_avt_urls, "Stop", {{"InstanceID", "0"}}); });
        // The engine's stop has begun to join the decoder.
        ASSERT_TRUE(eventually([&] { return s_->daemon.log().find("enter release_decoder", log_from) != std::string::npos; },
                               20000ms))
            << log_tail();
        std::string seen;
        std::vector<size_t> engine_at;
        size_t engine_from = s_->daemon.log().find("exit audio_track_stop", log_from);
        for (const auto &other : others) {
            const SoapReply r = other.send();
            seen += std::string(other.what) + " " + std::to_string(static_cast<long>(r.seconds * 1000)) + " ms; ";
            ASSERT_EQ(r.http, 200) << other.what << "\n" << log_tail();
            EXPECT_GE(r.seconds, 0) << other.what;
            EXPECT_LT(r.seconds, k_answer_s) << other.what << " in round " << round;
            EXPECT_EQ(state(), other.state) << other.what << " in round " << round;
            if (!other.engine)
                continue;
            // The engine takes it after the neighbour's stop and after the
            // action sent before it.
            const std::string log = s_->daemon.log();
            if (engine_from == std::string::npos)
                engine_from = log.find("exit audio_track_stop", log_from);
            ASSERT_NE(engine_from, std::string::npos) << "the neighbour's stop never ended\n" << log_tail();
            const size_t at = log.find(other.engine, engine_from);
            EXPECT_NE(at, std::string::npos) << other.what << " did not reach the engine in order\n" << log_tail();
            if (at != std::string::npos)
                engine_from = at;
        }
        threads[0].join();
        std::printf("round %d: the neighbour's Stop %ld ms; %s\n", round, static_cast<long>(stop_reply.seconds * 1000),
                    seen.c_str());
        ASSERT_EQ(stop_reply.http, 200);
        EXPECT_GE(stop_reply.seconds, 0);
        EXPECT_LT(stop_reply.seconds, k_answer_s) << "the neighbour's Stop in round " << round;
        // A stream stopped is not one played out: nothing went on to play.
        EXPECT_EQ(state(), "STOPPED");
    }
}

/* The transport's URI and next URI, each with `amps` "&" of metadata
 * (in CDATA a request carries each as one byte; answers and events
 * escape it). */
void set_large_metadata(const PeerTools &tools, const std::string &uri, const std::string &next, size_t amps)
{
    SoapReply r = tools.soap_raw(k_avt_urls, "SetAVTransportURI",
                                 "<InstanceID>0</InstanceID><CurrentURI>" + uri +
                                     "</CurrentURI><CurrentURIMetaData><![CDATA[" + std::string(amps, '&') +
                                     "]]></CurrentURIMetaData>");
    ASSERT_EQ(r.http, 200) << r.body;
    r = tools.soap_raw(k_avt_urls, "SetNextAVTransportURI",
                       "<InstanceID>0</InstanceID><NextURI>" + next + "</NextURI><NextURIMetaData><![CDATA[" +
                           std::string(amps, '&') + "]]></NextURIMetaData>");
    ASSERT_EQ(r.http, 200) << r.body;
}

/* The transport's URI and next URI with 120,000 "&" of metadata each,
 * `then` run, and 2 s later tunecore's resident memory in KiB: the rest a
 * burst's memory is measured from (0 when a step failed). */
long UpnpPlayback::rest_with_large_metadata(const std::function<void()> &then)
{
    set_large_metadata(s_->tools, s_->url("tone-44100-16.flac"), s_->url("other-44100-16.flac"), 120000);
    if (then && !HasFatalFailure())
        then();
    if (HasFatalFailure())
        return 0;
    std::this_thread::sleep_for(2s);
    return s_->daemon.rss_kib();
}

/* A script for the peer that sends 64 AVTransport actions at once, each
 * with `arguments` in its SOAP body (written once, to a file beside the
 * script) and printing curl's `report` (a -w variable) on a line. curl
 * retries: past the front's shares (and the relays one address may have
 * the stack work on) the front answers 503 with Retry-After. */
std::string avt_burst(const PeerTools &tools, const std::string &action, const std::string &arguments,
                      const std::string &report)
{
    const std::string body = tools.tmp() + "/" + action + ".xml";
    {
        std::ofstream f(body, std::ios::binary);
        f << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<s:Envelope "
             "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
             "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:"
          << action << " xmlns:u=\"" << k_avt_urls.type << "\">" << arguments << "</u:" << action
          << "></s:Body></s:Envelope>";
    }
    const std::string script = tools.tmp() + "/" + action + ".sh";
    std::ofstream f(script);
    f << "for i in $(seq 64); do /usr/bin/curl -s -m 60 --retry 30 --retry-max-time 50 -o /dev/null -w '"
      << report << "\\n' -H 'Content-Type: text/xml; charset=utf-8' -H 'SOAPACTION: \"" << k_avt_urls.type << "#"
      << action << "\"' --data-binary @" << body << " " << renderer_base() << k_avt_urls.control
      << " & done; wait\n";
    return script;
}

/* tunecore's resident memory sampled every 20 ms while it lives: the
 * highest seen. */
class PeakSampler {
public:
    explicit PeakSampler(const TunecoreBox &daemon, long from) : peak_(from)
    {
        thread_ = std::thread([this, &daemon] {
            while (!done_) {
                peak_ = std::max(peak_.load(), daemon.rss_kib());
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    ~PeakSampler() { stop(); }
    long stop()
    {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
        return peak_;
    }

private:
    std::atomic<long> peak_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

/* Waits (a minute at the most) until tunecore's resident memory is back
 * within 8 MiB of `rest`, and prints the figures of the burst. */
bool memory_back_after(const TunecoreBox &daemon, long rest, long peak, const std::string &burst)
{
    const auto ended = Clock::now();
    long now = 0;
    const bool back = eventually([&] { return (now = daemon.rss_kib()) <= rest + 8 * 1024; }, 60000ms);
    std::printf("tunecore resident: %ld KiB at rest, %ld KiB at the peak of %s, %ld KiB %lld ms after it\n", rest,
                peak, burst.c_str(), now,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ended).count()));
    EXPECT_TRUE(back) << "still " << now - rest << " KiB above rest a minute after " << burst;
    return back;
}

/* 64 control points at once reading GetMediaInfo of a transport holding
 * 120,000 "&" of metadata as its URI's and as the next URI's (each
 * answer 1.2 MB): a minute after the burst,
 * tunecore's resident memory is back within 8 MiB of what it was before. */
TEST_F(UpnpPlayback, MemoryGoesBackAfterABurstOfLargeAnswers)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's quarantine keeps freed memory resident";
#endif
    size_t answer = 0;
    const long rest = rest_with_large_metadata([&] {
        SoapReply info = soap(k_avt_urls, "GetMediaInfo", {{"InstanceID", "0"}});
        ASSERT_EQ(info.get("CurrentURIMetaData").size(), 120000u);
        ASSERT_EQ(info.get("NextURIMetaData").size(), 120000u);
        answer = info.body.size();
    });
    ASSERT_GT(rest, 0);

    const std::string script = avt_burst(s_->tools, "GetMediaInfo", "<InstanceID>0</InstanceID>", "%{size_download}");
    PeakSampler sampler(s_->daemon, rest);
    const std::string got = s_->net.output("/bin/sh " + script);
    const long peak = sampler.stop();
    size_t whole = 0;
    for (size_t at = 0; at < got.size();) {
        size_t eol = got.find('\n', at);
        whole += std::strtoul(got.substr(at, eol - at).c_str(), nullptr, 10) == answer;
        at = eol == std::string::npos ? got.size() : eol + 1;
    }
    EXPECT_GE(whole, 32u) << "answers of " << answer << " bytes: " << got;
    memory_back_after(s_->daemon, rest, peak,
                      std::to_string(whole) + " whole answers of " + std::to_string(answer) + " bytes");
}

/* 64 subscribers from two addresses whose callbacks accept and never
 * answer, while the transport holds 120,000 "&" of metadata as its URI's
 * and as the next URI's (each event about 2 MB) and changes eight times:
 * a minute after the subscribers went away, tunecore's resident memory is
 * back within 8 MiB of what it was before. */
TEST_F(UpnpPlayback, MemoryGoesBackAfterABurstOfMuteSubscribers)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's quarantine keeps freed memory resident";
#endif
    const long rest = rest_with_large_metadata();
    ASSERT_GT(rest, 0);
    PeakSampler sampler(s_->daemon, rest);
    {
        std::vector<std::unique_ptr<PeerProcess>> mute;
        const std::string sources = peer_addresses(s_->net, 60, 2);
        for (const std::string &source : {sources.substr(0, sources.find(',')), sources.substr(sources.find(',') + 1)})
            mute.push_back(std::make_unique<PeerProcess>(
                s_->net,
                tool_python("upnp_crowd_peer.py") + " mute " + UpnpTestNet::k_box_ip + " 49494 " + source + " 32",
                s_->tools.tmp() + "/mute-" + source + ".log"));
        for (auto &m : mute)
            ASSERT_TRUE(m->wait_for("subscribed", 60000)) << m->output();
        for (int i = 0; i < 8; i++)
            ASSERT_NO_FATAL_FAILURE(set_large_metadata(s_->tools, s_->url(i % 2 ? "tone-44100-16.flac" : "tone-44100.mp3"),
                                                       s_->url("other-44100-16.flac"), 120000 - i));
        // The first NOTIFYs are held by the mute callbacks now.
        for (auto &m : mute)
            ASSERT_TRUE(m->wait_for("\"accepted\": ", 20000)) << m->output();
        std::this_thread::sleep_for(2s);
    }
    memory_back_after(s_->daemon, rest, sampler.stop(), "64 mute subscribers of eight 2 MB events");
}

/* 64 control points at once sending SetAVTransportURI with 120,000 "&" of
 * metadata in CDATA (each request about 120 KB, each answer small): a
 * minute after the burst, tunecore's resident memory is back within 8 MiB
 * of what it was before. */
TEST_F(UpnpPlayback, MemoryGoesBackAfterABurstOfLargeRequestBodies)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's quarantine keeps freed memory resident";
#endif
    const long rest = rest_with_large_metadata();
    ASSERT_GT(rest, 0);

    const std::string script =
        avt_burst(s_->tools, "SetAVTransportURI",
                  "<InstanceID>0</InstanceID><CurrentURI>" + s_->url("tone-44100-16.flac") +
                      "</CurrentURI><CurrentURIMetaData><![CDATA[" + std::string(120000, '&') +
                      "]]></CurrentURIMetaData>",
                  "%{http_code}");
    PeakSampler sampler(s_->daemon, rest);
    const std::string got = s_->net.output("/bin/sh " + script);
    const long peak = sampler.stop();
    size_t ok = 0;
    for (size_t at = got.find("200"); at != std::string::npos; at = got.find("200", at + 3))
        ok++;
    EXPECT_GE(ok, 32u) << got;
    memory_back_after(s_->daemon, rest, peak, std::to_string(ok) + " SetAVTransportURI of 120 KB");
}

/* An open that fails (nothing at the address, no host answering) ends in
 * STOPPED with ERROR_OCCURRED evented; a good URI brings OK back. */
TEST_F(UpnpPlayback, FailedOpenIsAnEventedError)
{
    Subscriber events(s_->tools, k_avt_urls);
    ASSERT_TRUE(events.ok());
    for (const std::string &uri : {s_->url("missing.flac"), std::string("http://198.51.100.77:8000/tone.flac")}) {
        SCOPED_TRACE(uri);
        const size_t log_from = s_->daemon.log_size();
        ASSERT_EQ(set_uri(uri).http, 200);
        ASSERT_EQ(play().http, 200);
        EXPECT_TRUE(events.wait_for({"<TransportStatus val=\"ERROR_OCCURRED\""}, 40000)) << log_tail();
        EXPECT_TRUE(wait_state("STOPPED"));
        EXPECT_EQ(soap(k_avt_urls, "GetTransportInfo", {{"InstanceID", "0"}}).get("CurrentTransportStatus"),
                  "ERROR_OCCURRED");
        EXPECT_GT(count_of(s_->daemon.log(), "dlna stream not opened: ", log_from), 0u) << "the log says why";
        EXPECT_GT(count_of(s_->daemon.log(), "zuvo_decoder: media info failed (network address): ", log_from), 0u);

        const size_t ev_from = events.count();
        ASSERT_EQ(set_uri(s_->url("tone-44100-16.flac")).http, 200);
        EXPECT_TRUE(eventually(
            [&] {
                auto ev = events.events();
                for (size_t i = ev_from; i < ev.size(); i++)
                    if (ev[i].find("<TransportStatus val=\"OK\"") != std::string::npos)
                        return true;
                return false;
            },
            10000ms));
        ASSERT_EQ(play().http, 200);
        EXPECT_TRUE(wait_state("PLAYING"));
        EXPECT_EQ(soap(k_avt_urls, "GetTransportInfo", {{"InstanceID", "0"}}).get("CurrentTransportStatus"), "OK");
        ASSERT_EQ(soap(k_avt_urls, "Stop", {{"InstanceID", "0"}}).http, 200);
    }
}

/* A peer holding 64 idle connections to the renderer's port, opening each
 * again as soon as it is dropped, locks no control point out, and a stream
 * plays on unbroken meanwhile. */
TEST_F(UpnpPlayback, IdleConnectionsLockNoControlPointOut)
{
    const std::string name = "long-44100-16.flac";
    s_->tail->clear();
    ASSERT_EQ(set_uri(s_->url(name)).http, 200);
    ASSERT_EQ(play().http, 200);
    ASSERT_TRUE(wait_state("PLAYING"));
    PeerProcess idle(s_->net,
                     tool_python("upnp_timed_peer.py") + " idle " + UpnpTestNet::k_box_ip + " 49494 64 16",
                     s_->box.path("/tmp/idle-peer.log"));
    ASSERT_TRUE(idle.wait_for("holding")) << idle.output();
    const int tries = tries_from_env("TQ58_IDLE_TRIES", 12);
    std::string out = s_->net.output(tool_python("upnp_timed_peer.py") + " time " + UpnpTestNet::k_box_ip +
                                     " 49494 " + std::to_string(tries) + " 0.3 20");
    std::printf("idle peer: GetTransportInfo times (s): %s", out.c_str());
    EXPECT_EQ(out.find("null"), std::string::npos) << "unanswered\n" << out;
    /* A bound load cannot reach; the 1 s figure is measured, not tested. */
    size_t p = out.find('[');
    ASSERT_NE(p, std::string::npos) << out;
    for (const char *c = out.c_str() + p + 1; *c && *c != ']';) {
        double t = strtod(c, const_cast<char **>(&c));
        EXPECT_LT(t, 10.0) << out;
        while (*c == ',' || *c == ' ')
            c++;
        if (*c == 'n')
            break;
    }
    EXPECT_EQ(state(), "PLAYING");
    EXPECT_TRUE(unbroken_stretch(s_->tail->frames(), ref24(s_->file(name)))) << "a gap in the stream";
    idle.stop();
    ASSERT_EQ(soap(k_avt_urls, "Stop", {{"InstanceID", "0"}}).http, 200);
}

/* Last: the stop of the service says byebye, and the daemon started again
 * in the same namespaces, as the panel restarts it, is found again. */
TEST_F(UpnpPlayback, ZzStopServiceSaysByebyeAndARestartIsFoundAgain)
{
    const std::string udn = "uuid:ZuvoRender-1_0-100-23";
    PeerProcess watch(s_->net,
                      "gssdp-discover -i upnppeer -m all -t urn:schemas-upnp-org:device:MediaRenderer:1",
                      s_->box.path("/tmp/watch.log"));
    ASSERT_TRUE(watch.wait_for(udn)) << watch.output();
    ASSERT_EQ(send_mq_msg(MQ_PLAYER, nullptr, MQ_FLAG_STOP_SERVICE), 0);
    EXPECT_TRUE(watch.wait_for("unavailable")) << watch.output();
    watch.stop();

    s_->daemon.kill_now();
    ASSERT_TRUE(s_->daemon.start()) << log_tail();
    ASSERT_TRUE(s_->daemon.open_mode("DLNA")) << log_tail();
    std::string found = s_->net.output(tool_python("upnp_control_point.py") + " " +
                                       UpnpTestNet::k_peer_iface + " discover");
    EXPECT_NE(found.find(udn), std::string::npos) << found;
    /* The knob's step was stored: the comparison wants the full level. */
    ASSERT_EQ(soap(k_rcs_urls, "SetVolume",
                   {{"InstanceID", "0"}, {"Channel", "Master"}, {"DesiredVolume", "100"}})
                  .http,
              200);
    play_whole("tone-44100-16.flac");
    std::vector<std::string> segs = s_->tail->segments();
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(expect_zero_padded(frames24(segs.back()), ref24(s_->file("tone-44100-16.flac"))), "");
}

} // namespace
