/*
 * The front-panel keys, the settings menu and the IR remotes on the real
 * panel state record: sequences of key and remote events (as the "/ui" loop
 * hands them over) with the timer stepped second by second, checked by the
 * setting commands that reach "/player", the panel read back from the
 * simulated board and the record's fields. The option tables and the scan
 * value's split are checked on their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "box_root.h"
#include "lcd_handler.h"
#include "mq_transport.h"
#include "panel_test_util.h"
#include "tq58_control.h"
#include "tq58_ir_control.h"
#include "tq58_key.h"
#include "ui_timer.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;

/* Local player, DSD over PCM, S/PDIF, panel brightness 3, no panel
 * timeout, light on at level 3. */
const char k_settings[] =
    "DSD_MODE=2,OUT_DEV=4,VOLUME=100,WORK_MODE=1,LIGHT_LEVEL=2,LIGTH_ON_TIME=5,RGB_LEVEL=3,"
    "MUTE=0,VOL_MODE=0,RGB_STATUS=0,MEM_PLAY=0";

// The sysfs file is read below the box root and holds a number and a newline. The stored
// brightness index is not the number written: in the cases below index 0 gives "1\n", index 1
// gives "4\n" and index 2 gives "5\n".
const char k_backlight[] =
    "/sys/bus/platform/drivers/pwm-backlight/backlight/backlight/backlight/brightness";

/* One input: a front-panel key (press, or another value), a user or
 * factory remote key, a held user key, a raw scan value, or timer passes. */
struct Ev {
    // IR and IR_HELD take the same path in play(). What makes a key held is the repeat code that
    // H() puts in code, so an IR_HELD event built by hand must carry that code itself.
    enum Kind { KEY, IR, IR_HELD, PASSES } kind;
    // For PASSES this holds the number of timer passes and value is unused. For both IR kinds it
    // is the remote's event code, and the scanned key is in value.
    int code;
    int value;
};
// The default value 1 is a press. The table also passes 0 and 2 to check that a release and a
// repeat do nothing.
Ev K(int code, int value = 1) { return {Ev::KEY, code, value}; }
// The remote's address goes above the low eight bits and the command into them, the reverse of
// tq58_ir_split(): 0xBEBA and 15 make 0xBEBA0F. A command must stay within 0 to 255, or it would
// change the address bits.
Ev R(int command) { return {Ev::IR, TQ58_IR_CODE_PRESS, (TQ58_IR_USER_REMOTE << 8) | command}; }
Ev F(int command) { return {Ev::IR, TQ58_IR_CODE_PRESS, (TQ58_IR_FACTORY_REMOTE << 8) | command}; }
// The same packing as R(), but sent with the repeat code. The cases expect the two volume keys
// alone to react to it.
Ev H(int command) { return {Ev::IR_HELD, TQ58_IR_CODE_REPEAT, (TQ58_IR_USER_REMOTE << 8) | command}; }
// The value is passed on unpacked, so that a case can use an address or a command that R() and F()
// cannot name.
Ev Scan(int value) { return {Ev::IR, TQ58_IR_CODE_PRESS, value}; }
Ev T(int passes) { return {Ev::PASSES, passes, 0}; }

constexpr int PRESS = TQ58_KEY_KNOB_PRESS;
constexpr int NEXT = TQ58_KEY_KNOB_NEXT;
constexpr int PREV = TQ58_KEY_KNOB_PREV;
constexpr int LONG = TQ58_KEY_KNOB_LONG;

/* The events with n knob turns in between. */
std::vector<Ev> turns(int n, int key = NEXT)
{
    // n must not be negative: the cast would turn it into a huge size and the vector would throw.
    // The start is item 0 of fourteen, so turns(9) ends on item 9, while turns(3, PREV) goes 13,
    // 12, 11 and ends on the online update.
    return std::vector<Ev>(static_cast<size_t>(n), K(key));
}
// Joins single events and runs of turns into one sequence, so that a row can read as open, move,
// then act. The order of the parts is the order in which play() hands them over.
std::vector<Ev> cat(std::initializer_list<std::vector<Ev>> parts)
{
    std::vector<Ev> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Sorts by kind and then by text. Expected and received lists both pass through here, so a row may
// list its messages in the order of the events: {35, "1"}, {32, "1"} is compared as 32, 35. A
// check built on this therefore says nothing about the order of sending.
void sort_msgs(std::vector<QueueMsg> &msgs)
{
    std::sort(msgs.begin(), msgs.end(), [](const QueueMsg &a, const QueueMsg &b) {
        return a.kind != b.kind ? a.kind < b.kind : a.text < b.text;
    });
}

/* The lines of text that begin with prefix. */
size_t count_lines(const std::string &text, const std::string &prefix)
{
    // A prefix that ends in a newline matches a whole line, one without it matches any line that
    // starts so. In "killall iperf\niperf -s -i 1\n" the prefix "iperf " counts one line, because
    // the first line starts with "killall".
    size_t n = 0;
    for (size_t at = 0; at < text.size();) {
        // compare() cuts the range at the end of the text, so a last line shorter than the prefix
        // is just unequal and raises no error.
        if (text.compare(at, prefix.size(), prefix) == 0)
            n++;
        size_t end = text.find('\n', at);
        // A last line without a newline is still counted, and the position then jumps to the end
        // so that the loop stops.
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return n;
}

// Turns a list into one string, so that a failed comparison prints both lists in full. The pair 29
// and OUT USB becomes 29 "OUT USB" with a space after it, and an empty list becomes an empty
// string.
std::string describe(const std::vector<QueueMsg> &msgs)
{
    std::string out;
    for (const auto &m : msgs)
        out += std::to_string(m.kind) + " \"" + m.text + "\" ";
    return out;
}

// Holds what outlives a single case: the simulated board, the open panel and the inbox on
// "/player". The panel record is not made here but in fresh(), which a test must call before it
// plays events.
class PanelInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The board has to be laid out in the box root before the panel is opened on it. If the
        // open fails, the ASSERT skips the test body, but TearDown() still runs, with inbox_ null.
        lay_out_panel_board(box_);
        ASSERT_EQ(open_lcd_fd(), 0);
        inbox_ = std::make_unique<QueueInbox>("/player");
    }

    void TearDown() override
    {
        // Undoes the set-up from the top: first the record, which draws and sends, then the panel
        // it draws on, then the queue it sends to. Resetting a null inbox_ does nothing, so this
        // also works after a failed SetUp().
        free_tq58_ui();
        close_lcd_fd();
        inbox_.reset();
    }

    /* A fresh record from the settings text with some values changed, on
     * the home screen. */
    tq58_view_t *fresh(const char *changed = nullptr)
    {
        // Frees the record of the row before. On the first call no record has been created yet,
        // and the call is made all the same.
        free_tq58_ui();
        // With the stepped timer the slots advance when timer_run_pass() is called, so two seconds
        // are two passes and take no real time. EXPECT is used because ASSERT cannot stand in a
        // function that returns a value.
        EXPECT_EQ(init_timer_stepped(), 0);
        EXPECT_EQ(tq58_record_create(), 0);
        parse_sys_config(k_settings);
        // The second text is laid over the first: the keys it names change and the others keep
        // their values. "OUT_DEV=2" still leaves the volume at 100 and the light at level 3.
        if (changed)
            parse_sys_config(changed);
        go_home();
        // One pass runs before any event, so the passes that a row asks for with T() count from
        // after it.
        timer_run_pass();
        // The pointer belongs to the record just made. The next fresh() or TearDown() frees that
        // record, so it must not be kept from one row to the next.
        return get_tq58_view();
    }

    // The handlers are called directly on the test's thread, one after the other. When this
    // returns the record and the panel can be checked at once; the messages arrive through a queue
    // and need sent_since().
    static void play(const std::vector<Ev> &events)
    {
        for (const auto &e : events) {
            switch (e.kind) {
            case Ev::KEY: tq58_key_event(e.code, e.value); break;
            case Ev::IR:
            case Ev::IR_HELD: tq58_ir_event(e.code, e.value); break;
            case Ev::PASSES:
                // For a PASSES event code is the count, so T(0) runs nothing.
                for (int i = 0; i < e.code; i++)
                    timer_run_pass();
                break;
            }
        }
    }

    /* What reached "/player" since `from` once `expected` messages have
     * (and a moment for any more), in a stable order: the queue hands over
     * waiting messages by kind. */
    std::vector<QueueMsg> sent_since(size_t from, size_t expected)
    {
        // A steady clock is used so that a change of the wall time can neither stretch nor cut the
        // wait. When the bound is reached the function does not fail itself: it returns what has
        // come, and the caller's comparison shows what is missing.
        auto until = std::chrono::steady_clock::now() + k_event_bound;
        // The subtraction is unsigned, so from must be a size read earlier from this same inbox.
        // With expected at 0 the loop ends at once.
        while (inbox_->size() - from < expected && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        // This pause lets surplus messages show up. For a row that expects nothing it is the whole
        // wait, and without it a wrongly sent message could arrive after the check.
        std::this_thread::sleep_for(30ms);
        auto msgs = inbox_->since(from);
        sort_msgs(msgs);
        return msgs;
    }

    std::string backlight() const { return box_.read(k_backlight); }

    // Declared before the inbox, so it is destroyed after it.
    BoxRoot box_;
    std::unique_ptr<QueueInbox> inbox_;
};

// One row of a table: the state to start from, the events, and what must hold afterwards. It is
// filled by position, so a new field in the middle shifts the meaning of every existing row.
struct Case {
    const char *what;
    const char *settings;                    /* changed settings, or null */
    // Runs after fresh(), so it can overrule the settings. Writing to the record draws nothing; a
    // row that needs a matching panel also calls ui_show() itself. An empty function is skipped.
    std::function<void(tq58_view_t *)> setup;
    std::vector<Ev> events;
    // Listed in any order, since both sides are sorted. An empty list is a check too: nothing may
    // be sent.
    std::vector<QueueMsg> sent;
    const char *text;                        /* on the panel afterwards */
    int menu_state;
    // Extra checks on the record after the messages, panel text and menu state have been compared.
    // It may be empty.
    std::function<void(const tq58_view_t *)> check;
};

} // namespace

/* The table runner: every case on a fresh record. */
class PanelInputCases : public PanelInput {
public:
    void run(const Case *cases, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            const Case &c = cases[i];
            SCOPED_TRACE(c.what);
            tq58_view_t *v = fresh(c.settings);
            // The ASSERT leaves run() itself, so a missing record ends the remaining rows as well.
            // The EXPECTs below let the next row go on.
            ASSERT_NE(v, nullptr);
            if (c.setup)
                c.setup(v);
            // Taken after the setup and just before the events, so messages already in the inbox
            // from earlier rows are left out.
            const size_t from = inbox_->size();
            play(c.events);
            // A copy, because the rows are const and the list has to be sorted for the comparison.
            auto expected = c.sent;
            sort_msgs(expected);
            EXPECT_EQ(describe(sent_since(from, expected.size())), describe(expected));
            EXPECT_EQ(panel_text(), shown(c.text));
            // The name is looked up with the state found, not the expected one, so a failure says
            // which screen the panel is really on.
            EXPECT_EQ(v->menu_state, c.menu_state) << menu_state_names[v->menu_state];
            if (c.check)
                c.check(v);
        }
    }
};

TEST(OptionTables, StepsStayInsideTheirTables)
{
    struct Step {
        // Inside the table the step wraps: 5 of 6 up gives 0, and 0 down gives 5. A value outside
        // starts afresh at the end it would enter: -3 up gives 0 and 9 down gives 5. An empty
        // table gives 0, so there is no division by a zero count.
        int value, count, dir, next;
    } steps[] = {
        {0, 2, 1, 1},  {1, 2, 1, 0},  {0, 2, -1, 1}, {1, 2, -1, 0},
        // an output reported as Bluetooth (2) outside the knob's two choices
        {2, 2, 1, 0},  {2, 2, -1, 1},
        {5, 6, 1, 0},  {0, 6, -1, 5}, {13, 14, 1, 0}, {0, 14, -1, 13},
        {-3, 6, 1, 0}, {9, 6, -1, 5}, {0, 0, 1, 0},
    };
    for (const auto &s : steps)
        EXPECT_EQ(tq58_option_step(s.value, s.count, s.dir), s.next)
            << s.value << " of " << s.count << " dir " << s.dir;

    // Light levels run from 1 to 5 and not from 0. Stepping wraps between those ends, 5 up to 1
    // and 1 down to 5, and a stored 0 enters the range at 1 going up or at 5 going down.
    struct Level {
        int value, dir, next;
    } levels[] = {{1, 1, 2}, {4, 1, 5}, {5, 1, 1}, {0, 1, 1}, {2, -1, 1}, {1, -1, 5}, {0, -1, 5}};
    for (const auto &l : levels)
        EXPECT_EQ(tq58_rgb_level_step(l.value, 5, l.dir), l.next) << l.value << " dir " << l.dir;

    // This step stops at the ends: with three choices 2 up stays 2 and 0 down stays 0. A value
    // past the table comes back to its last index, so 7 down gives 2 and not 6.
    struct Clamp {
        int value, dir, next;
    } clamps[] = {{0, 1, 1}, {2, 1, 2}, {2, -1, 1}, {0, -1, 0}, {7, -1, 2}};
    for (const auto &c : clamps)
        EXPECT_EQ(tq58_option_clamp_step(c.value, 3, c.dir), c.next) << c.value << " dir " << c.dir;

    // Tests both sides of each edge of a table of six: -1 and 6 are outside, 0 and 5 inside.
    for (int v : {-1, 0, 5, 6})
        EXPECT_EQ(tq58_option_valid(v, 6), v >= 0 && v < 6) << v;
}

TEST(IrDecoding, AddressAndCommand)
{
    // The low eight bits are the command and all the bits above are the address. 0x12BEBA09 gives
    // the address 0x12BEBA, so extra high bits are kept and make it differ from 0xBEBA.
    struct Scan {
        int value, address, command;
    } scans[] = {
        {0xBEBA00, 0xBEBA, 0},   {0xBEBA0F, 0xBEBA, 15},  {0x081684, 0x0816, 0x84},
        {0xBEBA10, 0xBEBA, 16},  {0x000004, 0, 4},        {0x12BEBA09, 0x12BEBA, 9},
    };
    for (const auto &s : scans) {
        // No row expects -1, so an output that the split leaves unwritten fails the check.
        int address = -1, command = -1;
        tq58_ir_split(s.value, &address, &command);
        EXPECT_EQ(address, s.address) << std::hex << s.value;
        EXPECT_EQ(command, s.command) << std::hex << s.value;
    }
}

TEST_F(PanelInputCases, TheKnobAndTheSettingsMenu)
{
    // Each row starts at home in LOCAL with volume 100, which the home text writes as i00.
    // OUT_DEV=4 in the settings becomes index 0, S/PDIF. In the first row the volume goes 99, 98,
    // 99 while the text still reads i00: on the home screen a knob turn changes the record and
    // sends its step, but does not redraw the text.
    const Case cases[] = {
        {"the knob turns the volume", nullptr, {}, {K(PREV), K(PREV), K(NEXT)},
         {{21, ""}, {21, ""}, {20, ""}}, " 44Ki00", MENU_MAIN,
         [](const tq58_view_t *v) { EXPECT_EQ(v->volume, 99); }},
        {"the volume stops at 100, the step is still sent", nullptr, {}, {K(NEXT)}, {{20, ""}},
         " 44Ki00", MENU_MAIN, [](const tq58_view_t *v) { EXPECT_EQ(v->volume, 100); }},
        {"a fixed volume sends kind 19 only below 100", nullptr,
         [](tq58_view_t *v) {
             // The first turn finds 40, sets 100 and sends kind 19. The second finds 100 and sends
             // nothing, so two turns make one message, whatever their direction.
             v->vol_mode = TQ58_VOL_MAX;
             v->volume = 40;
         },
         {K(NEXT), K(PREV)}, {{19, ""}}, " 44Ki00", MENU_MAIN,
         [](const tq58_view_t *v) { EXPECT_EQ(v->volume, 100); }},
        {"without a Bluetooth source the volume moves on the panel only", nullptr,
         [](tq58_view_t *v) { v->work_mode = TQ58_MODE_BT; }, {K(PREV)}, {}, " 44Ki00", MENU_MAIN,
         [](const tq58_view_t *v) { EXPECT_EQ(v->volume, 99); }},
        {"a turn while muted only unmutes", nullptr,
         [](tq58_view_t *v) {
             // The field and the panel are set separately, as the field alone draws nothing. With
             // " MUTE" on the panel first, the home text afterwards proves that the turn redrew
             // the screen.
             v->mute = 1;
             ui_show(UI_SHOW_TEXT, " MUTE");
         },
         {K(PREV)}, {{22, "CLOSE"}}, " 44Ki00", MENU_MAIN,
         [](const tq58_view_t *v) {
             // The turn is used up by the unmuting: its step down neither changes the volume nor
             // sends kind 21.
             EXPECT_EQ(v->volume, 100);
             EXPECT_EQ(v->mute, 0);
         }},
        {"a dark panel only wakes", nullptr,
         [](tq58_view_t *v) {
             // Darkens the panel by hand, both in the record and on the board, so that the row can
             // see the key bring it back.
             v->lcd_on = 0;
             ui_show(UI_SHOW_ALL_OFF, nullptr);
         },
         {K(PREV)}, {{35, "3"}}, " 44Ki00", MENU_MAIN,
         [](const tq58_view_t *v) {
             // Waking sends the light's level from the settings, 3, and the turn goes no further:
             // the volume stays at 100.
             EXPECT_EQ(v->lcd_on, 1);
             EXPECT_EQ(v->key_idle, 1);
             EXPECT_EQ(v->volume, 100);
         }},
        {"a closed system ignores the knob", nullptr, [](tq58_view_t *v) { v->sys_open = 0; },
         {K(PRESS), K(NEXT), K(LONG), K(TQ58_KEY_FACTORY_RESET)}, {}, " 44Ki00", MENU_MAIN, {}},
        {"releases and repeats do nothing", nullptr, {}, {K(NEXT, 0), K(PRESS, 2), K(LONG, 0)}, {},
         " 44Ki00", MENU_MAIN, {}},
        {"a press opens the work-mode selection", nullptr, {}, {K(PRESS)}, {}, " 44Ki00",
         MENU_WORK_NEXT, [](const tq58_view_t *) { EXPECT_EQ(msg_flicker_active(), 1); }},
        {"the chosen work mode is sent and shown", nullptr, {}, {K(PRESS), K(NEXT), K(PRESS)},
         {{MQ_FLAG_MODE_DLNA, ""}}, " DLNA  ", MENU_WORK,
         [](const tq58_view_t *v) {
             // The first press opens the selection on the current mode, the turn moves
             // work_mode_next, and the second press takes it over into work_mode, sends it and
             // stops the blinking.
             EXPECT_EQ(v->work_mode, TQ58_MODE_DLNA);
             EXPECT_EQ(msg_flicker_active(), 0);
         }},
        {"two seconds later the panel is home", nullptr, {},
         {K(PRESS), K(NEXT), K(PRESS), T(2)}, {{MQ_FLAG_MODE_DLNA, ""}}, " 44Ki00", MENU_MAIN, {}},
        {"the same work mode sends nothing", nullptr, {}, {K(PRESS), K(PRESS)}, {}, " LOCAL ",
         MENU_WORK, {}},
        {"the selection wraps backwards", nullptr, {}, {K(PRESS), K(PREV), K(PREV)}, {}, "  MIX  ",
         MENU_WORK_NEXT, [](const tq58_view_t *v) { EXPECT_EQ(v->work_mode_next, TQ58_MODE_MIX); }},
        {"a long press leaves a selection unconfirmed", nullptr, {},
         {K(PRESS), K(NEXT), K(LONG)}, {}, " 44Ki00", MENU_MAIN,
         [](const tq58_view_t *v) {
             // The choice lives in work_mode_next until a press confirms it. Leaving keeps the
             // moved copy there but does not touch work_mode, so nothing is sent.
             EXPECT_EQ(v->work_mode, TQ58_MODE_LOCAL);
             EXPECT_EQ(v->work_mode_next, TQ58_MODE_DLNA);
         }},
        {"a long press opens the menu on the output", nullptr, {}, {K(LONG)}, {}, "OUT SPD",
         MENU_SETTING, [](const tq58_view_t *v) { EXPECT_EQ(v->menu_index, ITEM_OUT_DEV); }},
        {"the menu wraps over its fourteen items", nullptr, {}, {K(LONG), K(PREV)}, {}, "RETURN ",
         MENU_SETTING, [](const tq58_view_t *v) { EXPECT_EQ(v->menu_index, ITEM_RETURN); }},
        {"output edited and confirmed", nullptr, {}, {K(LONG), K(PRESS), K(NEXT), K(PRESS)},
         {{29, "OUT USB"}}, "OUT USB", MENU_SETTING,
         [](const tq58_view_t *v) {
             // Confirming also rewrites the item's label, which is kept outside the record. Later
             // rows expect "OUT SPD" again, so fresh() has to bring the labels back in line with
             // the settings.
             EXPECT_EQ(v->out_dev, 1);
             EXPECT_STREQ(menu_item_labels[ITEM_OUT_DEV], "OUT USB");
         }},
        {"a Bluetooth output turns to S/PDIF", "OUT_DEV=2", {},
         {K(LONG), K(PRESS), K(NEXT), K(PRESS)}, {{29, "OUT SPD"}}, "OUT SPD", MENU_SETTING, {}},
        {"and back to USB", "OUT_DEV=2", {}, {K(LONG), K(PRESS), K(PREV), K(PRESS)},
         {{29, "OUT USB"}}, "OUT USB", MENU_SETTING, {}},
        {"a long press in an edit keeps the edit copy", nullptr, {},
         {K(LONG), K(PRESS), K(NEXT), K(LONG)}, {}, "OUT SPD", MENU_SETTING,
         [](const tq58_view_t *v) {
             // The panel shows the stored output again, while the edit copy still holds the
             // abandoned choice. The remote's back key differs: it puts the copies back.
             EXPECT_EQ(v->out_dev, 0);
             EXPECT_EQ(v->out_dev_next, 1);
         }},
        {"DSD mode", nullptr, {}, cat({{K(LONG)}, turns(1), {K(PRESS), K(NEXT), K(PRESS)}}),
         {{27, "DSD D2P"}}, "DSD D2P", MENU_SETTING, {}},
        {"memory play confirmed unchanged sends nothing", nullptr, {},
         cat({{K(LONG)}, turns(2), {K(PRESS), K(PRESS)}}), {}, "PLAYMOD", MENU_SETTING, {}},
        {"memory play changed", nullptr, {},
         cat({{K(LONG)}, turns(2), {K(PRESS), K(NEXT), K(PRESS)}}), {{28, "AUTO"}}, "PLAYMOD",
         MENU_SETTING, [](const tq58_view_t *v) { EXPECT_EQ(v->mem_play, 1); }},
        {"the fixed volume mode sets 100", nullptr, [](tq58_view_t *v) { v->volume = 50; },
         cat({{K(LONG)}, turns(3), {K(PRESS), K(NEXT), K(PRESS)}}), {{23, "VOL MAX"}},
         "VOL MAX", MENU_SETTING, [](const tq58_view_t *v) { EXPECT_EQ(v->volume, 100); }},
        {"the panel timeout is stored and armed", nullptr, {},
         cat({{K(LONG)}, turns(4), {K(PRESS), K(NEXT), K(PRESS)}}), {{30, "0"}}, "LCD-T 1",
         MENU_SETTING,
         [](const tq58_view_t *v) {
             // The setting 5 is the last of six, so one turn wraps to 0, shown as one minute.
             // Index 0 is sent, and the one-minute slot is armed straight away, without a return
             // to the home screen.
             EXPECT_EQ(v->light_on_time, 0);
             EXPECT_EQ(timer_slot_callback(UI_TIMER_1M), lcd_timeout_handler);
         }},
        {"the panel brightness is previewed", nullptr, {},
         cat({{K(LONG)}, turns(5), {K(PRESS), K(NEXT)}}), {}, "LCD-B 1", MENU_SET_NEXT,
         [this](const tq58_view_t *v) {
             // Index 2 is the last of three and wraps to 0, labelled "LCD-B 1" because the label
             // counts from 1. The backlight follows the edit copy at once, but light_level keeps 2
             // and nothing is sent before the confirming press.
             EXPECT_EQ(backlight(), "1\n");
             EXPECT_EQ(v->light_level, 2);
         }},
        {"and stored when confirmed", nullptr, {},
         cat({{K(LONG)}, turns(5), {K(PRESS), K(NEXT), K(PRESS)}}), {{31, "0"}}, "LCD-B 1",
         MENU_SETTING, {}},
        {"the light switched on at level 0 is stored at level 3", "RGB_STATUS=2,RGB_LEVEL=0", {},
         cat({{K(LONG)}, turns(6), {K(PRESS), K(NEXT), K(PRESS)}}), {{33, "0"}, {32, "3"}},
         "RGB ON ", MENU_SETTING,
         [](const tq58_view_t *v) {
             // The light modes are 0 on, 1 AUTO and 2 off, so the turn wraps from 2 to 0. A light
             // switched on at level 0 would stay dark, so level 3 is put in its place, stored with
             // kind 32 and written into the label of the next item.
             EXPECT_EQ(v->rgb_level, 3);
             EXPECT_STREQ(menu_item_labels[ITEM_RGB_LEVEL], "RGB-B 3");
         }},
        {"the light switched off", nullptr, {},
         cat({{K(LONG)}, turns(6), {K(PRESS), K(PREV), K(PRESS)}}), {{33, "2"}, {35, "0"}},
         "RGB OFF", MENU_SETTING, {}},
        {"the light on AUTO while nothing plays", nullptr, {},
         cat({{K(LONG)}, turns(6), {K(PRESS), K(NEXT), K(PRESS)}}), {{33, "1"}, {35, "0"}},
         "RGBAUTO", MENU_SETTING, {}},
        {"the light brightness wraps to 1, previewed and stored", "RGB_LEVEL=5", {},
         cat({{K(LONG)}, turns(7), {K(PRESS), K(NEXT), K(PRESS)}}), {{35, "1"}, {32, "1"}},
         "RGB-B 1", MENU_SETTING, {}},
        {"the brightness of a light that is off is not sent", "RGB_STATUS=2", {},
         cat({{K(LONG)}, turns(7), {K(PRESS), K(PREV), K(PRESS)}}), {}, "RGB-B 2", MENU_SETTING,
         [](const tq58_view_t *v) { EXPECT_EQ(v->rgb_level, 2); }},
        {"Wi-Fi set-up answered N", nullptr, {},
         cat({{K(LONG)}, turns(8), {K(PRESS), K(NEXT), K(PRESS)}}), {}, "NETWORK", MENU_SETTING,
         {}},
        {"Wi-Fi set-up answered Y", nullptr, {}, cat({{K(LONG)}, turns(8), {K(PRESS), K(PRESS)}}),
         {{34, "R=255,G=255,B=255"}}, "CONNECT", MENU_SET_WEB,
         [](const tq58_view_t *) { EXPECT_EQ(msg_flicker_active(), 1); }},
        {"a long press leaves the set-up: the light back at its level", nullptr, {},
         cat({{K(LONG)}, turns(8), {K(PRESS), K(PRESS), K(LONG)}}),
         {{34, "R=255,G=255,B=255"}, {35, "3"}}, " 44Ki00", MENU_MAIN, {}},
        {"the USB update without a disk", nullptr, {},
         cat({{K(LONG)}, turns(10), {K(PRESS), K(PRESS)}}), {}, "NO DISK", MENU_ERROR, {}},
        {"a press leaves the result", nullptr, {},
         cat({{K(LONG)}, turns(10), {K(PRESS), K(PRESS), K(PRESS)}}), {}, "UPDATE ",
         MENU_SETTING, {}},
        {"the online update check without a network ends on its result", nullptr, {},
         cat({{K(LONG)}, turns(3, PREV), {K(PRESS)}}), {}, "NO NET", MENU_ERROR, {}},
        {"the IP item without a network", nullptr, {}, cat({{K(LONG)}, turns(2, PREV), {K(PRESS)}}),
         {}, "NO NET", MENU_SET_IP, {}},
        {"and back", nullptr, {}, cat({{K(LONG)}, turns(2, PREV), {K(PRESS), K(LONG)}}), {},
         " IP    ", MENU_SETTING, {}},
        {"RETURN goes home", nullptr, {}, {K(LONG), K(PREV), K(PRESS)}, {}, " 44Ki00", MENU_MAIN,
         {}},
        {"a press on a message only restores the screen", nullptr,
         [](tq58_view_t *v) {
             // Builds a menu covered by a message without waiting for one. The press clears the
             // message and redraws the item below; it does not open the item's edit, so menu_state
             // stays MENU_SETTING.
             v->menu_state = MENU_SETTING;
             v->menu_index = ITEM_VOL_MODE;
             v->msg_shown = 1;
             ui_show(UI_SHOW_TEXT, "VOL 37");
         },
         {K(PRESS)}, {}, "VOL ADJ", MENU_SETTING,
         [](const tq58_view_t *v) { EXPECT_EQ(v->msg_shown, 0); }},
    };
    run(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(PanelInputCases, TheUserRemote)
{
    // The input and output keys do not act at once. Each press moves the choice and shows it, and
    // the choice is applied two passes after the last press. T(1) therefore finds the old mode,
    // T(2) the new one, and T(4) the home screen, which returns two passes after that.
    const Case cases[] = {
        {"input three times from LOCAL applies AIRPLAY once", nullptr, {},
         {R(IR_KEY_IN_DEV), R(IR_KEY_IN_DEV), R(IR_KEY_IN_DEV), T(1)}, {}, "AIRPLAY", MENU_MAIN,
         [](const tq58_view_t *v) { EXPECT_EQ(v->work_mode, TQ58_MODE_LOCAL); }},
        {"two seconds after the last press", nullptr, {},
         {R(IR_KEY_IN_DEV), R(IR_KEY_IN_DEV), R(IR_KEY_IN_DEV), T(2)},
         {{MQ_FLAG_MODE_AIRPLAY, ""}}, "AIRPLAY", MENU_MAIN,
         [](const tq58_view_t *v) { EXPECT_EQ(v->work_mode, TQ58_MODE_AIRPLAY); }},
        {"and two more back home", nullptr, {},
         {R(IR_KEY_IN_DEV), R(IR_KEY_IN_DEV), R(IR_KEY_IN_DEV), T(4)},
         {{MQ_FLAG_MODE_AIRPLAY, ""}}, " 44Ki00", MENU_MAIN, {}},
        {"a front-panel key cancels the pending choice", nullptr, {},
         {R(IR_KEY_IN_DEV), K(NEXT), T(4)}, {{20, ""}}, " 44Ki00", MENU_MAIN,
         [](const tq58_view_t *v) {
             // The input key had moved the choice to DLNA, and four passes would have been enough
             // to apply it. The knob's own step still goes out as kind 20.
             EXPECT_EQ(v->work_mode, TQ58_MODE_LOCAL);
             EXPECT_EQ(v->work_mode_next, TQ58_MODE_DLNA);
         }},
        {"output from S/PDIF to USB", nullptr, {}, {R(IR_KEY_OUT_DEV), T(2)}, {{29, "OUT USB"}},
         "USB OUT", MENU_MAIN,
         [](const tq58_view_t *v) {
             // The message on the panel reads "USB OUT" while the menu's label reads "OUT USB":
             // two different texts for the same choice.
             EXPECT_EQ(v->out_dev, 1);
             EXPECT_STREQ(menu_item_labels[ITEM_OUT_DEV], "OUT USB");
         }},
        {"output twice is no change", nullptr, {}, {R(IR_KEY_OUT_DEV), R(IR_KEY_OUT_DEV), T(2)}, {},
         "SPD OUT", MENU_MAIN, {}},
        {"the output key on a Bluetooth output", "OUT_DEV=2", {}, {R(IR_KEY_OUT_DEV), T(2)}, {},
         " 44Ki00", MENU_MAIN, [](const tq58_view_t *v) { EXPECT_EQ(v->out_dev, 2); }},
        {"down in the menu steps over the IP item", nullptr,
         [](tq58_view_t *v) {
             // The online update is item 11 and IP is item 12, so one step down has to land on 13.
             // The knob does stop on the IP item, as the knob's table shows.
             v->menu_state = MENU_SETTING;
             v->menu_index = ITEM_OTA;
         },
         {R(IR_KEY_DOWN)}, {}, "RETURN ", MENU_SETTING, {}},
        {"up in the menu steps over the IP item", nullptr,
         [](tq58_view_t *v) {
             v->menu_state = MENU_SETTING;
             v->menu_index = ITEM_RETURN;
         },
         {R(IR_KEY_UP)}, {}, "OTA CHK", MENU_SETTING, {}},
        {"down wraps to the first item", nullptr,
         [](tq58_view_t *v) {
             v->menu_state = MENU_SETTING;
             v->menu_index = ITEM_RETURN;
         },
         {R(IR_KEY_DOWN)}, {}, "OUT SPD", MENU_SETTING, {}},
        {"up opens the work-mode selection, and moves back", nullptr, {},
         {R(IR_KEY_UP), R(IR_KEY_UP)}, {}, "  BT   ", MENU_WORK_NEXT,
         [](const tq58_view_t *v) { EXPECT_EQ(v->work_mode_next, TQ58_MODE_BT); }},
        {"left opens the menu, ok edits, right turns, ok confirms", nullptr, {},
         {R(IR_KEY_LEFT), R(IR_KEY_OK), R(IR_KEY_RIGHT), R(IR_KEY_OK)}, {{29, "OUT USB"}},
         "OUT USB", MENU_SETTING, {}},
        {"back restores every edit copy", nullptr, {},
         {K(LONG), K(PRESS), K(NEXT), R(IR_KEY_BACK)}, {}, "OUT SPD", MENU_SETTING,
         [](const tq58_view_t *v) {
             // The record has output 0 and the edit had moved to 1. Back returns the copy to 0 and
             // stops the blinking, where a long press of the knob leaves the copy at 1.
             EXPECT_EQ(v->out_dev_next, 0);
             EXPECT_EQ(msg_flicker_active(), 0);
         }},
        {"mute and unmute", nullptr, {}, {R(IR_KEY_MUTE), R(IR_KEY_MUTE)},
         {{22, "OPEN"}, {22, "CLOSE"}}, " 44Ki00", MENU_MAIN, {}},
        {"muted", nullptr, {}, {R(IR_KEY_MUTE)}, {{22, "OPEN"}}, " MUTE", MENU_MAIN, {}},
        {"the volume keys on the home screen send steps only", nullptr, {},
         {R(IR_KEY_VOL_DOWN), R(IR_KEY_VOL_UP)}, {{21, ""}, {20, ""}}, " 44Ki00", MENU_MAIN,
         [](const tq58_view_t *v) { EXPECT_EQ(v->volume, 100); }},
        {"only the held volume keys repeat", nullptr, {},
         {H(IR_KEY_VOL_UP), H(IR_KEY_OK), H(IR_KEY_IN_DEV), H(IR_KEY_POWER), H(IR_KEY_VOL_DOWN)},
         {{20, ""}, {21, ""}}, " 44Ki00", MENU_MAIN, {}},
        {"the volume keys in the menu show the volume", nullptr,
         [](tq58_view_t *v) {
             // In the menu the volume is drawn as a message, so msg_shown becomes 1 and the 2 s
             // slot brings the item back. On the home screen the same key leaves both the record
             // and the text alone.
             v->menu_state = MENU_SETTING;
             v->menu_index = ITEM_VOL_MODE;
         },
         {R(IR_KEY_VOL_DOWN)}, {{21, ""}}, "VOL 99", MENU_SETTING,
         [](const tq58_view_t *v) { EXPECT_EQ(v->msg_shown, 1); }},
        {"and redraw the menu two seconds later", nullptr,
         [](tq58_view_t *v) {
             v->menu_state = MENU_SETTING;
             v->menu_index = ITEM_VOL_MODE;
         },
         {R(IR_KEY_VOL_DOWN), T(2)}, {{21, ""}}, "VOL ADJ", MENU_SETTING, {}},
        {"a fixed volume in the menu draws no text", nullptr,
         [](tq58_view_t *v) {
             // In the fixed mode the key sends kind 19 even at 100, where the knob sends nothing.
             // The item's text is drawn here first, so that the row can see it stay.
             v->vol_mode = TQ58_VOL_MAX;
             v->menu_state = MENU_SETTING;
             v->menu_index = ITEM_OTA;
             ui_show(UI_SHOW_TEXT, "OTA CHK");
         },
         {R(IR_KEY_VOL_UP)}, {{19, ""}}, "OTA CHK", MENU_SETTING,
         [](const tq58_view_t *v) { EXPECT_EQ(v->msg_shown, 1); }},
        {"an unpaired sink ignores the volume keys", nullptr,
         [](tq58_view_t *v) { v->work_mode = TQ58_MODE_BT; }, {R(IR_KEY_VOL_UP), H(IR_KEY_VOL_UP)},
         {}, " 44Ki00", MENU_MAIN, {}},
        {"F1 at the brightest keeps it and still stores it", nullptr, {}, {R(IR_KEY_F1)},
         {{31, "2"}}, " 44Ki00", MENU_MAIN,
         [this](const tq58_view_t *v) {
             // Index 2 is the brightest, and the step stops there instead of wrapping. The value
             // is sent for storing although it has not changed.
             EXPECT_EQ(v->light_level, 2);
             EXPECT_EQ(backlight(), "5\n");
         }},
        {"F2 darkens, shown on the brightness item", nullptr,
         [](tq58_view_t *v) {
             // The label is redrawn because the menu stands on this very item; the F1 row on the
             // home screen keeps its text.
             v->menu_state = MENU_SETTING;
             v->menu_index = ITEM_LIGHT_LEVEL;
         },
         {R(IR_KEY_F2)}, {{31, "1"}}, "LCD-B 2", MENU_SETTING,
         [this](const tq58_view_t *v) {
             // One step down from 2 gives index 1, which the label counts as 2 and the backlight
             // file holds as 4.
             EXPECT_EQ(v->light_level, 1);
             EXPECT_EQ(backlight(), "4\n");
         }},
        {"F3 steps the light brightness and stores it", nullptr, {}, {R(IR_KEY_F3)}, {{32, "4"}},
         " 44Ki00", MENU_MAIN, [](const tq58_view_t *v) { EXPECT_EQ(v->rgb_level, 4); }},
        {"F3 from 5 goes to 1", "RGB_LEVEL=5", {}, {R(IR_KEY_F3)}, {{32, "1"}}, " 44Ki00",
         MENU_MAIN, {}},
        {"F3 with the light off keeps it off", "RGB_STATUS=2", {}, {R(IR_KEY_F3)}, {{35, "0"}},
         " 44Ki00", MENU_MAIN, [](const tq58_view_t *v) { EXPECT_EQ(v->rgb_level, 4); }},
        {"home from the menu", nullptr,
         [](tq58_view_t *v) {
             v->menu_state = MENU_SETTING;
             ui_show(UI_SHOW_TEXT, "OUT SPD");
         },
         {R(IR_KEY_HOME)}, {}, " 44Ki00", MENU_MAIN, {}},
        {"commands past the table, other remotes and codes are ignored", nullptr, {},
         {Scan(0xBEBA10), Scan(0xBEBAFF), Scan(0x12340A), {Ev::IR, 1, 0xBEBA0A},
          {Ev::IR_HELD, TQ58_IR_CODE_REPEAT, 0x08160A}},
         {}, " 44Ki00", MENU_MAIN, {}},
        {"a closed system takes no remote key but power", nullptr,
         [](tq58_view_t *v) { v->sys_open = 0; },
         {R(IR_KEY_VOL_UP), R(IR_KEY_IN_DEV), R(IR_KEY_LEFT), F(187), H(IR_KEY_VOL_UP), T(2)}, {},
         " 44Ki00", MENU_MAIN, {}},
    };
    run(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(PanelInputCases, TheFactoryRemote)
{
    const Case cases[] = {
        {"the IP screen", nullptr, {}, {F(139)}, {}, "NO NET", MENU_SET_NEXT,
         [](const tq58_view_t *v) { EXPECT_EQ(v->menu_index, ITEM_IP); }},
        {"the Wi-Fi set-up", nullptr, {}, {F(178)}, {}, "CONNECT", MENU_SET_WEB,
         [](const tq58_view_t *v) {
             // The remote reaches the same screen as item 8 answered with Y, so menu_index has to
             // be moved along with the state. Unlike that path, no light colour is expected to be
             // sent.
             EXPECT_EQ(v->menu_index, ITEM_NETWORK);
             EXPECT_EQ(msg_flicker_active(), 1);
         }},
        {"home", nullptr, [](tq58_view_t *v) { v->menu_state = MENU_SETTING; }, {F(142)}, {},
         " 44Ki00", MENU_MAIN, {}},
        {"every segment on", nullptr, {}, {F(187), F(5)}, {}, "\?\?\?\?\?\?\?", MENU_MAIN,
         [this](const tq58_view_t *) {
             // The display memory must read f in all 110 digits. With every segment lit no
             // position matches a character, so the viewer returns question marks. F(5), played
             // after F(187), leaves the segments on.
             EXPECT_EQ(box_.read("/var/board/aip_ioctl.ram"), std::string(110, 'f') + "\n");
         }},
    };
    run(cases, sizeof cases / sizeof cases[0]);

    // the throughput tests run through the stand-in iperf
    fresh();
    // A character position in the log text, not a line count. The log grows at its end, so cutting
    // at this position leaves the commands started from here on.
    const size_t from = box_.command_log().size();
    play({F(141), F(132)});
    // both servers run in the background: wait for their lines
    std::string commands;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The condition reads the log anew on each turn and keeps it in commands, so the checks below
    // use the last reading. The killall lines do not begin with "iperf " and do not end the wait
    // early.
    while (count_lines(commands = box_.command_log().substr(from), "iperf ") < 2 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // Each of the two tests first ends a running iperf, which makes two lines in all.
    EXPECT_EQ(count_lines(commands, "killall iperf\n"), 2u) << commands;
    EXPECT_EQ(count_lines(commands, "iperf -s -i 1\n"), 1u) << commands;
    EXPECT_EQ(count_lines(commands, "iperf -c " + std::string(TQ58_FACTORY_IPERF_HOST) +
                                        " -i 1 -t 5\n"),
              1u)
        << commands;
}

TEST_F(PanelInput, FiveQuickPressesOnTheFirmwareItemExportTheLogs)
{
    tq58_view_t *v = fresh();
    // Sets the version label before the menu is opened, so that item 9 already shows "FW V123"
    // when the nine turns reach it.
    set_fw_version_label();
    play(cat({{K(LONG)}, turns(9)}));
    ASSERT_EQ(panel_text(), shown("FW V123"));
    // a count from an earlier press is over after two whole seconds
    std::this_thread::sleep_for(2100ms);
    // Four presses stay below the limit and must leave no trace: the label stands and no message
    // is shown. The real sleep before them is needed because stepped passes do not stand for the
    // time between presses.
    play({K(PRESS), K(PRESS), K(PRESS), K(PRESS)});
    EXPECT_EQ(panel_text(), shown("FW V123"));
    EXPECT_EQ(v->msg_shown, 0);
    play({K(PRESS)});
    // the export finds no disk: the menu stays under the message
    EXPECT_EQ(panel_text(), shown("NO DISK"));
    // The message lies over the menu without changing its state, so two passes are enough to bring
    // the firmware item back.
    EXPECT_EQ(v->msg_shown, 1);
    EXPECT_EQ(v->menu_state, MENU_SETTING);
    play({T(2)});
    EXPECT_EQ(panel_text(), shown("FW V123"));
    // after a pause of two seconds the count starts again
    std::this_thread::sleep_for(2100ms);
    // A single press after the pause must not count on from the earlier five, or it would start
    // another export and show a message.
    play({K(PRESS)});
    EXPECT_EQ(panel_text(), shown("FW V123"));
    EXPECT_EQ(v->msg_shown, 0);
}
