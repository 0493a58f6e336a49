/*
 * rgb_control.cc - the mood light: its record, the state machine of the
 * panel's and the Bluetooth sink's requests, and the light thread with its
 * animations.
 *
 * Locks: g_cmd_lock serialises the command operations, which may stop and
 * join the light thread; g_state_lock guards the record for short reads and
 * writes by both threads and is never held while joining or while the LEDs
 * are updated. The light thread sleeps on a condition variable, so a stop
 * wakes it at once; it tests its run flag before every LED update.
 */
#include "rgb_control.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "box.h"
#include "pwm_rgb_handler.h"
#include "sysconfig.h"
#include "util.h"

namespace {

using std::chrono::milliseconds;

struct Colour {
    uint8_t r, g, b;
};

constexpr Colour k_black = {0, 0, 0};
constexpr Colour k_start_cyan = {0, 255, 255};
constexpr Colour k_red = {255, 0, 0};
constexpr Colour k_blue = {0, 0, 255};
constexpr Colour k_green = {0, 255, 0};

/* Colour codes 2..10. */
constexpr Colour k_table[] = {
    {255, 130, 15}, /* 2 orange */
    {255, 0, 0},    /* 3 red */
    {0, 0, 255},    /* 4 blue */
    {0, 200, 200},  /* 5 cyan */
    {128, 0, 128},  /* 6 purple */
    {255, 255, 0},  /* 7 yellow */
    {255, 255, 255}, /* 8 white */
    {0, 255, 0},    /* 9 green */
    {75, 0, 130},   /* 10 indigo */
};
constexpr int k_first_code = RGB_COLOUR_ORANGE;
constexpr int k_last_code = RGB_COLOUR_INDIGO;

/* By brightness level 0..5: the dimmer's target for the largest channel
 * (level 0 turns the LEDs off), and the animations' brightness. */
constexpr int k_dimmer_target[] = {0, 10, 50, 120, 180, 255};
constexpr unsigned k_bright_value[] = {0, 30, 40, 70, 120, 190};
constexpr int k_level_num = 6;

constexpr int k_start_level = 120;
constexpr int k_work_mode_btsink = 2;
constexpr int k_rgb_status_off = 2; /* RGB_STATUS as the settings store it */
constexpr int k_breath_steps = 200;
constexpr auto k_breath_step = milliseconds(4);
constexpr auto k_cycle_hold = milliseconds(3000);
constexpr auto k_blink_hold = milliseconds(300);
constexpr auto k_codec_poll = milliseconds(10);
/* Passes that only re-show a held colour, or show nothing, are paced by
 * this much so that the thread does not spin. */
constexpr auto k_idle_pass = milliseconds(200);

std::mutex g_cmd_lock;
std::mutex g_state_lock;
// Allocated by init_rgb_control and freed by uninit_rgb_control, each holding both locks. A
// command operation, which holds g_cmd_lock, may therefore test the pointer without g_state_lock,
// but reading or writing the fields still needs g_state_lock because the light thread writes the
// colour.
rgb_config_t *g_rgb_config = nullptr;
// Peak level for the animations, kept outside the record so that the light thread can read it
// without a lock. The start value equals k_bright_value at level 5.
std::atomic<unsigned> rgb_bright_value{190};
std::atomic<int> g_sample_rate{0};
std::atomic<int> g_codec{0};

std::thread g_light_thread;
// Tells the light thread to go on. It is cleared under g_wake_lock, and a new thread may only be
// created after it has been set again.
std::atomic<int> g_run{0};
std::mutex g_wake_lock;
std::condition_variable g_wake;

bool running() { return g_run.load() != 0; }

/* Sleeps unless the run flag is cleared meanwhile: true while it is set. */
bool light_sleep(milliseconds d)
{
    std::unique_lock<std::mutex> lock(g_wake_lock);
    // The predicate is tested before blocking, so a flag that is already clear returns false
    // without any wait. A timeout with the flag still set gives true.
    return !g_wake.wait_for(lock, d, [] { return !running(); });
}

bool valid_code(int code) { return code >= k_first_code && code <= k_last_code; }

// The caller must pass a code that valid_code accepts, since the index is not checked: code 2
// reads entry 0 and code 10 reads entry 8.
Colour code_colour(int code) { return k_table[code - k_first_code]; }

void show(Colour c) { set_rgb_color(c.r, c.g, c.b); }

// Works on its own copy, so the unscaled colour stays with the caller; thread_show relies on this
// to record full colour while showing a dimmed one.
Colour scaled(Colour c, int level)
{
    scale_rgb_to_level(&c.r, &c.g, &c.b, level);
    return c;
}

void set_record_colour(Colour c)
{
    std::lock_guard<std::mutex> lock(g_state_lock);
    // The record may not exist, for example after uninit_rgb_control; the colour is then dropped.
    if (!g_rgb_config)
        return;
    g_rgb_config->r = c.r;
    g_rgb_config->g = c.g;
    g_rgb_config->b = c.b;
}

/* A colour of the light thread: it becomes the record's colour and is
 * shown at `level`, unless the thread has been told to stop. */
bool thread_show(Colour c, int level)
{
    // A stop can still arrive between this test and the LED update. That does no harm to a command
    // that stops the thread first, because the join makes its own update the later one.
    if (!running())
        return false;
    set_record_colour(c);
    show(scaled(c, level));
    return true;
}

/* One breath: up through the 200 steps, then back down to step 1. */
bool breathe(Colour c)
{
    // Read once per breath, so a new brightness level takes effect with the next breath and never
    // causes a jump in the middle of one.
    float bright = static_cast<float>(rgb_bright_value.load());
    auto step = [&](int i) {
        float x = static_cast<float>(i) / static_cast<float>(k_breath_steps);
        // The square makes the dim part of the ramp change slowly, and the 5 keeps the lowest step
        // lit. At 190, step 0 gives 5, step 100 gives 190 * 0.25 + 5 = 52 and step 199 gives 193.
        // The largest table value stays below 195, within a byte.
        int level = static_cast<uint8_t>(static_cast<int>(bright * x * x + 5.0f));
        return thread_show(c, level) && light_sleep(k_breath_step);
    };
    // Both loops together make 399 steps of 4 ms, so a full breath lasts about 1.6 seconds. Step 0
    // is left out on the way down because the next breath begins with it.
    for (int i = 0; i < k_breath_steps; i++)
        if (!step(i))
            return false;
    for (int i = k_breath_steps - 1; i >= 1; i--)
        if (!step(i))
            return false;
    return true;
}

bool hold(Colour c, milliseconds d)
{
    return thread_show(c, static_cast<int>(rgb_bright_value.load())) && light_sleep(d);
}

// The caller holds g_cmd_lock and must not hold g_state_lock, which the light thread may need
// before it can finish. The light thread must not call this itself, as it would be joining itself.
void stop_light_thread()
{
    // A thread whose function has already returned is still joinable, so it is collected here as
    // well.
    if (!g_light_thread.joinable())
        return;
    {
        // Clearing the flag under the lock closes the gap between the sleeper's test of the flag
        // and its wait; without it the notification could fall into that gap and the join would
        // last for the whole sleep, up to 3 seconds in the colour cycle.
        std::lock_guard<std::mutex> lock(g_wake_lock);
        g_run = 0;
    }
    g_wake.notify_all();
    g_light_thread.join();
}

int restart_light_thread()
{
    // The old thread has to be joined first: assigning to a std::thread that is still joinable
    // terminates the program.
    stop_light_thread();
    // Set before the thread exists, because its loop tests the flag at once and would otherwise
    // exit without a single pass.
    g_run = 1;
    try {
        g_light_thread = std::thread(colour_bright_loop_change_thread, nullptr);
    } catch (const std::system_error &) {
        g_run = 0;
        log_error("start_colour_bright_loop_change_thread failed!\n");
        return -1;
    }
    return 0;
}

// Dereferences the record without a test, so the caller must hold g_cmd_lock and have checked the
// pointer.
rgb_config_t snapshot()
{
    std::lock_guard<std::mutex> lock(g_state_lock);
    return *g_rgb_config;
}

// Expects g_cmd_lock to be held. Level 0 blanks the LEDs but leaves the recorded colour alone, so
// a later level can bring it back. An unknown level, such as the -1 of an unset RGB_LEVEL, is
// logged and changes nothing, yet still returns 0.
int dimmer(int level)
{
    if (!g_rgb_config)
        return -1;
    if (level == 0) {
        show(k_black);
        return 0;
    }
    if (level < 1 || level >= k_level_num) {
        log_error("SET RGB FAILED!");
        return 0;
    }
    Colour c;
    {
        std::lock_guard<std::mutex> lock(g_state_lock);
        // Scales the record in place, so from here on it holds the dimmed colour, and the next
        // level is worked out from that one.
        scale_rgb_to_level(&g_rgb_config->r, &g_rgb_config->g, &g_rgb_config->b,
                           k_dimmer_target[level]);
        // Copied out under the lock so that the LED update can run after the lock is released.
        c = {g_rgb_config->r, g_rgb_config->g, g_rgb_config->b};
    }
    show(c);
    return 0;
}

// Expects g_cmd_lock to be held. It compares the request with the record and does the least that
// is needed: nothing for a repeat, only dimming when just the brightness differs, and otherwise a
// full change of state that may stop or restart the light thread.
int menu_status(int status, int color_mode, int brightness)
{
    if (!g_rgb_config)
        return -1;
    log_info("rgb status: %d, color: %d, brightness: %d\n", status, color_mode, brightness);
    rgb_config_t cur = snapshot();
    bool same_state = status == cur.status && color_mode == cur.color_mode;
    // This return also keeps a running animation from starting over when the same request comes
    // twice.
    if (same_state && brightness == cur.brightness) {
        log_info("RGB status already set, do not set again!\n");
        return 0;
    }
    if (brightness != cur.brightness) {
        {
            std::lock_guard<std::mutex> lock(g_state_lock);
            g_rgb_config->brightness = brightness;
        }
        // An out-of-range level is still stored in the record, but the animations keep their
        // previous peak.
        if (brightness >= 0 && brightness < k_level_num)
            rgb_bright_value = k_bright_value[brightness];
        else
            log_error("SET RGB FAILED!");
        // The light thread is left running here; a breathing light picks up the new peak at its
        // next breath.
        if (same_state)
            return dimmer(brightness);
    }
    {
        // The new state must be in the record before the switch, because a restarted thread takes
        // its status and colour code from there.
        std::lock_guard<std::mutex> lock(g_state_lock);
        g_rgb_config->status = status;
        g_rgb_config->color_mode = color_mode;
        g_rgb_config->brightness = brightness;
    }
    switch (status) {
    case RGB_STATUS_OFF:
        stop_light_thread();
        show(k_black);
        log_info("RGB CLOSE!\n");
        break;
    case RGB_STATUS_COLOUR:
        // Codes 2 to 9 are steady colours that need no thread.
        if (color_mode >= RGB_COLOUR_ORANGE && color_mode <= RGB_COLOUR_GREEN) {
            log_debug("RGB SET COLOUR: %d\n", color_mode);
            // Stopping comes before recording, since a running thread would overwrite the record
            // with its own colour.
            stop_light_thread();
            set_record_colour(code_colour(color_mode));
            dimmer(brightness);
        } else if (color_mode != RGB_COLOUR_MENU) {
            // The remaining codes are left to the light thread, which interprets them in
            // steady_pass. RGB_COLOUR_MENU is the exception: it neither stops nor starts a thread,
            // so set_menu_rgb_colour does the stopping itself.
            log_debug("SET BT RGB COLOUR: %d\n", color_mode);
            restart_light_thread();
        }
        break;
    case RGB_STATUS_BREATH:
        log_debug("SET RGB BREATH ON!\n");
        restart_light_thread();
        break;
    default:
        break;
    }
    return 0;
}

/* RGB_STATUS as stored now, into the record; true when the light is off. */
bool reload_status_is_off()
{
    int status;
    {
        std::lock_guard<std::mutex> lock(g_state_lock);
        status = g_rgb_config->status;
    }
    // The lookup runs outside g_state_lock, so the light thread is not held up by it. The recorded
    // status is passed in as the starting value.
    get_sys_conf_value("RGB_STATUS", &status);
    std::lock_guard<std::mutex> lock(g_state_lock);
    // Since the record is updated here, a menu_status call that follows compares its request with
    // the stored setting.
    g_rgb_config->status = status;
    return status == k_rgb_status_off;
}

int current_brightness()
{
    std::lock_guard<std::mutex> lock(g_state_lock);
    return g_rgb_config->brightness;
}

// When `known` comes back false the returned colour has no meaning, and the callers do not show
// it.
Colour theme_colour(int theme, bool &known)
{
    known = theme == 0 || theme == 1;
    return code_colour(theme == 0 ? RGB_COLOUR_ORANGE : RGB_COLOUR_CYAN);
}

/* Colour code 0: by codec and sample rate. */
Colour codec_colour(int codec, int rate)
{
    switch (codec) {
    // The limit itself counts as the lower group: 48000 gives cyan, 96000 gives yellow.
    case 1: return code_colour(rate > 48000 ? RGB_COLOUR_YELLOW : RGB_COLOUR_CYAN);
    case 2: return code_colour(RGB_COLOUR_GREEN);
    case 3: return code_colour(RGB_COLOUR_PURPLE);
    default: return code_colour(RGB_COLOUR_CYAN);
    }
}

/* Where the light thread is between passes of colour code 0. */
struct CodecSeen {
    // Forces the first pass to show a colour even when rate and codec are both still 0 and thus
    // equal to the remembered values.
    bool first = true;
    int rate = 0;
    int codec = 0;
};

// One pass of the thread's loop for steady status. Each branch has to sleep, directly or through
// the effect it calls, or the loop would spin.
void steady_pass(int color_mode, int theme, CodecSeen &seen)
{
    switch (color_mode) {
    case RGB_COLOUR_BY_CODEC: {
        int rate = g_sample_rate, codec = g_codec;
        // The LEDs are written only when rate or codec has changed, although the values are polled
        // every 10 ms. A change of brightness alone is shown by dimmer, called from menu_status.
        if (seen.first || rate != seen.rate || codec != seen.codec) {
            seen = {false, rate, codec};
            thread_show(codec_colour(codec, rate), static_cast<int>(rgb_bright_value.load()));
        }
        light_sleep(k_codec_poll);
        return;
    }
    case RGB_COLOUR_CYCLE:
        rgb_colour_effect(0, 1, 0);
        return;
    case RGB_COLOUR_BT_PAIRING:
        rgb_colour_effect(RGB_COLOUR_BT_PAIRING, 1, 0);
        return;
    case RGB_COLOUR_THEME: {
        bool known;
        Colour c = theme_colour(theme, known);
        if (known)
            thread_show(c, static_cast<int>(rgb_bright_value.load()));
        light_sleep(k_idle_pass);
        return;
    }
    default:
        light_sleep(k_idle_pass);
        return;
    }
}

void breath_pass(int color_mode, int theme)
{
    if (color_mode == RGB_COLOUR_BY_CODEC) {
        int rate = g_sample_rate, codec = g_codec;
        // Until both values have arrived the light breathes cyan; codecs other than 1 to 3 leave
        // the LEDs as they are.
        if (codec == 0 || rate == 0)
            breathe(code_colour(RGB_COLOUR_CYAN));
        else if (codec >= 1 && codec <= 3)
            breathe(codec_colour(codec, rate));
        else
            light_sleep(k_idle_pass);
    } else if (color_mode == RGB_COLOUR_CYCLE) {
        // The effect's code 0 means the whole colour cycle, unlike the record's colour code 0,
        // which selects by codec.
        rgb_colour_effect(0, 2, 0);
    } else if (valid_code(color_mode)) {
        rgb_colour_effect(color_mode, 2, 0);
    } else if (color_mode == RGB_COLOUR_BT_PAIRING) {
        /* The blink's colours pass through the record unseen. */
        set_record_colour(k_red);
        set_record_colour(k_blue);
        light_sleep(k_idle_pass);
    } else if (color_mode == RGB_COLOUR_THEME) {
        bool known;
        Colour c = theme_colour(theme, known);
        if (known)
            breathe(c);
        else
            light_sleep(k_idle_pass);
    } else {
        light_sleep(k_idle_pass);
    }
}

} // namespace

int init_rgb_control(void)
{
    std::lock_guard<std::mutex> cmd(g_cmd_lock);
    // The light thread must be gone before the record is reset and the LED device is opened again.
    stop_light_thread();
    {
        std::lock_guard<std::mutex> lock(g_state_lock);
        // A repeated call reuses the existing record and only resets its contents.
        if (!g_rgb_config)
            g_rgb_config = static_cast<rgb_config_t *>(malloc(sizeof(rgb_config_t)));
        if (!g_rgb_config) {
            log_error("malloc failed!\n");
            return -1;
        }
        *g_rgb_config = {255, 255, 255, -1, -1, -1};
    }
    /* Not taken from RGB_LEVEL: animations use the full value until a
     * request brings another level. */
    rgb_bright_value = k_bright_value[k_level_num - 1];
    // The -1 values stand for "not set": that status leads to dark LEDs at the end, and that
    // brightness matches no dimmer level.
    int work_mode = 0, brightness = -1, status = -1;
    get_sys_conf_value("WORK_MODE", &work_mode);
    get_sys_conf_value("RGB_LEVEL", &brightness);
    get_sys_conf_value("RGB_STATUS", &status);
    {
        std::lock_guard<std::mutex> lock(g_state_lock);
        g_rgb_config->brightness = brightness;
        g_rgb_config->status = status;
    }

    if (open_rgb_fd() != 0) {
        log_error("open rgb fd failed!\n");
        return -1;
    }
    for (int ch = 0; ch < 16; ch++)
        pwm_free(ch);
    if (pwm_request(7) < 0) {
        log_error("pwm_setup failed!\n");
        return -1;
    }

    if (access(box_path(UI_OPEN_FLAG_FILE).c_str(), F_OK) != 0) {
        /* A box that has never been opened shows that it is alive. */
        Colour c = scaled(k_start_cyan, k_start_level);
        set_record_colour(c);
        show(c);
        return 0;
    }
    set_record_colour(get_ui_status() ? k_start_cyan : k_black);
    /* The Bluetooth sink's own light follows once the panel daemon opens it. */
    if (work_mode == k_work_mode_btsink && check_process_running("tunepanel"))
        return 0;
    // Only status 0 lights the LEDs here; any other value, including an unset -1, leaves them
    // dark. No thread is started during initialisation.
    if (status == 0)
        dimmer(brightness);
    else
        show(k_black);
    return 0;
}

int uninit_rgb_control(void)
{
    std::lock_guard<std::mutex> cmd(g_cmd_lock);
    // The thread is joined before the record is freed and the device closed, so it cannot write to
    // the LEDs after the close.
    stop_light_thread();
    {
        std::lock_guard<std::mutex> lock(g_state_lock);
        free_and_null(&g_rgb_config);
    }
    close_rgb_fd();
    return 0;
}

int change_rgb_dimmer(int level)
{
    std::lock_guard<std::mutex> cmd(g_cmd_lock);
    // The work sits in a separate function because menu_status also calls it with g_cmd_lock held,
    // and a std::mutex cannot be locked twice by the same thread.
    return dimmer(level);
}

int set_menu_rgb_status(int status, int color_mode, int brightness)
{
    std::lock_guard<std::mutex> cmd(g_cmd_lock);
    return menu_status(status, color_mode, brightness);
}

// Takes text such as "R=255,G=130,B=15" and only records the colour. The LEDs change with a later
// dimmer request, which scales and shows the recorded colour.
int set_menu_rgb_colour(const char *text)
{
    std::lock_guard<std::mutex> cmd(g_cmd_lock);
    if (!g_rgb_config)
        return -1;
    int r, g, b;
    if (!text || sscanf(text, "R=%d,G=%d,B=%d", &r, &g, &b) != 3) {
        log_error("bad colour text: %s\n", text ? text : "(null)");
        return -1;
    }
    // With an animation running, the state becomes a steady menu colour at the same brightness.
    // Without one, status and colour code stay as they are.
    if (g_light_thread.joinable()) {
        stop_light_thread();
        menu_status(RGB_STATUS_COLOUR, RGB_COLOUR_MENU, current_brightness());
    }
    // Recorded last, after the thread has been joined, so that no animation colour can replace it.
    set_record_colour({static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)});
    return 0;
}

// The codec numbers here map differently from those in codec_colour: 2 is blue here but green
// there, so the two tables cannot be merged.
void set_rgb_color_by_bt_codec(int codec)
{
    std::lock_guard<std::mutex> cmd(g_cmd_lock);
    if (!g_rgb_config)
        return;
    if (reload_status_is_off()) {
        log_notice("RGB is off!\n");
        return;
    }
    int colour;
    switch (codec) {
    case 1: colour = RGB_COLOUR_CYAN; break;   /* AAC */
    case 2: colour = RGB_COLOUR_BLUE; break;   /* SBC */
    case 3:                                    /* aptX */
    case 6: colour = RGB_COLOUR_PURPLE; break;
    case 4: colour = RGB_COLOUR_GREEN; break;
    case 5: colour = RGB_COLOUR_YELLOW; break; /* aptX-HD */
    case 9: colour = RGB_COLOUR_WHITE; break;  /* LDAC */
    // An unknown codec leaves the light unchanged, though the status has already been refreshed
    // from the settings.
    default: return;
    }
    // Every colour chosen above is a steady one, so this also ends a pairing blink by stopping the
    // light thread.
    menu_status(RGB_STATUS_COLOUR, colour, current_brightness());
}

void set_rgb_bt_pairing(void)
{
    std::lock_guard<std::mutex> cmd(g_cmd_lock);
    if (!g_rgb_config || reload_status_is_off())
        return;
    // If pairing is already recorded with the same status, menu_status returns early and the blink
    // goes on undisturbed.
    menu_status(RGB_STATUS_COLOUR, RGB_COLOUR_BT_PAIRING, current_brightness());
}

int start_colour_bright_loop_change_thread(void)
{
    std::lock_guard<std::mutex> cmd(g_cmd_lock);
    return restart_light_thread();
}

int get_rgb_status(void)
{
    // Takes only g_state_lock, so a reader does not have to wait while a command joins the light
    // thread. The result -1 can mean either no record or a status that was never set.
    std::lock_guard<std::mutex> lock(g_state_lock);
    return g_rgb_config ? g_rgb_config->status : -1;
}

int get_rgb_config(rgb_config_t *out)
{
    std::lock_guard<std::mutex> lock(g_state_lock);
    if (!g_rgb_config || !out)
        return -1;
    *out = *g_rgb_config;
    return 0;
}

// Takes no lock. Steady light notices the value within about 10 ms, breathing light at its next
// breath. The light thread clears rate and codec when it starts, so values given before that are
// lost.
void set_rgb_sample_rate_param(int sample_rate)
{
    g_sample_rate = sample_rate;
    log_debug("sample_rate: %d\n", sample_rate);
}

void set_rgb_codec_param(int codec)
{
    g_codec = codec;
    log_debug("codec: %d\n", codec);
}

void *colour_bright_loop_change_thread(void *)
{
    // Linux keeps at most 15 characters of a thread name, so tools show "colour_bright_l".
    prctl(PR_SET_NAME, "colour_bright_loop_change_thread");
    g_sample_rate = 0;
    g_codec = 0;
    rgb_config_t cfg{};
    {
        std::lock_guard<std::mutex> lock(g_state_lock);
        if (g_rgb_config)
            cfg = *g_rgb_config;
    }
    log_debug("colour_bright_loop_change_thread start\n");
    log_debug("g_rgb_config->color_mode = %d\n", cfg.color_mode);
    log_debug("g_rgb_config->status = %d\n", cfg.status);
    log_debug("g_rgb_config->brightness = %d\n", cfg.brightness);
    log_debug("g_sample_rate = %d\n", g_sample_rate.load());
    // Read once per thread, so a changed theme shows only after the thread is restarted.
    int theme = 0;
    get_sys_conf_value("SYS_THEME", &theme);

    CodecSeen seen;
    while (running()) {
        int status, color_mode;
        {
            // Status and colour code are read under one lock so that a pass never mixes an old
            // value with a new one.
            std::lock_guard<std::mutex> lock(g_state_lock);
            if (!g_rgb_config)
                break;
            status = g_rgb_config->status;
            color_mode = g_rgb_config->color_mode;
        }
        if (status == RGB_STATUS_COLOUR)
            steady_pass(color_mode, theme, seen);
        else if (status == RGB_STATUS_BREATH)
            breath_pass(color_mode, theme);
        else
            light_sleep(k_idle_pass);
    }
    log_notice("RGB thread exit\n");
    return nullptr;
}

// Breathes green for as long as the shared run flag is set; breathe returns early once the flag is
// cleared, which ends the loop.
void *power_rgb_thread(void *)
{
    log_debug("power_rgb_thread start!\n");
    while (running())
        breathe(k_green);
    log_debug("power_rgb_thread end!\n");
    return nullptr;
}

// An invalid code or a null pointer leaves all three outputs untouched, so the caller should give
// them values beforehand.
void rgb_colour_by_code(int code, uint8_t *r, uint8_t *g, uint8_t *b)
{
    if (!valid_code(code) || !r || !g || !b)
        return;
    Colour c = code_colour(code);
    *r = c.r;
    *g = c.g;
    *b = c.b;
}

void rgb_colour_step(int code, uint8_t *r, uint8_t *g, uint8_t *b)
{
    if (!r || !g || !b)
        return;
    // The sum is cut to eight bits, so a channel wraps around: 253 plus 6 gives 3, and 3 minus 6
    // gives 253.
    auto add = [](uint8_t *c, int d) { *c = static_cast<uint8_t>(*c + d); };
    switch (code) {
    case RGB_COLOUR_RED: add(r, 6); break;
    case RGB_COLOUR_ORANGE:
    case RGB_COLOUR_INDIGO: add(r, -6); add(g, 6); break;
    case RGB_COLOUR_BLUE:
    case RGB_COLOUR_YELLOW: add(g, -6); add(b, 6); break;
    case RGB_COLOUR_PURPLE:
    case RGB_COLOUR_GREEN: add(b, -6); add(r, 6); break;
    case RGB_COLOUR_WHITE: add(r, 6); add(g, 6); add(b, 6); break;
    case RGB_COLOUR_CYAN: add(r, -6); add(g, 6); add(b, -6); break;
    default: break;
    }
}

// Style 1 holds colours and style 2 breathes them. Any other pairing of code and style returns at
// once without sleeping, so a loop around this call needs its own pause in that case.
void rgb_colour_effect(int code, int style, int /*extra*/)
{
    if (code == 0 && style == 2) {
        for (int c = RGB_COLOUR_ORANGE; c <= RGB_COLOUR_GREEN; c++)
            if (!breathe(code_colour(c)))
                return;
    } else if (code == 0 && style == 1) {
        // Codes 2 to 9 for 3 seconds each make a cycle of 24 seconds; indigo is not part of it. A
        // stop ends the cycle in the middle of a hold.
        for (int c = RGB_COLOUR_ORANGE; c <= RGB_COLOUR_GREEN; c++)
            if (!hold(code_colour(c), k_cycle_hold))
                return;
    } else if (code == RGB_COLOUR_BT_PAIRING && style == 1) {
        // Blue follows only if the red hold was not interrupted. One call is one blink of 600 ms,
        // which the thread's loop repeats.
        if (hold(k_red, k_blink_hold))
            hold(k_blue, k_blink_hold);
    } else if (valid_code(code) && style == 2) {
        breathe(code_colour(code));
    }
}

void rgb_breath_cyan(void)
{
    // Gives a single breath and depends on the run flag: with the flag clear it returns without
    // touching the LEDs.
    breathe(code_colour(RGB_COLOUR_CYAN));
}
