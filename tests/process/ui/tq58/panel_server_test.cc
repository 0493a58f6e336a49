/*
 * The "/ui" dispatch of the panel daemon, message by message as the loop
 * hands them over: everything but the settings text dropped before it,
 * then each kind with what it shows on the panel, sends to "/player", asks
 * of the stand-in tools and logs. The daemon's log goes to a file here.
 * (What the keys and the remote do is the key and IR modules' own.)
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "box_log.h"
#include "box_root.h"
#include "lcd_handler.h"
#include "mq_transport.h"
#include "panel_test_util.h"
#include "tq58_control.h"
#include "tq58_net.h"
#include "tunepanel_server.h"
#include "ui_timer.h"
#include "thread_state.h"
#include "util.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;

const char k_settings[] =
    "DSD_MODE=2,OUT_DEV=4,VOLUME=100,WORK_MODE=11,LIGHT_LEVEL=2,LIGTH_ON_TIME=5,RGB_LEVEL=3,"
    "MUTE=0,VOL_MODE=0,RGB_STATUS=0,MEM_PLAY=0";

class PanelServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        lay_out_panel_board(box_);
        box_.write("/conf/zlog.conf", "[formats]\nplain = \"%V %m\"\n[rules]\nmy_cat.DEBUG \"" +
                                          box_.path("/tmp/panel.log") + "\"; plain\n");
        ASSERT_EQ(log_init("/conf/zlog.conf"), 0);
        ASSERT_EQ(g_mq_init(), 0);
        ASSERT_EQ(open_lcd_fd(), 0);
        inbox_ = std::make_unique<QueueInbox>("/player");
    }

    void TearDown() override
    {
        free_tq58_ui();
        g_sys_init = 0;
        close_lcd_fd();
        g_mq_deinit();
        log_fini();
        inbox_.reset();
    }

    void dispatch(int kind, const char *text)
    {
        std::string copy = text ? text : "";
        mq_node_t node{};
        node.data = text ? copy.data() : nullptr;
        node.flag = kind;
        node.len = static_cast<int>(copy.size());
        tunepanel_buf_queue_trans(&node);
    }

    std::string log() const { return box_.read("/tmp/panel.log"); }

    BoxRoot box_;
    std::unique_ptr<QueueInbox> inbox_;
};

TEST_F(PanelServer, NothingButTheSettingsTextIsTakenBeforeIt)
{
    for (int kind : {MQ_FLAG_KEY, MQ_FLAG_VOLUME_QUERY, MQ_FLAG_VOLUME, MQ_FLAG_RESTART})
        dispatch(kind, kind == MQ_FLAG_VOLUME_QUERY ? "PLAYER_GET_VOL" : "code=249,value=1");
    EXPECT_EQ(g_tq58, nullptr);
    const std::string l = log();
    for (int kind : {41, 25, 24, 45})
        EXPECT_EQ(count_of(l, "WARN sys not init, skip cmd " + std::to_string(kind) + "\n"), 1u);
    EXPECT_EQ(count_of(l, "[UI]:data:PLAYER_GET_VOL"), 0u);
    EXPECT_EQ(count_of(l, "[UI]:data:code=249,value=1, flag=41,len=16\n"), 1u);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(inbox_->size(), 0u);
    EXPECT_EQ(box_.command_log(), "");

    dispatch(MQ_FLAG_SETTINGS, k_settings);
    EXPECT_EQ(g_sys_init.load(), 1);
    ASSERT_NE(g_tq58, nullptr);
    EXPECT_EQ(panel_text(), shown(" 44Ki00"));
}

TEST_F(PanelServer, EachKindOnceConfigured)
{
    dispatch(MQ_FLAG_SETTINGS, k_settings);
    ASSERT_EQ(g_sys_init.load(), 1);
    // the network manager the settings started is the network tests'; its
    // first report would land amid these cases
    stop_tq58_net_thread();
    std::this_thread::sleep_for(100ms);
    struct Case {
        int kind;
        const char *text;
        const char *panel;              /* "" unchanged */
        std::vector<QueueMsg> sent;     /* on "/player", the light levels aside */
        const char *logged;             /* "" nothing to look for */
        const char *command;            /* a stand-in tool's line, "" none */
    } cases[] = {
        {MQ_FLAG_VOLUME_QUERY, "PLAYER_GET_VOL", "", {{MQ_FLAG_VOLUME_QUERY, "100"}}, "", ""},
        {MQ_FLAG_VOLUME, "42", " 44K 42", {}, "", ""},
        {MQ_FLAG_VOLUME_QUERY, "PLAYER_GET_VOL", "", {{MQ_FLAG_VOLUME_QUERY, "42"}}, "", ""},
        {MQ_FLAG_UI_MUTE, "OPEN", " MUTE", {{MQ_FLAG_MUTE, "OPEN"}}, "", ""},
        {MQ_FLAG_UI_MUTE, "LOUD", " MUTE", {}, "", ""},
        {MQ_FLAG_UI_MUTE, "CLOSE", " 44K 42", {{MQ_FLAG_MUTE, "CLOSE"}}, "", ""},
        {MQ_FLAG_PLAY_STATUS, "USB_HOST_NULL", "NO USB", {}, "", ""},
        {MQ_FLAG_PLAY_STATUS, "status=1,sample=96000,dsd=0,mqa=0,bt_code=0", " 96K 42",
         {{MQ_FLAG_RGB_COLOUR, "R=255,G=255,B=0"}}, "", ""},
        // an empty key text is code 0, value 0: nothing on a lit panel
        {MQ_FLAG_KEY, "", "", {}, "[UI]:data:, flag=41,len=0\n", ""},
        {MQ_FLAG_DEVICE_EVENT, "DISK IN", "DISK IN", {}, "NOTICE DISK IN\n", ""},
        {MQ_FLAG_DEVICE_EVENT, "DISK OUT", "NO DISK", {}, "NOTICE DISK OUT\n", ""},
        {MQ_FLAG_DEVICE_EVENT, "SOMETHING", "NO DISK", {}, "", ""},
        {MQ_FLAG_BT_STATE, "CONNECT", "NO DISK", {}, "", ""},
        {MQ_FLAG_BT_STATE, "PAIRING", "PAIRING", {}, "", ""},
        {MQ_FLAG_CMD_TEXT, "a60a000c0001", "PAIRING", {}, "", ""},
        {MQ_FLAG_BT_DATA, "0x1f", "PAIRING", {}, "", ""},
        {60, "x", "PAIRING", {}, "", ""},
        {MQ_FLAG_MUTE, "OPEN", "PAIRING", {}, "", ""},
        {MQ_FLAG_SETTINGS, "VOLUME=7", "PAIRING", {}, "", ""},
        {MQ_FLAG_DEVICE_EVENT, "ADD", "", {{MQ_FLAG_STOP_SERVICE, ""}}, "NOTICE USB ADD\n",
         "killall -9 tunecore\n"},
        {MQ_FLAG_DEVICE_EVENT, "REMOVE", "", {{MQ_FLAG_STOP_SERVICE, ""}}, "NOTICE USB REMOVE\n",
         "killall -9 tunecore\n"},
        {MQ_FLAG_RESTART, "", "", {{MQ_FLAG_STOP_SERVICE, ""}}, "DEBUG PLAYER_NEED_REOPEN\n",
         "killall -9 tunecore\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " \"" + c.text + "\"");
        const std::string before = panel_text();
        const size_t from = inbox_->size();
        const size_t logged = count_of(log(), c.logged);
        const size_t commands = count_of(box_.command_log(), c.command);
        dispatch(c.kind, c.text);
        // each message's own effect: the 2 s returns are the screens' tests'
        disarm_timer_2s();
        EXPECT_EQ(panel_text(), *c.panel ? shown(c.panel) : before);
        std::this_thread::sleep_for(100ms);
        std::vector<QueueMsg> sent;
        for (const auto &m : inbox_->since(from))
            if (m.kind != MQ_FLAG_RGB_LEVEL)
                sent.push_back(m);
        ASSERT_EQ(sent.size(), c.sent.size());
        for (size_t i = 0; i < sent.size(); i++) {
            EXPECT_EQ(sent[i].kind, c.sent[i].kind);
            EXPECT_EQ(sent[i].text, c.sent[i].text);
        }
        if (*c.logged) {
            EXPECT_EQ(count_of(log(), c.logged), logged + 1) << log();
        }
        if (*c.command) {
            EXPECT_EQ(count_of(box_.command_log(), c.command), commands + 1);
        }
    }
    Tq58Lock lock;
    EXPECT_EQ(get_tq58_view()->volume, 7) << "the later settings text was applied";
    EXPECT_EQ(get_tq58_view()->usb_dev_in, 0);
    EXPECT_EQ(get_tq58_view()->bt_connected, 0);
    EXPECT_EQ(count_of(log(), "[UI]:data:PLAYER_GET_VOL"), 0u);
}

/* The loop as the daemon runs it: each pass waits without a bound while the
 * list is empty, so every message must wake it. Messages come one at a time
 * to a loop asleep in that wait on an empty list, then in a run; all are taken, in
 * order. (Before the settings text each is only logged and dropped.) */
TEST_F(PanelServer, TheLoopWakesForEachMessageAndKeepsTheOrder)
{
    std::atomic<bool> stop{false}, ended{false};
    std::atomic<int> tid{0};
    std::thread loop([&] {
        tid = current_thread_id();
        while (!stop.load())
            tunepanel_server_pass();
        ended = true;
    });
    auto push = [](int n) {
        std::string text = "n=" + std::to_string(n);
        return g_mq_push(text.c_str(), MQ_FLAG_KEY, static_cast<int>(text.size()));
    };
    auto taken = [this] { return count_of(log(), "WARN sys not init, skip cmd 41\n"); };
    int sent = 0;
    for (; sent < 4; sent++) {
        // in the untimed wait for the list (a futex), not in the pause
        // after a message (a timed sleep), where a push is found unwoken
        // (a failed step ends the loop below, not left running)
        if (!wait_for([&] { return thread_in_futex_wait(tid.load()); }, k_event_bound,
                      std::chrono::milliseconds(1))) {
            ADD_FAILURE() << "the loop never waited";
            break;
        }
        ASSERT_EQ(push(sent), 0);
        if (!wait_for([&] { return taken() >= static_cast<size_t>(sent + 1); })) {
            ADD_FAILURE() << "the loop slept through message " << sent;
            break;
        }
    }
    if (sent == 4) {
        for (; sent < 12; sent++)
            ASSERT_EQ(push(sent), 0);
        EXPECT_TRUE(wait_for([&] { return taken() >= static_cast<size_t>(sent); }));
    }

    stop = true;
    push(sent); /* only wakes the loop: taken or not, it ends */
    if (wait_for([&] { return ended.load(); })) {
        loop.join();
    } else {
        ADD_FAILURE() << "the loop slept through its last message";
        loop.detach();
    }
    const std::string l = log();
    size_t at = 0;
    for (int n = 0; n < sent; n++) {
        size_t next = l.find("[UI]:data:n=" + std::to_string(n) + ", flag=41,", at);
        ASSERT_NE(next, std::string::npos) << "message " << n << " out of order or missing";
        at = next;
    }
}

} // namespace
