/*
 * The panel state record: the settings text mapped onto its indices and
 * menu labels (each case on a fresh record, after an optional earlier
 * text), what the rules send to the player daemon, and the panel's start
 * from the first settings text with a later one changing only the record.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <map>
#include <string>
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
using Settings = std::map<std::string, std::string>;

// Baseline values, kept as text because that is how they travel. The panel stores indices for some
// of them: DSD_MODE 2 becomes 1, OUT_DEV 4 becomes 0 and WORK_MODE 11 becomes 4. Key spellings,
// LIGTH_ON_TIME included, are part of the text format and must stay as they are.
const Settings k_defaults = {
    {"DSD_MODE", "2"},  {"OUT_DEV", "4"},  {"VOLUME", "100"},      {"WORK_MODE", "11"},
    {"LIGHT_LEVEL", "2"}, {"LIGTH_ON_TIME", "5"}, {"RGB_LEVEL", "3"}, {"MUTE", "0"},
    {"VOL_MODE", "0"},  {"RGB_STATUS", "0"}, {"MEM_PLAY", "0"}};

/* The player daemon's settings text with some values changed ("" drops a
 * key), in its key order. */
std::string settings_text(const Settings &changes = {})
{
    // Every key here needs an entry in k_defaults, since at() throws for a missing one. A key in
    // `changes` that is not in this list is ignored without notice, so a misspelt one leaves the
    // default in the text.
    static const char *const k_order[] = {"DSD_MODE",    "OUT_DEV",       "VOLUME",    "WORK_MODE",
                                          "LIGHT_LEVEL", "LIGTH_ON_TIME", "RGB_LEVEL", "MUTE",
                                          "VOL_MODE",    "RGB_STATUS",    "MEM_PLAY"};
    std::string text;
    for (const char *key : k_order) {
        auto it = changes.find(key);
        std::string value = it != changes.end() ? it->second : k_defaults.at(key);
        // An empty value leaves the key out altogether, which is how a case tests a missing key.
        // The comma depends on whether anything was written yet, so dropping DSD_MODE gives
        // "OUT_DEV=4,VOLUME=100,..." with no leading comma.
        if (value.empty())
            continue;
        text += std::string(text.empty() ? "" : ",") + key + "=" + value;
    }
    return text;
}

// Counts the live threads of this process that carry the given name, by reading the comm file of
// each entry under /proc/self/task. Linux keeps at most 15 characters of a thread name, so a
// longer `name` would never match. Returns 0 when the directory can't be opened.
int thread_count(const std::string &name)
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            // A thread may end between readdir and this open; getline then fails and the thread is
            // not counted.
            std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string comm;
            if (std::getline(in, comm) && comm == name)
                n++;
        }
        closedir(d);
    }
    return n;
}

// Gives each test its own board files, an open LCD and an inbox on "/player". The state record is
// not made here: a test calls tq58_record_create() for the record alone, or init_tq58_project()
// for the whole panel start.
class PanelState : public ::testing::Test {
protected:
    // The board files are laid out first so that open_lcd_fd() finds them. If an assertion fails
    // here, gtest skips the test body but still runs TearDown, possibly with inbox_ still null.
    void SetUp() override
    {
        lay_out_panel_board(box_);
        ASSERT_EQ(open_lcd_fd(), 0);
        inbox_ = std::make_unique<QueueInbox>("/player");
    }

    void TearDown() override
    {
        // The record goes before the LCD is closed, and the inbox goes last so that it outlasts
        // both. g_sys_init is global and would otherwise carry over into the next test of the same
        // process.
        free_tq58_ui();
        close_lcd_fd();
        g_sys_init = 0;
        inbox_.reset();
    }

    // The text comes back as stored, newline included, so cases expect "5\n" and not "5". The
    // cases pair LIGHT_LEVEL 0, 1 and 2 with 1, 4 and 5 in this file.
    std::string backlight() const
    {
        return box_.read("/sys/bus/platform/drivers/pwm-backlight/backlight/backlight/backlight/"
                         "brightness");
    }

    /* The messages sent since `from` have arrived (they are sent without
     * waiting, so give the inbox a moment). */
    std::vector<QueueMsg> sent_since(size_t from)
    {
        // The full pause is taken even if a message is already there, because callers check exact
        // counts: a surplus message, or one where none is expected, needs time to show up.
        std::this_thread::sleep_for(100ms);
        return inbox_->since(from);
    }

    BoxRoot box_;
    std::unique_ptr<QueueInbox> inbox_;
};

// Cases fill this by position, so a field added or moved here shifts the numbers of every case.
// The default text reads {1, 0, 100, 4, 2, 5, 3, 0, 0, 0}: DSD index 1, output 0, volume 100, mode
// 4, and so on.
struct Fields {
    int dsd_mode, out_dev, volume, work_mode, light_level, light_on_time, rgb_level, vol_mode,
        rgb_status, mem_play;
};

// Each case parses one text and then checks the settled indices, their edit copies, the menu
// labels, the single message to the player and the backlight. Values that have no index of their
// own, such as OUT_DEV 6 or WORK_MODE 3, must leave the earlier choice in place.
TEST_F(PanelState, TheSettingsTextMapsOntoTheOptionTables)
{
    // `before` and `text` hold only changes; settings_text() fills in the defaults around them. An
    // empty `text` is therefore the full default text, and a setting from `before` survives only
    // if `text` drops its key or gives it a value that is not taken. Empty `labels` or
    // `brightness` skip that check.
    struct Case {
        const char *what;
        Settings before; /* applied first when not empty */
        Settings text;
        Fields want;
        std::vector<std::string> labels; /* items 0, 1, 3, 4, 5, 6, 7 */
        std::string light;               /* kind-35 text sent by the text */
        std::string brightness;          /* backlight file */
    } cases[] = {
        {"the player's defaults", {}, {},
         {1, 0, 100, 4, 2, 5, 3, 0, 0, 0},
         {"OUT SPD", "DSD DOP", "VOL ADJ", "LCD-T 0", "LCD-B 3", "RGB ON ", "RGB-B 3"}, "3", "5\n"},
        {"native DSD keeps D2P", {}, {{"DSD_MODE", "1"}},
         {0, 0, 100, 4, 2, 5, 3, 0, 0, 0},
         {"OUT SPD", "DSD D2P", "VOL ADJ", "LCD-T 0", "LCD-B 3", "RGB ON ", "RGB-B 3"}, "3", "5\n"},
        {"D2P after DOP", {}, {{"DSD_MODE", "3"}},
         {0, 0, 100, 4, 2, 5, 3, 0, 0, 0},
         {"OUT SPD", "DSD D2P", "VOL ADJ", "LCD-T 0", "LCD-B 3", "RGB ON ", "RGB-B 3"}, "3", "5\n"},
        {"DSD 0 keeps the previous DOP", {{"DSD_MODE", "2"}}, {{"DSD_MODE", "0"}},
         {1, 0, 100, 4, 2, 5, 3, 0, 0, 0},
         {"OUT SPD", "DSD DOP", "VOL ADJ", "LCD-T 0", "LCD-B 3", "RGB ON ", "RGB-B 3"}, "3", "5\n"},
        {"USB host", {}, {{"OUT_DEV", "3"}},
         {1, 1, 100, 4, 2, 5, 3, 0, 0, 0},
         {"OUT USB", "DSD DOP", "VOL ADJ", "LCD-T 0", "LCD-B 3", "RGB ON ", "RGB-B 3"}, "3", "5\n"},
        {"USB host without a DAC", {}, {{"OUT_DEV", "7"}},
         {1, 1, 100, 4, 2, 5, 3, 0, 0, 0},
         {"OUT USB", "DSD DOP", "VOL ADJ", "LCD-T 0", "LCD-B 3", "RGB ON ", "RGB-B 3"}, "3", "5\n"},
        {"Bluetooth output", {}, {{"OUT_DEV", "2"}},
         {1, 2, 100, 4, 2, 5, 3, 0, 0, 0},
         {"OUT BT", "DSD DOP", "VOL ADJ", "LCD-T 0", "LCD-B 3", "RGB ON ", "RGB-B 3"}, "3", "5\n"},
        {"I2S keeps the previous output", {{"OUT_DEV", "3"}}, {{"OUT_DEV", "6"}},
         {1, 1, 100, 4, 2, 5, 3, 0, 0, 0},
         {"OUT USB", "DSD DOP", "VOL ADJ", "LCD-T 0", "LCD-B 3", "RGB ON ", "RGB-B 3"}, "3", "5\n"},
        {"local player", {}, {{"WORK_MODE", "1"}}, {1, 0, 100, 0, 2, 5, 3, 0, 0, 0}, {}, "3", ""},
        {"renderer", {}, {{"WORK_MODE", "4"}}, {1, 0, 100, 1, 2, 5, 3, 0, 0, 0}, {}, "3", ""},
        {"endpoint", {}, {{"WORK_MODE", "6"}}, {1, 0, 100, 2, 2, 5, 3, 0, 0, 0}, {}, "3", ""},
        {"AirPlay", {}, {{"WORK_MODE", "5"}}, {1, 0, 100, 3, 2, 5, 3, 0, 0, 0}, {}, "3", ""},
        {"Bluetooth sink", {}, {{"WORK_MODE", "2"}}, {1, 0, 100, 5, 2, 5, 3, 0, 0, 0}, {}, "3", ""},
        {"UAC keeps the previous mode", {{"WORK_MODE", "5"}}, {{"WORK_MODE", "3"}},
         {1, 0, 100, 3, 2, 5, 3, 0, 0, 0}, {}, "3", ""},
        {"no mode keeps the previous one", {{"WORK_MODE", "2"}}, {{"WORK_MODE", "0"}},
         {1, 0, 100, 5, 2, 5, 3, 0, 0, 0}, {}, "3", ""},
        {"volume and dim panel", {}, {{"VOLUME", "37"}, {"LIGHT_LEVEL", "0"}},
         {1, 0, 37, 4, 0, 5, 3, 0, 0, 0},
         {"OUT SPD", "DSD DOP", "VOL ADJ", "LCD-T 0", "LCD-B 1", "RGB ON ", "RGB-B 3"}, "3", "1\n"},
        {"brightness past the table keeps the previous one", {{"LIGHT_LEVEL", "1"}},
         {{"LIGHT_LEVEL", "3"}}, {1, 0, 100, 4, 1, 5, 3, 0, 0, 0},
         {"OUT SPD", "DSD DOP", "VOL ADJ", "LCD-T 0", "LCD-B 2", "RGB ON ", "RGB-B 3"}, "3", "4\n"},
        {"negative brightness keeps the previous one", {{"LIGHT_LEVEL", "0"}},
         {{"LIGHT_LEVEL", "-1"}}, {1, 0, 100, 4, 0, 5, 3, 0, 0, 0}, {}, "3", "1\n"},
        {"panel timeouts", {}, {{"LIGTH_ON_TIME", "3"}, {"RGB_LEVEL", "0"}},
         {1, 0, 100, 4, 2, 3, 0, 0, 0, 0},
         {"OUT SPD", "DSD DOP", "VOL ADJ", "LCD-T10", "LCD-B 3", "RGB ON ", "RGB-B 0"}, "0", ""},
        {"timeout and light past their tables keep the previous ones",
         {{"LIGTH_ON_TIME", "1"}, {"RGB_LEVEL", "4"}}, {{"LIGTH_ON_TIME", "6"}, {"RGB_LEVEL", "6"}},
         {1, 0, 100, 4, 2, 1, 4, 0, 0, 0},
         {"OUT SPD", "DSD DOP", "VOL ADJ", "LCD-T 2", "LCD-B 3", "RGB ON ", "RGB-B 4"}, "4", ""},
        {"fixed volume", {}, {{"VOL_MODE", "1"}}, {1, 0, 100, 4, 2, 5, 3, 1, 0, 0},
         {"OUT SPD", "DSD DOP", "VOL MAX", "LCD-T 0", "LCD-B 3", "RGB ON ", "RGB-B 3"}, "3", ""},
        {"an unknown volume mode keeps the previous one", {{"VOL_MODE", "1"}}, {{"VOL_MODE", "2"}},
         {1, 0, 100, 4, 2, 5, 3, 1, 0, 0}, {}, "3", ""},
        {"light off", {}, {{"RGB_STATUS", "2"}}, {1, 0, 100, 4, 2, 5, 3, 0, 2, 0},
         {"OUT SPD", "DSD DOP", "VOL ADJ", "LCD-T 0", "LCD-B 3", "RGB OFF", "RGB-B 3"}, "0", ""},
        {"light by playback while stopped", {}, {{"RGB_STATUS", "1"}},
         {1, 0, 100, 4, 2, 5, 3, 0, 1, 0},
         {"OUT SPD", "DSD DOP", "VOL ADJ", "LCD-T 0", "LCD-B 3", "RGBAUTO", "RGB-B 3"}, "0", ""},
        {"an unknown light mode is ON", {{"RGB_STATUS", "2"}}, {{"RGB_STATUS", "7"}},
         {1, 0, 100, 4, 2, 5, 3, 0, 0, 0},
         {"OUT SPD", "DSD DOP", "VOL ADJ", "LCD-T 0", "LCD-B 3", "RGB ON ", "RGB-B 3"}, "3", ""},
        {"memory play 2 is AUTO", {}, {{"MEM_PLAY", "2"}}, {1, 0, 100, 4, 2, 5, 3, 0, 0, 1}, {}, "3", ""},
        {"missing keys keep their settings", {{"RGB_LEVEL", "5"}, {"VOLUME", "20"}},
         {{"RGB_LEVEL", ""}, {"VOLUME", ""}, {"OUT_DEV", "x"}}, {1, 0, 20, 4, 2, 5, 5, 0, 0, 0},
         {"OUT SPD", "DSD DOP", "VOL ADJ", "LCD-T 0", "LCD-B 3", "RGB ON ", "RGB-B 5"}, "5", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Without a new record, a "keeps the previous one" rule would pick up values left by the
        // case before.
        free_tq58_ui();
        ASSERT_EQ(tq58_record_create(), 0);
        if (!c.before.empty()) {
            const size_t before = inbox_->size();
            parse_sys_config(settings_text(c.before).c_str());
            // The earlier text sends a light level of its own. It must have arrived before `from`
            // is taken, or it would be counted with the message of the text under test and break
            // the check for exactly one.
            ASSERT_TRUE(inbox_->wait_count(MQ_FLAG_RGB_LEVEL, 1, before, 30s));
        }
        const size_t from = inbox_->size();
        parse_sys_config(settings_text(c.text).c_str());
        const tq58_view_t *v = get_tq58_view();
        const Fields got = {v->dsd_mode,      v->out_dev,   v->volume,   v->work_mode,
                            v->light_level,   v->light_on_time, v->rgb_level, v->vol_mode,
                            v->rgb_status,    v->mem_play};
        EXPECT_EQ(got.dsd_mode, c.want.dsd_mode);
        EXPECT_EQ(got.out_dev, c.want.out_dev);
        EXPECT_EQ(got.volume, c.want.volume);
        EXPECT_EQ(got.work_mode, c.want.work_mode);
        EXPECT_EQ(got.light_level, c.want.light_level);
        EXPECT_EQ(got.light_on_time, c.want.light_on_time);
        EXPECT_EQ(got.rgb_level, c.want.rgb_level);
        EXPECT_EQ(got.vol_mode, c.want.vol_mode);
        EXPECT_EQ(got.rgb_status, c.want.rgb_status);
        EXPECT_EQ(got.mem_play, c.want.mem_play);
        // the edit copies follow the settled values
        EXPECT_EQ(v->dsd_mode_next, v->dsd_mode);
        EXPECT_EQ(v->out_dev_next, v->out_dev);
        EXPECT_EQ(v->work_mode_next, v->work_mode);
        EXPECT_EQ(v->light_level_next, v->light_level);
        EXPECT_EQ(v->light_on_time_next, v->light_on_time);
        EXPECT_EQ(v->rgb_level_next, v->rgb_level);
        EXPECT_EQ(v->vol_mode_next, v->vol_mode);
        EXPECT_EQ(v->rgb_status_next, v->rgb_status);
        EXPECT_EQ(v->mem_play_next, v->mem_play);
        if (!c.labels.empty()) {
            // Item 2 is not covered, so positions and item numbers part from there on: labels[2],
            // such as "VOL ADJ", belongs to item 3. A case that gives labels must give all seven,
            // as the loop indexes them without a size check.
            const int items[] = {0, 1, 3, 4, 5, 6, 7};
            for (size_t i = 0; i < 7; i++)
                EXPECT_STREQ(menu_item_labels[items[i]], c.labels[i].c_str()) << "item " << items[i];
        }
        // Holds in every case, so the label does not follow the setting: MEM_PLAY 2 sets mem_play
        // to 1 and the label stays "PLAYMOD".
        EXPECT_STREQ(menu_item_labels[ITEM_MEM_PLAY], "PLAYMOD");
        auto sent = sent_since(from);
        // Exactly one message per text, whatever changed in it. The assertion is fatal because
        // sent[0] is read next.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].kind, MQ_FLAG_RGB_LEVEL);
        // The level sent is the effective one, not always the stored one. With RGB_LEVEL 3 and
        // RGB_STATUS 2, rgb_level stays 3 but "0" is sent; RGB_LEVEL 6 after 4 is not taken, so
        // "4" is sent again.
        EXPECT_EQ(sent[0].text, c.light);
        if (!c.brightness.empty()) {
            EXPECT_EQ(backlight(), c.brightness);
        }
    }
}

// MUTE=1 and MUTE=0 have the same outcome here; what matters is whether the panel was muted
// beforehand. If it was, "CLOSE" is sent and the panel redrawn; if not, no mute message goes out.
TEST_F(PanelState, TheMuteOfASettingsTextAlwaysEndsUnmuted)
{
    struct Case {
        const char *what;
        int muted_before;
        const char *mute;
        std::vector<std::string> sent; /* kind-22 texts */
    } cases[] = {
        {"mute reported on an unmuted panel", 0, "1", {}},
        {"no mute on an unmuted panel", 0, "0", {}},
        {"mute reported on a muted panel", 1, "1", {"CLOSE"}},
        {"no mute on a muted panel", 1, "0", {"CLOSE"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        free_tq58_ui();
        ASSERT_EQ(init_timer_stepped(), 0);
        ASSERT_EQ(tq58_record_create(), 0);
        parse_sys_config(settings_text().c_str());
        get_tq58_view()->mute = c.muted_before;
        // Painted by hand in all four cases, as a marker: if it is still there after the second
        // text, nothing redrew the panel.
        ui_show(UI_SHOW_TEXT, " MUTE");
        const size_t from = inbox_->size();
        parse_sys_config(settings_text({{"MUTE", c.mute}}).c_str());
        EXPECT_EQ(get_tq58_view()->mute, 0);
        // Called only for its pause; the result is dropped. The next check picks out the mute
        // kind, so light levels from either text don't disturb it.
        sent_since(from);
        EXPECT_EQ(inbox_->texts(MQ_FLAG_MUTE, from), c.sent);
        // an unmuted panel is redrawn: the home screen
        EXPECT_EQ(panel_text(), shown(c.muted_before ? " 44Ki00" : " MUTE"));
    }
}

TEST_F(PanelState, TheFirmwareVersionLabelIsCutToItsSlot)
{
    // Five characters go in and three remain: "FW V" plus "123" makes seven, the width of labels
    // such as "VOL ADJ".
    box_.write("/etc/product_version/version.in", "12345");
    ASSERT_EQ(tq58_record_create(), 0);
    set_fw_version_label();
    EXPECT_STREQ(menu_item_labels[ITEM_FW_VERSION], "FW V123");
}

// Both texts go through init_tq58_project(). The first must build the record, timers, threads and
// screen; the second must find them in place and change only the values.
TEST_F(PanelState, TheFirstSettingsTextStartsThePanelAndALaterOneOnlyUpdatesIt)
{
    // LIGTH_ON_TIME 2 selects the five-minute panel timeout, so there is a timer to look for
    // below; the default of 5 is not that choice.
    ASSERT_EQ(init_tq58_project(settings_text({{"LIGTH_ON_TIME", "2"}}).c_str()), 0);
    EXPECT_EQ(g_project_init.load(), 1);
    // Kept to show later that the second text reuses this record and does not replace it.
    const tq58_ui_t *record = g_tq58;
    ASSERT_NE(record, nullptr);
    // initial values besides the settings (the blinking thread runs)
    {
        // The blinking thread is already running, so the record is read under the lock, which is
        // released at the end of this block.
        Tq58Lock lock;
        const tq58_view_t *v = get_tq58_view();
        EXPECT_EQ(v->sys_open, 1);
        EXPECT_EQ(v->key_idle, 1);
        EXPECT_EQ(v->lcd_on, 1);
        EXPECT_EQ(v->yn_choice, 1);
        EXPECT_EQ(v->menu_state, MENU_MAIN);
        EXPECT_EQ(v->rgb_colour[0] + v->rgb_colour[1] + v->rgb_colour[2], 3 * 255);
        EXPECT_EQ(v->work_num, 6);
        EXPECT_EQ(v->menu_num, 14);
        EXPECT_EQ(v->light_on_time_num, 6);
        EXPECT_EQ(v->rgb_level_num, 6);
        EXPECT_STREQ(menu_item_labels[ITEM_FW_VERSION], "FW V123");
    }

    // the system is marked open, the USB port was reset ten times, the
    // panel shows home, the panel timeout of five minutes runs
    EXPECT_EQ(box_.read("/usr/data/zuvo/ui_open_flag.txt"), "1\n");
    std::string usb = box_.read("/var/board/usbcc_ioctl.state");
    EXPECT_NE(usb.find("resets=10"), std::string::npos) << usb;
    EXPECT_NE(usb.find("role=host"), std::string::npos) << usb;
    EXPECT_EQ(panel_text(), shown(" 44Ki00"));
    EXPECT_EQ(panel_icons(), "net=off ind=other extra=0000");
    // Looking at the handler in the timer slot proves the timeout is armed without waiting five
    // minutes for it.
    EXPECT_EQ(timer_slot_callback(UI_TIMER_5M), lcd_timeout_handler);
    // (each thread takes its name once it runs)
    EXPECT_TRUE(wait_for([] { return thread_count("timer_thread") == 1; })) << thread_count("timer_thread");
    EXPECT_TRUE(wait_for([] { return thread_count("msg_flicker") == 1; })) << thread_count("msg_flicker");

    // a later text changes the record and starts nothing
    ASSERT_EQ(init_tq58_project(settings_text({{"VOLUME", "12"}}).c_str()), 0);
    // The same pointer with a new volume: the existing record was updated in place.
    EXPECT_EQ(g_tq58, record);
    EXPECT_EQ(get_tq58_volume(), 12);
    EXPECT_EQ(thread_count("timer_thread"), 1);
    EXPECT_EQ(thread_count("msg_flicker"), 1);
    // Still ten, so the second text did not put the USB port through its resets again.
    EXPECT_NE(box_.read("/var/board/usbcc_ioctl.state").find("resets=10"), std::string::npos);
}

} // namespace
