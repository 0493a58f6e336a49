/*
 * The Bluetooth sink's link in the test's own namespaces, on the engine's
 * real play path and the scripted Bluetooth world: a capture that fails and
 * is retaken, the stream's loss, output changes while the capture runs on,
 * the Bluetooth state file (also at the descriptor limit) and the close.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bt_sink_fixture.h"
#include "descriptors_used_up.h"
#include "pcm_control.h"
#include "uevent_handler.h"
#include "wait_for.h"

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
    ASSERT_TRUE(sound_played(stream, std::chrono::seconds(30)));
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
            UiMsg m = engine.ui.next(static_cast<int>(std::chrono::milliseconds(k_event_bound).count()));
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

TEST_F(BtSink, AUsbDacLeavingAndArrivingRecreatesTheTrackWhileTheCaptureRuns)
{
    // a USB DAC as the output: card 1 of the test ALSA configuration
    engine.box.write("/proc/asound/cards",
                     " 0 [tq58           ]: tq58 - tq58\n"
                     "                      tq58\n"
                     " 1 [DAC            ]: USB-Audio - Test DAC\n"
                     "                      Maker Test DAC at usb-musb-hdrc.1-1, high speed\n");
    engine.box.write("/proc/asound/card1/stream0",
                     "Maker Test DAC at usb-musb-hdrc.1-1, high speed : USB Audio\n\nPlayback:\n"
                     "  Status: Stop\n  Interface 1\n    Altset 1\n    Format: S16_LE S24_3LE\n"
                     "    Channels: 2\n    Endpoint: 0x01 (1 OUT) (ASYNC)\n"
                     "    Rates: 44100, 48000, 96000\n");
    ASSERT_EQ(set_out_device(0, USB_HOST), USB_HOST);
    make_stream_file({"SBC", "S16_LE", "s16le", 44100});
    world.set_stream(k_addr, "SBC", "S16_LE", 2, 44100);
    engine.open();
    ASSERT_TRUE(wait_log("audio_track_create ok!"));
    ASSERT_TRUE(eventually([] { return has_thread("play_thread"); }, 10000));

    // the DAC leaves: the track ends, the capture runs on
    on_usb_audio_remove(0);
    EXPECT_EQ(get_out_device(), USB_HOST_NULL);
    EXPECT_TRUE(eventually([] { return !has_thread("play_thread"); }, 10000));
    EXPECT_TRUE(has_thread("sink_read_thread"));
    // it comes back: the track is made again on it
    const size_t created = count_of(log(), "audio_track_create ok!");
    on_usb_audio_add(0);
    EXPECT_EQ(get_out_device(), USB_HOST);
    EXPECT_TRUE(eventually([] { return has_thread("play_thread"); }, 10000));
    EXPECT_EQ(count_of(log(), "audio_track_create ok!"), created + 1);
    EXPECT_TRUE(has_thread("sink_read_thread"));
    EXPECT_TRUE(eventually([&] { return engine.box.read("/tmp/alsa/hw-1-0.wav").size() > 44; },
                           10000))
        << "the DAC plays";
}

/* The status thread with the process at its descriptor limit: started at
 * the limit, it can make neither its wake-up nor its watch; with every
 * descriptor taken, a state written meanwhile cannot be read. Each time it
 * tries again, and once descriptors are back the panel is told the state
 * written last. */
TEST_F(BtSink, TheStatusThreadTellsThePanelOnceDescriptorsAreBack)
{
    // whether an inotify descriptor of this process watches the state file
    struct stat file {};
    auto state_file_watched = [&] {
        if (stat(engine.box.path(BT_STATE_FILE).c_str(), &file) != 0)
            return false;
        char ino[32];
        snprintf(ino, sizeof ino, " ino:%llx ", static_cast<unsigned long long>(file.st_ino));
        for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
            std::ifstream in(fd.path());
            for (std::string line; std::getline(in, line);)
                if (line.rfind("inotify wd:", 0) == 0 && (line + " ").find(ino) != std::string::npos)
                    return true;
        }
        return false;
    };
    world.set_stream(k_addr, "LDAC", "S32_LE", 2, 96000);
    // the next state told within the time, past other messages
    auto next_state = [&](std::chrono::milliseconds within) {
        const auto until = std::chrono::steady_clock::now() + within;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            UiMsg m = engine.ui.next(static_cast<int>(std::max<long long>(0, left.count())));
            if (m.kind == -1 || m.kind == MQ_FLAG_BT_STATE)
                return m;
        }
    };

    // started at the limit: no watch until descriptors are back
    int failures = bt_sink_passing_failures();
    bool failed = false;
    {
        descriptors::LimitHeld held(0);
        engine.open();
        failed = wait_for([&] { return bt_sink_passing_failures() > failures; });
    }
    ASSERT_TRUE(failed) << "the status thread never met the limit";
    ASSERT_TRUE(wait_for([&] { return state_file_watched(); })) << "the state file never watched";
    // One change at a time, each a single write the watch sees once.
    const int state_file = open(engine.box.path(BT_STATE_FILE).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(state_file, 0);
    ASSERT_EQ(pwrite(state_file, "1", 1, 0), 1);
    ASSERT_EQ(next_state(k_event_bound), (UiMsg{MQ_FLAG_BT_STATE, "CONNECT"}))
        << "nothing told once the watch could be made";

    // a state written while the file cannot be opened
    failures = bt_sink_passing_failures();
    {
        descriptors::UsedUp used(0);
        // What other threads let go of is taken at once.
        descriptors::FreedTaken taken;
        wait_for([&] { taken.take(); return false; }, std::chrono::milliseconds(300));
        failed = pwrite(state_file, "0", 1, 0) == 1 &&
                 wait_for([&] { taken.take(); return bt_sink_passing_failures() > failures; });
    }
    close(state_file);
    ASSERT_TRUE(failed) << "the state was read at the limit";
    EXPECT_EQ(next_state(k_event_bound), (UiMsg{MQ_FLAG_BT_STATE, "PAIRING"}))
        << "the state written at the limit was missed";
}
