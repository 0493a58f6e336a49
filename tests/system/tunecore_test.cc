/*
 * The player daemon tunecore as a whole, started alone in the test's own
 * namespaces on a fresh box root (the simulated board, a sound card tree,
 * the stand-in tools first on PATH): its start-up, the panel daemon's
 * settings and events on "/player" with what they save in SYSCONFIG (read
 * with the sqlite3 shell) and send back on "/ui", the keep-alive that opens
 * the stored work mode, and a phone on the phone link.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "box_log.h"
#include "box_root.h"
#include "player_daemon.h"
#include "bt_world.h"
#include "control_test_util.h"
#include "dacp_peer.h"
#include "image_test_util.h"
#include "mq_transport.h"
#include "peer_daemons.h"
#include "process_memory.h"
#include "raop_sender.h"
#include "run_command.h"
#include "wait_for.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;
using Row = std::map<std::string, std::string>;

/* The next frame of the phone other than the position pushes of a playing
 * track. */
std::string reply_frame(PhoneClient &phone)
{
    for (int i = 0; i < 20; i++) {
        std::string f = phone.frame(3s);
        if (f.rfind("a103", 0) != 0)
            return f;
    }
    return "";
}

const char k_default_settings[] =
    "DSD_MODE=2,OUT_DEV=4,VOLUME=100,WORK_MODE=11,LIGHT_LEVEL=2,LIGTH_ON_TIME=5,RGB_LEVEL=3,"
    "MUTE=0,VOL_MODE=0,RGB_STATUS=0,MEM_PLAY=0";

/* OPTIONS, ANNOUNCE, SETUP and RECORD of an AirPlay sender: the receiver's
 * RTP port, or -1. */
int start_stream(raop::RtspClient &c, raop::RtpSender &rtp, std::chrono::milliseconds pause_after_options = 0ms)
{
    if (c.request("OPTIONS").code != 200)
        return -1;
    std::this_thread::sleep_for(pause_after_options);
    if (c.request("ANNOUNCE", {{"Content-Type", "application/sdp"}}, raop::announce_sdp()).code != 200)
        return -1;
    const raop::RtspResponse r =
        c.request("SETUP", {{"Transport", "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=" +
                                              std::to_string(rtp.control_port()) +
                                              ";timing_port=" + std::to_string(rtp.control_port())}});
    const std::string t = r.header("Transport");
    const size_t at = t.find("server_port=");
    if (r.code != 200 || at == std::string::npos || c.request("RECORD").code != 200)
        return -1;
    return atoi(t.c_str() + at + 12);
}

class Tunecore : public ::testing::Test {
protected:
    void SetUp() override
    {
        box_.lay_out_player();
        ASSERT_EQ(input_tool("add tq58_key"), 0);
        ASSERT_EQ(input_tool("add gpio_ir_recv"), 0);
        setenv("ALSA_CONFIG_PATH",
               ("/usr/share/alsa/alsa.conf:" + source_path("tests/alsa/test.conf")).c_str(), 0);
        unsetenv("TQ58_ALSA_OUT");
        inbox_ = std::make_unique<UiInbox>();
    }

    void TearDown() override
    {
        stop();
        // a sanitizer build of the daemon reports on its own output
        EXPECT_EQ(log().find("Sanitizer"), std::string::npos) << log();
        EXPECT_EQ(log().find("runtime error"), std::string::npos);
        inbox_.reset();
        mq_unlink("/player");
        mq_unlink("/ui");
    }

    int input_tool(const std::string &args)
    {
        return run_shell(binary_path("tests/tools/input_tool") + " " + args + " >/dev/null");
    }

    /* Starts the daemon and waits until its command loop runs. */
    void start()
    {
        ASSERT_FALSE(daemon_.running());
        log_from_ = log().size();
        ASSERT_EQ(daemon_.start(30s), "") << log();
    }

    /* The daemon started again in the AIRPLAY mode with a paced output and
     * the panel open, until its receiver listens. */
    void start_airplay_paced() { start_paced("WORK_MODE = 5", "Listening for connections.\n"); }
    /* The receiver's key in the box and the daemon as start_airplay_paced
     * starts it, for a PulseAudio sender. */
    void start_for_pulse();
    /* PulseAudio's RAOP sink on the receiver at full volume: its name, ""
     * when it did not load. */
    std::string pulse_sink(PulsePeer &pulse);
    /* A tone of hz for 3 s between lead_s and pad_s seconds of silence,
     * as a stereo 16-bit WAV file at a box path (returned). */
    std::string pulse_tone(const std::string &abs, int hz, int pad_s, int lead_s = 1);
    /* The board's analogue output captured so far, as 16-bit frames. */
    std::vector<uint32_t> output_capture() const;
    /* The daemon started once, the settings stored, then started again
     * with its output paced in real time and the panel open, until it logs
     * `opened`. */
    void start_paced(const std::string &settings, const std::string &opened)
    {
        start();
        stop();
        sql("UPDATE SYSCONFIG SET " + settings + " WHERE ID = 1");
        setenv("TQ58_PCM_PACE", "1", 1);
        start();
        unsetenv("TQ58_PCM_PACE");
        box_.write("/usr/data/zuvo/ui_open_flag.txt", "1\n");
        apply(MQ_FLAG_KEEP_ALIVE, "");
        ASSERT_TRUE(wait_log(opened, 1, k_event_bound)) << run_log();
    }

    /* Ends the daemon as the panel daemon does before a restart. */
    void stop()
    {
        if (!daemon_.running())
            return;
        daemon_.kill_now();
        mq_unlink("/player");
    }

    /* Everything the daemon wrote (log records and printed lines). */
    std::string log() const { return box_.read("/tmp/tunecore.log"); }
    /* The same since the last start. */
    std::string run_log() const { return log().substr(log_from_); }

    bool wait_log(const std::string &needle, size_t count, std::chrono::milliseconds timeout) const
    {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (count_of(run_log(), needle) < count) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    void send(int kind, const std::string &text)
    {
        int rc = -1;
        wait_for([&] {
            return (rc = send_mq_msg(MQ_PLAYER, text.empty() ? nullptr : text.c_str(), kind)) == 0;
        });
        ASSERT_EQ(rc, 0) << "kind " << kind;
    }

    /* Sends one message and returns once the loop has handled it: the loop
     * logs it when it takes it, and a settings request sent after that is
     * answered only after it. The settings text is returned. */
    std::string apply(int kind, const std::string &text)
    {
        const bool logged = kind != MQ_FLAG_KEEP_ALIVE && kind != MQ_FLAG_VOLUME_QUERY;
        const std::string line = "[PLAYER RECV]:flag=" + std::to_string(kind) + ", data=" + text + "\n";
        const size_t seen = count_of(run_log(), line);
        send(kind, text);
        if (logged) {
            EXPECT_TRUE(wait_log(line, seen + 1, 30s)) << line;
        }
        return settings();
    }

    std::string settings()
    {
        const size_t from = inbox_->size();
        send(MQ_FLAG_SETTINGS, "");
        long at = inbox_->wait_for(MQ_FLAG_SETTINGS, from, k_event_bound);
        EXPECT_GE(at, 0) << "no settings text";
        return at < 0 ? "" : inbox_->since(static_cast<size_t>(at))[0].text;
    }

    std::string sysconfig_db() const { return box_.path("/usr/data/zuvo/db/sysconfig.db"); }

    /* Row 1 of SYSCONFIG as the sqlite3 shell reads it. */
    Row row() const
    {
        std::string out = shell_output("sqlite3 -line -cmd '.timeout 2000' " + shell_quote(sysconfig_db()) +
                                " 'SELECT * FROM SYSCONFIG WHERE ID = 1'");
        Row r;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            size_t eq = line.find(" = ");
            if (eq == std::string::npos)
                continue;
            size_t b = line.find_first_not_of(' ');
            r[line.substr(b, eq - b)] = line.substr(eq + 3);
        }
        return r;
    }

    void sql(const std::string &statement) const
    {
        ASSERT_EQ(run_shell("sqlite3 -cmd '.timeout 2000' " + shell_quote(sysconfig_db()) + " " +
                          shell_quote(statement)),
                  0);
    }

    /* The daemon restarted with a stored setting changed, as after a
     * restart request. */
    void restart_with(const std::string &column, int value)
    {
        stop();
        sql("UPDATE SYSCONFIG SET " + column + " = " + std::to_string(value) + " WHERE ID = 1");
        start();
    }

    BoxRoot box_;
    PlayerDaemon daemon_{box_};
    std::unique_ptr<UiInbox> inbox_;
    size_t log_from_ = 0;
};

TEST_F(Tunecore, StartsInOrderAndAnswersWithItsSettings)
{
    start();
    EXPECT_EQ(settings(), k_default_settings);

    // the start-up steps in their order, each after the one before
    const std::string l = run_log();
    const char *steps[] = {"db_manager_server_init", "g_mq_init", "system_core_init",
                           "init_decoder", "init_pcm_device", "init_player",
                           "start_uevent_listener", "bind_usb_event_listeners",
                           "player_load_sys_conf", "start_mq_recv_thread",
                           "player_server_handle"};
    size_t at = 0;
    for (const char *s : steps) {
        size_t next = l.find(std::string("start: ") + s + "\n");
        ASSERT_NE(next, std::string::npos) << s;
        EXPECT_GT(next, at) << s;
        at = next;
    }
    // what the steps did shows between them
    EXPECT_LT(l.find("start: init_player\n"), l.find("set eq style 4"));
    EXPECT_LT(l.find("set eq style 4"), l.find("start: start_uevent_listener"));
    EXPECT_LT(l.find("start: player_load_sys_conf"), l.find("colume: WORK_MODE = 11"));
    EXPECT_LT(l.find("colume: WORK_MODE = 11"), l.find("start: start_mq_recv_thread"));
    EXPECT_LT(l.find("start: start_mq_recv_thread"), l.find("mq_recv_thread start!"));
    EXPECT_EQ(count_of(l, "SYS_INIT_OK"), 0u) << "a work mode opened at start-up";

    // the stored volume was applied and announced to the panel
    ASSERT_FALSE(inbox_->texts(MQ_FLAG_VOLUME).empty());
    EXPECT_EQ(inbox_->texts(MQ_FLAG_VOLUME).front(), "100");

    // the model's hardware runs: key presses and IR codes reach the panel
    size_t from = inbox_->size();
    ASSERT_EQ(input_tool("key tq58_key 143"), 0);
    ASSERT_GE(inbox_->wait_for(MQ_FLAG_KEY, from, 30s), 0);
    EXPECT_EQ(inbox_->texts(MQ_FLAG_KEY, from), std::vector<std::string>{"code=143,value=1"});
    ASSERT_EQ(input_tool("ir gpio_ir_recv beba0a"), 0);
    ASSERT_GE(inbox_->wait_for(MQ_FLAG_IR, from, 30s), 0);
    EXPECT_EQ(inbox_->texts(MQ_FLAG_IR, from), std::vector<std::string>{"code=4,value=beba0a"});
}

TEST_F(Tunecore, PanelKindsAreAppliedSavedAndAnswered)
{
    start();
    struct Case {
        int kind;
        std::string text;
        Row saved;                     /* the columns that change */
        bool restart;                  /* kind 45 on "/ui" */
        std::vector<std::string> volume; /* kind-24 texts among those sent */
        std::string status;            /* the start of a kind-40 text, "" for none */
        std::string printed;           /* a line on standard output */
    } cases[] = {
        // work modes: stored for the next start, the panel asked to restart
        {6, "", {{"WORK_MODE", "1"}}, true, {}, "", ""},
        {7, "", {{"WORK_MODE", "2"}}, true, {}, "", ""},
        {9, "", {{"WORK_MODE", "4"}}, true, {}, "", ""},
        {10, "", {{"WORK_MODE", "5"}}, true, {}, "", ""},
        {11, "", {{"WORK_MODE", "6"}}, true, {}, "", ""},
        {12, "", {{"WORK_MODE", "11"}}, true, {}, "", ""},
        {5, "", {}, true, {}, "", ""},
        // play and pause report to the panel
        {13, "", {}, false, {}, "status=1,", ""},
        {14, "", {}, false, {}, "status=0,", ""},
        // volume
        {21, "", {{"VOLUME", "99"}}, false, {"99"}, "", ""},
        {21, "", {{"VOLUME", "98"}}, false, {"98"}, "", ""},
        {20, "", {{"VOLUME", "99"}}, false, {"99"}, "", ""},
        {19, "", {{"VOLUME", "100"}}, false, {"100"}, "", ""},
        {20, "", {}, false, {"100"}, "", ""},
        {22, "OPEN", {{"MUTE", "1"}}, false, {}, "", ""},
        {22, "LOUDER", {}, false, {}, "", ""},
        {22, "CLOSE", {{"MUTE", "0"}}, false, {"100"}, "", ""},
        {21, "", {{"VOLUME", "99"}}, false, {"99"}, "", ""},
        {23, "VOL ADJ", {}, false, {}, "", ""},
        {23, "VOL MAX", {{"VOL_MODE", "1"}, {"VOLUME", "100"}}, false, {}, "", ""},
        {23, "VOL ADJ", {{"VOL_MODE", "0"}}, false, {}, "", ""},
        {23, "VOL HALF", {}, false, {}, "", ""},
        // DSD mode and output device: stored, restart
        {27, "DSD D2P", {{"DSD_MODE", "3"}}, true, {}, "", ""},
        {27, "DSD DOP", {{"DSD_MODE", "2"}}, true, {}, "", ""},
        {27, "DSD", {{"DSD_MODE", "1"}}, true, {}, "", ""},
        {29, "OUT USB", {{"OUT_DEV", "3"}}, true, {}, "", ""},
        {29, "OUT BT", {{"OUT_DEV", "2"}}, true, {}, "", ""},
        {29, "OUT I2S3", {{"OUT_DEV", "6"}}, true, {}, "", ""},
        {29, "OUT SPD", {{"OUT_DEV", "4"}}, true, {}, "", ""},
        {29, "OUT HDMI", {}, true, {}, "", ""},
        // memory play: stored only
        {28, "AUTO", {{"MEMORY_PLAY", "2"}}, false, {}, "", ""},
        {28, "MANUAL", {{"MEMORY_PLAY", "0"}}, false, {}, "", ""},
        // lights
        {30, "3", {{"LIGTH_ON_TIME", "3"}}, false, {}, "", ""},
        {31, "1", {{"LIGHT_LEVEL", "1"}}, false, {}, "", ""},
        {32, "4", {{"RGB_LEVEL", "4"}}, false, {}, "", ""},
        {33, "2", {{"RGB_STATUS", "2"}}, false, {}, "", ""},
        {34, "R=10,G=20,B=30", {}, false, {}, "", ""},
        {35, "5", {}, false, {}, "", ""},
        // the network under a network work mode (MIX runs): restart
        {37, "LINK", {}, true, {}, "", ""},
        {37, "NONE", {}, true, {}, "", ""},
        // sound effects and the Bluetooth texts: printed
        {38, "ROCK", {}, false, {}, "", "set eq style 1\n"},
        {38, "CLASSICAL", {}, false, {}, "", "set eq style 6\n"},
        {38, "FUNK", {}, false, {}, "", "unkown eq style!\n"},
        {46, "paired", {}, false, {}, "", "BT_SEND_STATUS: paired\n"},
        {47, "0x1f", {}, false, {}, "", "BT_SEND_DATA: 0x1f\n"},
        // kinds without an entry, and beyond the last
        {3, "", {}, false, {}, "", ""},
        {17, "x", {}, false, {}, "", ""},
        {24, "50", {}, false, {}, "", ""},
        {40, "", {}, false, {}, "", ""},
        {45, "", {}, false, {}, "", ""},
        {60, "", {}, false, {}, "", ""},
    };
    Row expected = row();
    ASSERT_EQ(expected["WORK_MODE"], "11");
    for (const auto &c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + " \"" + c.text + "\"");
        const size_t ui_from = inbox_->size();
        const size_t printed = count_of(run_log(), c.printed);
        apply(c.kind, c.text);
        for (const auto &[col, value] : c.saved)
            expected[col] = value;
        EXPECT_EQ(row(), expected);
        const auto msgs = inbox_->since(ui_from);
        EXPECT_EQ(inbox_->texts(MQ_FLAG_RESTART, ui_from).size(), c.restart ? 1u : 0u);
        for (const auto &m : msgs) {
            if (m.kind == MQ_FLAG_RESTART) {
                EXPECT_EQ(m.text, "");
            }
        }
        // (the engine's volume sync may repeat the current step on its own)
        std::vector<std::string> volume = inbox_->texts(MQ_FLAG_VOLUME, ui_from);
        for (const auto &v : c.volume)
            EXPECT_NE(std::find(volume.begin(), volume.end(), v), volume.end()) << v;
        std::vector<std::string> status = inbox_->texts(MQ_FLAG_PLAY_STATUS, ui_from);
        if (c.status.empty()) {
            EXPECT_TRUE(status.empty());
        } else {
            ASSERT_FALSE(status.empty());
            EXPECT_EQ(status.front().rfind(c.status, 0), 0u) << status.front();
        }
        if (!c.printed.empty()) {
            EXPECT_EQ(count_of(run_log(), c.printed), printed + 1);
        }
    }

    // the settings text shows what was stored (the mute is never reported)
    sql("UPDATE SYSCONFIG SET MUTE = 1 WHERE ID = 1");
    EXPECT_EQ(settings(), "DSD_MODE=1,OUT_DEV=4,VOLUME=100,WORK_MODE=11,LIGHT_LEVEL=1,"
                          "LIGTH_ON_TIME=3,RGB_LEVEL=4,MUTE=0,VOL_MODE=0,RGB_STATUS=2,MEM_PLAY=0");

    // the panel's shown volume is taken without a log line
    apply(MQ_FLAG_VOLUME_QUERY, "37");
    EXPECT_EQ(count_of(run_log(), "[PLAYER RECV]:flag=25"), 0u);

    // the network state and the work-mode changes are logged under the
    // kinds' handler
    EXPECT_NE(run_log().find("tunecore_buf_queue_trans_tq58] SET_MODE_LOCAL\n"), std::string::npos);
    EXPECT_NE(run_log().find("tunecore_buf_queue_trans_tq58] SET_NET_STAUS: LINK\n"),
              std::string::npos);
    EXPECT_NE(run_log().find("NET change! stream server reboot!\n"), std::string::npos);
    EXPECT_NE(run_log().find("NET down! stream server reboot!\n"), std::string::npos);

    // before the panel daemon kills it, the running service stops and the
    // inbox is removed: what was sent to it is gone with it. (The receive
    // thread's next round creates a new, empty inbox of the same name, so
    // the name can be missing for a moment only: the queue is told apart
    // from the old one by its inode.)
    auto inode = [](mqd_t q) {
        struct stat st {};
        return fstat(q, &st) == 0 ? st.st_ino : 0;
    };
    const mqd_t old = mq_open("/player", O_WRONLY);
    ASSERT_NE(old, (mqd_t)-1);
    const ino_t old_inode = inode(old);
    send(MQ_FLAG_STOP_SERVICE, "");
    // (the service's stop ends the network peers first: some seconds on a
    // quiet machine)
    bool removed = wait_for(
        [&] {
            mqd_t q = mq_open("/player", O_WRONLY);
            if (q == (mqd_t)-1)
                return true;
            const bool other = inode(q) != old_inode;
            mq_close(q);
            return other;
        },
        slow_bound(std::chrono::seconds(3)));
    mq_close(old);
    EXPECT_TRUE(removed) << run_log().substr(run_log().size() > 6000 ? run_log().size() - 6000 : 0);
}

TEST_F(Tunecore, TheBluetoothSinkTakesAnOutputDeviceAtOnce)
{
    start();
    restart_with("WORK_MODE", 2);
    Row expected = row();
    ASSERT_EQ(expected["WORK_MODE"], "2");
    struct Case {
        int kind;
        std::string text;
        Row saved;
        std::vector<std::string> status;
    } cases[] = {
        // no USB DAC on this box: the panel hears so
        {29, "OUT USB", {{"OUT_DEV", "3"}}, {"USB_HOST_NULL"}},
        {29, "OUT SPD", {{"OUT_DEV", "4"}}, {}},
        {27, "DSD DOP", {{"DSD_MODE", "2"}}, {}},
        {37, "WLAN", {}, {}},
        {37, "LINK", {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + " \"" + c.text + "\"");
        const size_t ui_from = inbox_->size();
        apply(c.kind, c.text);
        for (const auto &[col, value] : c.saved)
            expected[col] = value;
        EXPECT_EQ(row(), expected);
        EXPECT_TRUE(inbox_->texts(MQ_FLAG_RESTART, ui_from).empty());
        EXPECT_EQ(inbox_->texts(MQ_FLAG_PLAY_STATUS, ui_from), c.status);
    }
    EXPECT_NE(run_log().find("set out device SPDIF_TX!"), std::string::npos);
    EXPECT_NE(run_log().find("NET down! no stream! no action\n"), std::string::npos);
    EXPECT_NE(run_log().find("NET change! reinit ZUVO Link!\n"), std::string::npos);
}

TEST_F(Tunecore, TheKeepAliveOpensTheStoredModeOnceAndThePhoneIsServed)
{
    give_box_network();
    start();
    // the panel chooses the local player: stored, then a restart
    size_t from = inbox_->size();
    apply(MQ_FLAG_MODE_LOCAL, "");
    ASSERT_EQ(inbox_->texts(MQ_FLAG_RESTART, from).size(), 1u);
    stop();
    setenv("TQ58_PCM_PACE", "1", 1);
    start();
    unsetenv("TQ58_PCM_PACE");
    EXPECT_NE(run_log().find("colume: WORK_MODE = 1\n"), std::string::npos);

    // keep-alives while the system is closed open nothing
    apply(MQ_FLAG_KEEP_ALIVE, "");
    box_.write("/usr/data/zuvo/ui_open_flag.txt", "0\n");
    apply(MQ_FLAG_KEEP_ALIVE, "");
    EXPECT_EQ(count_of(run_log(), "SYS_INIT_OK"), 0u);
    PhoneClient phone;
    EXPECT_FALSE(phone.connect(300ms)) << "the phone link runs before the mode opened";

    // the first one after the panel opened the system opens the mode, once
    box_.write("/usr/data/zuvo/ui_open_flag.txt", "1\n");
    apply(MQ_FLAG_KEEP_ALIVE, "");
    apply(MQ_FLAG_KEEP_ALIVE, "");
    box_.write("/usr/data/zuvo/ui_open_flag.txt", "0\n");
    apply(MQ_FLAG_KEEP_ALIVE, "");
    box_.write("/usr/data/zuvo/ui_open_flag.txt", "1\n");
    apply(MQ_FLAG_KEEP_ALIVE, "");
    EXPECT_EQ(count_of(run_log(), "SYS_INIT_OK! LOCALPLAYER\n"), 1u);
    EXPECT_EQ(count_of(run_log(), "SYS_INIT_OK"), 1u);

    // the local player's phone link serves the phone
    ASSERT_TRUE(phone.connect(k_event_bound));
    struct Case {
        std::string request;
        std::string reply;
    } cases[] = {
        {"05990008", "a599000c0301"},
        {"0426000c0000", "a426002c{\"curlistlength\":1,\"songposition\":0}"},
        {"0607000c0000", "a607000C0008"},
        {"0502000c0023", "a502000c0023"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_TRUE(phone.send(c.request));
        EXPECT_EQ(reply_frame(phone), c.reply);
    }
    // the folder page starts at the mount root, which shows the disks
    box_.mkdir("/tmp/udisk0/Music");
    ASSERT_TRUE(phone.send("040800100000mnt/"));
    std::string page = reply_frame(phone);
    EXPECT_EQ(page.substr(0, 4), "a408");
    EXPECT_EQ(frame_length(page), static_cast<long>(page.size()));
    EXPECT_EQ(page.substr(8, 4), "0001") << page;
    EXPECT_NE(page.find("\"fileName\":\"udisk0\""), std::string::npos) << page;
    // a folder that is not there gets no answer (the next frame is the
    // answer to what follows)
    const std::string nowhere = "/tmp/nowhere/";
    char len[8];
    snprintf(len, sizeof len, "%04x", static_cast<unsigned>(12 + nowhere.size()));
    ASSERT_TRUE(phone.send("0408" + std::string(len) + "0000" + nowhere));

    // the panel's volume keys reach the phone as well
    apply(MQ_FLAG_VOLUME_DOWN, "");
    EXPECT_EQ(reply_frame(phone), "a502000c0022");
    EXPECT_EQ(row()["VOLUME"], "34");

    // a file played for the panel: the phone and the panel hear it start,
    // and the panel's pause and play reach the track
    // (the panel names it by its box path)
    const std::string wav = "/tmp/udisk0/wav-44100-16-stereo.wav";
    std::filesystem::copy_file(binary_path("fixtures/audio/wav-44100-16-stereo.wav"), box_.path(wav));
    from = inbox_->size();
    apply(MQ_FLAG_PLAY_FILE, wav);
    EXPECT_EQ(reply_frame(phone), "a2020013{\"state\":0}");
    ASSERT_GE(inbox_->wait_for(MQ_FLAG_PLAY_STATUS, from, 30s), 0);
    EXPECT_EQ(inbox_->texts(MQ_FLAG_PLAY_STATUS, from).front().rfind("status=1,sample=44100,", 0), 0u);
    from = inbox_->size();
    apply(MQ_FLAG_PAUSE, "");
    EXPECT_EQ(inbox_->texts(MQ_FLAG_PLAY_STATUS, from).front().rfind("status=0,", 0), 0u);
    from = inbox_->size();
    apply(MQ_FLAG_PLAY, "");
    EXPECT_EQ(inbox_->texts(MQ_FLAG_PLAY_STATUS, from).front().rfind("status=1,", 0), 0u);

    // a new network restarts the phone link: the phone is dropped and can
    // come back
    apply(MQ_FLAG_NET_STATE, "LINK");
    EXPECT_NE(run_log().find("NET change! reinit ZUVO Link!\n"), std::string::npos);
    bool dropped = wait_for([&] {
        pollfd p{phone.fd(), POLLIN, 0};
        char buf[512];
        return poll(&p, 1, 10) == 1 && read(phone.fd(), buf, sizeof buf) <= 0;
    });
    EXPECT_TRUE(dropped);
    ASSERT_TRUE(phone.connect(k_event_bound));
    ASSERT_TRUE(phone.send("05990008"));
    std::string reply;
    for (int i = 0; i < 10 && reply != "a599000c0301"; i++)
        reply = phone.frame(3s);
    EXPECT_EQ(reply, "a599000c0301");
    apply(MQ_FLAG_NET_STATE, "WLAN");
    EXPECT_NE(run_log().find("NET down! no stream! no action\n"), std::string::npos);

    // an output chosen while the phone is linked: the player leaves the link
    // as it asks for its restart, so nothing the phone asks is taken by the
    // player that goes (here the panel never ends it, and the link stays shut)
    from = inbox_->size();
    apply(MQ_FLAG_OUT_DEV, "OUT SPD");
    ASSERT_EQ(inbox_->texts(MQ_FLAG_RESTART, from).size(), 1u);
    dropped = wait_for([&] {
        pollfd p{phone.fd(), POLLIN, 0};
        char buf[512];
        return poll(&p, 1, 10) == 1 && read(phone.fd(), buf, sizeof buf) <= 0;
    });
    EXPECT_TRUE(dropped) << "the phone is still served by the player that goes";
    PhoneClient late;
    if (late.connect(300ms)) {
        ASSERT_TRUE(late.send("05990008"));
        EXPECT_EQ(late.frame(1s), "") << "a phone is answered by the player that goes";
    }
    take_box_network();
}

TEST_F(Tunecore, APlayedTrackWithAJpegMakesTheCoverAndTellsThePanel)
{
    start();
    apply(MQ_FLAG_MODE_LOCAL, "");
    stop();
    setenv("TQ58_PCM_PACE", "1", 1);
    start();
    unsetenv("TQ58_PCM_PACE");
    box_.write("/usr/data/zuvo/ui_open_flag.txt", "1\n");
    apply(MQ_FLAG_KEEP_ALIVE, "");
    ASSERT_TRUE(wait_log("SYS_INIT_OK! LOCALPLAYER\n", 1, k_event_bound));

    const std::string audio = binary_path("fixtures/audio/");
    struct Case {
        std::string path;
        std::string report;    /* the "a61a" text on "/ui" */
        std::string reference; /* the picture the cover shows; "" for none */
    } cases[] = {
        {audio + "flac-44100-16-stereo.flac", "a61a000C0001", audio + "cover.jpg"},
        {audio + "mp3-44100-stereo.mp3", "a61a000C0001", audio + "cover.jpg"},
        {audio + "m4a-alac-44100-16-stereo.m4a", "a61a000C0001", audio + "cover.jpg"},
        {image_fixture("flac-jpeg-cover.flac"), "a61a000C0001", image_fixture("jpeg-rgb-480x240.jpg")},
        {image_fixture("flac-png-cover.flac"), "a61a000C0000", ""},
        {audio + "wav-44100-16-stereo.wav", "a61a000C0000", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        box_.write("/usr/data/zuvo/cover.jpg", "the old cover");
        const size_t from = inbox_->size();
        apply(MQ_FLAG_PLAY_FILE, box_file(c.path));
        std::vector<std::string> reports;
        for (int i = 0; i < 2000 && reports.empty(); i++) {
            for (const auto &t : inbox_->texts(MQ_FLAG_CMD_TEXT, from))
                if (t.rfind("a61a", 0) == 0)
                    reports.push_back(t);
            if (reports.empty())
                std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(reports, std::vector<std::string>{c.report});
        const std::string cover = box_.path("/usr/data/zuvo/cover.jpg");
        if (c.reference.empty()) {
            EXPECT_EQ(box_.read("/usr/data/zuvo/cover.jpg"), "the old cover");
            continue;
        }
        const std::string ref = box_.path("/tmp/ref.png");
        make_reference_cover(c.reference, ref);
        EXPECT_EQ(identify_cover(cover), "240 240 100 None");
        const double rmse = cover_rmse(cover, ref);
        EXPECT_GE(rmse, 0.0);
        EXPECT_LE(rmse, 0.02);
    }
}

TEST_F(Tunecore, AFileOnTheBluetoothOutputReachesTheHeadphonesUnchanged)
{
    // headphones connected, their stream listed by the audio daemon
    BtWorld world(box_);
    world.add_peer({"11:22:33:44:55:66", "Headphones", true, true, true});
    world.set_stream("11:22:33:44:55:66", "SBC", "S16_LE", 2, 44100, true);
    // the headphones take the audio in real time
    ASSERT_NO_FATAL_FAILURE(start_paced("OUT_DEV = 2, WORK_MODE = 1", "SYS_INIT_OK! LOCALPLAYER\n"));

    const std::string flac = binary_path("fixtures/audio/flac-44100-16-stereo.flac");
    const std::string ref = shell_output("ffmpeg -nostdin -v error -i " + shell_quote(flac) + " -f s16le -");
    ASSERT_GT(ref.size(), 100000u);
    apply(MQ_FLAG_PLAY_FILE, box_file(flac));
    // the PCM stays open after the track: its WAV header is not final, so
    // the bytes after it are read as they come
    const std::string out = "/tmp/bluealsa-11:22:33:44:55:66-a2dp.wav";
    std::string data;
    wait_for([&] {
        std::string wav = box_.read(out);
        data = wav.size() > 44 ? wav.substr(44) : "";
        return data.find(ref) != std::string::npos && wait_log("decoder done", 1, 0ms);
    });
    const size_t at = data.find(ref);
    ASSERT_NE(at, std::string::npos) << data.size() << " bytes of " << ref.size() << "\n"
                                     << run_log();
    EXPECT_EQ(data.substr(0, at).find_first_not_of('\0'), std::string::npos);
    EXPECT_EQ(data.substr(at + ref.size()).find_first_not_of('\0'), std::string::npos);
    EXPECT_NE(run_log().find("Opening PCM: bluealsa:SRV=org.bluealsa,DEV=11:22:33:44:55:66,"
                             "PROFILE=a2dp"),
              std::string::npos);
}

/* The capture's samples as 16-bit stereo frames (a 32-bit capture holds
 * them in its upper halves). */
std::vector<uint32_t> capture_as_16(const std::string &wav)
{
    std::vector<uint32_t> out;
    if (wav.size() < 44)
        return out;
    const int bits = static_cast<unsigned char>(wav[34]) | static_cast<unsigned char>(wav[35]) << 8;
    const size_t frame = bits == 32 ? 8 : 4;
    for (size_t at = 44; at + frame <= wav.size(); at += frame) {
        uint16_t l, r;
        memcpy(&l, wav.data() + at + (frame == 8 ? 2 : 0), 2);
        memcpy(&r, wav.data() + at + (frame == 8 ? 6 : 2), 2);
        out.push_back(l | static_cast<uint32_t>(r) << 16);
    }
    return out;
}

/* The left channel of a capture as 16-bit samples. */
std::vector<int16_t> left_of(const std::vector<uint32_t> &frames)
{
    std::vector<int16_t> out;
    out.reserve(frames.size());
    for (uint32_t f : frames)
        out.push_back(static_cast<int16_t>(f & 0xffff));
    return out;
}

void Tunecore::start_for_pulse()
{
    const std::string key = box_.path("/usr/project/config/airplay/receiver_key.pem");
    std::filesystem::create_directories(std::filesystem::path(key).parent_path());
    int st = 0;
    shell_output("umask 077 && openssl genrsa -traditional -out " + shell_quote(key) + " 2048 2>/dev/null", &st);
    ASSERT_EQ(st, 0);
    ASSERT_NO_FATAL_FAILURE(start_airplay_paced());
}

std::string Tunecore::pulse_sink(PulsePeer &pulse)
{
    EXPECT_EQ(pulse.error(), "");
    const std::string sink = pulse.load_raop_sink("127.0.0.1:5000");
    if (!sink.empty())
        pulse.run({"pactl", "set-sink-volume", sink, "100%"});
    return sink;
}

std::string Tunecore::pulse_tone(const std::string &abs, int hz, int pad_s, int lead_s)
{
    const std::string path = box_.path(abs);
    int st = 0;
    shell_output("ffmpeg -loglevel error -y -f lavfi -i sine=frequency=" + std::to_string(hz) +
                     ":sample_rate=44100:duration=3 -af adelay=" + std::to_string(lead_s * 1000) + ":all=1" +
                     (pad_s ? ",apad=pad_dur=" + std::to_string(pad_s) : "") + " -ac 2 -c:a pcm_s16le " +
                     shell_quote(path),
                 &st);
    EXPECT_EQ(st, 0);
    return path;
}

std::vector<uint32_t> Tunecore::output_capture() const
{
    for (const auto &e : std::filesystem::directory_iterator(box_.path("/tmp")))
        if (e.path().filename().string().rfind("hw-", 0) == 0)
            return capture_as_16(read_file(e.path()));
    return {};
}

/* The last stretch of sound: from the end of the last run of at least
 * 0.1 s of zeros before the last non-zero sample up to that sample. */
std::vector<int16_t> last_sound(const std::vector<int16_t> &pcm)
{
    size_t end = pcm.size();
    while (end > 0 && pcm[end - 1] == 0)
        end--;
    size_t begin = end, zeros = 0;
    while (begin > 0 && zeros < 4410) {
        zeros = pcm[begin - 1] == 0 ? zeros + 1 : 0;
        begin--;
    }
    if (zeros >= 4410)
        begin += zeros;
    return std::vector<int16_t>(pcm.begin() + static_cast<long>(begin), pcm.begin() + static_cast<long>(end));
}

/* The pitch of a tone at 44,100 Hz from its rising zero crossings: the
 * periods between the first and the last one. */
double pitch_hz(const std::vector<int16_t> &pcm)
{
    long first = -1, last = -1, periods = -1;
    for (size_t i = 1; i < pcm.size(); i++)
        if (pcm[i - 1] < 0 && pcm[i] >= 0) {
            if (first < 0)
                first = static_cast<long>(i);
            last = static_cast<long>(i);
            periods++;
        }
    if (periods <= 0)
        return 0;
    return periods * 44100.0 / static_cast<double>(last - first);
}

/* PulseAudio's RAOP sink as the sender: the receiver in the daemon's
 * AIRPLAY mode plays its tone sample for sample into the capture, and the
 * sink's volume becomes the engine's step, the tone keeping its pitch. */
TEST_F(Tunecore, APulseAudioSenderPlaysThroughTheAirplayReceiver)
{
    // The sink flushes its stream once the file is sent: the box, behind
    // the sender by its start fill and the opening of its output (slow on
    // a loaded machine), plays the tone whole when the silence at the end
    // is longer than that.
    const std::string tone = pulse_tone("/tmp/tone.wav", 1000, 3, 3);
    ASSERT_NO_FATAL_FAILURE(start_for_pulse());
    PulsePeer pulse;
    const std::string sink = pulse_sink(pulse);
    ASSERT_NE(sink, "") << run_log();
    int st = 0;
    /* The sink connects when its stream starts and drops what comes before
     * the receiver answered (later on a loaded machine, which opens its
     * output first): the tone's 3 s of silence in front. */
    pulse.run({"paplay", "-d", sink, tone}, &st);
    EXPECT_EQ(st, 0);
    shell_output("ffmpeg -loglevel error -y -i " + shell_quote(tone) + " -f s16le " +
                     shell_quote(box_.path("/tmp/tone.raw")),
                 &st);
    ASSERT_EQ(st, 0);
    const std::string raw = read_file(box_.path("/tmp/tone.raw"));
    std::vector<uint32_t> want(raw.size() / 4);
    memcpy(want.data(), raw.data(), want.size() * 4);
    auto sound = [](const std::vector<uint32_t> &v) {
        auto b = std::find_if(v.begin(), v.end(), [](uint32_t f) { return f != 0; });
        auto e = std::find_if(v.rbegin(), v.rend(), [](uint32_t f) { return f != 0; }).base();
        return b < e ? std::vector<uint32_t>(b, e) : std::vector<uint32_t>{};
    };
    auto capture = [&] { return output_capture(); };
    auto captured = [&] { return sound(capture()); };
    ASSERT_FALSE(sound(want).empty());
    /* The stream has been sent when paplay returns; the player is behind
     * by its start fill. */
    EXPECT_TRUE(wait_for([&] { return captured().size() >= sound(want).size(); }))
        << captured().size() << " frames of " << sound(want).size() << "\n" << run_log();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(captured() == sound(want))
        << "the tone sample for sample with only silence around it: " << captured().size() << " frames of "
        << sound(want).size();
    EXPECT_NE(run_log().find("new RTSP connection"), std::string::npos);

    const size_t from = inbox_->size();
    const size_t heard = capture().size();
    pulse.run({"pactl", "set-sink-volume", sink, "50%"});
    pulse.run({"paplay", "-d", sink, tone}, &st);
    EXPECT_TRUE(wait_for([&] {
        for (const std::string &t : inbox_->texts(MQ_FLAG_VOLUME, from))
            if (t == "63")
                return true;
        return false;
    })) << "the sender's -10.9 dB is the engine's step 63";

    /* The softer tone keeps its pitch: the last stretch of sound in what
     * was captured since (the whole capture when a new stream began it
     * anew) is the whole 3 s at 1 kHz. */
    std::vector<int16_t> last;
    bool anew = false;
    EXPECT_TRUE(wait_for([&] {
        std::vector<int16_t> left = left_of(capture());
        anew = anew || left.size() < heard;
        if (!anew)
            left.erase(left.begin(), left.begin() + static_cast<long>(heard));
        last = last_sound(left);
        return last.size() >= 3 * 44100 - 352;
    })) << last.size() << " frames of sound at the end\n" << run_log();
    const double hz = pitch_hz(last);
    EXPECT_NEAR(hz, 1000.0, 2.0) << "over " << last.size() << " frames";
}

/* The rising zero crossings of a tone at 44,100 Hz within its runs of
 * sound (two zero samples in a row start a run anew): where each is, and
 * its distance in samples from the one before. */
std::vector<std::pair<size_t, long>> period_ends(const std::vector<int16_t> &pcm)
{
    std::vector<std::pair<size_t, long>> out;
    long last = -1;
    for (size_t i = 1; i < pcm.size(); i++) {
        if (pcm[i] == 0 && pcm[i - 1] == 0)
            last = -1;
        if (pcm[i - 1] < 0 && pcm[i] >= 0) {
            if (last >= 0)
                out.emplace_back(i, static_cast<long>(i) - last);
            last = static_cast<long>(i);
        }
    }
    return out;
}

/* Two files one after the other from PulseAudio, which flushes the stream
 * when it goes idle after the first: nothing of the first file's flushed
 * tail plays with the second, not a single period of its pitch. */
TEST_F(Tunecore, NothingFlushedOfAPulseAudioStreamPlaysInTheNext)
{
    // The first without silence at its end (the sender's flush comes while
    // its tail is still buffered in the box), the second with (as long as
    // the sender case's), so that it plays whole.
    const std::string low = pulse_tone("/tmp/low.wav", 660, 0);
    const std::string high = pulse_tone("/tmp/high.wav", 990, 3);
    ASSERT_NO_FATAL_FAILURE(start_for_pulse());
    PulsePeer pulse;
    const std::string sink = pulse_sink(pulse);
    ASSERT_NE(sink, "") << run_log();
    int st = 0;
    // The first file, then a second after the sender's flush and a pause:
    // the first's sound ends well over a second before the second's lead
    // of 1 s of silence begins.
    pulse.run({"paplay", "-d", sink, low}, &st);
    EXPECT_EQ(st, 0);
    ASSERT_TRUE(wait_for([&] { return run_log().find("FLUSH") != std::string::npos; }, slow_bound(10s)))
        << run_log();
    std::this_thread::sleep_for(1s);
    pulse.run({"paplay", "-d", sink, high}, &st);
    EXPECT_EQ(st, 0);
    // The rising zero crossings of the capture and the period ending at
    // each: 990 Hz is 44.5 samples, 660 Hz 66.8.
    std::vector<std::pair<size_t, long>> crossings;
    auto count = [&](long lo, long hi, size_t from) {
        return static_cast<size_t>(std::count_if(crossings.begin(), crossings.end(), [&](const auto &c) {
            return c.first >= from && c.second >= lo && c.second <= hi;
        }));
    };
    const bool whole = wait_for(
        [&] {
            crossings = period_ends(left_of(output_capture()));
            return count(43, 46, 0) >= 2900;
        },
        slow_bound(10s));
    ASSERT_TRUE(whole) << count(43, 46, 0) << " periods of the second file's pitch\n" << run_log();
    // The second stream: from its lead of silence on (1 s before its first
    // period, with room to spare), where a flushed tail would have played.
    // Its first period is the first of ten in a row at its pitch: where the
    // flush cut the first file off, the last crossing before the silence
    // ends a period of any length, the second file's too.
    size_t first = 0;
    for (size_t i = 0; i + 10 <= crossings.size() && first == 0; i++) {
        bool run = true;
        for (size_t k = i; k < i + 10 && run; k++)
            run = crossings[k].second >= 43 && crossings[k].second <= 46 &&
                  (k == i || crossings[k].first - crossings[k - 1].first ==
                                 static_cast<size_t>(crossings[k].second));
        if (run)
            first = crossings[i].first;
    }
    ASSERT_GT(first, 0u) << "no ten periods in a row of the second file's pitch";
    const size_t second = first > 66150 ? first - 66150 : 0;
    EXPECT_GT(count(60, 74, 0), 0u) << "the first file was heard";
    EXPECT_EQ(count(60, 74, second), 0u) << "periods of the first file's pitch in the second stream\n"
                                         << run_log();
}

/* A peer that holds 64 connections to the receiver's port from the address
 * argv[1] (the senders use 127.0.0.1: another peer on loopback) and opens a
 * new one as soon as one is dropped; "ready" once all 64 are open, then a
 * line for each renewal. With "ask" as argv[2] it sends OPTIONS on each
 * connection every second, keeping them all young; else they stay silent. */
const char k_idle_peer[] = R"(
import selectors, socket, sys, time
source = sys.argv[1]
ask = len(sys.argv) > 2 and sys.argv[2] == "ask"
sel = selectors.DefaultSelector()
asked = {}
def connect():
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", 5000), source_address=(source, 0))
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
            asked[s] = 0
            return
        except OSError:
            time.sleep(0.01)
for _ in range(64):
    connect()
print("ready", flush=True)
cseq = 0
while True:
    for key, _ in sel.select(timeout=0.1 if ask else 1):
        try:
            data = key.fileobj.recv(4096)
        except OSError:
            data = b""
        if not data:
            sel.unregister(key.fileobj)
            asked.pop(key.fileobj, None)
            key.fileobj.close()
            connect()
            print("renewed", flush=True)
    now = time.monotonic()
    for s, at in list(asked.items()):
        if ask and now - at >= 1:
            cseq += 1
            try:
                s.send(b"OPTIONS * RTSP/1.0\r\nCSeq: %d\r\n\r\n" % cseq)
            except OSError:
                pass
            asked[s] = now
)";

/* Idle connections cannot lock senders out: a sender that plays while a
 * peer opens 64 idle connections (and renews each that is dropped) keeps
 * playing sample for sample, and with the 64 held, a sender's OPTIONS,
 * ANNOUNCE, SETUP and RECORD are answered 30 times out of 30 and its
 * stream plays; beside a peer that also asks on each of its connections
 * every second, a sender pausing 3 s after its OPTIONS plays 10 of 10. The time each try took is printed; the test bounds it only
 * by the sender's own wait for an answer. */
TEST_F(Tunecore, IdleConnectionsDoNotLockSendersOut)
{
    ASSERT_NO_FATAL_FAILURE(start_airplay_paced());

    auto tone_of = [](double seconds, double hz) {
        /* 0.5 s of silence at both ends around the tone */
        std::vector<int16_t> pcm(44100, 0);
        for (size_t i = 0; i < static_cast<size_t>(seconds * 44100); i++) {
            const double v = std::sin(2 * M_PI * hz * static_cast<double>(i) / 44100);
            pcm.push_back(static_cast<int16_t>(std::lround(v * 12000)));
            pcm.push_back(static_cast<int16_t>(std::lround(v * 6000)));
        }
        pcm.resize(pcm.size() + 44100, 0);
        return pcm;
    };
    auto sound = [](const std::vector<uint32_t> &v) {
        auto b = std::find_if(v.begin(), v.end(), [](uint32_t f) { return f != 0; });
        auto e = std::find_if(v.rbegin(), v.rend(), [](uint32_t f) { return f != 0; }).base();
        return b < e ? std::vector<uint32_t>(b, e) : std::vector<uint32_t>{};
    };
    auto frames_of = [](const std::vector<int16_t> &pcm) {
        std::vector<uint32_t> f(pcm.size() / 2);
        memcpy(f.data(), pcm.data(), f.size() * 4);
        return f;
    };
    auto capture = [&] {
        for (const auto &e : std::filesystem::directory_iterator(box_.path("/tmp")))
            if (e.path().filename().string().rfind("hw-", 0) == 0)
                return capture_as_16(read_file(e.path()));
        return std::vector<uint32_t>{};
    };
    /* What the capture holds beyond `before`, an earlier look at it (all of
     * it when the output has begun the file again since). */
    auto capture_since = [&](const std::vector<uint32_t> &before) {
        std::vector<uint32_t> all = capture();
        if (all.size() < before.size() || !std::equal(before.begin(), before.end(), all.begin()))
            return all;
        return std::vector<uint32_t>(all.begin() + static_cast<std::ptrdiff_t>(before.size()), all.end());
    };
    auto full_volume = [](raop::RtspClient &c) {
        return c.request("SET_PARAMETER", {{"Content-Type", "text/parameters"}}, "volume: 0.000000\r\n").code;
    };

    /* A sender plays 6 s while the peer's connections arrive. The output
     * plays at the pace of the wall clock, as a device does: on a machine
     * too busy to feed it in time it runs dry and plays a gap. Such a play
     * is made once more, and the test says so. */
    const std::vector<int16_t> first = tone_of(6.0, 1000);
    for (int attempt = 0;; attempt++) {
        const std::vector<uint32_t> before = capture();
        const size_t log_from = run_log().size();
        raop::RtpSender rtp(raop::RtpOptions{});
        ASSERT_EQ(rtp.error(), "");
        ASSERT_TRUE(rtp.load(first));
        raop::RtspClient c("127.0.0.1", 5000);
        const int port = start_stream(c, rtp);
        ASSERT_GT(port, 0) << run_log();
        ASSERT_EQ(full_volume(c), 200);
        rtp.set_receiver_port(port);
        std::thread sending([&] { rtp.send_all(); });
        std::this_thread::sleep_for(1500ms);
        const std::string peer_log = box_.path("/tmp/idle_peer.log");
        Child peer({"python3", "-c", k_idle_peer, "198.18.0.2"}, peer_log);
        EXPECT_TRUE(wait_for([&] { return read_file(peer_log).find("ready") != std::string::npos; }))
            << read_file(peer_log);
        sending.join();
        const std::vector<uint32_t> want = sound(frames_of(first));
        EXPECT_TRUE(wait_for([&] { return sound(capture_since(before)).size() >= want.size(); })) << run_log();
        std::this_thread::sleep_for(500ms);
        const std::vector<uint32_t> got = sound(capture_since(before));
        const size_t dry = count_of(run_log(), "underrun\n", log_from);
        c.request("TEARDOWN");
        peer.stop();
        if ((got != want || dry > 1) && attempt == 0) {
            std::cout << "[ RETRY    ] the tone beside the idle connections played once more: " << got.size()
                      << " frames of " << want.size() << ", " << dry << " underruns\n";
            continue;
        }
        EXPECT_TRUE(got == want) << "the tone sample for sample, without a gap: " << got.size() << " frames of "
                                 << want.size();
        EXPECT_LE(dry, 1u) << "only the stream's end runs dry";
        break;
    }

    /* With the 64 held, senders get through. */
    const std::string peer_log = box_.path("/tmp/idle_peer2.log");
    Child peer({"python3", "-c", k_idle_peer, "198.18.0.2"}, peer_log);
    ASSERT_TRUE(wait_for([&] { return read_file(peer_log).find("ready") != std::string::npos; }))
        << read_file(peer_log);
    std::vector<double> took_ms;
    const std::vector<int16_t> second = tone_of(2.0, 500);
    for (int attempt = 0; attempt < 30; attempt++) {
        raop::RtpSender rtp(raop::RtpOptions{});
        ASSERT_EQ(rtp.error(), "");
        const auto t0 = std::chrono::steady_clock::now();
        raop::RtspClient c("127.0.0.1", 5000);
        const int port = start_stream(c, rtp);
        took_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        ASSERT_GT(port, 0) << "try " << attempt << "\n" << run_log().substr(run_log().size() > 20000 ? run_log().size() - 20000 : 0);
        if (attempt < 29) {
            c.request("TEARDOWN");
            continue;
        }
        /* The last one plays its tone. */
        ASSERT_EQ(full_volume(c), 200);
        ASSERT_TRUE(rtp.load(second));
        rtp.set_receiver_port(port);
        rtp.send_all();
        const std::vector<uint32_t> want = sound(frames_of(second));
        EXPECT_TRUE(wait_for([&] {
            const std::vector<uint32_t> got = capture();
            return got.size() >= want.size() &&
                   std::search(got.begin(), got.end(), want.begin(), want.end()) != got.end();
        })) << "the stream plays";
        c.request("TEARDOWN");
    }
    std::vector<double> sorted = took_ms;
    std::sort(sorted.begin(), sorted.end());
    printf("OPTIONS..RECORD with 64 idle connections held, 30 tries: median %.1f ms, max %.1f ms, "
           "within 1 s: %zu of 30; the peer renewed %zu connections\n",
           sorted[sorted.size() / 2], sorted.back(),
           static_cast<size_t>(std::count_if(sorted.begin(), sorted.end(), [](double v) { return v <= 1000; })),
           count_of(read_file(peer_log), "renewed"));
    peer.stop();

    /* A peer that renews its connections as fast as they are dropped and
     * asks OPTIONS on each every second keeps all of its own younger than a
     * sender that pauses 3 s after its OPTIONS: the sender is still the
     * only connection of its address, and plays 10 times out of 10. */
    const std::string churn_log = box_.path("/tmp/churn_peer.log");
    Child churn({"python3", "-c", k_idle_peer, "198.18.0.2", "ask"}, churn_log);
    ASSERT_TRUE(wait_for([&] { return read_file(churn_log).find("ready") != std::string::npos; }))
        << read_file(churn_log);
    /* Played is every frame of the tone in order; a machine too busy to
     * feed the output in time may put silence between them. */
    auto without_silence = [](std::vector<uint32_t> v) {
        std::erase(v, 0u);
        return v;
    };
    size_t played = 0;
    for (int attempt = 0; attempt < 10; attempt++) {
        /* A pitch of its own: a capture begun anew by this play must not
         * look like the last one's beginning. */
        const std::vector<int16_t> third = tone_of(0.5, 600 + 20 * attempt);
        const std::vector<uint32_t> tone_frames = without_silence(frames_of(third));
        const std::vector<uint32_t> before = capture();
        const size_t log_from = run_log().size();
        raop::RtpSender rtp(raop::RtpOptions{});
        ASSERT_EQ(rtp.error(), "");
        raop::RtspClient c("127.0.0.1", 5000);
        const int port = start_stream(c, rtp, 3s);
        ASSERT_GT(port, 0) << "try " << attempt << "\n"
                           << run_log().substr(run_log().size() > 20000 ? run_log().size() - 20000 : 0);
        ASSERT_EQ(full_volume(c), 200);
        ASSERT_TRUE(rtp.load(third));
        rtp.set_receiver_port(port);
        rtp.send_all();
        std::vector<uint32_t> got;
        const bool plays = wait_for([&] {
            got = without_silence(capture_since(before));
            return std::search(got.begin(), got.end(), tone_frames.begin(), tone_frames.end()) != got.end();
        });
        played += plays;
        EXPECT_TRUE(plays) << "try " << attempt << ": the stream plays; " << got.size() << " frames of sound for "
                           << tone_frames.size() << ", " << count_of(run_log(), "underrun\n", log_from)
                           << " underruns\n" << run_log().substr(log_from) << [&] {
                                  std::string files;
                                  for (const auto &e : std::filesystem::directory_iterator(box_.path("/tmp")))
                                      files += e.path().filename().string() + " ";
                                  return files;
                              }();
        c.request("TEARDOWN");
    }
    printf("a sender pausing 3 s after OPTIONS beside a churning peer played %zu of 10 times; the peer "
           "renewed %zu connections\n",
           played, count_of(read_file(churn_log), "renewed"));
}

/* The sender's remote control while it plays through the daemon in the
 * AIRPLAY mode: the phone's transport keys and the engine's volume reach
 * the sender's DACP server (found by browsing on avahi-daemon) with its
 * token. The phone link runs only in the local player's mode: the phone's
 * requests come as the command texts that the link hands the command loop.
 * The phone's volume request sets the engine's step without telling the
 * sender; the panel's volume keys tell it. */
/* The daemon itself beside 64 connections of one peer, each sending a
 * 4 MiB body it never finishes: its memory grows by little more than the
 * bodies' budget, a sender streams beside them, and a minute after they
 * closed (at most) the memory is back near its rest. */
TEST_F(Tunecore, RequestBodiesShareOneBudgetAndTheirMemoryGoesBack)
{
    ASSERT_NO_FATAL_FAILURE(start_airplay_paced());
    std::vector<std::unique_ptr<raop::RtspClient>> flood;
    for (int i = 0; i < 64; i++) {
        flood.push_back(std::make_unique<raop::RtspClient>("127.0.0.1", 5000));
        ASSERT_EQ(flood.back()->error(), "");
    }
    ASSERT_TRUE(wait_log("new RTSP connection, connect number=64\n", 1, k_event_bound)) << run_log();
    const long rest = resident_kib(daemon_.pid());
    const long own_rest = program_resident_kib(daemon_.pid());
    ASSERT_GT(rest, 0);
    ASSERT_GT(own_rest, 0);
    ResidentPeak sampled(daemon_.pid());

    const size_t length = 4 * 1024 * 1024;
    const std::string head = "SET_PARAMETER * RTSP/1.0\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                             std::to_string(length) + "\r\n\r\n";
    const std::string body(length - 1, 'b');
    std::vector<std::thread> senders;
    for (auto &c : flood)
        senders.emplace_back([&body, &head, c = c.get()] { c->send_raw(head) && c->send_raw(body); });
    raop::RtpSender rtp(raop::RtpOptions{});
    ASSERT_EQ(rtp.error(), "");
    std::vector<int16_t> tone(44100 * 2 * 2, 0);
    for (size_t i = 0; i < tone.size(); i++)
        tone[i] = static_cast<int16_t>(std::lround(std::sin(static_cast<double>(i / 2) * 0.05) * 8000));
    ASSERT_TRUE(rtp.load(tone));
    raop::RtspClient sender("127.0.0.1", 5000);
    const int port = start_stream(sender, rtp);
    for (auto &t : senders)
        t.join();
    const long peak = sampled.stop();
    ASSERT_GT(port, 0) << "a sender gets in beside them\n" << run_log();
    const size_t from = run_log().size();
    rtp.set_receiver_port(port);
    rtp.send_all();
    EXPECT_TRUE(wait_for([&] { return count_of(run_log(), "underrun\n", from) > 0; })) << "the stream is played";
    EXPECT_TRUE(count_of(run_log(), "over the budget of") > 0);
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's quarantine keeps freed memory resident";
#elif defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's shadow of every byte the bodies touched is resident beside them, "
                    "and stays so after they are freed";
#endif
    /* the bodies' budget (8 MiB), and 24 MiB for the player and the
     * connections' threads, as held for more than a moment: far below the
     * 256 MiB that the 64 bodies would take with no budget */
    EXPECT_LT(peak - rest, 8 * 1024 + 24 * 1024) << "KiB above rest: the budget and the threads' share";

    flood.clear();
    const auto closed = std::chrono::steady_clock::now();
    /* (what the program itself holds: under the emulator, the emulator's
     * cache of the code the bodies and the stream ran is not given back) */
    const auto above = [&] { return program_resident_kib(daemon_.pid()) - own_rest; };
    const bool back = wait_for([&] { return above() < 4 * 1024; }, 60s, 100ms);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed);
    printf("tunecore beside 64 bodies of 4 MiB: %ld KiB above rest at the peak, %ld KiB above rest %lld ms after "
           "they closed\n",
           peak - rest, above(), static_cast<long long>(took.count()));
    EXPECT_TRUE(back) << above() << " KiB above rest a minute after they closed";
    EXPECT_EQ(sender.request("OPTIONS").code, 200);
}

TEST_F(Tunecore, ThePhonesKeysAndTheVolumeReachTheAirplaySendersRemoteControl)
{
    const std::string key = box_.path("/usr/project/config/airplay/receiver_key.pem");
    std::filesystem::create_directories(std::filesystem::path(key).parent_path());
    int st = 0;
    shell_output("umask 077 && openssl genrsa -traditional -out " + shell_quote(key) + " 2048 2>/dev/null", &st);
    ASSERT_EQ(st, 0);
    AvahiPeer avahi;
    ASSERT_EQ(avahi.error(), "");
    DacpPeer peer;
    ASSERT_EQ(peer.error(), "");
    peer.publish("iTunes_Ctrl_C0FFEE0012345678");

    start();
    stop();
    sql("UPDATE SYSCONFIG SET WORK_MODE = 5 WHERE ID = 1");
    start();
    box_.write("/usr/data/zuvo/ui_open_flag.txt", "1\n");
    const size_t ui_from = inbox_->size();
    apply(MQ_FLAG_KEEP_ALIVE, "");
    ASSERT_TRUE(wait_log("Listening for connections.\n", 1, 30s)) << run_log();
    raop::RtpSender rtp(raop::RtpOptions{});
    ASSERT_EQ(rtp.error(), "");
    raop::RtspClient c("127.0.0.1", 5000);
    ASSERT_EQ(c.request("ANNOUNCE", {}, raop::announce_sdp()).code, 200);
    const std::string ports = "control_port=" + std::to_string(rtp.control_port()) +
                              ";timing_port=" + std::to_string(rtp.control_port());
    const raop::RtspResponse setup = c.request(
        "SETUP", {{"Transport", ports}, {"DACP-ID", "C0FFEE0012345678"}, {"Active-Remote", "2718281828"}});
    ASSERT_EQ(setup.code, 200);
    const std::string transport = setup.header("Transport");
    const size_t at = transport.find("server_port=");
    ASSERT_NE(at, std::string::npos);
    rtp.set_receiver_port(std::stoi(transport.substr(at + 12)));
    std::vector<int16_t> pcm(2 * 44100 * 6);
    for (size_t i = 0; i < pcm.size(); i++)
        pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i / 2) / 44100));
    ASSERT_TRUE(rtp.load(pcm));
    std::thread sending([&] { rtp.send_all(); });
    struct Join {
        std::thread &t;
        ~Join() { t.join(); }
    } join{sending};

    const std::string get = "GET /ctrl-int/1/";
    ASSERT_TRUE(wait_for([&] { return peer.count(get + "getspeakers HTTP/1.1") >= 1; })) << run_log();
    EXPECT_GE(inbox_->wait_for(MQ_FLAG_PLAY_STATUS, ui_from, 30s), 0) << "the stream plays";

    /* The key toggles twice (pause, then play, or the other way while the
     * stream still prepares), then next and previous. */
    for (const char *frame : {"0201000c0000", "0201000c0000", "0201000c0001", "0201000c0002"})
        send(MQ_FLAG_CMD_TEXT, frame);
    EXPECT_TRUE(wait_for([&] {
        return peer.count(get + "pause HTTP/1.1") == 1 && peer.count(get + "play HTTP/1.1") == 1 &&
               peer.count(get + "nextitem HTTP/1.1") == 1 && peer.count(get + "previtem HTTP/1.1") == 1;
    })) << run_log();
    /* The phone's volume sets the engine's step (51); the panel's key then
     * steps it to 50, which the engine hands the sender. */
    send(MQ_FLAG_CMD_TEXT, "0502000c0033");
    apply(MQ_FLAG_VOLUME_DOWN, "");
    EXPECT_TRUE(wait_for([&] {
        return peer.count(get + "setproperty?dmcp.device-volume=-15.000000 HTTP/1.1") >= 1;
    })) << run_log();
    for (const std::string &r : peer.requests())
        EXPECT_NE(r.find("\nActive-Remote: 2718281828"), std::string::npos) << r;
}

} // namespace
