/*
 * The Bluetooth sink in the test's own namespaces, on the engine's real
 * play path and the scripted Bluetooth world: the stack's restart, the
 * phone's stream taken at the fifth sighting, its audio carried from the
 * Bluetooth capture PCM (raw frames made with FFmpeg) into the board's
 * analogue output (a WAV file) sample for sample, the link's loss and
 * retake, output changes while the capture runs on, the Bluetooth state
 * file and the close.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bt_sink_control.h"
#include "bt_sink_server.h"
#include "bt_test_clock.h"
#include "bt_world.h"
#include "mq_transport.h"
#include "playback_test_util.h"
#include "player_interface.h"
#include "player_output.h"

namespace {

const char k_addr[] = "11:22:33:44:55:66";
const char k_path[] = "/org/bluealsa/hci0/dev_11_22_33_44_55_66/a2dpsnk/source";

struct StreamKind {
    const char *codec;
    const char *format;   // as the audio daemon names it
    const char *ffmpeg;   // raw sample format of FFmpeg
    int rate;
};

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

size_t index_of(const std::vector<std::string> &lines, const std::string &line, size_t from = 0)
{
    for (size_t i = from; i < lines.size(); i++)
        if (lines[i] == line)
            return i;
    return lines.size();
}

/* Whether a thread of that name runs (the kernel keeps 15 characters). */
bool has_thread(const std::string &name)
{
    for (const auto &[id, n] : thread_names())
        if (n == name.substr(0, 15))
            return true;
    return false;
}

class BtSink : public ::testing::Test {
protected:
    BtSink() : engine(BTSINK, true, false), world(engine.box) {}

    ~BtSink() override
    {
        engine.close();
    }

    std::string infile() const
    {
        return "/tmp/alsa/bluealsa-" + std::string(k_addr) + "-a2dp.raw";
    }

    /* Half a second of a stereo tone in the stream's raw format, then half
     * a second of silence (the capture repeats its last frames past the
     * end of the file); the file's bytes. */
    std::string make_stream_file(const StreamKind &k)
    {
        std::string out = engine.box.path(infile());
        int status = -1;
        run_output({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=0.5:sample_rate=" + std::to_string(k.rate),
                    "-f", "lavfi", "-i",
                    "sine=frequency=660:duration=0.5:sample_rate=" + std::to_string(k.rate),
                    "-filter_complex", "[0][1]amerge=inputs=2,apad=pad_dur=0.5", "-ar",
                    std::to_string(k.rate), "-f", k.ffmpeg, out},
                   &status);
        EXPECT_EQ(status, 0);
        return engine.box.read(infile());
    }

    std::string log() const { return engine.log.text(); }

    /* What the analogue output has been given so far (its WAV header's
     * lengths are written only at the close). */
    std::string played() const
    {
        std::string wav = engine.box.read("/tmp/alsa/hw-0-0.wav");
        return wav.size() > 44 ? wav.substr(44) : "";
    }

    bool wait_log(const std::string &line, size_t n = 1, int timeout_ms = 20000)
    {
        return eventually([&] { return count_of(log(), line) >= n; }, timeout_ms);
    }

    PlaybackEngine engine;
    SteppedBtClock clock;
    BtWorld world;
};

class BtSinkStreams : public BtSink, public ::testing::WithParamInterface<StreamKind> {};

} // namespace

TEST_P(BtSinkStreams, ThePhonesStreamPlaysSampleForSample)
{
    const StreamKind k = GetParam();
    const std::string stream = make_stream_file(k);
    ASSERT_GT(stream.size(), 1000u);
    world.set_stream(k_addr, k.codec, k.format, 2, k.rate);
    engine.open();

    // the stack restarts in sink mode first, in order
    ASSERT_TRUE(wait_log("audio_track_create ok!"));
    std::vector<std::string> cmds = world.commands();
    const std::string fw = engine.box.path("/lib/firmware/bt_bcm/BCM4345C5_003.006.006.1055.1114.hcd");
    const std::vector<std::string> foreground = {
        "killall -9 zuvo_bluetoothctl", "killall -9 bluealsa", "killall -9 bluetoothd",
        "killall -9 brcm_patchram_plus", "ipcs", "hciconfig hci0 up", "hciconfig hci0 piscan",
        "hciconfig hci0 up", "hciconfig hci0 piscan", "hciconfig hci0 class 0x200414"};
    size_t at = 0;
    std::vector<size_t> where;
    for (const auto &c : foreground) {
        at = index_of(cmds, c, at);
        ASSERT_LT(at, cmds.size()) << c << " in order";
        where.push_back(at++);
    }
    // each started in the background after the command before it
    struct Background {
        std::string line;
        size_t after; // index into foreground
    } background[] = {
        {"brcm_patchram_plus --enable_hci --no2bytes --tosleep 200000 --baudrate 3000000 "
         "--patchram " + fw + " " + engine.box.path("/dev/ttyS0"), 4},
        {"bluetoothd -d -n --noplugin=sap --plugin=a2dp", 6},
        {"bluealsa -S --device=hci0 --profile=a2dp-sink -p hfp-ag --codec=ldac --ldac-abr "
         "--ldac-quality=standard", 6},
        {"zuvo_bluetoothctl", 6},
    };
    for (const auto &b : background) {
        size_t i = index_of(cmds, b.line);
        ASSERT_LT(i, cmds.size()) << b.line;
        EXPECT_GT(i, where[b.after]) << b.line;
    }
    EXPECT_EQ(engine.box.read("/sys/class/rfkill/rfkill0/state"), "1\n");
    EXPECT_EQ(clock.waits(), (std::vector<long long>{10000, 3000, 2000}));

    // the stream is taken at the fifth poll that lists it
    size_t info = index_of(cmds, std::string("bluealsa-cli info ") + k_path);
    ASSERT_LT(info, cmds.size());
    EXPECT_EQ(std::count(cmds.begin() + static_cast<long>(where.back()), cmds.begin() + static_cast<long>(info),
                         "bluealsa-cli list-pcms"),
              5);
    for (int n = 1; n <= 4; n++)
        EXPECT_NE(log().find("link_time=" + std::to_string(n) + ", now BT_UNLINK"), std::string::npos);
    EXPECT_EQ(log().find("link_time=5"), std::string::npos);

    // the whole stream reaches the analogue output unchanged
    ASSERT_TRUE(eventually([&] { return played().find(stream) != std::string::npos; },
                           20000))
        << "captured " << played().size() << " bytes";
    const std::string cap = played();
    const size_t start = cap.find(stream);
    EXPECT_EQ(cap.substr(0, start).find_first_not_of('\0'), std::string::npos)
        << "only silence before the stream";

    close_bt_sink();
    EXPECT_FALSE(has_thread("bt_sink_thread"));
    EXPECT_FALSE(has_thread("sink_read_thread"));
}

INSTANTIATE_TEST_SUITE_P(Formats, BtSinkStreams,
                         ::testing::Values(StreamKind{"SBC", "S16_LE", "s16le", 44100},
                                           StreamKind{"AAC", "S24_3LE", "s24le", 48000},
                                           StreamKind{"LDAC", "S32_LE", "s32le", 96000}),
                         [](const auto &info) { return std::string(info.param.codec); });

TEST_F(BtSink, AFailedCaptureIsRetakenAndAMissingPollEndsTheLink)
{
    // no capture file: the capture cannot open and the link falls back
    world.set_stream(k_addr, "SBC", "S16_LE", 2, 44100);
    engine.open();
    ASSERT_TRUE(wait_log("BT_READ_EXIT, reopen!"));
    const size_t after_exit = log().find("BT_READ_EXIT, reopen!");
    // taken again only after five more sightings
    ASSERT_TRUE(wait_log("BT_LINK, open blue_recv thread!", 2));
    const std::string again = log().substr(after_exit);
    for (int n = 1; n <= 4; n++)
        EXPECT_NE(again.find("link_time=" + std::to_string(n) + ", now BT_UNLINK"),
                  std::string::npos);
    EXPECT_LT(again.find("link_time=4"), again.find("BT_LINK, open blue_recv thread!"));

    // with a capture file the retake carries the audio
    const std::string stream = make_stream_file({"SBC", "S16_LE", "s16le", 44100});
    ASSERT_TRUE(eventually([&] { return played().find(stream) != std::string::npos; },
                           30000));
    ASSERT_TRUE(has_thread("sink_read_thread"));

    // one poll without the stream ends the link at once
    const size_t classes = world.commands("hciconfig hci0 class").size();
    world.clear_stream();
    ASSERT_TRUE(wait_log("close blue_recv thread ok!"));
    EXPECT_FALSE(has_thread("sink_read_thread"));
    EXPECT_EQ(world.commands("hciconfig hci0 class").size(), classes + 1);
    EXPECT_TRUE(eventually([] { return !has_thread("play_thread"); }, 10000)) << "track stopped";
}

TEST_F(BtSink, OutputChangesRecreateTheTrackWhileTheCaptureRuns)
{
    make_stream_file({"SBC", "S16_LE", "s16le", 44100});
    world.set_stream(k_addr, "SBC", "S16_LE", 2, 44100);
    engine.open();
    ASSERT_TRUE(wait_log("audio_track_create ok!"));
    ASSERT_TRUE(eventually([] { return has_thread("play_thread"); }, 10000));

    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        stop_bt_sink_read_thread();
        EXPECT_TRUE(eventually([] { return !has_thread("play_thread"); }, 10000));
        EXPECT_TRUE(has_thread("sink_read_thread")) << "the capture runs on";
        start_bt_sink_read_thread();
        EXPECT_TRUE(eventually([] { return has_thread("play_thread"); }, 10000));
        EXPECT_TRUE(has_thread("sink_read_thread"));
    }
    // a start while the track exists creates no second one
    const size_t created = count_of(log(), "audio_track_create ok!");
    start_bt_sink_read_thread();
    EXPECT_EQ(count_of(log(), "audio_track_create ok!"), created);
    EXPECT_NE(log().find("audio track create is ok!"), std::string::npos);
}

TEST_F(BtSink, TheStateFileTogglesDiscoverabilityAndTellsThePanel)
{
    world.set_stream(k_addr, "LDAC", "S32_LE", 2, 96000);
    engine.open();
    ASSERT_TRUE(eventually([&] { return engine.box.read(BT_STATE_FILE) == "0"; }, 10000));
    ASSERT_TRUE(wait_log("start bt_sink_thread"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    engine.ui.take();

    auto next_state = [&] {
        for (;;) {
            UiMsg m = engine.ui.next(3000);
            if (m.kind == -1 || m.kind == MQ_FLAG_BT_STATE)
                return m;
        }
    };
    engine.box.write(BT_STATE_FILE, "1");
    UiMsg m = next_state();
    EXPECT_EQ(m, (UiMsg{MQ_FLAG_BT_STATE, "CONNECT"}));
    EXPECT_EQ(world.discoverable(), "off");
    EXPECT_TRUE(wait_log("bt_status_change 1, codec=9"));

    engine.box.write(BT_STATE_FILE, "1");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    engine.box.write(BT_STATE_FILE, "0");
    m = next_state();
    EXPECT_EQ(m, (UiMsg{MQ_FLAG_BT_STATE, "PAIRING"})) << "nothing for the second 1";
    EXPECT_EQ(world.discoverable(), "on");
    EXPECT_EQ(count_of(log(), "bt status change 1"), 1u);
    EXPECT_EQ(count_of(log(), "bt status change 0"), 1u);
}

TEST_F(BtSink, CloseJoinsEveryThreadWhileLinked)
{
    const size_t threads = thread_names().size();
    make_stream_file({"SBC", "S16_LE", "s16le", 44100});
    world.set_stream(k_addr, "SBC", "S16_LE", 2, 44100);
    engine.open();
    ASSERT_TRUE(eventually([] { return has_thread("sink_read_thread"); }, 20000));
    ASSERT_NE(bt_sink_current(), nullptr);
    close_bt_sink();
    EXPECT_EQ(bt_sink_current(), nullptr);
    EXPECT_TRUE(eventually([&] { return thread_names().size() == threads; }, 10000))
        << thread_names().size() << " threads, " << threads << " before";
}
