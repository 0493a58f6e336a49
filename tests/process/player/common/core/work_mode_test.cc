/*
 * The work modes: each opens and closes its source in order (the stand-ins
 * of the neighbours record the calls), registers its record with the volume
 * state, and stops its network service before a restart; the slot functions
 * of the records; the UPnP source playing what the renderer hands it over
 * HTTP (busybox httpd on loopback), and reporting only the ends of streams
 * that played out; the
 * network sources writing straight to the device and handing the output
 * over in MIX; the endpoint's device-config choice and play-mode update.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio_track.h"
#include "dlna_player.h"
#include "http_test_server.h"
#include "media_server.h"
#include "network_player.h"
#include "neighbour_standins.h"
#include "playback_test_util.h"
#include "play_order.h"
#include "player_interface.h"
#include "player_output.h"
#include "vol_manager.h"

namespace {

std::vector<std::string> calls()
{
    return standin_call_texts();
}

long thread_id(const std::string &name)
{
    for (const auto &t : thread_names())
        if (t.second == name.substr(0, 15))
            return t.first;
    return -1;
}

bool has_thread(const std::string &name)
{
    return thread_id(name) >= 0;
}

struct ModeCase {
    int mode;
    std::vector<std::string> opened; /* recorded by the open, in order */
    std::vector<std::string> closed; /* recorded by the close, in order */
};

class WorkModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(WorkModes, OpenAndCloseTheirSourcesInOrder)
{
    const ModeCase c = GetParam();
    set_player_volume(35);
    set_player_mute_status(1);
    PlaybackEngine engine(c.mode, false, false);
    engine.box.write("/usr/project/config/yelto/configure_192_dop", "{}");
    const std::string config = engine.box.path("/usr/project/config/yelto/configure_192_dop");
    auto expand = [&](std::vector<std::string> v) {
        for (auto &s : v)
            if (s == "start_yelto(CONFIG)")
                s = "start_yelto(" + config + ")";
        return v;
    };

    engine.open();
    const std::vector<std::string> opened = expand(c.opened);
    /* The AirPlay and endpoint entries run on threads of their own. */
    ASSERT_TRUE(eventually([&] { return calls().size() >= opened.size(); }));
    std::vector<std::string> got = calls();
    if (c.mode == MIX) {
        std::sort(got.begin(), got.end());
        std::vector<std::string> want = opened;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        /* The endpoint's thread is started first. */
        ASSERT_TRUE(eventually([] { return has_thread("yelto_func") && has_thread("airplay_func"); }));
        EXPECT_LT(thread_id("yelto_func"), thread_id("airplay_func"));
    } else {
        EXPECT_EQ(got, opened);
    }

    /* The records carry the volume state of the opening. */
    switch (c.mode) {
    case LOCALPLAYER:
        EXPECT_EQ(g_zuvo_music->local, &g_local_player_ops);
        EXPECT_EQ(g_local_player_ops.volume, 35);
        EXPECT_EQ(g_local_player_ops.mute_state, 1);
        EXPECT_EQ(get_player_status(), PLAYER_STOPPED);
        EXPECT_TRUE(eventually([] { return has_thread("zuvo_link_thread"); }));
        EXPECT_TRUE(eventually([] { return has_thread("playlist_server"); }));
        break;
    case UAC:
        EXPECT_EQ(g_zuvo_music->uac, &g_uac_player_ops);
        EXPECT_EQ(g_uac_player_ops.volume, 35);
        EXPECT_EQ(g_uac_player_ops.max_volume, 0);
        break;
    case BTSINK:
        EXPECT_EQ(g_zuvo_music->btsink, &g_btsink_player_ops);
        break;
    case DLNA:
        EXPECT_EQ(g_zuvo_music->dlna, &g_dlna_player_ops);
        EXPECT_EQ(g_dlna_player_ops.render.volume, 35);
        EXPECT_EQ(g_dlna_player_ops.render.mute_state, 1);
        EXPECT_TRUE(eventually([] { return has_thread("http_thread"); }));
        break;
    case AIRPLAY:
        EXPECT_EQ(g_zuvo_music->airplay, &g_airplay_player_ops);
        EXPECT_EQ(g_airplay_player_ops.output.volume, 35.0);
        EXPECT_EQ(g_airplay_player_ops.output.mute_state, 1);
        break;
    case YELTO:
    case MIX:
        EXPECT_EQ(g_zuvo_music->yelto, &g_yelto_host_ops);
        EXPECT_EQ(g_yelto_host_ops.current_volume, 35);
        EXPECT_EQ(g_yelto_host_ops.max_volume, 100);
        EXPECT_EQ(g_yelto_host_ops.mute_state, 1);
        if (c.mode == MIX) {
            EXPECT_EQ(g_zuvo_music->airplay, &g_airplay_player_ops);
        }
        break;
    default:
        break;
    }

    standin_calls_clear();
    engine.close();
    EXPECT_EQ(calls(), expand(c.closed));
    EXPECT_EQ(g_zuvo_music->local, nullptr);
    EXPECT_EQ(g_zuvo_music->btsink, nullptr);
    EXPECT_EQ(g_zuvo_music->uac, nullptr);
    EXPECT_EQ(g_zuvo_music->dlna, nullptr);
    EXPECT_EQ(g_zuvo_music->airplay, nullptr);
    EXPECT_EQ(g_zuvo_music->yelto, nullptr);
    for (const char *t :
         {"zuvo_link_thread", "playlist_server", "http_thread", "airplay_func", "yelto_func"})
        // Joined by the close; the task list may show a thread for a moment
        // longer while it is torn down (longer still under an emulator).
        EXPECT_TRUE(eventually([t] { return !has_thread(t); })) << t;
    if (c.mode == AIRPLAY || c.mode == MIX) {
        EXPECT_NE(engine.box.command_log().find("killall -9 avahi-publish-service"),
                  std::string::npos);
    }
    set_player_mute_status(0);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, WorkModes,
    ::testing::Values(
        ModeCase{LOCALPLAYER, {}, {"comm_handler_get_folder_msg(0, 0, (null), 0)"}},
        ModeCase{BTSINK, {"init_bt_sink(record)"}, {"close_bt_sink()"}},
        ModeCase{UAC, {}, {}},
        ModeCase{DLNA, {"dlna_render_start()"}, {"dlna_render_stop()"}},
        ModeCase{AIRPLAY, {"start_airplay()"}, {"stop_airplay()"}},
        ModeCase{YELTO, {"start_yelto(CONFIG)"}, {"stop_yelto()"}},
        ModeCase{MIX, {"start_yelto(CONFIG)", "start_airplay()"}, {"stop_yelto()", "stop_airplay()"}}),
    [](const ::testing::TestParamInfo<ModeCase> &info) {
        return std::string(get_work_mode_name(info.param.mode));
    });

TEST(WorkModeService, StopsTheNetworkServiceAndRemovesThePlayerInbox)
{
    struct Case {
        int mode;
        std::vector<std::string> stopped;
    };
    for (const Case &c : {Case{LOCALPLAYER, {}}, Case{DLNA, {"dlna_render_exit()"}},
                          Case{AIRPLAY, {"stop_airplay()"}}, Case{YELTO, {"stop_yelto()"}},
                          Case{MIX, {"stop_airplay()", "stop_yelto()"}}, Case{UAC, {}}}) {
        PlaybackEngine engine(c.mode, false, false);
        engine.box.write("/usr/project/config/yelto/configure_192_dop", "{}");
        engine.open();
        mq_attr attr{};
        attr.mq_maxmsg = 10;
        attr.mq_msgsize = 8192;
        mqd_t q = mq_open("/player", O_RDONLY | O_CREAT, 0600, &attr);
        ASSERT_NE(q, (mqd_t)-1);
        mq_close(q);
        /* The sources' entries have been entered on their threads. */
        const size_t started = c.mode == MIX ? 2 : (c.mode == AIRPLAY || c.mode == YELTO) ? 1 : 0;
        ASSERT_TRUE(eventually([&] { return calls().size() >= started; }));
        standin_calls_clear();
        stop_work_mode_service();
        EXPECT_EQ(calls(), c.stopped) << get_work_mode_name(c.mode);
        EXPECT_EQ(mq_open("/player", O_RDONLY), (mqd_t)-1) << get_work_mode_name(c.mode);
        EXPECT_EQ(errno, ENOENT);
        if (c.mode == LOCALPLAYER) {
            EXPECT_TRUE(engine.log.has("uninit_zuvo_link enter!"));
        }
    }
}

TEST(WorkModeService, ModesWithoutASourceOnlyLog)
{
    PlaybackEngine engine(NO_WORK_MODE, false, false);
    for (int mode : {NO_WORK_MODE, SPDIF_RX, DMR, DMC, DMS}) {
        EXPECT_EQ(open_player(mode), 0);
        EXPECT_TRUE(calls().empty());
    }
    EXPECT_TRUE(engine.log.has("Unknown work mode\n"));
    EXPECT_EQ(g_zuvo_music->local, nullptr);
}

TEST(RecordSlots, BluetoothSinkStatusGoesToThePanel)
{
    PlaybackEngine engine(BTSINK, false);
    bt_status_change(0, 0);
    EXPECT_EQ(engine.ui.take(), (std::vector<UiMsg>{{46, "PAIRING"}}));
    g_config->bt_codec = 2;
    bt_status_change(1, 2);
    EXPECT_EQ(engine.ui.take(), (std::vector<UiMsg>{{46, "CONNECT"},
                                                    {40, "status=1,sample=0,dsd=0,mqa=0,bt_code=2"}}));
}

TEST(RecordSlots, MuteSlotMutesThePlayer)
{
    PlaybackEngine engine(LOCALPLAYER, false);
    g_local_player_ops.mute(1);
    EXPECT_EQ(get_player_mute_status(), 1);
    g_airplay_player_ops.output.mute(0);
    EXPECT_EQ(get_player_mute_status(), 0);
}

/* The renderer's side of the UPnP source, with the fixtures served over
 * HTTP by busybox httpd on loopback. */
class UpnpSource : public ::testing::Test {
protected:
    UpnpSource() : server(fixture_dir(), "127.0.0.1", 8000) {}

    static std::string fixture_dir()
    {
        std::string f = fixture("flac-44100-16-stereo.flac");
        return f.substr(0, f.rfind('/'));
    }
    size_t done_calls() const { return standin_calls_named("dlna_render_track_done").size(); }
    size_t opened(const PlaybackEngine &engine) const
    {
        return count_in(engine.log.text(), "start_dlna ok\n");
    }
    static size_t count_in(const std::string &text, const std::string &needle)
    {
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos;
             at = text.find(needle, at + 1))
            n++;
        return n;
    }
    static void wait_queue_empty()
    {
        ASSERT_TRUE(eventually(
            [] {
                std::lock_guard<std::mutex> lock(g_config->url_lock);
                return g_config->url_count == 0;
            },
            10000));
    }

    MediaServer server;
};

TEST_F(UpnpSource, OnlyHttpUrlsAreQueued)
{
    ASSERT_TRUE(server.ok());
    PlaybackEngine engine(DLNA, false);
    dlna_render_ops &r = g_dlna_player_ops.render;
    r.set_uri("");
    EXPECT_TRUE(engine.log.has("current_url is NULL\n"));
    const std::string local = fixture("flac-44100-16-stereo.flac");
    for (const std::string &url :
         {std::string("https://127.0.0.1:8000/flac-44100-16-stereo.flac"),
          std::string("http://127.0.0.1:8000/x?via=https://example.com/a.flac"),
          "file://" + local, local, std::string("ftp://127.0.0.1/a.flac"),
          std::string("httpx://127.0.0.1/a.flac")}) {
        r.set_uri(url.c_str());
        std::lock_guard<std::mutex> lock(g_config->url_lock);
        EXPECT_EQ(g_config->url_count, 0) << url;
    }
    EXPECT_EQ(count_in(engine.log.text(), "current_url refused"), 6u) << engine.log.text();
    /* Nothing was opened, a moment later either. */
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(engine.log.has("start_dlna\n")) << engine.log.text();
    EXPECT_FALSE(engine.log.has("AudioCodecOpen")) << engine.log.text();
}

/* A stream that plays to its end is reported to the renderer once; the
 * renderer's next URI left in the record is not the engine's to play. */
TEST_F(UpnpSource, PlaysAnHttpStreamAndReportsItsEnd)
{
    ASSERT_TRUE(server.ok());
    PlaybackEngine engine(DLNA, true);
    set_track_end_flag(0);
    dlna_render_ops &r = g_dlna_player_ops.render;
    r.play(); /* the renderer plays: the stream starts once opened */
    r.set_uri(server.url("flac-44100-16-stereo.flac").c_str());
    {
        std::lock_guard<std::mutex> lock(g_config->url_lock);
        r.next_uri = strdup(server.url("wav-44100-16-stereo.wav").c_str());
    }
    ASSERT_TRUE(eventually([&] { return opened(engine) == 1; }, 10000)) << engine.log.text();
    EXPECT_EQ(r.get_duration(), 2000);
    EXPECT_EQ(get_playing_mode(), DLNA);
    ASSERT_TRUE(eventually([&] { return done_calls() == 1; }, 10000)) << engine.log.text();
    EXPECT_TRUE(engine.wait_track_end(3000));
    EXPECT_EQ(r.get_status(), PLAYER_STOPPED);
    /* No sequencer runs outside the local player to take the flag down. */
    EXPECT_EQ(get_track_end_flag(), 1);

    std::vector<Frame> ref = ffmpeg_frames(fixture("flac-44100-16-stereo.flac"), 2);
    EXPECT_EQ(expect_in_runs(frames_of(engine.capture()), ref), "");

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(opened(engine), 1u) << "the next URI is the renderer's to hand over";
    EXPECT_EQ(done_calls(), 1u);
    std::lock_guard<std::mutex> lock(g_config->url_lock);
    ASSERT_NE(r.next_uri, nullptr) << "left where the renderer put it";
    free(r.next_uri);
    r.next_uri = nullptr;
}

/* A stop, a new URL and the mode's release end a stream without reporting
 * its end. */
TEST_F(UpnpSource, StreamsStoppedByTheEngineAreNotReportedDone)
{
    ASSERT_TRUE(server.ok());
    PlaybackEngine engine(DLNA, true);
    dlna_render_ops &r = g_dlna_player_ops.render;

    r.play();
    r.set_uri(server.url("flac-44100-16-stereo.flac").c_str());
    ASSERT_TRUE(engine.wait_status(PLAYER_PLAYING, 10000)) << engine.log.text();
    r.stop();
    EXPECT_TRUE(engine.wait_track_end(5000));
    EXPECT_EQ(done_calls(), 0u) << "stop";
    r.play();

    /* A new URL while one plays: the first is stopped, the second plays to
     * its end, and only that end is reported. */
    r.set_uri(server.url("flac-44100-16-stereo.flac").c_str());
    ASSERT_TRUE(eventually([&] { return opened(engine) == 2; }, 10000)) << engine.log.text();
    ASSERT_TRUE(engine.wait_status(PLAYER_PLAYING, 10000));
    r.set_uri(server.url("mp3-44100-stereo.mp3").c_str());
    ASSERT_TRUE(eventually([&] { return opened(engine) == 3; }, 10000)) << engine.log.text();
    ASSERT_TRUE(eventually([&] { return done_calls() == 1; }, 10000)) << engine.log.text();
    EXPECT_TRUE(engine.wait_track_end(3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(done_calls(), 1u) << "new URL";

    /* The mode's release while a stream plays. */
    r.set_uri(server.url("flac-44100-16-stereo.flac").c_str());
    ASSERT_TRUE(engine.wait_status(PLAYER_PLAYING, 10000));
    engine.close();
    EXPECT_EQ(done_calls(), 1u) << "release";
}

/* URLs sent in quick succession: only the last is played; what cannot be
 * opened is dropped and the queue goes on. */
TEST_F(UpnpSource, OnlyTheNewestOfQuickUrlsPlays)
{
    ASSERT_TRUE(server.ok());
    PlaybackEngine engine(DLNA, true);
    dlna_render_ops &r = g_dlna_player_ops.render;
    r.play();
    r.set_uri(server.url("missing.flac").c_str());
    ASSERT_TRUE(eventually([&] { return engine.log.has("get_audio_mediainfo error!\n"); }, 10000))
        << engine.log.text();
    wait_queue_empty();
    r.set_uri(server.url("flac-96000-24-stereo.flac").c_str());
    r.set_uri(server.url("mp3-44100-stereo.mp3").c_str());
    r.set_uri(server.url("flac-44100-16-stereo.flac").c_str());
    ASSERT_TRUE(eventually([&] { return done_calls() == 1; }, 10000)) << engine.log.text();
    EXPECT_TRUE(engine.wait_track_end(3000));
    EXPECT_EQ(opened(engine), 1u) << engine.log.text();
    std::vector<Frame> ref = ffmpeg_frames(fixture("flac-44100-16-stereo.flac"), 2);
    EXPECT_EQ(expect_in_runs(frames_of(engine.capture()), ref), "");
}

/* A set_uri never waits for an open: the open of a URL whose server takes
 * its time runs without the engine's locks. */
TEST_F(UpnpSource, SetUriDoesNotWaitForAnOpen)
{
    ASSERT_TRUE(server.ok());
    /* A listener that accepts and never answers. */
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8001);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 8), 0);

    PlaybackEngine engine(DLNA, false);
    dlna_render_ops &r = g_dlna_player_ops.render;
    r.play();
    r.set_uri("http://127.0.0.1:8001/silent.flac");
    ASSERT_TRUE(eventually([&] { return engine.log.has("start_dlna\n"); }, 5000));
    r.set_uri(server.url("flac-44100-16-stereo.flac").c_str());
    r.get_position();
    r.get_duration();
    r.get_status();
    /* The calls came back while the open still waits for its answer. */
    EXPECT_FALSE(engine.log.has("get_audio_mediainfo error!\n")) << engine.log.text();
    /* The stalled open runs into the decoder's timeout, then the newest
     * URL plays. */
    ASSERT_TRUE(eventually([&] { return done_calls() == 1; }, 30000)) << engine.log.text();
    EXPECT_EQ(opened(engine), 1u);
    close(fd);
}

/* A 30 s tone (stereo FLAC) of the test's own: a stream that still plays
 * while the test acts on it. */
std::string long_tone_bytes()
{
    static const std::string bytes = [] {
        // a folder of the test's own: in its pid namespace getpid() is the
        // same for every run, and the machine's temporary folder is shared
        std::string dir = testing::TempDir() + "/long-tone-XXXXXX";
        if (!mkdtemp(dir.data()))
            return std::string();
        const std::string path = dir + "/tone.flac";
        run_output({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=30",
                    "-ac", "2", "-c:a", "flac", path});
        std::string b = run_output({"cat", path});
        unlink(path.c_str());
        rmdir(dir.c_str());
        return b;
    }();
    return bytes;
}

long ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

size_t ranged_questions(HttpTestServer &s)
{
    return s.requests_with("\r\nRange: bytes=1-\r\n");
}

/* A stream starts at once whatever its server makes of a second
 * connection: the server is asked whether it serves ranged reads at the
 * stream's first seek, not before it plays. One that serves a connection
 * at a time, busy with the stream, gives no answer: that seek is refused
 * within its bound and the stream plays on. */
TEST_F(UpnpSource, AServerBusyWithTheStreamDelaysNeitherItsStartNorItsPlay)
{
    const std::string bytes = long_tone_bytes();
    ASSERT_GT(bytes.size(), 100000u);
    HttpTestServer busy(HttpTestServer::Mode::Serve, bytes, {.one_at_a_time = true});
    PlaybackEngine engine(DLNA, true);
    dlna_render_ops &r = g_dlna_player_ops.render;
    r.play();
    const auto set = std::chrono::steady_clock::now();
    r.set_uri(busy.url("long.flac").c_str());
    ASSERT_TRUE(engine.wait_status(PLAYER_PLAYING, 20000)) << engine.log.text();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ranged_questions(busy), 0u) << "asked before it played";
    std::printf("from set_uri to playing: %lld ms\n", static_cast<long long>(ms_between(set, started)));

    ASSERT_TRUE(eventually([&] { return r.get_position() >= 1; }, 10000));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(r.seek(20000), -1);
    const auto answered = std::chrono::steady_clock::now();
    std::printf("the refused seek answered in %lld ms\n", static_cast<long long>(ms_between(asked, answered)));
    EXPECT_TRUE(engine.log.has("cannot seek now\n")) << engine.log.text();
    ASSERT_FALSE(busy.request(2).empty()) << "the question reached the server's queue";
    EXPECT_EQ(ranged_questions(busy), 1u);
    // Bounds a hang only: the question keeps to its own limit of 2 s.
    EXPECT_LT(answered - asked, std::chrono::seconds(20));
    const int at = r.get_position();
    EXPECT_LT(at, 20) << "the stream did not move";
    ASSERT_TRUE(eventually([&] { return r.get_position() >= at + 2; }, 10000)) << "played on";
    EXPECT_EQ(r.get_status(), PLAYER_PLAYING);
    r.stop();
}

/* A server that redirects once to one with byte ranges: the stream seeks,
 * and the answer is kept for the URL. */
TEST_F(UpnpSource, AStreamBehindARedirectSeeks)
{
    HttpTestServer target(HttpTestServer::Mode::Serve, long_tone_bytes());
    HttpTestServer redirect(HttpTestServer::Mode::Redirect, target.url("long.flac"));
    PlaybackEngine engine(DLNA, true);
    dlna_render_ops &r = g_dlna_player_ops.render;
    r.play();
    r.set_uri(redirect.url("long.flac").c_str());
    ASSERT_TRUE(engine.wait_status(PLAYER_PLAYING, 20000)) << engine.log.text();
    EXPECT_EQ(ranged_questions(target), 0u);
    EXPECT_EQ(r.seek(20000), 20000) << engine.log.text();
    EXPECT_EQ(ranged_questions(target), 1u) << "asked where the redirect led";
    ASSERT_TRUE(eventually([&] { return r.get_position() >= 20; }, 10000)) << engine.log.text();
    EXPECT_EQ(r.seek(5000), 5000);
    EXPECT_EQ(ranged_questions(target), 1u) << "the answer is kept";
    r.stop();
}

/* The AirPlay and endpoint tracks: no ring, each block to the device in
 * the caller's thread; in MIX the source that creates takes the output. */
TEST(NetworkTracks, WriteStraightToTheDeviceAndHandTheOutputOverInMix)
{
    PlaybackEngine engine(MIX, false);
    airplay_output_ops &air = g_airplay_player_ops.output;
    yelto_host_ops &yelto = g_yelto_host_ops;

    ASSERT_EQ(yelto.audio_create("YELTO", 44100, 16, 2, 0, 0, nullptr), 0);
    EXPECT_EQ(get_player_status(), PLAYER_PREPARING);
    yelto.audio_play();
    EXPECT_EQ(get_player_status(), PLAYER_PLAYING);
    standin_calls_clear();
    ASSERT_EQ(air.create("AIRPLAY", 44100, 16, 1, 0, 0, nullptr), 0);
    EXPECT_EQ(standin_calls_named("yelto_teardown_output").size(), 1u);
    EXPECT_TRUE(standin_calls_named("set_airplay_teardown").empty());
    EXPECT_EQ(get_player_status(), PLAYER_PLAYING);

    /* A mono block plays on both channels. */
    const int16_t mono[] = {100, -200, 300, -400};
    EXPECT_EQ(air.write(mono, sizeof mono), 0);
    EXPECT_EQ(air.write(nullptr, 16), 0);
    EXPECT_TRUE(engine.log.has("buf = NULL\n"));
    air.stop();
    EXPECT_EQ(get_player_status(), PLAYER_STOPPED);
    const std::string captured = engine.capture();
    const int16_t both[] = {100, 100, -200, -200, 300, 300, -400, -400};
    EXPECT_EQ(captured, std::string(reinterpret_cast<const char *>(both), sizeof both));
    /* Created, played, created again, stopped; the stop's "a202" state 2. */
    const char active[] = "status=1,sample=44100,dsd=0,mqa=0,bt_code=0";
    std::vector<UiMsg> ui = engine.ui.take();
    ASSERT_EQ(ui.size(), 5u);
    EXPECT_EQ(std::vector<UiMsg>(ui.begin(), ui.begin() + 4),
              (std::vector<UiMsg>{{40, active}, {40, active}, {40, active},
                                  {40, "status=0,sample=44100,dsd=0,mqa=0,bt_code=0"}}));
    EXPECT_EQ(ui[4].kind, 0);
    EXPECT_NE(ui[4].text.find("{\"state\":2}"), std::string::npos) << ui[4];

    standin_calls_clear();
    ASSERT_EQ(yelto.audio_create("YELTO", 44100, 16, 2, 0, 0, nullptr), 0);
    EXPECT_EQ(standin_calls_named("set_airplay_teardown").size(), 1u);
    EXPECT_TRUE(standin_calls_named("yelto_teardown_output").empty());
    yelto.audio_stop();

    /* A DoP stream of the endpoint runs at twice its rate; converted to
     * PCM it is 16-bit. */
    set_dsd_mode(DSD_MODE_DOP);
    ASSERT_EQ(yelto.audio_create("YELTO", 176400, 32, 2, 1, 0, nullptr), 0);
    EXPECT_EQ(g_config->out_sample_rate, 352800);
    yelto.audio_stop();
    set_dsd_mode(DSD_MODE_D2P);
    ASSERT_EQ(yelto.audio_create("YELTO", 88200, 32, 2, 1, 0, nullptr), 0);
    EXPECT_EQ(g_config->out_bits_per_sample, 16);
    yelto.audio_stop();

    /* More than two channels: nothing is configured. */
    g_config->out_sample_rate = 1;
    EXPECT_EQ(yelto.audio_create("YELTO", 44100, 16, 6, 0, 0, nullptr), -1);
    EXPECT_EQ(g_config->out_sample_rate, 1);
}

TEST(NetworkTracks, TwentyFourBitBlocksAreWidenedForTheDevice)
{
    PlaybackEngine engine(YELTO, false);
    ASSERT_EQ(g_yelto_host_ops.audio_create("YELTO", 48000, 32, 2, 0, 0, nullptr), 0);
    g_yelto_host_ops.audio_play();
    /* The output selection's choice for a 24-bit track on a device that
     * takes only 32-bit samples. */
    g_config->src_bits_per_sample = 24;
    g_config->stream_type = 3;
    const unsigned char in[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    EXPECT_EQ(g_yelto_host_ops.audio_write(in, sizeof in), 0);
    g_yelto_host_ops.audio_stop();
    const unsigned char out[] = {0, 0x11, 0x22, 0x33, 0, 0x44, 0x55, 0x66};
    EXPECT_EQ(engine.capture(), std::string(reinterpret_cast<const char *>(out), sizeof out));
}

/* The getters of a record under test. */
int g_max_rate, g_dsd_mode_value, g_out_dev_value;
int test_max_rate()
{
    return g_max_rate;
}
int test_dsd_mode()
{
    return g_dsd_mode_value;
}
int test_out_dev()
{
    return g_out_dev_value;
}

TEST(EndpointConfig, ChoiceByOutputRateAndDsdMode)
{
    yelto_host_ops rec{};
    rec.get_max_sample_rate = test_max_rate;
    rec.get_dsd_mode = test_dsd_mode;
    rec.get_output_device = test_out_dev;
    struct Case {
        int out_dev, max_rate, dsd_mode;
        const char *file; /* null: none */
    } cases[] = {
        {USB_HOST, 384000, DSD_MODE_DOP, "configure_384_dop"},
        {USB_HOST, 384000, DSD_MODE_D2P, "configure_384_d2p"},
        {USB_HOST, 768000, DSD_MODE_NATIVE, "configure_768_dop"},
        {USB_HOST, 705600, DSD_MODE_D2P, "configure_768_d2p"},
        {SPDIF_TX, 48000, DSD_MODE_DOP, "configure_192_dop"},
        {SPDIF_TX, 0, DSD_MODE_D2P, "configure_192_d2p"},
        {LOCAL_ANALOG, 48000, DSD_MODE_NATIVE, "configure_48"},
        {BTSRC, 96000, DSD_MODE_D2P, "configure_96"},
        {I2S3_OUT, 192000, DSD_MODE_NONE, "configure_192_dop"},
        {USB_HOST_NULL, 768000, DSD_MODE_DOP, "configure_null"},
        {NO_DEFINED, 48000, DSD_MODE_DOP, "configure_null"},
        {-1, 48000, DSD_MODE_DOP, "configure_null"},
        {I2S3_OUT, 32000, DSD_MODE_DOP, nullptr},
    };
    for (const Case &c : cases) {
        g_out_dev_value = c.out_dev;
        g_max_rate = c.max_rate;
        g_dsd_mode_value = c.dsd_mode;
        char *path = switch_yelto_config(&rec);
        if (!c.file) {
            EXPECT_EQ(path, nullptr) << c.out_dev << " " << c.max_rate;
        } else {
            ASSERT_NE(path, nullptr) << c.file;
            EXPECT_EQ(std::string(path), std::string("/usr/project/config/yelto/") + c.file);
        }
        free(path);
    }
}

TEST(EndpointConfig, NoFileNoEndpoint)
{
    set_out_dev_sample_array_max(I2S3_OUT, 32000);
    PlaybackEngine engine(YELTO, false, false);
    set_out_device(0, I2S3_OUT);
    set_out_dev_sample_array_max(I2S3_OUT, 32000);
    engine.open();
    EXPECT_TRUE(eventually([&] { return engine.log.has("switch yelto config failed\n"); }));
    EXPECT_TRUE(standin_calls_named("start_yelto").empty());
}

TEST(EndpointConfig, AChosenFileMissingOnDiskStartsNothing)
{
    PlaybackEngine engine(YELTO, false, false);
    engine.open(); // the analogue output up to 192 kHz: configure_192_dop, not laid out
    EXPECT_TRUE(eventually([&] { return engine.log.has("exit yelto_func\n"); }, 30000));
    EXPECT_TRUE(engine.log.has("yelto config file not exist\n"));
    EXPECT_TRUE(engine.log.has("yelto_config:" +
                               engine.box.path("/usr/project/config/yelto/configure_192_dop") + "\n"));
    EXPECT_TRUE(standin_calls_named("start_yelto").empty());
}

TEST(EndpointPlayMode, SentToThePhoneAndThePanelWhenItChanges)
{
    PlaybackEngine engine(YELTO, false);
    struct Step {
        const char *loop;
        int shuffle;
        const char *sent; /* null: nothing */
    } steps[] = {
        {"loop", 1, "a102000C0005"},
        {"loop", 1, nullptr}, // unchanged
        {"disabled", 0, "a102000C000a"},
        {"disabled", 1, "a102000C0009"},
        {"loopone", 1, "a102000C0007"},
        {"loopone", 0, "a102000C0008"},
        {"loop", 0, "a102000C0006"},
        {"shuffle-all", 0, "a102000C0000"}, // any other text: the current play mode
        // Ten characters are kept as nine: the same ten again differ from
        // what is kept, its first nine do not.
        {"0123456789", 0, "a102000C0000"},
        {"0123456789", 0, "a102000C0000"},
        {"012345678", 0, nullptr},
        {"012345678", 1, "a102000C0000"},
        {nullptr, 0, nullptr},
    };
    standin_calls_clear();
    engine.ui.take();
    for (const Step &step : steps) {
        g_yelto_host_ops.update_play_mode(step.loop, step.shuffle);
        const std::vector<std::string> sent = standin_calls_named("comm_send_link_msg");
        const std::vector<UiMsg> ui = engine.ui.take();
        const std::string what = std::string(step.loop ? step.loop : "(null)") + ", " +
                                 std::to_string(step.shuffle);
        if (step.sent) {
            EXPECT_EQ(sent, std::vector<std::string>{"comm_send_link_msg(" + std::string(step.sent) +
                                                     ", 1)"})
                << what;
            EXPECT_EQ(ui, (std::vector<UiMsg>{{0, step.sent}})) << what;
        } else {
            EXPECT_TRUE(sent.empty()) << what;
            EXPECT_TRUE(ui.empty()) << what;
        }
        standin_calls_clear();
    }
    EXPECT_TRUE(engine.log.has("loop is NULL\n"));
}

} // namespace
