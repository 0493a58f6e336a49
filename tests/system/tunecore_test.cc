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
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

#include "box_root.h"
#include "control_test_util.h"
#include "mq_transport.h"
#include "wait_for.h"
#include "run_command.h"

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

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

class Tunecore : public ::testing::Test {
protected:
    void SetUp() override
    {
        box_.write("/usr/data/zuvo/log/zlog.conf",
                   read_file(source_path("rootfs/usr/data/zuvo/log/zlog.conf")));
        std::string dic = binary_path("rootfs/usr/data/zuvo/db/dic.db");
        if (std::filesystem::exists(dic))
            std::filesystem::copy_file(dic, box_.path("/usr/data/zuvo/db/dic.db"));
        box_.write("/proc/asound/cards", " 0 [tq58           ]: tq58 - tq58\n"
                                         "                      tq58\n");
        for (const char *ctl : {"LO0_MUX", "LO2_MUX", "LO3_MUX"})
            box_.write(std::string("/var/mixer/card0/") + ctl, "0\n");
        box_.led_chain();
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

    static std::string read_file(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    int input_tool(const std::string &args)
    {
        return system((binary_path("tests/tools/input_tool") + " " + args + " >/dev/null").c_str());
    }

    /* Starts the daemon and waits until its command loop runs. */
    void start()
    {
        ASSERT_LT(pid_, 0);
        log_from_ = log().size();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string out = box_.path("/tmp/tunecore.log");
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        char *argv[] = {const_cast<char *>(TUNECORE_PATH), nullptr};
        ASSERT_EQ(posix_spawn(&pid_, TUNECORE_PATH, &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ASSERT_TRUE(wait_log("start: player_server_handle", 1, 30s)) << log();
        for (int i = 0; i < 500; i++) {
            mqd_t q = mq_open("/player", O_WRONLY);
            if (q != (mqd_t)-1) {
                mq_close(q);
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "no /player";
    }

    /* Ends the daemon as the panel daemon does before a restart. */
    void stop()
    {
        if (pid_ < 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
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
        long at = inbox_->wait_for(MQ_FLAG_SETTINGS, from, 5s);
        EXPECT_GE(at, 0) << "no settings text";
        return at < 0 ? "" : inbox_->since(static_cast<size_t>(at))[0].text;
    }

    std::string sysconfig_db() const { return box_.path("/usr/data/zuvo/db/sysconfig.db"); }

    /* Row 1 of SYSCONFIG as the sqlite3 shell reads it. */
    Row row() const
    {
        std::string out = shell_output("sqlite3 -line -cmd '.timeout 2000' " + shell_quoted(sysconfig_db()) +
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
        ASSERT_EQ(system(("sqlite3 -cmd '.timeout 2000' " + shell_quoted(sysconfig_db()) + " " +
                          shell_quoted(statement))
                             .c_str()),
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
    std::unique_ptr<UiInbox> inbox_;
    pid_t pid_ = -1;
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
    ASSERT_EQ(input_tool("ir gpio_ir_recv beba"), 0);
    ASSERT_GE(inbox_->wait_for(MQ_FLAG_IR, from, 30s), 0);
    EXPECT_EQ(inbox_->texts(MQ_FLAG_IR, from), std::vector<std::string>{"code=4,value=beba"});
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
    // inbox goes away: nothing more can be sent to this process
    send(MQ_FLAG_STOP_SERVICE, "");
    bool gone = wait_for([] {
        mqd_t q = mq_open("/player", O_WRONLY);
        if (q == (mqd_t)-1)
            return true;
        mq_close(q);
        return false;
    });
    EXPECT_TRUE(gone);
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
    ASSERT_TRUE(phone.connect(10s));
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
    ASSERT_TRUE(phone.connect(10s));
    ASSERT_TRUE(phone.send("05990008"));
    std::string reply;
    for (int i = 0; i < 10 && reply != "a599000c0301"; i++)
        reply = phone.frame(3s);
    EXPECT_EQ(reply, "a599000c0301");
    apply(MQ_FLAG_NET_STATE, "WLAN");
    EXPECT_NE(run_log().find("NET down! no stream! no action\n"), std::string::npos);
    take_box_network();
}

} // namespace
