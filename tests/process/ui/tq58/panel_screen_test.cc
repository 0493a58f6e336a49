/*
 * What the panel shows: the home text's building blocks, the message
 * screens and their return through the 2 s slot (the timer stepped pass by
 * pass), the panel timeout slots, the blinking phases and the blinking
 * thread, and the status light's colours and levels as the player daemon
 * receives them.
 * The panel is read back from the simulated board with the viewer tool.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "box_root.h"
#include "lcd_handler.h"
#include "mq_transport.h"
#include "panel_test_util.h"
#include "tq58_control.h"
#include "tunepanel_server.h"
#include "ui_timer.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;

// WORK_MODE=11 is the mode that the work-mode screen shows as "  MIX  ". OUT_DEV=4 is S/PDIF, and
// the light is on at level 3.
const char k_settings[] =
    "DSD_MODE=2,OUT_DEV=4,VOLUME=100,WORK_MODE=11,LIGHT_LEVEL=2,LIGTH_ON_TIME=5,RGB_LEVEL=3,"
    "MUTE=0,VOL_MODE=0,RGB_STATUS=0,MEM_PLAY=0";

// Gives every test a ready record on the home screen with a stepped timer. Unlike the input tests,
// the record is made once in SetUp(), so the loops that share it must reset what the previous row
// left behind.
class PanelScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        lay_out_panel_board(box_);
        ASSERT_EQ(open_lcd_fd(), 0);
        inbox_ = std::make_unique<QueueInbox>("/player");
        // The timer is initialised before the record is created. Then the settings are read, and
        // go_home() comes after them because it draws from the values they set.
        ASSERT_EQ(init_timer_stepped(), 0);
        ASSERT_EQ(tq58_record_create(), 0);
        parse_sys_config(k_settings);
        go_home();
        v_ = get_tq58_view();
    }

    // The record goes before the panel it draws on and the queue it sends to. This also runs when
    // SetUp() has failed, where inbox_ may still be null.
    void TearDown() override
    {
        free_tq58_ui();
        close_lcd_fd();
        inbox_.reset();
    }

    // One pass stands for one second of the slots: two passes run the 2 s slot, ten the 10 s slot
    // and sixty the one-minute slot.
    static void passes(int n)
    {
        for (int i = 0; i < n; i++)
            timer_run_pass();
    }

    /* The messages sent to the player daemon since `from`, once they have
     * arrived. */
    std::vector<QueueMsg> sent_since(size_t from)
    {
        // A plain wait, since the expected number is not known here. It also lets unwanted
        // messages arrive. Some callers drop the result and use the call just to wait before they
        // read the inbox by kind.
        std::this_thread::sleep_for(100ms);
        return inbox_->since(from);
    }

    BoxRoot box_;
    std::unique_ptr<QueueInbox> inbox_;
    // Points into the record made by SetUp(). A test that frees that record and creates another
    // must fetch the pointer again.
    tq58_view_t *v_ = nullptr;
};

TEST(HomeText, RateCodecAndVolume)
{
    // The volume follows as a space and the number, except that 100 is written i00 to fit; outside
    // 0 to 100 nothing is added. An unlisted rate such as 22050 gives no label. For DSD the label
    // is the rate divided by 44100, times 16: 176400 gives 4 and so D64. For Bluetooth the codec
    // replaces the rate, and "PAIRING" replaces the whole text until a source is connected.
    struct Case {
        int work_mode, bt_connected, bt_code, sample_rate, dsd, volume;
        const char *text;
    } cases[] = {
        {TQ58_MODE_LOCAL, 0, 0, 44100, 0, 100, " 44Ki00"},
        {TQ58_MODE_LOCAL, 0, 0, 44100, 0, 5, " 44K 5"},
        {TQ58_MODE_LOCAL, 0, 0, 0, 0, 37, " 44K 37"},
        {TQ58_MODE_MIX, 0, 0, 48000, 0, 0, " 48K 0"},
        {TQ58_MODE_DLNA, 0, 0, 88200, 0, 99, " 88K 99"},
        {TQ58_MODE_DLNA, 0, 0, 96000, 0, 99, " 96K 99"},
        {TQ58_MODE_DLNA, 0, 0, 176400, 0, 99, "176K 99"},
        {TQ58_MODE_DLNA, 0, 0, 192000, 0, 99, "192K 99"},
        {TQ58_MODE_DLNA, 0, 0, 352800, 0, 99, "352K 99"},
        {TQ58_MODE_DLNA, 0, 0, 384000, 0, 99, "384K 99"},
        {TQ58_MODE_DLNA, 0, 0, 705600, 0, 99, "705K 99"},
        {TQ58_MODE_DLNA, 0, 0, 768000, 0, 99, "768K 99"},
        {TQ58_MODE_AIRPLAY, 0, 0, 22050, 0, 99, " 99"},
        {TQ58_MODE_LOCAL, 0, 0, 176400, 1, 100, " D64i00"},
        {TQ58_MODE_LOCAL, 0, 0, 352800, 1, 100, "D128i00"},
        {TQ58_MODE_LOCAL, 0, 0, 705600, 1, 100, "D256i00"},
        {TQ58_MODE_LOCAL, 0, 0, 1411200, 1, 100, "D512i00"},
        {TQ58_MODE_LOCAL, 0, 0, 44100, 1, 100, "i00"},
        {TQ58_MODE_LOCAL, 0, 0, 44100, 0, 101, " 44K"},
        {TQ58_MODE_LOCAL, 0, 0, 44100, 0, -1, " 44K"},
        {TQ58_MODE_BT, 0, 1, 44100, 0, 50, "PAIRING"},
        {TQ58_MODE_BT, 1, 1, 44100, 0, 50, "AAC  50"},
        {TQ58_MODE_BT, 1, 3, 44100, 0, 50, "APTX 50"},
        {TQ58_MODE_BT, 1, 6, 44100, 0, 50, "APTX 50"},
        {TQ58_MODE_BT, 1, 9, 44100, 0, 100, "LDACi00"},
        {TQ58_MODE_BT, 1, 0, 44100, 0, 7, "SBC  7"},
        {TQ58_MODE_BT, 1, 2, 96000, 1, 7, "SBC  7"},
    };
    for (const auto &c : cases) {
        // All other fields are zero, so each row's text depends on just the six values set below.
        tq58_view_t v{};
        v.work_mode = c.work_mode;
        v.bt_connected = c.bt_connected;
        v.bt_code = c.bt_code;
        v.sample_rate = c.sample_rate;
        v.dsd = c.dsd;
        v.volume = c.volume;
        char text[TQ58_LABEL_LEN];
        home_text(&v, text);
        EXPECT_STREQ(text, c.text) << c.sample_rate << " dsd " << c.dsd << " vol " << c.volume;
    }
}

TEST(HomeText, RateLabelOnItsOwnReadsZeroAs48K)
{
    // The bare label reads rate 0 as 48K, even with dsd set, while the home text above reads 0 as
    // 44K. The two must not be merged without keeping that difference.
    struct Case {
        int sample_rate, dsd;
        const char *label;
    } cases[] = {{0, 0, " 48K"},     {0, 1, " 48K"},      {44100, 0, " 44K"},
                 {48000, 0, " 48K"}, {352800, 1, "D128"}, {22050, 0, ""}};
    for (const auto &c : cases) {
        char label[TQ58_LABEL_LEN];
        sample_rate_text(c.sample_rate, c.dsd, label);
        EXPECT_STREQ(label, c.label) << c.sample_rate << " dsd " << c.dsd;
    }
}

TEST_F(PanelScreen, MessagesShowAndTheTimerRedrawsTheScreen)
{
    struct Case {
        const char *what;
        std::function<void(tq58_view_t *)> setup;
        std::function<void()> action;
        // Read directly after the action, before any pass has run.
        const char *text;         /* shown after the action */
        int msg_shown;
        int menu_state;
        std::vector<QueueMsg> sent;
        int passes;               /* timer passes, then */
        const char *later;        /* shown after them */
        // Used for a return that takes two steps. From the work-mode screen the first two passes
        // redraw "  MIX  ", and two more go home to " 44K 37". An empty text skips this check.
        const char *latest;       /* shown after as many passes again ("" none) */
    } cases[] = {
        {"volume on the home screen", {}, [] { ui_volume_update(99); },
         " 44K 99", 0, MENU_MAIN, {}, 2, " 44K 99", ""},
        {"volume in the settings menu", [](tq58_view_t *v) {
             // Both fields are needed: the state makes the volume a message, and the index decides
             // which label the 2 s slot brings back.
             v->menu_state = MENU_SETTING;
             v->menu_index = ITEM_VOL_MODE;
         },
         [] { ui_volume_update(37); }, "VOL 37", 1, MENU_SETTING, {}, 2, "VOL ADJ", ""},
        {"volume on the work-mode screen goes home in two steps",
         [](tq58_view_t *v) { v->menu_state = MENU_WORK; }, [] { ui_volume_update(37); },
         "VOL 37", 1, MENU_WORK, {}, 2, "  MIX  ", " 44K 37"},
        {"volume in a menu of the unpaired sink",
         [](tq58_view_t *v) {
             // A sink without a source has no volume to show, so "PAIRING" is drawn instead, even
             // with a menu open. It does not count as a message: msg_shown stays 0 and nothing has
             // to be restored.
             v->menu_state = MENU_SETTING;
             v->work_mode = TQ58_MODE_BT;
         },
         [] { ui_volume_update(37); }, "PAIRING", 0, MENU_SETTING, {}, 0, "PAIRING", ""},
        {"a volume update unmutes silently", [](tq58_view_t *v) { v->mute = 1; },
         [] { ui_volume_update(40); }, " 44K 40", 0, MENU_MAIN, {}, 0, " 44K 40", ""},
        {"mute on the home screen", {}, [] { ui_mute_on(); }, " MUTE", 0, MENU_MAIN,
         {{MQ_FLAG_MUTE, "OPEN"}}, 2, " MUTE", ""},
        {"mute in the menu keeps the menu", [](tq58_view_t *v) { v->menu_state = MENU_SETTING; },
         [] { ui_mute_on(); }, " MUTE", 1, MENU_SETTING, {{MQ_FLAG_MUTE, "OPEN"}}, 0, " MUTE", ""},
        {"mute twice sends once", [](tq58_view_t *v) { v->mute = 1; ui_show(UI_SHOW_TEXT, " MUTE"); },
         [] { ui_mute_on(); }, " MUTE", 0, MENU_MAIN, {}, 0, " MUTE", ""},
        {"unmute redraws", [](tq58_view_t *v) { v->mute = 1; ui_show(UI_SHOW_TEXT, " MUTE"); },
         [] { ui_mute_off(); }, " 44Ki00", 0, MENU_MAIN, {{MQ_FLAG_MUTE, "CLOSE"}}, 0, " 44Ki00", ""},
        {"unmute when not muted does nothing", {}, [] { ui_mute_off(); }, " 44Ki00", 0, MENU_MAIN,
         {}, 0, " 44Ki00", ""},
        {"a disk comes in", {}, [] { udisk_in_handler(); }, "DISK IN", 1, MENU_MAIN, {}, 2,
         " 44Ki00", ""},
        {"a disk goes out", {}, [] { udisk_out_handler(); }, "NO DISK", 1, MENU_MAIN, {}, 2,
         " 44Ki00", ""},
        {"no USB DAC stays", {}, [] { show_no_usb(); }, "NO USB", 1, MENU_MAIN, {}, 3, "NO USB", ""},
        {"the source leaves", {}, [] { set_bt_connected(0); }, "PAIRING", 0, MENU_MAIN, {}, 0,
         "PAIRING", ""},
        {"the IP screen without a network", [](tq58_view_t *v) {
             // Puts the record on the IP item's screen without playing keys, so that
             // restore_screen() alone has to find what belongs there.
             v->menu_state = MENU_SET_NEXT;
             v->menu_index = ITEM_IP;
         },
         [] { restore_screen(); }, "NO NET", 0, MENU_SET_NEXT, {}, 0, "NO NET", ""},
        {"home in the fixed volume mode", [](tq58_view_t *v) {
             // The record says 20, yet the home text must read 100, because in this mode the
             // volume is not adjustable.
             v->vol_mode = TQ58_VOL_MAX;
             v->volume = 20;
             v->menu_state = MENU_SETTING;
         },
         [] { go_home(); }, " 44Ki00", 0, MENU_MAIN, {}, 0, " 44Ki00", ""},
        {"the web set-up screen", [](tq58_view_t *v) { v->menu_state = MENU_SET_WEB; },
         [] { restore_screen(); }, "CONNECT", 0, MENU_SET_WEB, {}, 0, "CONNECT", ""},
        {"the panel times out", {}, [] { lcd_timeout_handler(); }, "", 0, MENU_MAIN, {}, 0, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets its own record, so mute, menu and message flags cannot leak into the next.
        // From here on v_ points to a freed record, which is why the loop works with its own v.
        free_tq58_ui();
        ASSERT_EQ(init_timer_stepped(), 0);
        ASSERT_EQ(tq58_record_create(), 0);
        parse_sys_config(k_settings);
        go_home();
        passes(1);
        tq58_view_t *v = get_tq58_view();
        if (c.setup)
            c.setup(v);
        const size_t from = inbox_->size();
        c.action();
        EXPECT_EQ(panel_text(), shown(c.text));
        EXPECT_EQ(v->msg_shown, c.msg_shown);
        EXPECT_EQ(v->menu_state, c.menu_state);
        auto sent = sent_since(from);
        // Light levels are left out because this table is about text and mute; the light has its
        // own tests below. What remains is compared in the order of arrival.
        std::vector<QueueMsg> without_light;
        for (const auto &m : sent)
            if (m.kind != MQ_FLAG_RGB_LEVEL)
                without_light.push_back(m);
        // An ASSERT, because the loop below indexes without_light up to the size of the expected
        // list.
        ASSERT_EQ(without_light.size(), c.sent.size());
        for (size_t i = 0; i < c.sent.size(); i++) {
            EXPECT_EQ(without_light[i].kind, c.sent[i].kind);
            EXPECT_EQ(without_light[i].text, c.sent[i].text);
        }
        passes(c.passes);
        EXPECT_EQ(panel_text(), shown(c.later)) << "after " << c.passes << " s";
        if (*c.latest) {
            passes(c.passes);
            EXPECT_EQ(panel_text(), shown(c.latest));
            EXPECT_EQ(v->menu_state, MENU_MAIN);
        }
    }
}

TEST_F(PanelScreen, AClosedSystemKeepsItsPanelDarkWhateverThePlayerReports)
{
    // the system closed: the panel dark, as the close leaves it
    v_->sys_open = 0;
    ui_show(UI_SHOW_ALL_OFF, nullptr);
    ASSERT_EQ(panel_text(), shown(""));
    // The icons of the dark panel are the reference, so the test needs no knowledge of how an
    // unlit icon is reported.
    const std::string icons = panel_icons();
    // The reports run one after another on the same record, so each must keep the panel dark on
    // top of what the earlier ones stored.
    const std::function<void()> reports[] = {
        [] { ui_volume_update(42); },
        [] { parse_play_status("status=0,sample=44100,dsd=0,mqa=0,bt_code=0"); },
        [] { udisk_in_handler(); },
        [] { udisk_out_handler(); },
        [] { show_no_usb(); },
        [] { set_bt_connected(0); },
        [] { ui_mute_on(); },
        [] { ui_mute_off(); },
        [] { restore_screen(); },
    };
    for (const auto &report : reports) {
        report();
        // Three passes go beyond the 2 s slot, so a redraw that a report had merely postponed
        // would show up as well.
        passes(3);
        EXPECT_EQ(panel_text(), shown(""));
        EXPECT_EQ(panel_icons(), icons);
    }
    // what was reported is kept: the next open draws it
    EXPECT_EQ(v_->volume, 42);
    // The volume report came while the system was closed. Opening it and going home must draw 42
    // at once, without a new report.
    v_->sys_open = 1;
    go_home();
    EXPECT_EQ(panel_text(), shown(" 44K 42"));
}

TEST_F(PanelScreen, ThePanelTimeoutFollowsItsSetting)
{
    // Settings 0 to 4 pick the slots of 1, 2, 5, 10 and 30 minutes, and 5 arms none. The idle rule
    // uses the one-minute slot for every setting: with 0 the panel goes dark there, with the
    // others it goes home, from where the longer timeout starts.
    struct Case {
        int light_on_time;
        int slot; /* armed by go_home with lcd_timeout_handler, -1 none */
        ui_timer_callback_t idle; /* the one-minute slot of the idle rule */
    } cases[] = {
        {0, UI_TIMER_1M, lcd_timeout_handler}, {1, UI_TIMER_2M, go_home},
        {2, UI_TIMER_5M, go_home},             {3, UI_TIMER_10M, go_home},
        {4, UI_TIMER_30M, go_home},            {5, -1, go_home},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.light_on_time);
        v_->light_on_time = c.light_on_time;
        // Armed beforehand to show that go_home() clears the minute slots but leaves a pending
        // message redraw in place.
        arm_timer_2s(restore_screen);
        go_home();
        // Looks at all the minute slots, so a slot still armed from the previous setting would
        // fail here.
        for (int slot = UI_TIMER_1M; slot <= UI_TIMER_30M; slot++)
            EXPECT_EQ(timer_slot_callback(slot), slot == c.slot ? lcd_timeout_handler : nullptr)
                << slot;
        EXPECT_EQ(timer_slot_callback(UI_TIMER_2S), restore_screen) << "the 2 s slot stays";
        // The idle rule replaces the timeout that go_home() has just armed: afterwards every slot
        // but the one-minute one must be empty.
        arm_idle_timer();
        for (int slot = UI_TIMER_1M; slot <= UI_TIMER_30M; slot++)
            EXPECT_EQ(timer_slot_callback(slot), slot == UI_TIMER_1M ? c.idle : nullptr) << slot;
    }
    // the timeout darkens the panel and the backlight
    disarm_timer_2s();
    v_->light_on_time = 0;
    // Starts from the menu, so that the MENU_MAIN found after the timeout has to come from leaving
    // it.
    v_->menu_state = MENU_SETTING;
    go_home();
    // Sixty passes are the one minute of setting 0. The timeout must then have darkened the text,
    // the icons and the backlight file, and have cleared lcd_on.
    passes(60);
    EXPECT_EQ(v_->lcd_on, 0);
    EXPECT_EQ(v_->menu_state, MENU_MAIN);
    EXPECT_EQ(get_lcd_state(), 0);
    EXPECT_EQ(panel_text(), shown(""));
    EXPECT_EQ(panel_icons(), "net=off ind=off extra=0000");
    EXPECT_EQ(box_.read("/sys/bus/platform/drivers/pwm-backlight/backlight/backlight/backlight/"
                        "brightness"),
              "0\n");
}

TEST_F(PanelScreen, TheStatusLightFollowsWhatPlays)
{
    struct Case {
        const char *what;
        int work_mode, rgb_status, bt_connected, menu_state;
        const char *status;
        // The colour follows the stream: 44100 and 48000 share one, 96000 has another, DSD and
        // aptX share a third, and LDAC has its own. An empty list means that no colour may be
        // sent, as for a light that is off or a sink without a source.
        std::vector<std::string> colours; /* kind 34 */
        std::vector<std::string> levels;  /* kind 35 */
        const char *indicator;
        const char *text;                 /* "" the screen stays */
        // True for the one row where playback stops in the light mode AUTO: no level is sent yet,
        // and the 10 s slot is armed to switch the light off later.
        bool light_off_armed;
    } cases[] = {
        {"CD rate", TQ58_MODE_LOCAL, TQ58_RGB_ON, 0, MENU_MAIN,
         "status=1,sample=44100,dsd=0,mqa=0,bt_code=0", {"R=0,G=255,B=255"}, {"3"}, "other",
         " 44Ki00", false},
        {"stopped", TQ58_MODE_LOCAL, TQ58_RGB_ON, 0, MENU_MAIN,
         "status=0,sample=0,dsd=0,mqa=0,bt_code=0", {"R=0,G=255,B=255"}, {"3"}, "other",
         " 44Ki00", false},
        {"high rate", TQ58_MODE_DLNA, TQ58_RGB_ON, 0, MENU_MAIN,
         "status=1,sample=96000,dsd=0,mqa=0,bt_code=0", {"R=255,G=255,B=0"}, {"3"}, "other",
         " 96Ki00", false},
        {"DSD", TQ58_MODE_LOCAL, TQ58_RGB_ON, 0, MENU_MAIN,
         "status=1,sample=352800,dsd=1,mqa=0,bt_code=0", {"R=0,G=255,B=0"}, {"3"}, "dsd",
         "D128i00", false},
        {"playing in the light mode AUTO", TQ58_MODE_LOCAL, TQ58_RGB_AUTO, 0, MENU_MAIN,
         "status=1,sample=48000,dsd=0,mqa=0,bt_code=0", {"R=0,G=255,B=255"}, {"3"}, "other",
         " 48Ki00", false},
        {"stopped in the light mode AUTO", TQ58_MODE_LOCAL, TQ58_RGB_AUTO, 0, MENU_MAIN,
         "status=0,sample=48000,dsd=0,mqa=0,bt_code=0", {}, {}, "other", " 48Ki00", true},
        {"light off", TQ58_MODE_LOCAL, TQ58_RGB_OFF, 0, MENU_MAIN,
         "status=1,sample=48000,dsd=0,mqa=0,bt_code=0", {}, {"0"}, "other", " 48Ki00", false},
        {"sink without a source", TQ58_MODE_BT, TQ58_RGB_ON, 0, MENU_MAIN,
         "status=1,sample=44100,dsd=0,mqa=0,bt_code=9", {}, {}, "other", "PAIRING", false},
        {"LDAC stream", TQ58_MODE_BT, TQ58_RGB_ON, 1, MENU_MAIN,
         "status=1,sample=96000,dsd=0,mqa=0,bt_code=9", {"R=255,G=255,B=255"}, {"3"}, "other",
         "LDACi00", false},
        {"aptX stream", TQ58_MODE_BT, TQ58_RGB_ON, 1, MENU_MAIN,
         "status=1,sample=48000,dsd=0,mqa=0,bt_code=4", {"R=0,G=255,B=0"}, {"3"}, "other",
         "APTXi00", false},
        {"a status in the menu leaves the screen", TQ58_MODE_LOCAL, TQ58_RGB_ON, 0, MENU_SETTING,
         "status=1,sample=96000,dsd=0,mqa=0,bt_code=0", {"R=255,G=255,B=0"}, {"3"}, "other", "",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        v_->work_mode = c.work_mode;
        v_->rgb_status = c.rgb_status;
        v_->bt_connected = c.bt_connected;
        v_->menu_state = c.menu_state;
        // The rows share one record, so the DSD flag of an earlier row is cleared before the next
        // status.
        v_->dsd = 0;
        // A text that no screen produces. If it is still there afterwards, the status did not
        // redraw the panel, which is what the menu row expects.
        ui_show(UI_SHOW_TEXT, "-------");
        // Puts the indicator back to its non-DSD state, so that "dsd" can appear just where the
        // status itself sets it.
        ui_show(UI_SHOW_PCM, nullptr);
        // The row that stops in AUTO leaves this slot armed, and the next row would otherwise find
        // it.
        disarm_timer_10s();
        const size_t from = inbox_->size();
        parse_play_status(c.status);
        // Called for its wait alone; the two lines below then pick the colours and levels out of
        // the inbox by kind.
        sent_since(from);
        EXPECT_EQ(inbox_->texts(MQ_FLAG_RGB_COLOUR, from), c.colours);
        EXPECT_EQ(inbox_->texts(MQ_FLAG_RGB_LEVEL, from), c.levels);
        EXPECT_EQ(panel_icons(), std::string("net=off ind=") + c.indicator + " extra=0000");
        EXPECT_EQ(panel_text(), shown(*c.text ? c.text : "-------"));
        EXPECT_EQ(timer_slot_callback(UI_TIMER_10S), c.light_off_armed ? rgb_light_off : nullptr);
    }
}

TEST_F(PanelScreen, TheLightGoesOffTenSecondsAfterPlaybackStopsUnlessItResumes)
{
    v_->rgb_status = TQ58_RGB_AUTO;
    passes(1);
    // Counted from here, so the levels sent while the screen was first drawn do not matter.
    size_t from = inbox_->size();
    parse_play_status("status=0");
    passes(9);
    parse_play_status("status=1");
    // Nine and five passes make fourteen, more than the ten the slot needs. The one level received
    // is the "3" of the resumed playback, so resuming must have cancelled the switch-off.
    passes(5);
    sent_since(from);
    EXPECT_EQ(inbox_->texts(MQ_FLAG_RGB_LEVEL, from), std::vector<std::string>{"3"});

    from = inbox_->size();
    parse_play_status("status=0");
    passes(9);
    sent_since(from);
    EXPECT_TRUE(inbox_->texts(MQ_FLAG_RGB_LEVEL, from).empty());
    // The tenth pass after the stop sends "0". The check before it shows that nine were not
    // enough.
    passes(1);
    sent_since(from);
    EXPECT_EQ(inbox_->texts(MQ_FLAG_RGB_LEVEL, from), std::vector<std::string>{"0"});
    // a text without the other values leaves them as they were
    parse_play_status("status=1,sample=96000,dsd=0,mqa=0,bt_code=4");
    // The text names just the status. Rate and codec must keep 96000 and 4, so a missing key must
    // not be read as 0.
    parse_play_status("status=0");
    EXPECT_EQ(v_->sample_rate, 96000);
    EXPECT_EQ(v_->bt_code, 4);
    EXPECT_EQ(v_->play_status, 0);
}

TEST(FlickerPhase, WhatEachScreenBlinks)
{
    // Each row gives both phases of one screen. The blank phase keeps the item's prefix and drops
    // the value, "OUT USB" against "OUT ". In a Y/N question the chosen letter is the one that
    // vanishes: with yn_choice at 1 it is the Y.
    struct Case {
        int menu_state, menu_index, yn_choice;
        int kind_full;
        const char *full;
        int kind_blank;
        const char *blank;
    } cases[] = {
        {MENU_WORK_NEXT, 0, 1, FLICKER_TEXT, "AIRPLAY", FLICKER_TEXT, " "},
        {MENU_SET_NEXT, ITEM_OUT_DEV, 1, FLICKER_TEXT, "OUT USB", FLICKER_TEXT, "OUT "},
        {MENU_SET_NEXT, ITEM_DSD_MODE, 1, FLICKER_TEXT, "DSD DOP", FLICKER_TEXT, "DSD "},
        {MENU_SET_NEXT, ITEM_MEM_PLAY, 1, FLICKER_TEXT, " AUTO  ", FLICKER_TEXT, " "},
        {MENU_SET_NEXT, ITEM_VOL_MODE, 1, FLICKER_TEXT, "VOL MAX", FLICKER_TEXT, "VOL "},
        {MENU_SET_NEXT, ITEM_LIGHT_ON_TIME, 1, FLICKER_TEXT, "LCD-T30", FLICKER_TEXT, "LCD-T "},
        {MENU_SET_NEXT, ITEM_LIGHT_LEVEL, 1, FLICKER_TEXT, "LCD-B 2", FLICKER_TEXT, "LCD-B "},
        {MENU_SET_NEXT, ITEM_RGB_STATUS, 1, FLICKER_TEXT, "RGB OFF", FLICKER_TEXT, "RGB "},
        {MENU_SET_NEXT, ITEM_RGB_LEVEL, 1, FLICKER_TEXT, "RGB-B 5", FLICKER_TEXT, "RGB-B "},
        {MENU_SET_NEXT, ITEM_NETWORK, 1, FLICKER_TEXT, "  Y/N  ", FLICKER_TEXT, "   /N"},
        {MENU_SET_NEXT, ITEM_NETWORK, 0, FLICKER_TEXT, "  Y/N  ", FLICKER_TEXT, "  Y/"},
        {MENU_SET_NEXT, ITEM_UDISK_UPDATE, 0, FLICKER_TEXT, "  Y/N  ", FLICKER_TEXT, "  Y/"},
        {MENU_SET_NEXT, ITEM_OTA, 1, FLICKER_TEXT, "OTA Y/N", FLICKER_TEXT, "OTA  /N"},
        {MENU_SET_NEXT, ITEM_OTA, 0, FLICKER_TEXT, "OTA Y/N", FLICKER_TEXT, "OTA Y/ "},
        {MENU_SET_NEXT, ITEM_FW_VERSION, 1, FLICKER_NOTHING, "", FLICKER_NOTHING, ""},
        {MENU_SET_NEXT, ITEM_IP, 1, FLICKER_NOTHING, "", FLICKER_NOTHING, ""},
        {MENU_SET_NEXT, ITEM_RETURN, 1, FLICKER_NOTHING, "", FLICKER_NOTHING, ""},
        {MENU_SET_WEB, 0, 1, FLICKER_WEB_ON, "", FLICKER_WEB_OFF, ""},
        {MENU_MAIN, 0, 1, FLICKER_NOTHING, "", FLICKER_NOTHING, ""},
        {MENU_SETTING, 0, 1, FLICKER_NOTHING, "", FLICKER_NOTHING, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.menu_state) + "/" + std::to_string(c.menu_index));
        tq58_view_t v{};
        v.menu_state = c.menu_state;
        v.menu_index = c.menu_index;
        v.yn_choice = c.yn_choice;
        // All the edit copies are filled for each row, and the menu state and index decide which
        // one is drawn. Their counting differs: light_level_next 1 is drawn as 2,
        // light_on_time_next 4 as 30 minutes, but rgb_level_next 5 as 5.
        v.work_mode_next = TQ58_MODE_AIRPLAY;
        v.out_dev_next = 1;
        v.dsd_mode_next = 1;
        v.mem_play_next = 1;
        v.vol_mode_next = 1;
        v.light_on_time_next = 4;
        v.light_level_next = 1;
        v.rgb_status_next = 2;
        v.rgb_level_next = 5;
        // Not initialised, so flicker_phase() has to write an empty string even when it returns
        // FLICKER_NOTHING.
        char text[TQ58_LABEL_LEN];
        EXPECT_EQ(flicker_phase(&v, 1, text), c.kind_full);
        EXPECT_STREQ(text, c.full);
        EXPECT_EQ(flicker_phase(&v, 0, text), c.kind_blank);
        EXPECT_STREQ(text, c.blank);
    }
    // an edit copy outside its table draws an empty label, never past it
    tq58_view_t v{};
    v.menu_state = MENU_SET_NEXT;
    v.menu_index = ITEM_OUT_DEV;
    // The output choices end well before 9. The kind is still FLICKER_TEXT, but the label must
    // come out empty instead of being read from beyond the table.
    v.out_dev_next = 9;
    char text[TQ58_LABEL_LEN];
    EXPECT_EQ(flicker_phase(&v, 1, text), FLICKER_TEXT);
    EXPECT_STREQ(text, "");
}

TEST_F(PanelScreen, TheBlinkingThreadAlternatesAndYieldsToAMessage)
{
    ASSERT_EQ(start_msg_flicker(v_), 0);
    {
        // The blinking thread reads the same record, so state, choice and switch-on are changed
        // under one lock and it cannot draw a half-made selection. The inner block releases the
        // lock before the wait, during which the thread has to draw.
        Tq58Lock lock;
        v_->menu_state = MENU_WORK_NEXT;
        v_->work_mode_next = TQ58_MODE_AIRPLAY;
        msg_flicker_on();
    }
    EXPECT_TRUE(wait_panel("AIRPLAY", slow_bound(2s)));
    // Seeing the text, the blank and the text again proves a full alternation; a single match
    // could be a still picture.
    EXPECT_TRUE(wait_panel(" ", slow_bound(2s)));
    EXPECT_TRUE(wait_panel("AIRPLAY", slow_bound(2s)));

    // a volume message stops the blinking and stays until the 2 s slot
    ui_volume_update(50);
    EXPECT_FALSE(msg_flicker_active());
    // Waits for something that must not happen. The stepped timer stands still meanwhile, so the 2
    // s slot cannot end the message during this real time.
    EXPECT_FALSE(wait_panel("AIRPLAY", 1500ms));
    EXPECT_EQ(panel_text(), shown("VOL 50"));
    passes(2);
    // The two passes run the 2 s slot, which restores the selection screen and with it the
    // blinking.
    EXPECT_TRUE(msg_flicker_active());
    EXPECT_TRUE(wait_panel("AIRPLAY", slow_bound(2s)));

    // a Y/N choice returns to Y whenever the blinking stops
    {
        Tq58Lock lock;
        v_->yn_choice = 0;
        msg_flicker_off();
    }
    // Reads the choice under the lock and returns a copy, because the blinking thread may be
    // writing it at that moment.
    auto yn_choice = [this] {
        Tq58Lock lock;
        return v_->yn_choice;
    };
    // The return to Y is polled for, as it need not have happened by the time the lock is
    // released.
    EXPECT_TRUE(wait_for([&] { return yn_choice() == 1; }, slow_bound(2s), 20ms));
    // The thread is stopped before TearDown() frees the record it works on.
    stop_msg_flicker();
}

} // namespace
