/*
 * The phone client against two boxes in the test's own namespaces: a fake
 * one on loopback that records each request and plays a scripted answer
 * (the texts the client writes, and how it shows every kind of answer,
 * pages included), and the real player daemon tunecore in the local player
 * mode, seeded as the simulated box seeds it (what it answers today, and a
 * volume request that reaches the daemon).
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "box_log.h"
#include "box_root.h"
#include "player_daemon.h"
#include "control_test_util.h"
#include "loopback.h"
#include "mq_transport.h"
#include "run_command.h"
#include "wait_for.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;

struct Outcome {
    int status = -1;
    std::string out;
};

/* Runs a shell command line of this test and takes its standard output and
 * exit status. */
Outcome shell(const std::string &cmd)
{
    Outcome r;
    r.out = shell_output(cmd, &r.status);
    return r;
}

std::string client(const std::vector<std::string> &args)
{
    std::string cmd = binary_path("tests/tools/phone_client");
    for (const auto &a : args)
        cmd += " " + shell_quote(a);
    return cmd;
}

/* The same, with the client's own waits for the box stretched to the event
 * bound: a crowded machine answers late, not never. */
std::string patient_client(std::vector<std::string> args)
{
    const std::string ms = std::to_string(std::chrono::milliseconds(k_event_bound).count());
    args.insert(args.begin(), {"--wait", ms, "--connect-wait", ms});
    return client(args);
}

std::string hex4(size_t v)
{
    char b[8];
    snprintf(b, sizeof b, "%04zx", v);
    return b;
}

/* A reply text with its length filled in: code, then the rest. */
std::string reply(const std::string &code, const std::string &rest)
{
    return code + hex4(8 + rest.size()) + rest;
}

/* ---- a fake box -------------------------------------------------------------------- */

/* Listens on 127.0.0.1:12100; for one connection it records the first
 * request and writes the scripted answer, and 100 ms later what comes
 * later, then waits for the client to leave. */
class FakeBox {
public:
    FakeBox(std::string answer, std::string later) : answer_{std::move(answer), std::move(later)}
    {
        fd_ = listen_loopback(12100, 1);
        ok_ = fd_ >= 0;
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeBox()
    {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    bool ok() const { return ok_; }
    /* Valid once the client has ended. */
    const std::string &request() const { return request_; }

private:
    void serve()
    {
        pollfd l{fd_, POLLIN, 0};
        if (!ok_ || poll(&l, 1, 5000) != 1)
            return;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0)
            return;
        char buf[2048];
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, 5000) == 1) {
            ssize_t n = read(c, buf, sizeof buf);
            if (n > 0)
                request_.assign(buf, static_cast<size_t>(n));
        }
        for (size_t i = 0; i < 2; i++) {
            if (i > 0 && !answer_[i].empty())
                std::this_thread::sleep_for(100ms);
            send(c, answer_[i].data(), answer_[i].size(), MSG_NOSIGNAL);
        }
        while (poll(&p, 1, 5000) == 1 && read(c, buf, sizeof buf) > 0) {
        }
        close(c);
    }

    std::string answer_[2];
    std::string request_;
    int fd_ = -1;
    bool ok_ = false;
    std::thread thread_;
};

TEST(PhoneClient, WritesEachRequestAndShowsItsAnswer)
{
    const std::string favourites = "\xe6\x88\x91\xe7\x9a\x84\xe6\x9c\x80\xe7\x88\xb1";
    const std::string song_push =
        reply("a202", "{\"song\":\"{\\\"id\\\":4,\\\"pos_id\\\":2,\\\"song_name\\\":\\\"Blue Hour\\\","
                      "\\\"song_duration_time\\\":95000,         \\\"song_file_path\\\":\\\"/tmp/udisk0/b.flac\\\", "
                      "\\\"song_sample_rate\\\":44100,\\\"song_encoding_rate\\\":16,\\\"song_bit_rate\\\":1411,"
                      "         \\\"song_artist_name\\\":\\\"Demo Artist\\\",\\\"song_album_name\\\":\\\"First\\\","
                      "\\\"song_style_name\\\":\\\"Ambient\\\",         \\\"song_track\\\":2,\\\"song_channel\\\":2,"
                      "\\\"is_sacd\\\":false,\\\"is_cue\\\":false,\\\"is_dsd\\\":false}\",         \"love\":true,"
                      "\"playerflag\":2,\"state\":0,\"playing_num\":\"2/5\",\"work_mode\":\"LOCAL\"}");
    std::string stopped_song = song_push;
    stopped_song.replace(stopped_song.find("\"state\":0"), 9, "\"state\":2");
    struct Case {
        std::vector<std::string> args;
        std::string request;              /* the exact text sent */
        std::string answer;               /* what the fake box writes back */
        int status;
        std::vector<std::string> shown;   /* lines of the output, each whole */
        std::string later = "";           /* written back 100 ms after the answer */
    } cases[] = {
        {{"probe"}, "05990008", "a599000c0301", 0, {"probe answer: 0301"}},
        {{"songs", "6"},
         "0401000c0006",
         reply("a401", "0008[{\"id\":7,\"title\":\"Seventh\",\"artist\":\"X\"},{\"id\":8,\"title\":\"Eighth\"}]"),
         0,
         {"songs: 8 in all; rows 6-7:", "    6  Seventh - X  [song 7]", "    7  Eighth  [song 8]"}},
        {{"artists"},
         "0402000c0000",
         reply("a402", "0002[{\"count\":3,\"name\":\"Demo Artist\"},{\"count\":1,\"name\":\"unknown_artist\"}]"),
         0,
         {"artists: 2 in all; rows 0-1:", "    0  Demo Artist  (3 songs)", "    1  unknown_artist  (1 song)"}},
        {{"artist", "Demo Artist", "1"},
         "041200170001Demo Artist",
         reply("a412", "0003[{\"id\":2,\"title\":\"Two\",\"artist\":\"Demo Artist\"}]"),
         0,
         {"songs of the artist: 3 in all; rows 1-1:", "    1  Two - Demo Artist  [song 2]"}},
        // an empty page's "[]" comes after its declared length
        {{"favourites"}, "04150018" "0000" + favourites, "a415000c0000[]" + reply("a599", "0301"), 0,
         {"favourites: 0 in all; nothing on this page", "probe answer: 0301"}},
        {{"queue"}, "0406000c0000", "a406000c0000[]", 0, {"now-playing list: 0 in all; nothing on this page"}},
        {{"position"}, "0426000c0000", "a426002c{\"curlistlength\":1,\"songposition\":0}", 0,
         {"now-playing position: list length 1, position 0"}},
        {{"folder"},
         "040800100000mnt/",
         reply("a408", "0002[{\"id\":1,\"fileName\":\"udisk0\",\"filePath\":\"/tmp/udisk0\",\"isCue\":false,"
                       "\"isDir\":true,\"isM3u\":false,\"isSacd\":false,\"track\":0},{\"id\":2,\"fileName\":"
                       "\"a.cue\",\"filePath\":\"/tmp/a.cue\",\"isCue\":true,\"isDir\":false,\"isM3u\":false,"
                       "\"isSacd\":false,\"track\":3}]"),
         0,
         {"folder: 2 in all; rows 0-1:", "    0  udisk0/", "         /tmp/udisk0", "    1  a.cue, cue track 3"}},
        // a seek asks for the song first: 80000 ms over the two arguments
        // inside the song of 1:35, while 100 s is past its end and not sent
        // and then the song again, whose answer shows the state after it
        {{"-r", "seek", "1:20"}, "02020008", song_push, 0,
         {">> 0103001000013880", "song 2/5 [playing]: Blue Hour - Demo Artist"}, song_push},
        // a box that reads the seek but answers nothing after it
        {{"--wait", "300", "seek", "1:20"}, "02020008", song_push, 1,
         {"phone_client: no answer to 0202 within 300 ms (is the box in the LOCAL work mode? it serves "
          "the phone link in no other (DLNA, AIRPLAY, YELTO, MIX, BT); is another client on the link? "
          "run/box.log says what the box did)"}},
        {{"-r", "seek", "100"}, "02020008", song_push, 2, {}},
        {{"play", "artist", "3", "Demo Artist"}, "0100001b00030002Demo Artist", song_push, 0,
         {"song 2/5 [playing]: Blue Hour - Demo Artist",
          "  album First, genre Ambient, 1:35, 44100 Hz, favourite", "  /tmp/udisk0/b.flac"}},
        {{"play", "genre", "0", "Rock"}, "010000140000000aRock", "a60a000C000D", 4,
         {"box state 13: the song could not be started"}},
        {{"play", "songs", "4"}, "0100001000040001", "a2020008", 4, {"playing song: none"}},
        // the song about to start comes "stopped": play waits for it playing
        {{"play", "songs", "1"}, "0100001000010001", stopped_song, 0,
         {"song 2/5 [stopped]: Blue Hour - Demo Artist", "play state: playing"},
         reply("a202", "{\"state\":0}")},
        // a play-state push before the song does not answer for it
        {{"now"}, "02020008", reply("a202", "{\"state\":0}"), 0,
         {"play state: playing", "playing song: none"}, "a2020008"},
        {{"toggle"}, "0201000c0000", reply("a202", "{\"state\":1}"), 0, {"play state: paused"}},
        {{"next"}, "0201000c0001", reply("a202", "{\"state\":2}"), 0, {"play state: stopped"}},
        {{"volume", "30"}, "0502000c001e", "a502000c001e", 0, {"volume: 30"}},
        {{"mode", "repeat"}, "0102000c0003", "a102000C0003", 0, {"play mode: 3 (repeat the list)"}},
        {{"mode"}, "01050008", "a102000C0001", 0, {"play mode: 1 (shuffle)"}},
        {{"workmode"}, "0607000c0000", "a607000C0008", 0, {"work mode: local player (code 8)"}},
        {{"device"}, "05010008",
         "a60a000C000A" + reply("a501", "{\"currentVolume\":35,\"folderJump\":true,\"gaplessPlay\":true,"
                                        "\"maxVolume\":100,\"memoryPlay\":false,\"memoryType\":0,"
                                        "\"playMode\":0,\"replayGain\":0,\"usbAudio\":2}"),
         0,
         {"box state 10: a disk is mounted",
          "device settings: volume 35 of 100, play mode 0 (once through the list), gapless on, "
          "folder jump on, memory play off, replay gain 0, USB audio 2"}},
        // the scan is followed through its file counts to its end; the
        // position pushes of a playing song stay out of it
        {{"rescan"}, "0622000c0000",
         "a60a000C000F" "a103001000000400" "a622000C0001" "a622000C0002" "a60a000C0005", 0,
         {"box state 15: library scan started", "scan: 1 file stored", "scan: 2 files stored",
          "box state 5: library scan finished"}},
        {{"-r", "--wait", "100", "send", "0401", "12"}, "0401000c000c", "", 0, {">> 0401000c000c"}},
        {{"--wait", "100", "raw", "05990008"}, "05990008", "a599000c0301", 0, {"probe answer: 0301"}},
        {{"--wait", "300", "songs"}, "0401000c0000", "", 1,
         {"phone_client: no answer to 0401 within 300 ms (is the box in the LOCAL work mode? it serves "
          "the phone link in no other (DLNA, AIRPLAY, YELTO, MIX, BT); is another client on the link? "
          "run/box.log says what the box did)"}},
        // the box answers the probe sent after a request it dropped: a name
        // it does not have, a row that is not there
        {{"album", "Nowhere"}, "041300130000Nowhere", "a599000c0301", 4,
         {"phone_client: the box has no album Nowhere (albums lists them)"}},
        {{"folder", "/tmp/udisk0/Nowhere"}, "0408001f0000/tmp/udisk0/Nowhere", "a599000c0301", 4,
         {"phone_client: the box lists no folder /tmp/udisk0/Nowhere (folder lists the disks)"}},
        {{"play", "songs", "99"}, "0100001000630001", "a599000c0301", 4,
         {"phone_client: the box started no song: songs has no row 99"}},
        // a page that came before the probe's answer is the request's own
        {{"album", "First"}, "041300110000First",
         reply("a413", "0001[{\"id\":2,\"title\":\"Two\"}]") + "a599000c0301", 0,
         {"songs of the album: 1 in all; rows 0-0:"}},
    };
    for (const auto &c : cases) {
        std::string joined;
        for (const auto &a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        FakeBox box(c.answer, c.later);
        ASSERT_TRUE(box.ok());
        Outcome r = shell(client(c.args) + " 2>&1");
        EXPECT_EQ(r.status, c.status) << r.out;
        // (the probe that may follow a request can come in the same read)
        std::string request = box.request();
        if (request.size() > c.request.size() && request.substr(c.request.size()) == "05990008")
            request.resize(c.request.size());
        EXPECT_EQ(request, c.request);
        for (const auto &line : c.shown)
            EXPECT_NE(("\n" + r.out).find("\n" + line + "\n"), std::string::npos) << line << "\n" << r.out;
        EXPECT_EQ(r.out.find("position 0:"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("outside any reply"), std::string::npos) << r.out;
    }
}

/* A player that restarts (a change of output or work mode) closes its link
 * without answering what it took last. Within its time to connect, the
 * client takes the request to the link of the player that follows and
 * reports that player's answer; with no time left, it says the box closed
 * the link. */
TEST(PhoneClient, ARequestLeftUnansweredByAClosingLinkGoesToTheNextPlayer)
{
    const std::string request = "0100001000000001";
    struct Case {
        std::string connect_wait;
        int status;
        bool next_player;
    } cases[] = {{std::to_string(std::chrono::milliseconds(k_event_bound).count()), 0, true}, {"300", 3, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.connect_wait);
        int going = listen_loopback(12100, 1);
        ASSERT_GE(going, 0) << strerror(errno);
        auto outcome = std::async(std::launch::async, [&] {
            return shell(client({"--connect-wait", c.connect_wait, "play", "songs", "0"}) + " 2>&1");
        });
        // the player that goes takes the request and leaves its link unanswered
        pollfd l{going, POLLIN, 0};
        ASSERT_EQ(poll(&l, 1, static_cast<int>(std::chrono::milliseconds(k_event_bound).count())), 1);
        int taken = accept(going, nullptr, nullptr);
        ASSERT_GE(taken, 0);
        std::string first;
        ASSERT_TRUE(wait_for([&] {
            char buf[256];
            ssize_t n = recv(taken, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                first.append(buf, static_cast<size_t>(n));
            return first.size() >= request.size();
        }));
        EXPECT_EQ(first.substr(0, request.size()), request);
        close(taken);
        close(going);
        if (c.next_player) {
            std::this_thread::sleep_for(300ms); // the next player starts a moment later
            FakeBox next(reply("a202", "{\"state\":0}"), "");
            ASSERT_TRUE(next.ok());
            Outcome r = outcome.get();
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_NE(r.out.find("play state: playing"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("closed the link"), std::string::npos) << r.out;
            EXPECT_EQ(next.request().substr(0, request.size()), request);
        } else {
            Outcome r = outcome.get();
            EXPECT_EQ(r.status, 3) << r.out;
        }
    }
}

TEST(PhoneClient, RefusesWhatItCannotSendWhole)
{
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"folder", std::string(1100, 'x')}, 2},  // longer than one read of the box
        {{"play", "artist", "1"}, 2},             // no name
        {{"seek", "soon"}, 2},
        {{"frobnicate"}, 2},
        {{"probe"}, 3},                           // nothing listens
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = {"--connect-wait", "200"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome r = shell(client(args) + " 2>/dev/null");
        EXPECT_EQ(r.status, c.status) << r.out;
    }
}

/* ---- the real player daemon ------------------------------------------------------ */

class Tunecore : public ::testing::Test {
protected:
    void SetUp() override
    {
        PlayerFiles files;
        files.dictionary = false;
        files.local_mode = true;
        ASSERT_TRUE(box_.lay_out_player(files));
        box_.mkdir("/tmp/udisk0/Music");
        setenv("ALSA_CONFIG_PATH",
               ("/usr/share/alsa/alsa.conf:" + source_path("tests/alsa/test.conf")).c_str(), 0);
        give_box_network();
        inbox_ = std::make_unique<UiInbox>();
        start();
    }

    void TearDown() override
    {
        daemon_.kill_now();
        inbox_.reset();
        mq_unlink("/player");
        mq_unlink("/ui");
        take_box_network();
    }

    std::string log() const { return box_.read("/tmp/tunecore.log"); }

    bool wait_log(const std::string &needle, std::chrono::milliseconds timeout) const
    {
        for (auto until = std::chrono::steady_clock::now() + timeout;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms))
            if (log().find(needle) != std::string::npos)
                return true;
        return false;
    }

    /* The client's sessions so far have ended on the box too: each client
     * that left is logged as a link down. (The next client need not wait
     * for it: one that connects while the box still holds the last link
     * waits in the listener's queue and is served next.) */
    void wait_sessions_ended(size_t sessions) const
    {
        ASSERT_TRUE(wait_for([&] { return count_of(log(), "link down") >= sessions; })) << log();
    }

    void send(int kind)
    {
        int rc = -1;
        wait_for([&] { return (rc = send_mq_msg(MQ_PLAYER, nullptr, kind)) == 0; });
        ASSERT_EQ(rc, 0);
    }

    /* The daemon, opened into its stored mode as the panel daemon opens
     * it: the open flag, then a keep-alive. */
    void start()
    {
        ASSERT_EQ(daemon_.start(), "") << log();
        ASSERT_NE(log().find("colume: WORK_MODE = 1\n"), std::string::npos) << log();
        box_.write("/usr/data/zuvo/ui_open_flag.txt", "1\n");
        send(MQ_FLAG_KEEP_ALIVE);
        ASSERT_TRUE(wait_log("SYS_INIT_OK! LOCALPLAYER", k_event_bound)) << log();
    }

    BoxRoot box_;
    std::unique_ptr<UiInbox> inbox_;
    PlayerDaemon daemon_{box_};
};

TEST_F(Tunecore, AnswersTheClient)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> shown;
    } cases[] = {
        {{"-r", "probe"}, {">> 05990008", "<< a599000c0301", "probe answer: 0301"}},
        {{"workmode"}, {"work mode: local player (code 8)"}},
        {{"position"}, {"now-playing position: list length 1, position 0"}},
        {{"folder"}, {"folder: 1 in all; rows 0-0:", "    0  udisk0/", "         /tmp/udisk0"}},
        {{"volume", "30"}, {"volume: 30"}},
    };
    size_t sessions = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        Outcome r = shell(patient_client(c.args));
        EXPECT_EQ(r.status, 0) << r.out;
        for (const auto &line : c.shown)
            EXPECT_NE(("\n" + r.out).find("\n" + line + "\n"), std::string::npos) << line << "\n" << r.out;
        ASSERT_NO_FATAL_FAILURE(wait_sessions_ended(++sessions));
    }
    // the volume request reached the daemon, which tells the panel (the
    // message may come a moment after the reply on a busy machine)
    std::vector<std::string> volume;
    auto until = std::chrono::steady_clock::now() + k_event_bound;
    do {
        volume = inbox_->texts(MQ_FLAG_VOLUME);
        if (std::find(volume.begin(), volume.end(), "30") != volume.end())
            break;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_NE(std::find(volume.begin(), volume.end(), "30"), volume.end());

    // several requests on one link, and an unknown one among them
    Outcome r = shell("printf 'probe\\nfrobnicate\\nworkmode\\n' | " + patient_client({"shell"}));
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("probe answer: 0301\nunknown command: frobnicate\nwork mode: local player"),
              std::string::npos)
        << r.out;
}

/* A page of a name the library lacks and a play of a row that is not there
 * are dropped by the daemon without a word; the client learns it from the
 * order of the answers, long before its own wait ends (the waits here are
 * the event bound: a status 1 would mean it ran out). */
TEST_F(Tunecore, RefusesAtOnceWhatTheBoxDoesNotHave)
{
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"album", "Nowhere"}, "phone_client: the box has no album Nowhere (albums lists them)\n"},
        {{"genre", "Nowhere"}, "phone_client: the box has no genre Nowhere (genres lists them)\n"},
        {{"play", "songs", "5"}, "phone_client: the box started no song: songs has no row 5\n"},
        {{"play", "folder", "0", "/tmp/udisk0/Nowhere"},
         "phone_client: the box started no song: folder /tmp/udisk0/Nowhere has no row 0 (or there "
         "is no folder /tmp/udisk0/Nowhere)\n"},
    };
    size_t sessions = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        Outcome r = shell(patient_client(c.args) + " 2>&1 >/dev/null");
        EXPECT_EQ(r.status, 4) << r.out;
        EXPECT_EQ(r.out, c.line);
        ASSERT_NO_FATAL_FAILURE(wait_sessions_ended(++sessions));
    }
}

TEST_F(Tunecore, ListensToWhatThePanelChanges)
{
    FILE *p = popen((client({"listen", "4"}) + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    // the listener is linked once the daemon logs the link
    ASSERT_TRUE(wait_log("link ok!", k_event_bound)) << log();
    send(MQ_FLAG_VOLUME_DOWN);
    std::string out;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(WEXITSTATUS(pclose(p)), 0) << out;
    EXPECT_NE(out.find("volume: 99\n"), std::string::npos) << out;
}

} // namespace
