/*
 * The Bluetooth sink in the test's own namespaces, on the engine's real
 * play path and the scripted Bluetooth world: the stack's restart, the
 * phone's stream taken at the fifth sighting, its audio carried from the
 * Bluetooth capture PCM (raw frames made with FFmpeg) into the board's
 * analogue output (a WAV file) sample for sample, and the close; and
 * hostile stream lists, which name no stream; and a phone that streams
 * at its own real pace through a FIFO, whose every sample arrives once and
 * in order.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "bt_sink_fixture.h"

namespace {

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
    ASSERT_TRUE(wait_for([&] { return played().find(stream) != std::string::npos; },
                         std::chrono::seconds(20), std::chrono::milliseconds(100)))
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

TEST_F(BtSink, HostileStreamListsAreNoStream)
{
    const std::string long_path = "/org/bluealsa/hci0/dev_11_22_33_44_55_66/" + std::string(300, 'a');
    const char *lines[] = {
        "/org/bluealsa/hci0/dev_1_2_3_4_5_6/a2dpsnk/source",
        "/org/bluealsa/hci0/dev_aa_bb_cc_dd_ee_ff/a2dpsnk/source",
        "/org/bluealsa/hci0/dev_11_22_33_44_55_66$(touch PWNED)/a2dpsnk/source",
        "/org/bluealsa/hci0/dev_11_22_33_44_55_66/a2dpsnk/source;touch PWNED",
        "/org/bluealsa/hci0/dev_11_22_33_44_55_66",
        long_path.c_str(),
    };
    engine.open();
    ASSERT_TRUE(wait_log("start bt_sink_thread"));
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        world.set_raw_pcms(std::string(line) + "\n");
        // six polls that see the line: more than enough to take a stream
        const size_t polls = world.commands("bluealsa-cli list-pcms").size();
        ASSERT_TRUE(eventually(
            [&] { return world.commands("bluealsa-cli list-pcms").size() >= polls + 6; }, 20000));
    }
    EXPECT_EQ(log().find("link_time="), std::string::npos);
    EXPECT_EQ(log().find("BT_LINK, open"), std::string::npos);
    EXPECT_TRUE(world.commands("bluealsa-cli info").empty());
    EXPECT_FALSE(has_thread("sink_read_thread"));
    EXPECT_FALSE(std::filesystem::exists("PWNED"));
    EXPECT_FALSE(engine.box.exists("/PWNED"));
}

/* A phone streams 20 s in real time, as a phone does, through a FIFO that
 * it fills at its own pace, and then sends nothing more while it stays
 * connected: the output gets every sample once and in order, the last
 * ones included, silence before the stream and only silence after it.
 * The stream ends a few frames past the 20 s, inside a period of the
 * capture and inside a block of the play thread, so that neither may
 * wait for more to hand on its last part. The right channel counts the
 * frames, so a block lost or handed out twice shows where it happened. */
TEST_F(BtSink, APhonesRealTimeStreamArrivesWhole)
{
    constexpr int rate = 44100;
    constexpr int frames = rate * 20 + 7;
    std::string stream(static_cast<size_t>(frames) * 4, '\0');
    for (int i = 0; i < frames; i++) {
        const int16_t frame[2] = {static_cast<int16_t>(12000 * std::sin(2 * M_PI * 1000 * i / rate)),
                                  static_cast<int16_t>(1 + i % 32000)};
        memcpy(&stream[static_cast<size_t>(i) * 4], frame, 4);
    }
    const std::string fifo = engine.box.path(infile());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    world.set_stream(k_addr, "SBC", "S16_LE", 2, rate);

    std::atomic<bool> stop{false};
    std::atomic<int> phone{-1};
    std::thread writer([&] {
        /* The FIFO opens once the box opens its capture. */
        int fd = -1;
        while (!stop && (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (fd < 0)
            return;
        fcntl(fd, F_SETFL, 0);
        phone = fd;
        const size_t block = rate / 100 * 4; /* 10 ms */
        const auto start = std::chrono::steady_clock::now();
        for (size_t at = 0; at < stream.size() && !stop; at += block) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(at / block * 10));
            if (write(fd, stream.data() + at, std::min(block, stream.size() - at)) < 0)
                return;
        }
        /* Then the phone stays connected and sends nothing more. */
    });
    engine.open();
    /* Every sample once and in order. A loaded machine can starve the sink
     * for a moment, and it then plays silence between two of the stream's
     * frames; no frame of the stream is silent (its right channel never
     * is), so the frames that are not silent must be the stream. */
    EXPECT_TRUE(sound_played(stream, std::chrono::seconds(120)))
        << "captured " << played().size() << " bytes of " << stream.size();
    const std::string cap = played();
    const size_t start = cap.find(stream);
    if (start != std::string::npos) {
        EXPECT_EQ(cap.substr(0, start).find_first_not_of('\0'), std::string::npos)
            << "only silence before the stream";
        EXPECT_EQ(cap.substr(start + stream.size()).find_first_not_of('\0'), std::string::npos)
            << "only silence after the stream";
    } else if (const std::string sound = sound_of(cap); sound.find(stream) != std::string::npos) {
        std::cout << "the stream arrived whole, with silence where the sink starved (a loaded "
                     "machine)\n";
        EXPECT_EQ(sound.find(stream), 0u) << "only silence before the stream";
        EXPECT_EQ(sound.size(), stream.size()) << "only silence after the stream";
    } else {
        /* Where it went wrong: the first frame that does not follow the one
         * before it. */
        size_t at = cap.find(stream.substr(0, 4 * 441));
        for (size_t i = at; at != std::string::npos && i + 4 < cap.size() && i - at < stream.size();
             i += 4)
            if (cap.compare(i, 4, stream, i - at, 4) != 0) {
                ADD_FAILURE() << "the stream breaks off at frame " << (i - at) / 4;
                break;
            }
    }
    /* The box's close ends the phone's writes (a FIFO without reader). */
    stop = true;
    close_bt_sink();
    writer.join();
    if (phone >= 0)
        close(phone);
}
