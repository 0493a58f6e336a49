/*
 * The segment panel on the simulated board: what the recorded controller
 * requests show in the viewer (every glyph of the font), the flush
 * protocol, the icons and the backlight levels.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "box_root.h"
#include "lcd_handler.h"
#include "run_command.h"

namespace {

// The newline that ends the last line gives no extra empty entry, so the size of the result is the
// number of records in a log.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

/* The viewer's output for its arguments. */
std::string view(const std::string &args)
{
    return shell_output(binary_path("tests/tools/panel_view") + " " + args);
}

/* What a text looks like on the panel: characters without a glyph are
 * blank, the look-alikes read as digits, seven cells. */
std::string shown(const std::string &text)
{
    // Lower-case letters other than "i" are not in this list, so "abc!?x" comes out blank. The
    // look-alikes are replaced before the lookup.
    const std::string glyphs = "-/0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZi";
    std::string out;
    // The cut to seven characters keeps the padding length below from wrapping under zero:
    // "TOOLONGTEXT" becomes "T00L0NG" with no padding, "VOL 45" becomes "V0L 45" plus one blank.
    for (char c : text.substr(0, 7)) {
        if (c == 'O')
            c = '0';
        else if (c == 'S')
            c = '5';
        else if (c == 'I' || c == 'i') /* "i": the right-hand pair */
            c = '1';
        out += glyphs.find(c) == std::string::npos ? ' ' : c;
    }
    return out + std::string(7 - out.size(), ' ');
}

class Panel : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.write("/dev/aip_ioctl", "");
        ASSERT_EQ(open_lcd_fd(), 0);
        // Each test starts from a dark panel. The log is deleted after this call so that the
        // requests of the set-up are not counted with those of the test.
        lcd_all_off();
        std::filesystem::remove(log_path());
    }
    void TearDown() override { close_lcd_fd(); }
    std::string log_path() { return root_.path("/var/board/aip_ioctl.log"); }
    std::string text_of_trace() { return view("--text --trace " + log_path()); }
    std::string text_of_ram() { return view("--text"); }

    BoxRoot root_;
};

TEST_F(Panel, TextsShowAsWritten)
{
    // The first six texts run through each glyph known to shown(); the others cover blanks, a text
    // that is cut, an empty one and seven full cells.
    const char *texts[] = {
        "-/01234", "56789", "ABCDEFG", "HIJKLMN", "OPQRSTU", "VWXYZi", "VOL 45", " MUTE",
        "i00",     "abc!?x", "TOOLONGTEXT", "", "8888888",
    };
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        EXPECT_EQ(lcd_show_text(t, 7), 0);
        std::string want = "[" + shown(t) + "] net=off ind=off extra=0000\n";
        EXPECT_EQ(text_of_trace(), want);
        EXPECT_EQ(text_of_ram(), want);
    }
    // the trace's history holds every text shown, in order
    const std::string history = view("--history --trace " + log_path());
    size_t at = 0;
    for (const char *t : texts) {
        // The search starts at the previous match, not behind it, so neighbours in the table must
        // look different on the panel for each to need its own entry.
        at = history.find("[" + shown(t) + "]\n", at);
        ASSERT_NE(at, std::string::npos) << t << "\n" << history;
    }
}

/* A viewer reading while the panel is redrawn over and over (a blinking
 * menu) sees only whole frames: one text or the other, never a mix. */
TEST_F(Panel, AViewerSeesOnlyWholeFrames)
{
    const std::string a = "[" + shown("VOL 45") + "] net=off ind=off extra=0000\n";
    const std::string b = "[" + shown("ABCDEFG") + "] net=off ind=off extra=0000\n";
    const std::string dark = "[" + shown("") + "] net=off ind=off extra=0000\n"; /* before */
    std::atomic<bool> stop{false};
    std::thread blink([&stop] {
        for (int i = 0; !stop.load(); i++)
            lcd_show_text(i % 2 ? "ABCDEFG" : "VOL 45", 7);
    });
    std::set<std::string> seen;
    for (int i = 0; i < 60; i++) {
        std::string v = text_of_ram();
        // An ASSERT here would leave the test with the thread still running, and destroying a
        // joinable std::thread ends the whole program.
        EXPECT_TRUE(v == a || v == b || v == dark) << v;
        seen.insert(v);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The drawing thread must have finished before this thread sends its own commands below, or
    // the two would mix in one stream of requests.
    stop = true;
    blink.join();
    // Without this check, a viewer stuck on one frame for the whole run would pass.
    EXPECT_TRUE(seen.count(a) && seen.count(b));
    // a burst shorter than the RAM shows once the next command comes
    lcd_write_cmd(0x10);
    lcd_write_cmd(0x00);
    // One data byte is less than the 55 of a full frame, so the RAM file keeps the "03" that
    // either text leaves in its first byte until the 0xB0 command below brings in the new 00.
    lcd_write_data(0);
    EXPECT_EQ(root_.read("/var/board/aip_ioctl.ram").substr(0, 2), "03");
    lcd_write_cmd(0xB0);
    EXPECT_EQ(root_.read("/var/board/aip_ioctl.ram").substr(0, 2), "00");
}

TEST_F(Panel, LookAlikesDrawTheSameSegments)
{
    const std::pair<const char *, const char *> pairs[] = {{"0", "O"}, {"5", "S"}, {"1", "I"}};
    for (const auto &[a, b] : pairs) {
        lcd_show_text(a, 7);
        std::string ram_a = root_.read("/var/board/aip_ioctl.ram");
        lcd_show_text(b, 7);
        EXPECT_EQ(root_.read("/var/board/aip_ioctl.ram"), ram_a) << a << " " << b;
    }
}

TEST_F(Panel, FlushIsThreeCommandsThenTheWholeRam)
{
    lcd_show_text("VOL 45", 7);
    auto t = lines_of(root_.read("/var/board/aip_ioctl.log"));
    // 58 is three commands plus 55 data bytes, one request each. The assertion also guards the
    // indexing below.
    ASSERT_EQ(t.size(), 58u);
    EXPECT_EQ(t[0], "8004ef04 b0000000");
    EXPECT_EQ(t[1], "8004ef04 10000000");
    EXPECT_EQ(t[2], "8004ef04 00000000");
    /* "V" in cell 0: 3, 0, 2, 0, 1, 0, 0. */
    const char *v[] = {"03", "00", "02", "00", "01", "00", "00"};
    // The data byte is written as the first two digits of the logged word, so 03 reads 03000000.
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(t[3 + i], std::string("8004ef05 ") + v[i] + "000000");
    for (size_t i = 3; i < t.size(); i++)
        EXPECT_EQ(t[i].substr(0, 9), "8004ef05 ");

    /* Eight cells or more: nothing changes, nothing is sent. */
    EXPECT_EQ(lcd_show_text("X", 8), -1);
    EXPECT_EQ(lines_of(root_.read("/var/board/aip_ioctl.log")).size(), 58u);
    EXPECT_EQ(text_of_ram(), "[V0L 45 ] net=off ind=off extra=0000\n");
}

TEST_F(Panel, IconsKeepTheTextAndTheTextKeepsIcons)
{
    lcd_show_text("ABC", 7);
    // The steps build on each other: an expected line includes what earlier rows left, such as the
    // ind=other of "indicator 1" that still shows after "no network". Moving a row changes what
    // the later ones must expect.
    struct Step {
        const char *what;
        int (*call)(int);
        int arg;
        const char *want;
    } steps[] = {
        {"wireless", lcd_show_net_icon, 1, "[ABC    ] net=wlan ind=off extra=0000\n"},
        {"wired", lcd_show_net_icon, 0, "[ABC    ] net=lan ind=off extra=0000\n"},
        {"indicator 0", lcd_show_indicator, 0, "[ABC    ] net=lan ind=dsd extra=0000\n"},
        {"indicator 1", lcd_show_indicator, 1, "[ABC    ] net=lan ind=other extra=0000\n"},
        {"indicator 2 leaves it", lcd_show_indicator, 2, "[ABC    ] net=lan ind=other extra=0000\n"},
        {"no network", lcd_show_net_icon, 7, "[ABC    ] net=off ind=other extra=0000\n"},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        s.call(s.arg);
        EXPECT_EQ(text_of_trace(), s.want);
    }
    lcd_show_net_icon(1);
    lcd_show_text("DSD", 7);
    EXPECT_EQ(text_of_ram(), "[D5D    ] net=wlan ind=other extra=0000\n");
    lcd_clear_icons();
    EXPECT_EQ(text_of_ram(), "[D5D    ] net=off ind=off extra=0000\n");
}

TEST_F(Panel, AllOnAndAllOff)
{
    lcd_all_on();
    // 110 hex digits are the 55 bytes of the RAM, two digits each.
    EXPECT_EQ(root_.read("/var/board/aip_ioctl.ram"), std::string(110, 'f') + "\n");
    std::string art = view("");
    EXPECT_NE(art.find(" --- "), std::string::npos);
    EXPECT_NE(art.find("|\\|/|"), std::string::npos);
    EXPECT_NE(art.find("|/|\\|"), std::string::npos);
    lcd_all_off();
    EXPECT_EQ(root_.read("/var/board/aip_ioctl.ram"), std::string(110, '0') + "\n");
    EXPECT_EQ(text_of_trace(), "[       ] net=off ind=off extra=0000\n");
}

TEST(Backlight, LevelsToBrightness)
{
    BoxRoot root;
    std::string file = BACKLIGHT_BRIGHTNESS_FILE;
    root.mkdir(file.substr(0, file.rfind('/')));
    // Levels from 3 up share the brightness 5. 4000000000 does not fit a signed 32-bit int, so the
    // row would catch a level that is treated as negative.
    const std::pair<unsigned, const char *> levels[] = {
        {0, "0\n"}, {1, "1\n"}, {2, "4\n"}, {3, "5\n"}, {7, "5\n"}, {4000000000u, "5\n"}};
    for (const auto &[level, value] : levels) {
        EXPECT_EQ(set_backlight_level(level), 0);
        EXPECT_EQ(root.read(file), value) << level;
    }
}

TEST(PanelDevice, OpenFailsWithoutTheDevice)
{
    BoxRoot root;
    EXPECT_EQ(open_lcd_fd(), -1);
    // After the failed open there is nothing to close, so the close reports -1 as well.
    EXPECT_EQ(close_lcd_fd(), -1);
}

} // namespace
