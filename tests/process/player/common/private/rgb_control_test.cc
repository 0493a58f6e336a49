/*
 * The mood light on the simulated LED chain: the frames the board recorded
 * for the start-up light, the dimmer, the colour codes, the Bluetooth
 * colours and the pairing blink (timed against the clock), and the light
 * thread's animations, which must start and stop promptly.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "box_root.h"
#include "db_manager.h"
#include "pwm_rgb_handler.h"
#include "rgb_control.h"
#include "sysconfig.h"
#include "thread_state.h"
#include "util.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Rgb {
    int r, g, b;
};

const Rgb k_cyan255 = {0, 255, 255};
/* Colour codes 2..10. */
const Rgb k_codes[] = {{255, 130, 15}, {255, 0, 0},     {0, 0, 255}, {0, 200, 200}, {128, 0, 128},
                       {255, 255, 0},  {255, 255, 255}, {0, 255, 0}, {75, 0, 130}};
const int k_dimmer[] = {0, 10, 50, 120, 180, 255};

Rgb code(int c) { return k_codes[c - 2]; }

std::string hex(Rgb c)
{
    char s[8];
    snprintf(s, sizeof s, "%02x%02x%02x", c.r, c.g, c.b);
    return s;
}

/* The driver's own rescale (tested with the driver) as the reference. */
std::string shown(Rgb c, int level)
{
    auto r = static_cast<uint8_t>(c.r), g = static_cast<uint8_t>(c.g), b = static_cast<uint8_t>(c.b);
    scale_rgb_to_level(&r, &g, &b, level);
    return hex({r, g, b});
}

/* Waits for what must come; the limit only ends a hung test. */
bool eventually(const std::function<bool()> &cond, std::chrono::milliseconds limit = 10000ms)
{
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return cond();
}

long ms_since(Clock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

/* Threads of this process named like the light thread. */
int light_threads()
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return -1;
    while (dirent *e = readdir(d)) {
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        if (std::getline(in, comm) && comm == "colour_bright_l")
            n++;
    }
    closedir(d);
    return n;
}

/* No light thread once one has been ended: it may still be listed for a
 * moment while it is torn down (longer under an emulator). */
bool light_thread_gone()
{
    return eventually([] { return light_threads() == 0; }, 10000ms);
}

class MoodLight : public ::testing::Test {
protected:
    void SetUp() override
    {
        box_.write(TQ58_LOG_CONF, "[formats]\nplain = \"%m\"\n[rules]\nmy_cat.DEBUG \"" +
                                      box_.path("/tmp/player.log") + "\"; plain\n");
        ASSERT_EQ(log_init(nullptr), 0);
        box_.led_chain();
        ASSERT_EQ(db_manager_server_init(), 0);
        panel_running(false);
    }
    void TearDown() override
    {
        uninit_rgb_control();
        close_db_server();
        log_fini();
    }

    void settings(int status, int level, int work_mode = 1)
    {
        save_sys_conf_data(SYS_CONF_RGB_STATUS, status);
        save_sys_conf_data(SYS_CONF_RGB_LEVEL, level);
        save_sys_conf_data(SYS_CONF_WORK_MODE, work_mode);
    }
    /* What the box's ps shows: the panel daemon or nothing. */
    void panel_running(bool yes)
    {
        std::string out = "  PID USER       TIME  COMMAND\\n";
        if (yes)
            out += "   42 root       0:00 tunepanel\\n";
        box_.write("/standin/ps", "printf '" + out + "'\n");
    }
    /* The light on a box that has been opened, with fresh LED records. */
    void start(int status, int level)
    {
        settings(status, level);
        box_.write(UI_OPEN_FLAG_FILE, "1");
        ASSERT_EQ(init_rgb_control(), 0);
        clear_frames();
    }
    void clear_frames() const { std::remove(box_.path("/var/board/ws2812_pwm.log").c_str()); }

    /* The colours of the whole-chain frames recorded so far. */
    std::vector<std::string> frames() const
    {
        std::vector<std::string> out;
        std::istringstream in(box_.read("/var/board/ws2812_pwm.log"));
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        for (size_t f = 0; f + 6 <= lines.size(); f += 6) {
            std::string colour = lines[f].substr(25, 6);
            for (size_t i = 0; i < 6; i++) {
                char index[9];
                snprintf(index, sizeof index, "%02zx000000", i);
                EXPECT_EQ(lines[f + i].substr(0, 25), std::string("8004ef03 ") + index + "01000000")
                    << "frame " << f / 6;
                EXPECT_EQ(lines[f + i].substr(25, 6), colour) << "frame " << f / 6;
            }
            out.push_back(colour);
        }
        return out;
    }
    /* The chain's colour now, "mixed" while a frame is being loaded. */
    std::string leds() const
    {
        std::istringstream in(box_.read("/var/board/ws2812_pwm.leds"));
        std::string colour;
        int n = 0;
        for (std::string l; std::getline(in, l); n++) {
            std::string c = l.size() >= 6 ? l.substr(l.size() - 6) : "";
            if (n == 0)
                colour = c;
            else if (c != colour)
                return "mixed";
        }
        return n == 6 ? colour : "none";
    }
    std::string log() const { return box_.read("/tmp/player.log"); }

    /* Waits for the first frame; `unseen_at` (set before the request) is
     * moved to the last look that did not see it: the frame came after
     * that, however late this thread looked. */
    bool first_frame(Clock::time_point &unseen_at) const
    {
        return eventually([&] {
            auto look = Clock::now();
            if (!frames().empty())
                return true;
            unseen_at = look;
            return false;
        });
    }

    /* When the first frame reached the chain, on the system clock as the
     * light's own record bounds it: the record's last write less the
     * `step` each later frame held at least (so neither this thread's
     * looks nor their delays count). Waits for the first frame. */
    bool first_frame_written(std::chrono::milliseconds step, std::chrono::system_clock::time_point &at) const
    {
        const std::string trace = box_.path("/var/board/ws2812_pwm.log");
        return eventually([&] {
            const size_t shown = frames().size();
            struct stat st;
            if (shown == 0 || stat(trace.c_str(), &st) != 0 || frames().size() != shown)
                return false;
            at = std::chrono::system_clock::time_point(
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(
                         std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))) -
                 step * static_cast<long>(shown - 1);
            return true;
        });
    }

    BoxRoot box_;
};

TEST_F(MoodLight, StartUpLight)
{
    struct Case {
        const char *what;
        const char *open_flag; /* null: the file does not exist */
        int status, level, work_mode;
        bool panel;
        std::string expect; /* "": no frame at all */
    } cases[] = {
        {"never opened, whatever the settings", nullptr, 2, 5, 1, false, shown(k_cyan255, 120)},
        {"open, light on at level 3", "1", 0, 3, 1, false, shown(k_cyan255, 120)},
        {"open, light on at level 5", "1", 0, 5, 1, false, "00ffff"},
        {"open, light on at level 1", "1", 0, 1, 1, false, shown(k_cyan255, 10)},
        {"open, light on at level 0", "1", 0, 0, 1, false, "000000"},
        {"open, light automatic", "1", 1, 5, 1, false, "000000"},
        {"open, light off", "1", 2, 5, 1, false, "000000"},
        {"closed", "0", 0, 5, 1, false, "000000"},
        {"Bluetooth sink under the panel daemon", "1", 0, 5, 2, true, ""},
        {"Bluetooth sink without the panel daemon", "1", 0, 5, 2, false, "00ffff"},
        {"local player under the panel daemon", "1", 0, 5, 1, true, "00ffff"},
    };
    for (const auto &c : cases) {
        settings(c.status, c.level, c.work_mode);
        std::remove(box_.path(UI_OPEN_FLAG_FILE).c_str());
        if (c.open_flag)
            box_.write(UI_OPEN_FLAG_FILE, c.open_flag);
        panel_running(c.panel);
        clear_frames();
        ASSERT_EQ(init_rgb_control(), 0) << c.what;
        auto f = frames();
        if (c.expect.empty())
            EXPECT_TRUE(f.empty()) << c.what;
        else
            EXPECT_EQ(f, std::vector<std::string>{c.expect}) << c.what;
        EXPECT_EQ(get_rgb_status(), c.status) << c.what;
    }
    EXPECT_EQ(box_.read(std::string(PWM_SYSFS_DIR) + "/request"), std::string("7") + std::string(19, '\0'));
    EXPECT_EQ(box_.read(std::string(PWM_SYSFS_DIR) + "/free"), std::string("15") + std::string(18, '\0'));
    EXPECT_EQ(light_threads(), 0);
}

TEST_F(MoodLight, StartUpWithoutTheLedChain)
{
    std::remove(box_.path("/dev/ws2812_pwm").c_str());
    settings(0, 5);
    EXPECT_EQ(init_rgb_control(), -1);
    EXPECT_NE(log().find("open rgb fd failed!"), std::string::npos);
    EXPECT_EQ(get_rgb_status(), 0) << "the record stays, the daemon runs on without a light";
}

TEST_F(MoodLight, DimmerRescalesTheRecordInPlace)
{
    start(0, 5);
    EXPECT_EQ(leds(), "00ffff");
    set_menu_rgb_status(1, 5, 3);
    EXPECT_EQ(leds(), shown(code(5), 120));
    set_menu_rgb_status(1, 2, 1);
    EXPECT_EQ(leds(), "090500") << "orange at level 1";
    change_rgb_dimmer(5);
    EXPECT_EQ(leds(), "ff8d00") << "level 5 works from the dimmed orange";

    size_t n = frames().size();
    EXPECT_EQ(change_rgb_dimmer(6), 0);
    EXPECT_EQ(change_rgb_dimmer(-1), 0);
    EXPECT_EQ(frames().size(), n);
    EXPECT_NE(log().find("SET RGB FAILED!"), std::string::npos);

    change_rgb_dimmer(0);
    EXPECT_EQ(leds(), "000000");
    rgb_config_t cfg;
    ASSERT_EQ(get_rgb_config(&cfg), 0);
    EXPECT_EQ(hex({cfg.r, cfg.g, cfg.b}), "ff8d00") << "level 0 keeps the colour";

    n = frames().size();
    set_menu_rgb_status(1, 2, 1);
    EXPECT_EQ(frames().size(), n);
    EXPECT_NE(log().find("RGB status already set, do not set again!"), std::string::npos);

    set_menu_rgb_status(0, 2, 1);
    EXPECT_EQ(leds(), "000000");
    EXPECT_NE(log().find("RGB CLOSE!"), std::string::npos);
}

TEST_F(MoodLight, ColourCodesAtEveryLevel)
{
    start(0, 5);
    for (int level = 0; level <= 5; level++) {
        for (int c = 2; c <= 9; c++) {
            size_t n = frames().size();
            set_menu_rgb_status(1, c, level);
            EXPECT_EQ(frames().size(), n + 1) << "code " << c << " level " << level;
            EXPECT_EQ(leds(), level ? shown(code(c), k_dimmer[level]) : "000000")
                << "code " << c << " level " << level;
        }
    }
    EXPECT_EQ(light_threads(), 0) << "steady colours need no thread";
}

TEST_F(MoodLight, BluetoothCodecColours)
{
    start(0, 5);
    struct Case {
        int codec, colour;
    } cases[] = {{1, 5}, {2, 4}, {3, 6}, {4, 9}, {5, 7}, {6, 6}, {9, 8}};
    for (const auto &c : cases) {
        set_rgb_color_by_bt_codec(c.codec);
        EXPECT_EQ(leds(), shown(code(c.colour), 255)) << "codec " << c.codec;
    }
    size_t n = frames().size();
    set_rgb_color_by_bt_codec(7);
    set_rgb_color_by_bt_codec(0);
    EXPECT_EQ(frames().size(), n) << "unknown codecs change nothing";

    save_sys_conf_data(SYS_CONF_RGB_STATUS, 2);
    set_rgb_color_by_bt_codec(2);
    set_rgb_bt_pairing();
    EXPECT_EQ(frames().size(), n) << "a light switched off stays off";
    EXPECT_EQ(light_threads(), 0);
    EXPECT_EQ(get_rgb_status(), 2);
    EXPECT_NE(log().find("RGB is off!"), std::string::npos);
}

TEST_F(MoodLight, PairingBlinksRedAndBlueEvery300ms)
{
    start(0, 3);
    std::string last = leds();
    set_rgb_bt_pairing();
    /* The first five colour changes as the chain shows them (about 1.5 s
     * on a quiet machine). A change happened after the last look that did
     * not see it and before the look that did: a gap between two changes
     * is at most from the look before the first to the look that saw the
     * second, however late a loaded machine lets this thread look. */
    struct Change {
        std::string colour;
        long unseen_at, seen_at;
    };
    std::vector<Change> changes;
    auto t0 = Clock::now();
    long look_before = 0;
    wait_for(
        [&] {
            long look = ms_since(t0);
            std::string now = leds();
            if (now != "mixed" && now != last) {
                changes.push_back({now, look_before, ms_since(t0)});
                last = now;
            }
            look_before = look;
            return changes.size() >= 5;
        },
        slow_bound(1500ms), 1ms);
    EXPECT_EQ(light_threads(), 1);
    ASSERT_GE(changes.size(), 5u);
    /* The level stored at start-up does not scale animations: 190. */
    const std::string red = shown(code(3), 190), blue = shown(code(4), 190);
    EXPECT_EQ(changes[0].colour, red);
    std::vector<long> gaps;
    for (size_t i = 1; i < changes.size(); i++) {
        EXPECT_EQ(changes[i].colour, i % 2 ? blue : red) << i;
        gaps.push_back(changes[i].seen_at - changes[i - 1].unseen_at);
        EXPECT_GE(gaps.back(), 250) << "change " << i;
    }
    /* Each colour holds 300 ms plus the time the chain takes to load (more
     * on a loaded machine, never less). */
    std::sort(gaps.begin(), gaps.end());
    EXPECT_GE(gaps[gaps.size() / 2], 290);
    /* And no longer: a loaded machine may make every look late, but not
     * each of the four by as much as another hold. */
    EXPECT_LT(gaps.front(), 600) << "the blink holds its colours too long";

    /* A source connects: the blink has ended before the codec's colour. */
    auto t1 = Clock::now();
    set_rgb_color_by_bt_codec(2);
    EXPECT_LT(ms_since(t1), slow_bound(500ms).count());
    EXPECT_TRUE(light_thread_gone());
    EXPECT_EQ(leds(), shown(code(4), 120));
    size_t n = frames().size();
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(frames().size(), n);

    /* Pairing again with another level: the animations take its brightness. */
    set_menu_rgb_status(1, 11, 2);
    EXPECT_TRUE(eventually([&] { return leds() == shown(code(3), 40); }));
    EXPECT_TRUE(eventually([&] { return leds() == shown(code(4), 40); }));
    set_menu_rgb_status(0, 11, 2);
    EXPECT_EQ(leds(), "000000");
    EXPECT_TRUE(light_thread_gone());
}

TEST_F(MoodLight, AnimationsStartAndStopPromptly)
{
    start(0, 5);
    /* A steady colour is shown again at each pass of the thread (200 ms);
     * a breath steps every 4 ms, and one breath takes 399 steps. */
    struct Case {
        const char *what;
        int status, mode, theme;
        std::string first;          /* the first frame shown */
        std::chrono::milliseconds step;   /* the least time each frame holds */
        std::chrono::milliseconds period; /* the animation's period: its first
                                           * frame comes within it */
    } cases[] = {
        {"colour by codec", 1, 0, 0, shown(code(5), 190), 0ms, 200ms},
        {"colour cycle", 1, 1, 0, shown(code(2), 190), 3000ms, 3000ms},
        {"pairing blink", 1, 11, 0, shown(code(3), 190), 300ms, 300ms},
        {"theme orange", 1, 160, 0, shown(code(2), 190), 200ms, 200ms},
        {"theme cyan", 1, 160, 1, shown(code(5), 190), 200ms, 200ms},
        {"breath by codec", 2, 0, 0, shown(code(5), 5), 4ms, 1596ms},
        {"breath cycle", 2, 1, 0, shown(code(2), 5), 4ms, 1596ms},
        {"breath blue", 2, 4, 0, shown(code(4), 5), 4ms, 1596ms},
        {"breath indigo", 2, 10, 0, shown(code(10), 5), 4ms, 1596ms},
        {"breath theme cyan", 2, 160, 1, shown(code(5), 5), 4ms, 1596ms},
    };
    for (const auto &c : cases) {
        save_sys_conf_data(SYS_CONF_SYS_THEME, c.theme);
        clear_frames();
        auto unseen_at = Clock::now();
        const auto queued = threads_run_delay();
        const auto requested = std::chrono::system_clock::now();
        set_menu_rgb_status(c.status, c.mode, 5);
        ASSERT_TRUE(first_frame(unseen_at)) << c.what;
        std::chrono::system_clock::time_point written;
        ASSERT_TRUE(first_frame_written(c.step, written)) << c.what;
        /* less the time the threads were ready but not let run (a crowded
         * machine's share; a light that waits before its first frame sleeps,
         * which is not taken off) */
        const auto took = written - requested - run_delay_since(queued);
        EXPECT_LT(took, c.period) << c.what << ": the first frame came "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                  << " ms after the request, beyond the time its threads waited to run";
        EXPECT_EQ(frames()[0], c.first) << c.what;
        EXPECT_EQ(light_threads(), 1) << c.what;
        std::this_thread::sleep_for(150ms);

        set_menu_rgb_status(0, c.mode, 5);
        /* The cycle holds its first colour 3 s: a stop that waits out the
         * hold ends after that, a prompt one long before however loaded. */
        if (c.mode == 1 && c.status == 1) {
            EXPECT_LT(Clock::now(), unseen_at + 3000ms) << c.what << ": the stop waited for the hold";
        }
        EXPECT_TRUE(light_thread_gone()) << c.what;
        EXPECT_EQ(leds(), "000000") << c.what;
        size_t n = frames().size();
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(frames().size(), n) << c.what << ": nothing shown after the stop";
    }
    EXPECT_NE(log().find("RGB thread exit"), std::string::npos);
}

TEST_F(MoodLight, BreathFollowsItsCurve)
{
    start(0, 5);
    set_menu_rgb_status(2, 4, 5);
    /* Enough of the curve to compare, however slowly a loaded machine
     * steps it. */
    ASSERT_TRUE(eventually([&] { return frames().size() >= 25; }, 10000ms));
    set_menu_rgb_status(0, 4, 5);

    std::vector<std::string> expect;
    for (int round = 0; round < 4; round++) {
        auto level = [](int i) {
            float x = static_cast<float>(i) / 200.0f;
            return static_cast<int>(static_cast<uint8_t>(static_cast<int>(190.0f * x * x + 5.0f)));
        };
        for (int i = 0; i < 200; i++)
            expect.push_back(shown(code(4), level(i)));
        for (int i = 199; i >= 1; i--)
            expect.push_back(shown(code(4), level(i)));
    }
    auto f = frames();
    ASSERT_GE(f.size(), 20u);
    EXPECT_EQ(f.back(), "000000");
    f.pop_back();
    ASSERT_LE(f.size(), expect.size());
    EXPECT_EQ(f, std::vector<std::string>(expect.begin(), expect.begin() + static_cast<long>(f.size())));
}

TEST_F(MoodLight, MenuColourEndsTheAnimation)
{
    start(0, 5);
    set_rgb_bt_pairing();
    ASSERT_TRUE(eventually([&] { return !frames().empty(); }));
    EXPECT_EQ(set_menu_rgb_colour("R=10,G=20,B=30"), 0);
    EXPECT_TRUE(light_thread_gone());
    rgb_config_t cfg;
    ASSERT_EQ(get_rgb_config(&cfg), 0);
    EXPECT_EQ(cfg.status, 1);
    EXPECT_EQ(cfg.color_mode, 161);
    EXPECT_EQ(hex({cfg.r, cfg.g, cfg.b}), "0a141e");
    size_t n = frames().size();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(frames().size(), n) << "the colour waits for the dimmer";
    change_rgb_dimmer(5);
    EXPECT_EQ(leds(), "55aaff");

    EXPECT_EQ(set_menu_rgb_colour("R=1,G=2"), -1);
    EXPECT_EQ(set_menu_rgb_colour(nullptr), -1);
    EXPECT_EQ(set_menu_rgb_colour("R=1,G=2,B=3"), 0);
    ASSERT_EQ(get_rgb_config(&cfg), 0);
    EXPECT_EQ(hex({cfg.r, cfg.g, cfg.b}), "010203");
    EXPECT_EQ(cfg.color_mode, 161);
}

TEST_F(MoodLight, ReleaseStopsTheAnimationFirst)
{
    start(0, 5);
    auto unseen_at = Clock::now();
    set_menu_rgb_status(1, 1, 5); /* a colour held for 3 s */
    ASSERT_TRUE(first_frame(unseen_at));
    /* The frame is logged before the chain is latched (a timed sleep of a
     * few ms): a release then would find the run flag cleared before the
     * thread begins its hold, woken or not. Released once the thread is in
     * the hold's wait, the only futex wait after the frame. */
    const int light = thread_named("colour_bright_loop_change_thread");
    ASSERT_NE(light, 0);
    ASSERT_TRUE(wait_for([&] { return thread_in_futex_wait(light); }, 10000ms, 1ms))
        << "the light thread never waits in its hold";
    EXPECT_EQ(uninit_rgb_control(), 0);
    /* Done before the hold would have ended: the thread was woken. */
    EXPECT_LT(Clock::now(), unseen_at + 3000ms) << "the release waited for the hold";
    EXPECT_TRUE(light_thread_gone());
    EXPECT_EQ(get_rgb_status(), -1);
    EXPECT_EQ(change_rgb_dimmer(3), -1);
    EXPECT_EQ(set_menu_rgb_status(1, 2, 3), -1);
    EXPECT_EQ(set_menu_rgb_colour("R=1,G=2,B=3"), -1);
}

TEST(MoodLightColours, CodesAndFadeSteps)
{
    for (int c = 2; c <= 10; c++) {
        uint8_t r = 1, g = 2, b = 3;
        rgb_colour_by_code(c, &r, &g, &b);
        EXPECT_EQ(hex({r, g, b}), hex(code(c))) << c;
    }
    for (int c : {0, 1, 11, 160, 161}) {
        uint8_t r = 1, g = 2, b = 3;
        rgb_colour_by_code(c, &r, &g, &b);
        EXPECT_EQ(hex({r, g, b}), "010203") << c;
    }
    struct Case {
        int code;
        Rgb in, out;
    } steps[] = {
        {3, {250, 1, 2}, {0, 1, 2}},     {2, {3, 250, 0}, {253, 0, 0}},
        {10, {3, 250, 0}, {253, 0, 0}},  {4, {0, 3, 250}, {0, 253, 0}},
        {7, {0, 3, 250}, {0, 253, 0}},   {6, {250, 0, 3}, {0, 0, 253}},
        {9, {250, 0, 3}, {0, 0, 253}},   {8, {1, 2, 3}, {7, 8, 9}},
        {5, {10, 10, 10}, {4, 16, 4}},   {0, {1, 2, 3}, {1, 2, 3}},
        {11, {1, 2, 3}, {1, 2, 3}},
    };
    for (const auto &s : steps) {
        auto r = static_cast<uint8_t>(s.in.r), g = static_cast<uint8_t>(s.in.g), b = static_cast<uint8_t>(s.in.b);
        rgb_colour_step(s.code, &r, &g, &b);
        EXPECT_EQ(hex({r, g, b}), hex(s.out)) << "code " << s.code;
    }
}

} // namespace
